// Yamux frames from a peer: the session must never crash or over-grant.
#include <cstdint>

#include "p2p/yamux/core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  p2p::yamux::Settings s;
  s.max_streams = 8;
  p2p::yamux::Session session(p2p::yamux::Mode::kServer, s);
  std::size_t cut = size ? data[0] % (size + 1) : 0;
  session.on_bytes(base::BytesView(data, size).first(cut));
  // Events are drained between the two pieces, and received data is both consumed and echoed, so
  // the second piece meets a session that has already been used. The pointer d refers into e and
  // lasts one iteration.
  while (auto e = session.take_event()) {
    if (auto* d = std::get_if<p2p::yamux::event::Data>(&*e)) {
      session.consume(d->id, d->bytes.size());
      (void)session.send(d->id, d->bytes);
    }
  }
  session.on_bytes(base::BytesView(data, size).subspan(cut));
  while (session.take_event()) {
  }
  (void)session.take_output();
  return 0;
}
