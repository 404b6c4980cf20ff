#pragma once
// Noise over a TCP socket: the handshake as a coroutine and the resulting
// secured channel. Runs on the socket's io_context thread.
#include <optional>

#include "base/asio.hpp"
#include "p2p/multistream/core.hpp"
#include "p2p/noise/core.hpp"
#include "p2p/transport/channel.hpp"

namespace p2p::noise {

struct Secured {
  PeerId remote;
  std::unique_ptr<ByteChannel> channel;
  base::Bytes early_plain;  // application bytes that came with the last handshake message
};

// Runs the XX handshake on `sock`. `first_in` are bytes already read from the
// socket that belong to the handshake; `prefix_out` goes out ahead of the
// first handshake message. With `lazy_select`, the peer's multistream reply
// (to a proposal sent in `prefix_out`) is read off ahead of its first Noise
// message. Errors read "noise: <reason>" or "security negotiation: <reason>".
boost::asio::awaitable<base::Result<Secured, base::Error>> handshake(
    boost::asio::ip::tcp::socket& sock, Role role, const Config& config, std::optional<PeerId> expected,
    base::Bytes first_in, base::Bytes prefix_out, multistream::Dialer* lazy_select = nullptr);

class TcpNoiseChannel : public ByteChannel {
 public:
  TcpNoiseChannel(boost::asio::ip::tcp::socket sock, Transport t) : sock_(std::move(sock)), t_(std::move(t)) {}
  boost::asio::awaitable<base::Status<base::Error>> read(base::Bytes& out) override;
  boost::asio::awaitable<base::Status<base::Error>> write(base::BytesView plain) override;
  void close() override;
  boost::asio::ip::tcp::socket& socket() { return sock_; }
  // Feeds bytes read before this channel existed.
  base::Status<base::Error> feed(base::BytesView raw, base::Bytes& out);

 private:
  boost::asio::ip::tcp::socket sock_;
  Transport t_;
  base::Bytes wbuf_;
};

}  // namespace p2p::noise
