#pragma once
// Values the node hands back through its handle: provider candidates, the
// NAT and network status, path summaries and the small query results.
// Plain values; built on the node thread, read anywhere.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace network {

// One provider of one model as the consumer ranks and tries it. Built from a
// peer record by the node, or from a pinned card by the consumer (which sets
// `swarm_public_key` and leaves the record-only fields empty).
struct ProviderCandidate {
  std::string peer_id;             // product-level peer id; reputation key
  std::string libp2p_peer_id;
  std::string host;                // record host, else its IPv6 host
  std::string host_ipv6;
  std::string model_id;
  std::string nat_type;
  std::string relay_address;
  std::string runtime_backend;
  std::string runtime_model_id;
  std::string canonical_model_id;
  std::string hardware_class;
  std::string public_key;          // hex; empty for card-pinned providers
  std::string address;             // relay address when the provider needs one, else host:port
  std::string swarm_public_key;    // only card-pinned candidates fill it
  double throughput_tok_s = 0;
  double load_pct = 0;
  double reputation_score = 0;
  std::uint32_t layer_start = 0;
  std::uint32_t layer_end = 0;
  std::uint32_t total_layers = 0;
  std::uint32_t context_length = 0;
  std::uint32_t max_output_tokens = 0;
  std::uint32_t queue_depth = 0;
  std::uint16_t port = 0;
  bool requires_relay = false;
  bool connected = false;          // the node holds a live connection to it
  bool operator==(const ProviderCandidate&) const = default;
};

// The node's NAT status.
struct NatInfo {
  std::string nat_type = "unknown";
  std::string external_ip;
  std::string external_ipv4;
  std::string external_ipv6;
  std::uint16_t external_port = 0;
  bool is_public = false;
  bool operator==(const NatInfo&) const = default;
};

struct PeerPathSummary {
  std::string peer_id;
  std::string path;  // "none", "relay", "mixed" or "direct"
  std::uint32_t quic_direct_v4 = 0;
  std::uint32_t quic_direct_v6 = 0;
  std::uint32_t tcp_direct = 0;
  std::uint32_t tcp_relay = 0;
  std::uint32_t failure_streak = 0;
  bool operator==(const PeerPathSummary&) const = default;
};

struct KnownProvider {
  std::string model_id;
  std::string peer_id;
  std::string libp2p_peer_id;
  bool operator==(const KnownProvider&) const = default;
};

// A model served on the network as this node knows it: the distinct nodes
// whose records name it, and how long it has been known here (a smaller
// `first_known` was seen first; the numbers only order, they are no time).
struct ServedModel {
  std::string model_id;
  std::vector<KnownProvider> providers;  // one per node, in libp2p id order
  std::uint64_t first_known = 0;
  bool operator==(const ServedModel&) const = default;
};

// The whole network status, in the order the status document renders it.
struct NetworkStatusRecord {
  NatInfo nat;
  bool autonat_private = false;
  bool ipv6_capable = false;
  bool kad_server_mode = false;
  std::uint64_t kad_routing_peers = 0;
  std::uint64_t network_generation = 0;
  std::vector<std::string> listen_addrs;
  std::vector<std::string> external_addrs;
  std::vector<std::string> relay_reservations;
  std::vector<PeerPathSummary> peers;
  std::vector<std::string> known_models;
  std::vector<KnownProvider> known_providers;
  std::map<std::string, std::uint64_t> tier_connect_success;
  std::uint64_t dcutr_successes = 0;
  std::uint64_t dcutr_failures = 0;
  std::uint64_t reversal_dials = 0;
  std::uint64_t reversal_successes = 0;
  bool operator==(const NetworkStatusRecord&) const = default;
};

struct PeerPathInfo {
  std::string path;  // "quic_direct", "tcp_direct", "tcp_relay" or "none"
  bool has_quic = false;
  bool has_tcp = false;
  bool has_relay = false;
  bool operator==(const PeerPathInfo&) const = default;
};

struct ConnectionCountersValue {
  std::uint64_t dcutr_successes = 0;
  std::uint64_t dcutr_failures = 0;
  std::uint64_t direct_peers = 0;
  bool operator==(const ConnectionCountersValue&) const = default;
};

// Five (label, count) pairs in fixed order, then the two DCUtR counters.
struct PathStatsValue {
  std::vector<std::pair<std::string, std::uint64_t>> tiers;
  std::uint64_t dcutr_successes = 0;
  std::uint64_t dcutr_failures = 0;
  bool operator==(const PathStatsValue&) const = default;
};

// A received gossip message kept for PopQueuedEvent.
struct GossipQueueEntry {
  std::string source;  // base58 id of the forwarding peer
  base::Bytes data;
  bool operator==(const GossipQueueEntry&) const = default;
};

// One inbound proxy request handed to the provider.
struct InboundProxyRequest {
  std::string request_id;  // "proxy-{n}", or "proxy-local-{n}" for a forward to ourselves
  std::string peer_id;     // base58 id of the sender (authenticated by the connection)
  base::Bytes payload;
};

}  // namespace network
