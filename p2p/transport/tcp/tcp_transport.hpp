#pragma once
// TCP transport: sockets over Boost.Asio, each upgraded by the Upgrader
// (multistream-select, Noise, multistream-select, Yamux). io_context thread only.
#include <chrono>
#include <set>

#include "p2p/transport/transport.hpp"
#include "p2p/transport/upgrader.hpp"

namespace p2p::tcp {

struct Settings {
  bool no_delay = true;
  int backlog = 1024;
  bool port_reuse = true;  // outbound connections leave from a listening port when possible
  // The connect is bounded by upgrade.timeout too.
  UpgradeSettings upgrade;
};

class TcpTransport : public Transport {
 public:
  TcpTransport(boost::asio::any_io_executor ex, const Ed25519KeyPair& identity, Settings s = {});
  std::string_view name() const override { return "tcp"; }
  bool supports(const Multiaddr& addr) const override;
  base::Result<std::unique_ptr<Listener>, TransportError> listen(const Multiaddr& addr) override;
  // Both roles; PortUse::kReuse leaves from a listening port when there is
  // one. Unasked, Settings::port_reuse does so only for destinations that are
  // not loopback or private: two local peers dialling each other from their
  // listening ports could cross into one connection with two dialers.
  boost::asio::awaitable<base::Result<Upgraded, TransportError>> dial(const Multiaddr& addr,
                                                                     std::optional<PeerId> expected,
                                                                     DialParams params = {}) override;
  const noise::Config& noise_config() const { return upgrader_.noise_config(); }

  // Used by the listener.
  boost::asio::awaitable<base::Result<Upgraded, TransportError>> upgrade(boost::asio::ip::tcp::socket sock,
                                                                        UpgradeRole role,
                                                                        std::optional<PeerId> expected);
  void forget_listen_port(std::uint16_t port);

 private:
  // Connects, from a listening port when `reuse`.
  boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket, TransportError>> connect(const Multiaddr& addr,
                                                                                            bool reuse);
  boost::asio::any_io_executor ex_;
  Upgrader upgrader_;
  Settings s_;
  std::multiset<std::uint16_t> listen_ports_;
};

}  // namespace p2p::tcp
