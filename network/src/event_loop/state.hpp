#pragma once
// The event loop's state beside the swarm: everything the node knows about
// the network that the swarm itself does not keep. Owned by the loop and
// handed by reference to one handler at a time; never shared, never locked
// (the shared pieces — the proxy queue, the network generation and the
// lockout table — synchronise themselves).
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "network/src/event_loop/clock.hpp"
#include "network/src/event_loop/proxy_queue.hpp"
#include "network/src/handle/command.hpp"
#include "network/src/handle/types.hpp"
#include "network/src/identity/identity.hpp"
#include "network/src/node/config.hpp"
#include "network/src/swarm/leech_lockout.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "protocol/src/peer_record.hpp"

namespace network::event_loop {

using ConnectionId = std::uint64_t;
using ListenerId = std::uint64_t;
using QueryId = std::uint64_t;
using RequestId = std::uint64_t;
// The swarm's handle on an inbound request's response stream.
using ResponseChannelId = std::uint64_t;

template <typename T>
using PeerMap = std::unordered_map<p2p::PeerId, T>;
using PeerSet = std::unordered_set<p2p::PeerId>;

using network::BootstrapPeer;
using network::PcpSettings;
using LeechLockouts = std::shared_ptr<LeechLockoutMap>;

// Live connections of one peer, per transport path.
struct PathStats {
  std::vector<ConnectionId> relay_conn_ids;
  std::vector<ConnectionId> quic_v4_conn_ids;  // the first live IPv4 QUIC connection only
  std::uint32_t quic_direct_v4 = 0;
  std::uint32_t quic_direct_v6 = 0;
  std::uint32_t tcp_direct = 0;
  std::uint32_t tcp_relay = 0;

  bool has_direct() const { return quic_direct_v4 > 0 || quic_direct_v6 > 0 || tcp_direct > 0; }
  bool empty() const { return quic_direct_v4 == 0 && quic_direct_v6 == 0 && tcp_direct == 0 && tcp_relay == 0; }
  bool operator==(const PathStats&) const = default;
};

struct DiscoverCacheEntry {
  std::uint64_t completed_at_ms = 0;
  std::uint64_t generation = 0;
};

struct PendingDiscovery {
  std::string model_id;
  std::vector<protocol::PeerRecord> records;
  Reply<CandidatesResult> reply;
  std::uint64_t outstanding_fetches = 0;
  bool providers_done = false;
  Instant started_at{};  // a discovery whose query never reports is answered after a while
};

struct PendingRegistryQuery {
  Reply<CandidatesResult> reply;
  p2p::PeerId peer;
  Instant started_at{};
  std::string model_id;  // records of other models in the answer are dropped
};

struct InboundProxyChannel {
  Instant inserted_at{};
  ResponseChannelId channel = 0;
  p2p::PeerId peer;
};

struct PendingRelayForward {
  base::Bytes payload;
  p2p::PeerId target;
  Reply<BytesResult> reply;  // invalid (answers nobody) for a forward without reply
  Instant queued_at{};
  std::optional<Instant> deadline = {};  // the caller's; past it the forward is not sent
};

struct RelayRetry {
  std::uint32_t attempt = 0;
  Instant due{};
};

// The record's `libp2p_peer_id`, the byte 0x1F, its `model_id`.
std::string known_peer_key(const protocol::PeerRecord& r);

struct EventLoopState {
  NatInfo nat;
  std::map<std::string, protocol::PeerRecord> known_peers;
  std::map<std::string, DiscoverCacheEntry> discover_cache;
  std::map<QueryId, PendingDiscovery> pending_discoveries;
  std::map<QueryId, QueryId> record_fetches;
  std::vector<p2p::Multiaddr> external_addrs;
  std::set<p2p::Multiaddr> upnp_addrs;
  std::map<RequestId, Reply<BytesResult>> pending_proxy_replies;
  std::map<RequestId, PendingRegistryQuery> pending_registry_queries;
  std::map<std::string, InboundProxyChannel> inbound_proxy_channels;
  // Entries of inbound_proxy_channels per sender, kept with the map (see
  // EventLoopCore::forget_inbound): the in-flight cap is checked on every
  // inbound request, and a scan of thousands of entries each time is not.
  PeerMap<std::size_t> inbound_inflight;
  std::deque<PendingRelayForward> pending_relay_forwards;
  PeerMap<Instant> relay_close_due;
  PeerMap<Instant> v4_retire_due;
  PeerMap<std::uint32_t> reversal_attempts;
  PeerSet reversal_pending;
  std::map<std::string, std::uint64_t> tier_connect_success;
  PeerMap<PathStats> path_stats;
  std::map<std::string, Reply<BytesResult>> local_proxy_replies;
  PeerMap<Instant> last_repunch;
  PeerMap<std::vector<p2p::Multiaddr>> quic_v6_addrs;
  PeerMap<std::uint32_t> holepunch_attempts;
  std::deque<GossipQueueEntry> gossip_queue;
  std::map<std::string, RelayRetry> relay_rereservations;
  std::vector<BootstrapPeer> bootstrap_peers;
  std::shared_ptr<std::atomic<std::uint64_t>> network_generation;
  std::set<std::string> relay_reservations;
  PeerMap<std::uint32_t> proxy_failure_streaks;
  LeechLockouts leech_lockouts;
  std::optional<Instant> last_rebootstrap_at;
  std::optional<Instant> rebootstrap_due_at;
  std::optional<Instant> no_peers_since;
  std::uint64_t proxy_request_seq = 0;
  std::uint64_t dcutr_successes = 0;
  std::uint64_t dcutr_failures = 0;
  std::uint64_t reversal_dials = 0;
  std::uint64_t reversal_successes = 0;
  std::uint64_t rebootstrap_count = 0;
  // Relay circuits established, through relays to peers we dialled and
  // from peers through relays we listen on.
  std::uint64_t outbound_circuits = 0;
  std::uint64_t inbound_circuits = 0;
  bool ipv6_capable = false;
  bool autonat_private = false;
  bool kad_server_mode = false;
  bool connection_reversal = false;

  std::uint64_t generation() const { return network_generation ? network_generation->load() : 0; }
};

}  // namespace network::event_loop
