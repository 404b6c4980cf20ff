/*
 * Measures a round trip by sending random bytes and comparing the echo, and answers the other side
 * by echoing fixed-size payloads until a read or write fails.
 */
#include "p2p/ping/protocol.hpp"

#include <sodium.h>

#include <array>

namespace p2p::ping {
namespace asio = boost::asio;

const char* to_string(Errc e) {
  switch (e) {
    case Errc::kTimeout: return "ping timed out";
    case Errc::kMismatch: return "ping payload mismatch";
    case Errc::kStream: return "ping stream failed";
  }
  return "unknown error";
}

asio::awaitable<base::Result<std::chrono::microseconds, Errc>> ping_once(std::shared_ptr<Stream> s,
                                                                         std::chrono::milliseconds timeout) {
  std::array<std::uint8_t, kPayloadSize> out{}, in{};
  randombytes_buf(out.data(), out.size());
  auto ex = co_await asio::this_coro::executor;
  auto start = std::chrono::steady_clock::now();
  // One deadline covers the write and the read together.
  auto timer = reset_after(ex, s, timeout);
  auto w = co_await s->write(out);
  // A failed write skips the read and carries its error on.
  auto r = w ? co_await read_exact(*s, in) : w;
  bool expired = timer->expiry() <= std::chrono::steady_clock::now();
  timer->cancel();
  // The clock tells the causes apart: with a 20 s timeout, an error after 3 s is kStream, one
  // after 20 s kTimeout.
  if (!r) co_return base::err(expired ? Errc::kTimeout : Errc::kStream);
  if (in != out) co_return base::err(Errc::kMismatch);
  co_return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

asio::awaitable<void> serve(std::shared_ptr<Stream> s) {
  std::array<std::uint8_t, kPayloadSize> buf{};
  for (;;) {
    auto r = co_await read_exact(*s, buf);
    if (!r) break;
    if (!co_await s->write(buf)) break;
  }
  s->close_write();
}

}  // namespace p2p::ping
