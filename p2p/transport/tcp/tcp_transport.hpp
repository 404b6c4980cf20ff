#pragma once
// TCP transport: sockets over Boost.Asio, upgraded with multistream-select →
// Noise → multistream-select → Yamux. io_context thread only.
#include <chrono>
#include <set>

#include "p2p/multistream/core.hpp"
#include "p2p/noise/core.hpp"
#include "p2p/transport/transport.hpp"
#include "p2p/yamux/core.hpp"

namespace p2p::tcp {

struct Settings {
  bool no_delay = true;
  int backlog = 1024;
  bool port_reuse = true;  // outbound connections leave from a listening port when possible
  std::chrono::milliseconds upgrade_timeout{10000};  // security + muxer negotiation, whole
  multistream::Settings multistream;
  yamux::Settings yamux;
};

class TcpTransport : public Transport {
 public:
  TcpTransport(boost::asio::any_io_executor ex, const Ed25519KeyPair& identity, Settings s = {});
  std::string_view name() const override { return "tcp"; }
  bool supports(const Multiaddr& addr) const override;
  base::Result<std::unique_ptr<Listener>, base::Error> listen(const Multiaddr& addr) override;
  boost::asio::awaitable<base::Result<Upgraded, base::Error>> dial(const Multiaddr& addr,
                                                                  std::optional<PeerId> expected) override;
  boost::asio::awaitable<base::Result<Upgraded, base::Error>> dial_as_listener(
      const Multiaddr& addr, std::optional<PeerId> expected) override;
  const noise::Config& noise_config() const { return *noise_; }

  // Used by the listener.
  boost::asio::awaitable<base::Result<Upgraded, base::Error>> upgrade_inbound(boost::asio::ip::tcp::socket sock);
  void forget_listen_port(std::uint16_t port);

 private:
  // Connects (from a listening port when port reuse is on); fills `sock`.
  boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket, base::Error>> connect(const Multiaddr& addr);
  boost::asio::awaitable<base::Result<Upgraded, base::Error>> upgrade_outbound(boost::asio::ip::tcp::socket sock,
                                                                              std::optional<PeerId> expected);
  boost::asio::any_io_executor ex_;
  std::shared_ptr<noise::Config> noise_;
  Settings s_;
  std::multiset<std::uint16_t> listen_ports_;
};

}  // namespace p2p::tcp
