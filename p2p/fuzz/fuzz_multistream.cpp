// multistream-select: arbitrary peer bytes into both roles, in two pieces.
#include <cstdint>

#include "p2p/multistream/core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::BytesView in(data, size);
  // The first byte picks the split and is still fed as data. Modulo size + 1 lets cut reach size:
  // with 4 bytes and data[0] = 9, cut is 4 and the second piece is empty.
  std::size_t cut = size ? data[0] % (size + 1) : 0;
  p2p::multistream::Listener l([](const std::string& p) { return p == "/a"; });
  l.on_bytes(in.first(cut));
  l.on_bytes(in.subspan(cut));
  (void)l.take_output();
  (void)l.take_remaining();
  p2p::multistream::Dialer d({"/x", "/a"});
  (void)d.start();
  d.on_bytes(in.first(cut));
  d.on_bytes(in.subspan(cut));
  d.on_eof();
  return 0;
}
