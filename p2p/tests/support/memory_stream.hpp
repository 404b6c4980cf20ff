#pragma once
// Two Streams joined in memory: what one end writes the other reads. For
// driving stream-level code (negotiation, the upgrader) without sockets.
// io_context thread only.
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "p2p/transport/signal.hpp"
#include "p2p/transport/stream.hpp"

namespace p2p::test {

class MemoryStream : public Stream {
  struct Pipe {
    explicit Pipe(boost::asio::any_io_executor ex) : signal(ex) {}
    std::deque<std::uint8_t> bytes;
    bool closed = false;  // the writer closed its side
    bool reset = false;
    Signal signal;
  };

 public:
  // The two ends of one in-memory connection.
  static std::pair<std::shared_ptr<MemoryStream>, std::shared_ptr<MemoryStream>> pair(boost::asio::any_io_executor ex) {
    auto ab = std::make_shared<Pipe>(ex), ba = std::make_shared<Pipe>(ex);
    return {std::shared_ptr<MemoryStream>(new MemoryStream(ba, ab)), std::shared_ptr<MemoryStream>(new MemoryStream(ab, ba))};
  }

  boost::asio::awaitable<base::Result<std::size_t, StreamErrc>> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await read_with([buf] { return buf; });
  }
  // With `at_once_reads`, the buffer is asked for only once bytes are there,
  // as a socket does; otherwise as any stream that waits with it.
  boost::asio::awaitable<base::Result<std::size_t, StreamErrc>> read_into(ReadTarget& target) override {
    if (!at_once_reads) co_return co_await read_some(target.buffer(false));
    co_return co_await read_with([&target] { return target.buffer(true); });
  }
  boost::asio::awaitable<base::Status<StreamErrc>> write(base::BytesView data) override {
    if (out_->reset) co_return base::err(StreamErrc::kReset);
    if (out_->closed) co_return base::err(StreamErrc::kClosed);
    out_->bytes.insert(out_->bytes.end(), data.begin(), data.end());
    written += data.size();
    out_->signal.notify();
    co_return base::Status<StreamErrc>{};
  }
  void close_write() override {
    out_->closed = true;
    out_->signal.notify();
  }
  void reset() override {
    for (auto* p : {in_.get(), out_.get()}) {
      p->reset = true;
      p->signal.notify();
    }
  }

  std::size_t written = 0;
  bool at_once_reads = false;

 private:
  MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  // Waits for bytes (or the end), then copies what fits into `buffer()`.
  boost::asio::awaitable<base::Result<std::size_t, StreamErrc>> read_with(std::function<std::span<std::uint8_t>()> buffer) {
    auto in = in_;
    while (in->bytes.empty() && !in->closed && !in->reset) co_await in->signal.wait();
    if (in->reset) co_return base::err(StreamErrc::kReset);
    auto buf = buffer();
    std::size_t n = std::min(buf.size(), in->bytes.size());
    std::copy_n(in->bytes.begin(), n, buf.begin());
    in->bytes.erase(in->bytes.begin(), in->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  std::shared_ptr<Pipe> in_, out_;
};

}  // namespace p2p::test
