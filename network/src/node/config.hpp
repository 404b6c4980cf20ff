#pragma once
// The node's configuration and the values start-up derives from it: parsed
// listen addresses, bootstrap peers split into (peer id, dial address), the
// PCP pinhole list and the routing cache path. The command line fills in the
// defaults; nothing here adds any (an empty list means none).
// Pure functions and plain values; thread-safe.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "network/src/event_loop/proxy_queue.hpp"
#include "network/src/proxy/budget.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace network {

struct NodeConfig {
  std::filesystem::path identity_path;  // its directory also holds the routing cache
  std::vector<std::string> listen;      // multiaddresses, in order
  std::vector<std::string> bootstrap;   // multiaddresses, each with a /p2p/ component
  bool peer_relay = false;              // serve as a circuit relay for other peers
  bool connection_reversal = false;
  std::optional<boost::asio::ip::address> pcp_gateway;  // IPv6 router to ask for pinholes
  proxy::InboundBudgetSettings inbound_budget;           // inbound proxy request bytes in flight
  ProxyQueueLimits proxy_queue;                          // the queue to the provider
};

struct BootstrapPeer {
  p2p::PeerId peer;
  p2p::Multiaddr addr;  // without any /p2p/ component
  bool operator==(const BootstrapPeer&) const = default;
};

inline constexpr std::uint8_t kPcpTcp = 6;
inline constexpr std::uint8_t kPcpUdp = 17;

struct PcpPinhole {
  std::uint8_t protocol = kPcpTcp;  // 6 TCP, 17 UDP (QUIC)
  std::uint16_t port = 0;
  bool operator==(const PcpPinhole&) const = default;
};

struct PcpSettings {
  boost::asio::ip::address gateway;
  std::vector<PcpPinhole> pinholes;  // may be empty: every listen port is 0
};

// "bad listen addr '{}': {}" for the first text that does not parse.
base::Result<std::vector<p2p::Multiaddr>, std::string> parse_listen_addrs(const std::vector<std::string>& texts);

// "bad bootstrap addr '{}': {}" or "bootstrap addr missing /p2p/ component: {}"
// for the first bad text. The peer id is the first /p2p/ component's; the
// dial address keeps every other component (a /p2p-circuit too) in order.
base::Result<std::vector<BootstrapPeer>, std::string> parse_bootstrap_peers(const std::vector<std::string>& texts);

// One (protocol, port) per concrete listen port, in order of first
// appearance: TCP ports, and UDP ports of QUIC addresses.
std::vector<PcpPinhole> pcp_pinholes(const std::vector<p2p::Multiaddr>& listen);

// A PCP gateway must be the router's IPv6 address: the pinholes are for the
// host's global IPv6 address, and a request sent to an IPv4 gateway leaves
// from an IPv4 socket the server cannot match with it. A link-local address
// needs its interface ("fe80::1%eth0") to be reachable at all.
base::Status<std::string> check_pcp_gateway(const boost::asio::ip::address& gateway);

// "routing_cache.json" in the identity file's directory (bare, relative to
// the working directory, when the path has none).
std::filesystem::path routing_cache_path(const std::filesystem::path& identity_path);

}  // namespace network
