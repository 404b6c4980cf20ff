#pragma once
// A QUIC endpoint: one UDP socket and the connections that use it. Its
// receive loop routes every datagram by destination connection id to its
// connection; with the server role, a fresh v1 Initial for an unknown id
// starts an incoming connection, other versions get a Version Negotiation,
// short-header packets for unknown ids a (rate-limited) stateless reset, and
// anything else is dropped.
//
// A shared handle: the listener, the dial-endpoint cache and every
// connection's hooks hold it; the socket closes with the last one. io_context
// thread only.
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "network/quic/address.hpp"
#include "network/quic/config.hpp"
#include "network/quic/connection.hpp"
#include "network/quic/error.hpp"
#include "p2p/transport/signal.hpp"

namespace network::quic {

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Fails with Io when the socket's address cannot be read.
  static base::Result<std::shared_ptr<Endpoint>, QuicTransportError> make(
      boost::asio::any_io_executor ex, std::shared_ptr<const QuicSettings> settings, bool server,
      boost::asio::ip::udp::socket socket);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const UdpEndpoint& local_endpoint() const { return local_; }
  int native_handle() { return sock_->native_handle(); }
  bool is_server() const { return server_; }
  bool is_closed() const { return closed_; }

  // Starts a client connection to `remote` from this socket; Reach when
  // the connection cannot be set up or the endpoint is closed.
  base::Result<std::shared_ptr<QuicConnection>, QuicTransportError> connect(const UdpEndpoint& remote,
                                                                            std::optional<p2p::PeerId> expected);

  // The next incoming connection (its handshake under way); nullptr once the
  // endpoint is closed. Server role only.
  boost::asio::awaitable<std::shared_ptr<QuicConnection>> accept();

  // Stops accepting and closes every connection (application error 0).
  // Closing connections still get their datagrams until they finish.
  void close();

  std::size_t connection_count() const { return conns_.size(); }

  // Incoming attempts waiting to be accepted beyond which new ones are dropped.
  static constexpr std::size_t kMaxWaitingIncoming = 65536;
  // Datagrams one receive batch takes before the connections answer
  // (exceeded by at most one system call's worth), and the kernel buffers
  // one call fills.
  static constexpr std::size_t kBatchDatagrams = 256;
  static constexpr std::size_t kReceiveMessages = 32;

 private:
  struct Io;
  Endpoint(boost::asio::any_io_executor ex, std::shared_ptr<const QuicSettings> settings, bool server,
           std::shared_ptr<Io> io, UdpEndpoint local);
  static boost::asio::awaitable<void> receive_loop(std::weak_ptr<Endpoint> self, std::shared_ptr<Io> io);
  void on_datagram(base::BytesView data, const UdpEndpoint& from);
  void send(base::BytesView data, const UdpEndpoint& to);
  // Datagrams laid end to end (`sizes[i]` bytes each), in one system call
  // where the kernel allows.
  void send_batch(base::BytesView data, std::span<const std::size_t> sizes, const UdpEndpoint& to);
  UdpEndpoint destination(const UdpEndpoint& to) const;
  ConnectionHooks hooks_for(std::shared_ptr<QuicConnection*> slot);
  void forget(QuicConnection* c);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<const QuicSettings> settings_;
  bool server_;
  std::shared_ptr<Io> io_;
  boost::asio::ip::udp::socket* sock_;
  UdpEndpoint local_;
  bool closed_ = false;
  std::unordered_map<std::string, QuicConnection*> routes_;
  std::unordered_map<QuicConnection*, std::shared_ptr<QuicConnection>> conns_;
  std::deque<std::weak_ptr<QuicConnection>> incoming_;
  // Connections that got datagrams in the current receive batch and owe a flush.
  std::vector<std::shared_ptr<QuicConnection>> touched_;
  p2p::Signal incoming_signal_;
  Clock::time_point last_reset_{};
};

// make_endpoint: the endpoint takes the socket; `server` gives it the server role.
inline base::Result<std::shared_ptr<Endpoint>, QuicTransportError> make_endpoint(
    boost::asio::any_io_executor ex, std::shared_ptr<const QuicSettings> settings, bool server,
    boost::asio::ip::udp::socket socket) {
  return Endpoint::make(std::move(ex), std::move(settings), server, std::move(socket));
}

// An endpoint without server role on a fresh port of the family.
base::Result<std::shared_ptr<Endpoint>, QuicTransportError> bind_dial_endpoint(
    boost::asio::any_io_executor ex, std::shared_ptr<const QuicSettings> settings, bool v6);

}  // namespace network::quic
