#pragma once
// Settings of the event loop (a value, copied in at construction) and the
// node values handed to it at start.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/src/event_loop/idle_spin.hpp"
#include "network/src/event_loop/state.hpp"

namespace network::event_loop {

struct EventLoopSettings {
  // Well-known relay and bootstrap peers every node dials at start, listens
  // through and re-reserves with: multiaddress texts ending in /p2p/<id>,
  // IPv4 entries first. Empty by default: a node joins the network the
  // operator names, and dials nothing else.
  std::vector<std::string> builtin_bootstrap;
  // IP texts whose connections count as relayed (the built-in peers' own
  // addresses). Default: the IPs of `builtin_bootstrap`.
  std::optional<std::vector<std::string>> bootstrap_ips;
  // `ipv6_capable` until the start-up probe answers (the swarm builder's own
  // probe result, when the caller has it).
  bool initial_ipv6_capable = false;

  // Bounds on what one peer's input can make the loop do.
  std::size_t max_identify_addrs = 32;     // listen addresses learned per identify
  std::size_t max_dials_per_attempt = 8;   // hole-punch / reversal / re-punch dials per peer per attempt
  std::size_t max_offered_candidates = 64; // observed addresses remembered as AutoNAT candidates
  std::size_t max_reversal_pending = 1024;
  std::size_t max_external_addrs = 64;     // confirmed external addresses kept
  std::size_t max_cached_pairs = 5120;     // routing-cache (peer, address) pairs read
  // Other nodes' records in known_peers: per node (one per model it
  // serves) and in all; past either the oldest goes.
  std::size_t max_known_records_per_peer = 128;
  std::size_t max_known_records = 4096;
  std::size_t max_cache_file_bytes = std::size_t{4} << 20;

  // Answer DHT queries from the start instead of after a reachability
  // confirmation: for a node its operator knows to be reachable (a bootstrap
  // peer of their own, a closed test network).
  bool kad_server_at_start = false;

  // How long the swarm runs on after the shutdown command, so that its last
  // gossip leaves.
  std::chrono::milliseconds shutdown_drain{300};

  // How long the loop keeps polling for work after its last handler before
  // it sleeps (see idle_spin.hpp); zero sleeps at once.
  std::chrono::microseconds idle_spin = idle_spin_budget(std::chrono::microseconds{200});

  // Seed of the select's start branch; 0 draws one from the system.
  std::uint64_t select_seed = 0;

  std::vector<std::string> effective_bootstrap_ips() const;
};

// What the node hands the loop besides the swarm and the command receiver.
struct CoreInputs {
  std::vector<BootstrapPeer> bootstrap_peers;
  std::optional<std::filesystem::path> routing_cache_path;
  std::optional<PcpSettings> pcp;
  std::shared_ptr<SharedProxyQueue> proxy_queue;
  std::shared_ptr<std::atomic<std::uint64_t>> network_generation;
  IdentityPtr identity;
  LeechLockouts leech_lockouts;  // present only with the relay server
  bool connection_reversal = false;
  // The node relays for others (`--peer-relay`): the bootstrap peer of a
  // network, which serves the DHT from the start and answers registry
  // queries from the records it holds.
  bool peer_relay = false;
};

// Fixed periods and limits of the loop.
namespace limits {
using std::chrono::milliseconds;
using std::chrono::seconds;
inline constexpr seconds kBootstrapRetryPeriod{15};
inline constexpr std::uint32_t kBootstrapRetryPasses = 20;
inline constexpr seconds kRelayListenDelay{5};
inline constexpr milliseconds kSweepPeriod{60'000};
inline constexpr milliseconds kPathPeriod{5'000};
inline constexpr milliseconds kPersistPeriod{300'000};
inline constexpr milliseconds kUpnpPeriod{120'000};
inline constexpr milliseconds kRereservePeriod{250};
inline constexpr milliseconds kWatchdogPeriod{5'000};
inline constexpr std::uint64_t kKnownPeerAgeMs = 300'000;
inline constexpr std::uint64_t kDiscoverCacheAgeMs = 30'000;
inline constexpr std::int64_t kInboundProxyChannelSecs = 120;
inline constexpr std::int64_t kPendingRelayForwardSecs = 30;
inline constexpr std::int64_t kNoPeersSecs = 20;
inline constexpr seconds kPathSettle{25};
inline constexpr std::uint32_t kMaxReversalAttempts = 3;
inline constexpr std::uint32_t kMaxHolepunchAttempts = 8;
inline constexpr std::int64_t kRepunchDebounceSecs = 15;
inline constexpr seconds kRebootstrapCooldown{30};
inline constexpr seconds kReactiveDelay{3};
inline constexpr std::uint64_t kRereserveBaseMs = 1000;
inline constexpr std::uint64_t kRereserveMaxMs = 120'000;
inline constexpr std::size_t kGossipQueueCap = 256;
// Answers for callers whose Kademlia query or registry request never
// reported (three times the protocols' own 10 s time-outs).
inline constexpr seconds kDiscoveryBackstop{30};
inline constexpr seconds kRegistryBackstop{30};
}  // namespace limits

inline constexpr const char* kEventsTopic = "velthorne/swarm/v1/events";

}  // namespace network::event_loop
