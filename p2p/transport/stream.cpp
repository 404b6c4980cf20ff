/*
 * Gives stream errors their display text and builds whole-buffer reads, bounded reads and a reset
 * timer on the Stream interface, so they work the same over a socket, a prefix or a muxed stream.
 */
#include "p2p/transport/stream.hpp"

namespace p2p {

const char* to_string(StreamErrc e) {
  switch (e) {
    case StreamErrc::kReset: return "stream reset";
    case StreamErrc::kClosed: return "stream closed";
    case StreamErrc::kConnectionClosed: return "connection closed";
    case StreamErrc::kRefused: return "stream refused";
    case StreamErrc::kTimeout: return "timed out";
    case StreamErrc::kProtocol: return "protocol error";
    case StreamErrc::kProtocolRefused: return "protocol not supported by peer";
  }
  return "unknown error";
}

boost::asio::awaitable<base::Status<StreamErrc>> read_exact(Stream& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(got));
    if (!n) co_return base::err(n.error());
    // A peer that closes before the buffer is full is an error here, unlike in read_to_end().
    if (*n == 0) co_return base::err(StreamErrc::kClosed);
    got += *n;
  }
  co_return base::Status<StreamErrc>{};
}

std::shared_ptr<boost::asio::steady_timer> reset_after(boost::asio::any_io_executor ex, std::shared_ptr<Stream> s,
                                                       std::chrono::steady_clock::duration d) {
  auto t = std::make_shared<boost::asio::steady_timer>(ex, d);
  // The weak pointer keeps a pending timer from holding the stream alive. Dropping the returned
  // timer cancels the wait too, so the caller must hold it.
  t->async_wait([w = std::weak_ptr<Stream>(s)](boost::system::error_code ec) {
    if (ec) return;
    if (auto st = w.lock()) st->reset();
  });
  return t;
}

boost::asio::awaitable<base::Result<base::Bytes, StreamErrc>> read_to_end(Stream& s, std::size_t limit) {
  base::Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return base::err(n.error());
    if (*n == 0) co_return out;
    // Checked before appending: exactly `limit` bytes pass, one more fails.
    if (out.size() + *n > limit) co_return base::err(StreamErrc::kProtocol);
    out.insert(out.end(), buf, buf + *n);
  }
}

}  // namespace p2p
