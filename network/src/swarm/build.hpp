#pragma once
// What building the node's swarm takes and gives. The builder runs once, on
// the node thread inside its io_context; the result belongs to the event
// loop from then on.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "network/src/identity/identity.hpp"
#include "network/src/node/config.hpp"
#include "network/src/swarm/node_behaviour.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/swarm/swarm.hpp"

namespace network {

struct SwarmSettings {
  std::vector<p2p::Multiaddr> listen;         // in order
  std::vector<BootstrapPeer> bootstrap_peers;  // routable before any connection
  std::string identify_version;               // "velthorne/0.1.0"
  bool peer_relay = false;                    // run the relay server child
  proxy::InboundBudgetSettings inbound_budget;
};

struct BuiltSwarm {
  std::unique_ptr<p2p::swarm::Swarm> swarm;
  NodeBehaviour* behaviour = nullptr;                // the swarm's root, owned by it
  std::shared_ptr<LeechLockoutMap> leech_lockouts;  // set exactly when the node relays for others
};

// The swarm's connection limits for a process allowed `fd_limit` open
// descriptors. Without them a peer opening connections without end takes
// every descriptor, and the gateway, the engine calls and the ledger with
// them. At most half the descriptors go to the swarm's sockets (established
// connections, inbound ones being upgraded, the attempts of dials in
// flight); the rest stay for everything else the process holds.
p2p::swarm::ConnectionLimits node_connection_limits(std::uint64_t fd_limit);
// The descriptors the swarm can hold under `l` at most (a dial in flight
// tries up to 8 addresses at once).
std::uint64_t node_connection_descriptors(const p2p::swarm::ConnectionLimits& l);
// The process's soft RLIMIT_NOFILE (1024 when it cannot be read; capped,
// unlimited reads as 2^20).
std::uint64_t open_file_limit();

// Builds the swarm on `ex` (the node thread's io_context) or says why not.
using SwarmBuilder =
    std::function<base::Result<BuiltSwarm, std::string>(boost::asio::any_io_executor ex, const NodeIdentity& identity,
                                                        SwarmSettings settings)>;

// The node's swarm: the transport (relay, QUIC, TCP), the twelve children
// with the node's settings, Kademlia seeded with the bootstrap peers (in
// client mode), the events topic subscribed, and the listeners opened (IPv6
// ones skipped when outbound IPv6 does not work). The first failure ends the
// build: "gossipsub config: {}", "gossipsub subscribe: {}", the operating
// system's text when mDNS cannot watch interfaces, or the listen error of the
// first address no transport takes. Runs on the node thread inside `ex`.
base::Result<BuiltSwarm, std::string> build_swarm(boost::asio::any_io_executor ex, const NodeIdentity& identity,
                                                  SwarmSettings settings);

}  // namespace network
