#pragma once
// The JSON bodies of the status endpoint, built fresh for each request from
// the node's network status (a copy from the node thread), the metrics and
// economy snapshots (copied under their own locks) and the fixed texts of
// the StatusState. Compact JSON, keys in a fixed order; maps keyed by text
// follow their table's iteration order. Pure functions of their inputs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/listen/host_check.hpp"
#include "agent/src/metrics/agent_metrics.hpp"
#include "agent/src/status/economy.hpp"
#include "network/src/handle/handle.hpp"

namespace agent::status {

inline constexpr const char* kAgentVersion = "0.3.20";
inline constexpr const char* kRoleProvider = "provider";
inline constexpr const char* kRoleGateway = "gateway";

// What every status request may read; shared read-only by the endpoint.
struct StatusState {
  std::string libp2p_peer_id;
  std::string velthorne_peer_id;
  std::optional<std::string> bearer_token;  // VELTHORNE_STATUS_TOKEN; set, even empty, means required
  std::string role;                         // kRoleProvider or kRoleGateway
  std::string agent_version = kAgentVersion;
  network::NodeHandle node;
  std::shared_ptr<const metrics::AgentMetrics> metrics;
  std::shared_ptr<const EconomyCell> economy;
  std::uint64_t start_ms = 0;  // Unix ms, taken when the node came up
  std::vector<listen::HostName> allowed_hosts;  // answered besides the bound address
};

inline constexpr std::string_view kHealthJson = "{\"ok\":true}";

// Whole seconds from start to now; 0 when now is earlier.
std::uint64_t uptime_secs(std::uint64_t start_ms, std::uint64_t now_ms);

// The full status: role, version, ids, uptime, network, transfers, economy.
std::string status_json(const StatusState& state, const network::NetworkStatusRecord& net, std::uint64_t now_ms);
std::string network_status_json(const network::NetworkStatusRecord& net);
// A top-level array of peer rows; [] when there are none.
std::string peer_stats_json(const std::vector<network::PeerPathSummary>& peers);
// The network document with peers and known_providers emptied.
std::string dht_view_json(const network::NetworkStatusRecord& net);
// {"known_models":[...],"known_providers":[...]}.
std::string swarm_status_json(const network::NetworkStatusRecord& net);
std::string share_status_json(const metrics::ShareStatus& share);
// {"error": text}.
std::string error_json(std::string_view text);

}  // namespace agent::status
