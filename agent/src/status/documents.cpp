#include "agent/src/status/documents.hpp"

#include "base/json.hpp"

namespace agent::status {
namespace {

using base::json::write_string;

void key(std::string& out, const char* k) {
  out += '"';
  out += k;
  out += "\":";
}

void write_u64(std::string& out, std::uint64_t v) { out += std::to_string(v); }

void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

void write_texts(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    write_string(out, v[i]);
  }
  out += ']';
}

void write_peers(std::string& out, const std::vector<network::PeerPathSummary>& peers) {
  out += '[';
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const auto& p = peers[i];
    if (i) out += ',';
    out += "{\"peer_id\":";
    write_string(out, p.peer_id);
    out += ",\"quic_direct_v4\":";
    write_u64(out, p.quic_direct_v4);
    out += ",\"quic_direct_v6\":";
    write_u64(out, p.quic_direct_v6);
    out += ",\"tcp_direct\":";
    write_u64(out, p.tcp_direct);
    out += ",\"tcp_relay\":";
    write_u64(out, p.tcp_relay);
    out += ",\"failure_streak\":";
    write_u64(out, p.failure_streak);
    out += ",\"path\":";
    write_string(out, p.path);
    out += '}';
  }
  out += ']';
}

void write_providers(std::string& out, const std::vector<network::KnownProvider>& providers) {
  out += '[';
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const auto& p = providers[i];
    if (i) out += ',';
    out += "{\"model_id\":";
    write_string(out, p.model_id);
    out += ",\"velthorne_peer_id\":";
    write_string(out, p.peer_id);
    out += ",\"libp2p_peer_id\":";
    write_string(out, p.libp2p_peer_id);
    out += '}';
  }
  out += ']';
}

// The network document; `full` false leaves peers and known_providers empty.
void write_network(std::string& out, const network::NetworkStatusRecord& n, bool full) {
  out += "{\"nat\":{\"nat_type\":";
  write_string(out, n.nat.nat_type);
  out += ",\"external_ip\":";
  write_string(out, n.nat.external_ip);
  out += ",\"external_ipv4\":";
  write_string(out, n.nat.external_ipv4);
  out += ",\"external_ipv6\":";
  write_string(out, n.nat.external_ipv6);
  out += ",\"external_port\":";
  write_u64(out, n.nat.external_port);
  out += ",\"is_public\":";
  write_bool(out, n.nat.is_public);
  out += "},";
  key(out, "autonat_private");
  write_bool(out, n.autonat_private);
  out += ',';
  key(out, "ipv6_capable");
  write_bool(out, n.ipv6_capable);
  out += ',';
  key(out, "kad_server_mode");
  write_bool(out, n.kad_server_mode);
  out += ',';
  key(out, "kad_routing_peers");
  write_u64(out, n.kad_routing_peers);
  out += ',';
  key(out, "network_generation");
  write_u64(out, n.network_generation);
  out += ',';
  key(out, "listen_addrs");
  write_texts(out, n.listen_addrs);
  out += ',';
  key(out, "external_addrs");
  write_texts(out, n.external_addrs);
  out += ',';
  key(out, "relay_reservations");
  write_texts(out, n.relay_reservations);
  out += ',';
  key(out, "peers");
  if (full) {
    write_peers(out, n.peers);
  } else {
    out += "[]";
  }
  out += ',';
  key(out, "known_models");
  write_texts(out, n.known_models);
  out += ',';
  key(out, "known_providers");
  if (full) {
    write_providers(out, n.known_providers);
  } else {
    out += "[]";
  }
  out += ",\"counters\":{\"dcutr_successes\":";
  write_u64(out, n.dcutr_successes);
  out += ",\"dcutr_failures\":";
  write_u64(out, n.dcutr_failures);
  out += ",\"reversal_dials\":";
  write_u64(out, n.reversal_dials);
  out += ",\"reversal_successes\":";
  write_u64(out, n.reversal_successes);
  out += ",\"tier_connect_success\":{";
  bool first = true;
  for (const auto& [label, count] : n.tier_connect_success) {
    if (!first) out += ',';
    first = false;
    write_string(out, label);
    out += ':';
    write_u64(out, count);
  }
  out += "}}}";
}

}  // namespace

std::uint64_t uptime_secs(std::uint64_t start_ms, std::uint64_t now_ms) {
  return now_ms < start_ms ? 0 : (now_ms - start_ms) / 1000;
}

std::string status_json(const StatusState& state, const network::NetworkStatusRecord& net, std::uint64_t now_ms) {
  // Copies first: no lock is held while the text is written.
  const auto transfers = state.metrics ? state.metrics->metrics_snapshot() : metrics::MetricsSnapshot{};
  const auto economy = state.economy ? state.economy->economy_snapshot_copy() : EconomySnapshot{};
  std::string out;
  out.reserve(2048);
  out += "{\"role\":";
  write_string(out, state.role);
  out += ",\"agent_version\":";
  write_string(out, state.agent_version);
  out += ",\"libp2p_peer_id\":";
  write_string(out, state.libp2p_peer_id);
  out += ",\"velthorne_peer_id\":";
  write_string(out, state.velthorne_peer_id);
  out += ",\"uptime_secs\":";
  write_u64(out, uptime_secs(state.start_ms, now_ms));
  out += ",\"network\":";
  write_network(out, net, true);
  out += ",\"transfers\":";
  out += metrics::metrics_economy_json(transfers);
  out += ",\"economy\":";
  out += reputation_credit_json(economy);
  out += '}';
  return out;
}

std::string network_status_json(const network::NetworkStatusRecord& net) {
  std::string out;
  write_network(out, net, true);
  return out;
}

std::string peer_stats_json(const std::vector<network::PeerPathSummary>& peers) {
  std::string out;
  write_peers(out, peers);
  return out;
}

std::string dht_view_json(const network::NetworkStatusRecord& net) {
  std::string out;
  write_network(out, net, false);
  return out;
}

std::string swarm_status_json(const network::NetworkStatusRecord& net) {
  std::string out = "{\"known_models\":";
  write_texts(out, net.known_models);
  out += ",\"known_providers\":";
  write_providers(out, net.known_providers);
  out += '}';
  return out;
}

std::string share_status_json(const metrics::ShareStatus& share) {
  std::string out = "{\"share_mode\":";
  out += share.list_mode ? "\"list\"" : "\"all\"";
  out += ",\"shared_models\":";
  write_texts(out, share.shared_models);
  out += ",\"announced_models\":";
  write_texts(out, share.announced_models);
  out += '}';
  return out;
}

std::string error_json(std::string_view text) {
  std::string out = "{\"error\":";
  write_string(out, text);
  out += '}';
  return out;
}

}  // namespace agent::status
