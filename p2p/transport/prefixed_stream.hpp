#pragma once
// A stream that first replays bytes already read from the stream under it:
// what a negotiation or framing step read past its own end belongs to the
// next reader. io_context thread only.
#include <memory>

#include "p2p/transport/stream.hpp"

namespace p2p {

class PrefixedStream : public Stream {
 public:
  PrefixedStream(std::shared_ptr<Stream> inner, base::Bytes prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  boost::asio::awaitable<base::Result<std::size_t, StreamErrc>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<base::Status<StreamErrc>> write(base::BytesView data) override { return inner_->write(data); }
  void close_write() override { inner_->close_write(); }
  void reset() override { inner_->reset(); }
  std::string describe(StreamErrc e) const override { return inner_->describe(e); }

 protected:
  // Bytes to serve before the inner stream's own (replacing what is left).
  void set_prefix(base::Bytes prefix) {
    prefix_ = std::move(prefix);
    off_ = 0;
  }
  Stream& inner() { return *inner_; }

 private:
  std::shared_ptr<Stream> inner_;
  base::Bytes prefix_;
  std::size_t off_ = 0;
};

// `s` with `prefix` served first; `s` itself when there is nothing to replay.
std::shared_ptr<Stream> prefixed(std::shared_ptr<Stream> s, base::Bytes prefix);

}  // namespace p2p
