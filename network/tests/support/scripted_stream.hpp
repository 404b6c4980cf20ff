#pragma once
// A p2p::Stream over scripted input for codec tests: reads return the bytes
// given, in pieces no larger than the reader asks for (and no larger than
// `max_piece`), then end of stream or `end_error`. It records how many bytes
// were consumed, the size of every read request, everything written, and
// whether the sending side was closed or the stream reset.
#include <algorithm>
#include <optional>
#include <vector>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "p2p/transport/stream.hpp"

namespace network::test {

class ScriptedStream : public p2p::Stream {
 public:
  explicit ScriptedStream(base::Bytes input = {}) : in_(std::move(input)) {}

  boost::asio::awaitable<base::Result<std::size_t, p2p::StreamErrc>> read_some(std::span<std::uint8_t> buf) override {
    requests.push_back(buf.size());
    if (consumed == in_.size()) {
      if (end_error) co_return base::err(*end_error);
      co_return std::size_t{0};
    }
    const std::size_t n = std::min({buf.size(), in_.size() - consumed, max_piece});
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(consumed), n, buf.begin());
    consumed += n;
    co_return n;
  }
  boost::asio::awaitable<base::Status<p2p::StreamErrc>> write(base::BytesView data) override {
    if (write_error) co_return base::err(*write_error);
    if (write_closed) co_return base::err(p2p::StreamErrc::kClosed);
    written.insert(written.end(), data.begin(), data.end());
    co_return base::Status<p2p::StreamErrc>{};
  }
  void close_write() override { write_closed = true; }
  void reset() override { was_reset = true; }

  std::size_t max_piece = static_cast<std::size_t>(-1);
  std::optional<p2p::StreamErrc> end_error;    // instead of a clean end
  std::optional<p2p::StreamErrc> write_error;  // every write fails
  std::size_t consumed = 0;
  std::vector<std::size_t> requests;
  base::Bytes written;
  bool write_closed = false;
  bool was_reset = false;

 private:
  base::Bytes in_;
};

// A 4-byte big-endian length followed by `body`.
inline base::Bytes framed(base::BytesView body, std::optional<std::uint32_t> claimed = std::nullopt) {
  const std::uint32_t n = claimed.value_or(static_cast<std::uint32_t>(body.size()));
  base::Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Runs a coroutine to completion on a private io_context and returns its value.
template <typename T>
T run_sync(boost::asio::awaitable<T> a) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); },
                        boost::asio::detached);
  ioc.run();
  return std::move(*out);
}

}  // namespace network::test
