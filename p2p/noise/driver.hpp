#pragma once
// Noise over a byte stream: the XX handshake as a coroutine and the secured
// channel that follows it. Runs on the stream's io_context thread.
#include <memory>
#include <optional>

#include "base/asio.hpp"
#include "p2p/multistream/core.hpp"
#include "p2p/noise/core.hpp"
#include "p2p/transport/channel.hpp"
#include "p2p/transport/error.hpp"
#include "p2p/transport/stream.hpp"

namespace p2p::noise {

struct Secured {
  PeerId remote;
  std::unique_ptr<ByteChannel> channel;
  base::Bytes early_plain;  // application bytes that came with the last handshake message
};

// Runs the XX handshake on `s`. `first_in` are bytes already read that belong
// to the handshake; `prefix_out` goes out together with the first handshake
// message. With `lazy_select`, the peer's multistream reply (to a proposal
// sent in `prefix_out`) is read off ahead of its first Noise message.
// Errors: kSecurity ("noise: <reason>", "security negotiation: <reason>"),
// kPeerIdMismatch ("noise: peer id mismatch"), kIo ("noise: handshake cut
// short: <reason>").
boost::asio::awaitable<base::Result<Secured, TransportError>> handshake(
    std::shared_ptr<Stream> s, Role role, const Config& config, std::optional<PeerId> expected, base::Bytes first_in,
    base::Bytes prefix_out, multistream::Dialer* lazy_select = nullptr);

// Noise transport frames over a stream. Reads decrypt in place in one
// receive buffer per thread, shared by every channel on it (see
// Stream::read_some): an idle connection holds no receive buffer. Closing or
// dropping the channel resets the stream, which is the whole connection.
class StreamChannel : public ByteChannel {
 public:
  StreamChannel(std::shared_ptr<Stream> s, Transport t) : s_(std::move(s)), t_(std::move(t)) {}
  ~StreamChannel() override { s_->reset(); }
  boost::asio::awaitable<base::Status<base::Error>> read(base::Bytes& out) override;
  boost::asio::awaitable<base::Status<base::Error>> write(base::BytesView plain) override;
  void close() override { s_->reset(); }
  // Feeds bytes read before this channel existed.
  base::Status<base::Error> feed(base::BytesView raw, base::Bytes& out);

 private:
  std::shared_ptr<Stream> s_;
  Transport t_;
  base::Bytes wbuf_;
};

}  // namespace p2p::noise
