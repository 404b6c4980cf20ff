/*
 * Builds the status endpoint's JSON texts by streaming values into a string through a Writer. Two
 * row writers and write_network produce the shared parts, and the public functions wrap them into
 * whole documents, so a change to a shared part shows up in several replies. The Writer is passed
 * along by reference and carries the position in the document: each key must be followed by its
 * value, and each opened object or array must be closed by the code that opened it.
 */
#include "agent/src/status/documents.hpp"

#include "base/json.hpp"

namespace agent::status {
namespace {

using base::json::Writer;

void write_peers(Writer& w, const std::vector<network::PeerPathSummary>& peers) {
  // The array is opened and closed outside the loop, so an empty list still gives [].
  w.begin_array();
  for (const auto& p : peers) {
    w.begin_object()
        .key("peer_id").string(p.peer_id)
        .key("quic_direct_v4").u64(p.quic_direct_v4)
        .key("quic_direct_v6").u64(p.quic_direct_v6)
        .key("tcp_direct").u64(p.tcp_direct)
        .key("tcp_relay").u64(p.tcp_relay)
        .key("failure_streak").u64(p.failure_streak)
        .key("path").string(p.path)
        .end_object();
  }
  w.end_array();
}

void write_providers(Writer& w, const std::vector<network::KnownProvider>& providers) {
  w.begin_array();
  for (const auto& p : providers) {
    w.begin_object()
        .key("model_id").string(p.model_id)
        .key("velthorne_peer_id").string(p.peer_id)
        .key("libp2p_peer_id").string(p.libp2p_peer_id)
        .end_object();
  }
  w.end_array();
}

// The network document; `full` false leaves peers and known_providers empty.
void write_network(Writer& w, const network::NetworkStatusRecord& n, bool full) {
  // Two objects are opened here, and the end_object of this statement closes only nat. The outer
  // one stays open until the last line of the function.
  w.begin_object().key("nat").begin_object()
      .key("nat_type").string(n.nat.nat_type)
      .key("external_ip").string(n.nat.external_ip)
      .key("external_ipv4").string(n.nat.external_ipv4)
      .key("external_ipv6").string(n.nat.external_ipv6)
      .key("external_port").u64(n.nat.external_port)
      .key("is_public").boolean(n.nat.is_public)
      .end_object();
  // The chain stops right after the key "peers"; the next call must supply its value, so nothing
  // may be written between them.
  w.key("autonat_private").boolean(n.autonat_private)
      .key("ipv6_capable").boolean(n.ipv6_capable)
      .key("kad_server_mode").boolean(n.kad_server_mode)
      .key("kad_routing_peers").u64(n.kad_routing_peers)
      .key("network_generation").u64(n.network_generation)
      .key("listen_addrs").strings(n.listen_addrs)
      .key("external_addrs").strings(n.external_addrs)
      .key("relay_reservations").strings(n.relay_reservations)
      .key("peers");
  // The key is written in both forms, so a reader finds an empty array rather than a missing
  // member. The conditional yields a temporary in either case, which means the full form copies
  // the list; it lives until write_peers returns.
  write_peers(w, full ? n.peers : std::vector<network::PeerPathSummary>{});
  w.key("known_models").strings(n.known_models).key("known_providers");
  write_providers(w, full ? n.known_providers : std::vector<network::KnownProvider>{});
  w.key("counters").begin_object()
      .key("dcutr_successes").u64(n.dcutr_successes)
      .key("dcutr_failures").u64(n.dcutr_failures)
      .key("reversal_dials").u64(n.reversal_dials)
      .key("reversal_successes").u64(n.reversal_successes)
      .key("tier_connect_success").begin_object();
  // The labels become keys as they stand, in the map's order; an empty map leaves {}.
  for (const auto& [label, count] : n.tier_connect_success) w.key(label).u64(count);
  // Closes tier_connect_success, then counters, then the network object itself.
  w.end_object().end_object().end_object();
}

}  // namespace

std::uint64_t uptime_secs(std::uint64_t start_ms, std::uint64_t now_ms) {
  // Comparing first keeps the unsigned subtraction from wrapping when the clock was set back. From
  // 10000 to 12999 gives 2, as the division drops the remainder; a now of 9000 gives 0.
  return now_ms < start_ms ? 0 : (now_ms - start_ms) / 1000;
}

std::string status_json(const StatusState& state, const network::NetworkStatusRecord& net, std::uint64_t now_ms) {
  // Copies first: no lock is held while the text is written.
  const auto transfers = state.metrics ? state.metrics->metrics_snapshot() : metrics::MetricsSnapshot{};
  // A missing source yields a default snapshot, so the transfers and economy members are present
  // either way.
  const auto economy = state.economy ? state.economy->economy_snapshot_copy() : EconomySnapshot{};
  std::string out;
  out.reserve(2048);
  Writer w(out);
  // The members are picked one by one. bearer_token is in the same state and must stay out of this
  // text, as must anything else not meant for readers.
  w.begin_object()
      .key("role").string(state.role)
      .key("agent_version").string(state.agent_version)
      .key("libp2p_peer_id").string(state.libp2p_peer_id)
      .key("velthorne_peer_id").string(state.velthorne_peer_id)
      .key("uptime_secs").u64(uptime_secs(state.start_ms, now_ms))
      .key("network");
  write_network(w, net, true);
  // raw takes text that is already JSON, so both helpers have to return one complete value; plain
  // text here would break the document.
  w.key("transfers").raw(metrics::metrics_economy_json(transfers));
  w.key("economy").raw(reputation_credit_json(economy));
  w.end_object();
  return out;
}

std::string network_status_json(const network::NetworkStatusRecord& net) {
  std::string out;
  Writer w(out);
  // The same call fills the "network" member of the full status, so the two stay identical in
  // shape.
  write_network(w, net, true);
  return out;
}

std::string peer_stats_json(const std::vector<network::PeerPathSummary>& peers) {
  std::string out;
  Writer w(out);
  write_peers(w, peers);
  return out;
}

std::string dht_view_json(const network::NetworkStatusRecord& net) {
  std::string out;
  Writer w(out);
  // Passing false empties only the two lists of rows; known_models, addresses and counters are
  // still written.
  write_network(w, net, false);
  return out;
}

std::string swarm_status_json(const network::NetworkStatusRecord& net) {
  std::string out;
  Writer w(out);
  // Uses the same key names and provider rows as the network document, without the rest of it.
  w.begin_object().key("known_models").strings(net.known_models).key("known_providers");
  write_providers(w, net.known_providers);
  w.end_object();
  return out;
}

std::string share_status_json(const metrics::ShareStatus& share) {
  std::string out;
  // The Writer is a temporary that ends with this statement, before the string is returned. Both
  // model lists are written in either share mode.
  Writer(out)
      .begin_object()
      .key("share_mode").string(share.list_mode ? "list" : "all")
      .key("shared_models").strings(share.shared_models)
      .key("announced_models").strings(share.announced_models)
      .end_object();
  return out;
}

std::string error_json(std::string_view text) {
  std::string out;
  // The text is passed as a string value, not pasted in as raw JSON, so callers give plain words.
  Writer(out).begin_object().key("error").string(text).end_object();
  return out;
}

}  // namespace agent::status
