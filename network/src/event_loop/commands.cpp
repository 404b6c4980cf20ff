// The node handle's commands: each is answered within its handler, except
// provider discovery and registry queries, whose replies wait in the state
// for the network's answer.
#include <algorithm>

#include "base/overloaded.hpp"
#include "network/src/event_loop/addresses.hpp"
#include "network/src/event_loop/core.hpp"
#include "network/src/event_loop/log.hpp"
#include "protocol/src/peer_path.hpp"

namespace network::event_loop {
namespace {

// The map is ordered by node first, so records of one model lie scattered; sorting brings equal
// ids together, which std::unique needs. Records for a, b and a again give a, b.
std::vector<std::string> sorted_models(const std::map<std::string, protocol::PeerRecord>& known) {
  std::vector<std::string> models;
  models.reserve(known.size());
  for (const auto& [k, r] : known) models.push_back(r.model_id);
  std::sort(models.begin(), models.end());
  models.erase(std::unique(models.begin(), models.end()), models.end());
  return models;
}

std::string peer_error(const p2p::Error& e) { return "invalid peer_id: " + e.to_string(); }

}  // namespace

// The counter steps up even when the model is already listed, because the argument is evaluated
// before try_emplace looks: a gets 1, a again uses up 2, b gets 3. Gaps do no harm, as the numbers
// still rise in order of first sight. The record must be in known_peers before this call, as in
// cmd_announce, or the pruning below could drop the number just given.
void EventLoopCore::note_model_known(const std::string& model_id) {
  model_first_known_.try_emplace(model_id, ++model_known_seq_);
  // Records come and go by the thousand under churn: forget what none names.
  if (model_first_known_.size() > 2 * s_.max_known_records + 16) (void)served_models();
}

// Groups the cached records by model and then by node, so the result is ordered by model id and,
// within a model, by libp2p id. It also prunes model_first_known_, which is why note_model_known
// calls it and discards the result.
std::vector<ServedModel> EventLoopCore::served_models() {
  std::map<std::string, std::map<std::string, std::string>> by_model;  // model -> libp2p id -> peer id
  for (const auto& [k, r] : st_.known_peers) by_model[r.model_id].try_emplace(r.libp2p_peer_id, r.peer_id);
  // A model that no record names loses its number; if it comes back later it counts as newly known
  // and gets a higher one.
  std::erase_if(model_first_known_, [&](const auto& kv) { return !by_model.contains(kv.first); });
  std::vector<ServedModel> out;
  out.reserve(by_model.size());
  for (auto& [model, nodes] : by_model) {
    ServedModel m;
    m.model_id = model;
    for (auto& [libp2p, peer] : nodes) m.providers.push_back({model, peer, libp2p});
    // Gives a number to a model that has records but was not noted before; otherwise the stored
    // number is returned unchanged.
    m.first_known = model_first_known_.try_emplace(model, ++model_known_seq_).first->second;
    out.push_back(std::move(m));
  }
  return out;
}

// Turns each record into one candidate, in the order given and without filtering. Both the cached
// answers and the refused-query answer of cmd_discover_providers are built here.
std::vector<ProviderCandidate> EventLoopCore::provider_candidates_from_records(
    const std::vector<protocol::PeerRecord>& records) const {
  std::vector<ProviderCandidate> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    ProviderCandidate c;
    c.peer_id = r.peer_id;
    c.libp2p_peer_id = r.libp2p_peer_id;
    // A node that gave only an IPv6 host shows it in both fields, so a reader of host alone still
    // finds something. This must come before address, which is built from c.host.
    c.host = r.host.empty() && !r.host_ipv6.empty() ? r.host_ipv6 : r.host;
    c.host_ipv6 = r.host_ipv6;
    c.model_id = r.model_id;
    c.nat_type = r.nat_type;
    c.relay_address = r.relay_address;
    c.runtime_backend = r.runtime_backend;
    c.runtime_model_id = r.runtime_model_id;
    c.canonical_model_id = r.canonical_model_id;
    c.hardware_class = r.hardware_class;
    c.public_key = r.public_key;
    // The relay address is used only when the node needs a relay and names one. Otherwise host "h"
    // with port 8080 gives "h:8080", even for a node that needs a relay but left its relay address
    // empty.
    c.address = r.requires_relay && !r.relay_address.empty() ? r.relay_address : c.host + ":" + std::to_string(r.port);
    c.throughput_tok_s = r.throughput_tok_s;
    c.load_pct = r.load_pct;
    c.reputation_score = r.reputation_score;
    c.layer_start = r.layer_start;
    c.layer_end = r.layer_end;
    c.total_layers = r.total_layers;
    c.context_length = r.context_length;
    c.max_output_tokens = r.max_output_tokens;
    c.queue_depth = r.queue_depth;
    c.port = r.port;
    c.requires_relay = r.requires_relay;
    // An entry in path_stats is enough, be the path direct or relayed. An id that does not parse
    // leaves the field at its default.
    if (auto pid = p2p::PeerId::parse(r.libp2p_peer_id)) c.connected = st_.path_stats.contains(*pid);
    out.push_back(std::move(c));
  }
  return out;
}

// The handlers take references into c, which this function owns, so they can move the reply and
// the payload out of it. An early return inside a handler leaves only that handler.
void EventLoopCore::on_command(SwarmCommand c, const Now& now) {
  std::visit(
      base::Overloaded{
          [&](cmd::Announce& x) { cmd_announce(std::move(x), now); },
          [&](cmd::DiscoverProviders& x) { cmd_discover_providers(std::move(x), now); },
          [&](cmd::WithdrawModel& x) { cmd_withdraw(std::move(x), now); },
          [&](cmd::ForgetDiscovery& x) {
            // With the entry gone, the next discovery of this model asks the DHT again even if
            // records for it are cached.
            st_.discover_cache.erase(x.model_id);
            x.reply.send(Ack{});
          },
          [&](cmd::QueryRegistry& x) {
            // Points into bootstrap_peers, which must not change while this handler uses it. The
            // first connected peer in list order is taken.
            const p2p::PeerId* target = nullptr;
            for (const auto& bp : st_.bootstrap_peers) {
              if (is_connected(bp.peer)) {
                target = &bp.peer;
                break;
              }
            }
            // Having nobody to ask counts as an empty result, not as an error.
            if (!target) {
              log().debug("registry: no connected bootstrap to query — returning empty model_id={}", x.model_id);
              x.reply.send(std::vector<ProviderCandidate>{});
              return;
            }
            auto o = run(act::SendRegistryQuery{*target, x.model_id});
            if (!o.ok()) {
              x.reply.send(base::err("registry query to " + target->to_string() + " failed: " + *o.error));
              return;
            }
            log().debug("registry: querying bootstrap pid={} model_id={}", target->to_string(), x.model_id);
            // The reply is parked under the id of the request so that the answer can be matched to
            // it. The peer id is copied, since the entry outlives this handler.
            st_.pending_registry_queries[o.id] = PendingRegistryQuery{std::move(x.reply), *target, now.mono, x.model_id};
          },
          [&](cmd::NodeInfo& x) { x.reply.send(st_.nat); },
          [&](cmd::NetworkStatus& x) { x.reply.send(network_status()); },
          [&](cmd::ListNetworkModels& x) { x.reply.send(sorted_models(st_.known_peers)); },
          [&](cmd::ListServedModels& x) { x.reply.send(served_models()); },
          [&](cmd::CachedPeerRecord& x) {
            // The map is keyed by libp2p id and model, so a search by peer_id has to scan. A peer
            // with several models is answered from its first entry in key order.
            for (const auto& [k, r] : st_.known_peers) {
              if (r.peer_id != x.peer_id) continue;
              if (r.requires_relay && !r.relay_address.empty()) {
                x.reply.send(r.relay_address);
              } else {
                x.reply.send(r.host + ":" + std::to_string(r.port));
              }
              return;
            }
            x.reply.send(base::err("peer " + x.peer_id + " not found in cache"));
          },
          [&](cmd::ProxyForward& x) { cmd_proxy_forward(std::move(x), now); },
          [&](cmd::ProxyForwardNoWait& x) { cmd_proxy_forward_no_wait(std::move(x), now); },
          [&](cmd::ProxyDial& x) { cmd_proxy_dial(std::move(x)); },
          [&](cmd::ProxyRespond& x) { cmd_proxy_respond(std::move(x)); },
          [&](cmd::PeerConnected& x) {
            auto pid = p2p::PeerId::parse(x.peer_id);
            if (!pid) {
              x.reply.send(false);
              return;
            }
            // Only a direct path counts: a peer reached solely through a relay yields false,
            // unlike the connected field of a provider candidate.
            auto it = st_.path_stats.find(*pid);
            x.reply.send(it != st_.path_stats.end() && it->second.has_direct());
          },
          [&](cmd::ConnectionCounters& x) {
            ConnectionCountersValue v{st_.dcutr_successes, st_.dcutr_failures, 0};
            // Counts peers, not connections: a peer with two direct connections adds 1.
            for (const auto& [p, s] : st_.path_stats) v.direct_peers += s.has_direct() ? 1 : 0;
            x.reply.send(v);
          },
          [&](cmd::PathStatsQuery& x) {
            PathStatsValue v;
            // These are the texts path_label can return. Naming them here fixes the order of the
            // rows and gives a row with 0 to a tier that has had no success yet.
            for (const char* label : {"direct_tcp_v6", "direct_quic_v6", "direct_tcp_v4", "direct_quic_v4", "relay"}) {
              auto it = st_.tier_connect_success.find(label);
              v.tiers.emplace_back(label, it == st_.tier_connect_success.end() ? 0 : it->second);
            }
            v.dcutr_successes = st_.dcutr_successes;
            v.dcutr_failures = st_.dcutr_failures;
            x.reply.send(std::move(v));
          },
          [&](cmd::Publish& x) {
            auto o = run(act::Publish{kEventsTopic, base::Bytes(x.payload.begin(), x.payload.end())});
            if (o.ok()) {
              x.reply.send(UnitResult{});
            } else {
              x.reply.send(base::err("gossipsub publish: " + *o.error));
            }
          },
          [&](cmd::HolePunchDial& x) {
            auto pid = p2p::PeerId::parse(x.peer_id);
            if (!pid) {
              x.reply.send(base::err(peer_error(pid.error())));
              return;
            }
            // The dial carries the peer id and an empty address list. The reply below says that
            // the dial was issued, not that it connected.
            auto o = run(act::Dial{*pid, {}, DialCondition::kAlways, true});
            if (!o.ok()) {
              x.reply.send(base::err("dial error: " + *o.error));
              return;
            }
            log().info("b1_hole_punch_dial_issued pid={}", pid->to_string());
            x.reply.send(UnitResult{});
          },
          [&](cmd::AddAddress& x) {
            auto pid = p2p::PeerId::parse(x.peer_id);
            if (!pid) {
              x.reply.send(base::err(peer_error(pid.error())));
              return;
            }
            auto ma = p2p::Multiaddr::parse(x.multiaddr);
            if (!ma) {
              x.reply.send(base::err("invalid multiaddr: " + ma.error().to_string()));
              return;
            }
            // The caller learns only that both texts parsed; what the routing table did with the
            // address goes to the log, as the detail or the error.
            auto o = run(act::KadAddAddress{*pid, *ma});
            log().info("add_address_applied pid={} ma={} update={}", pid->to_string(), ma->to_string(),
                       o.ok() ? o.detail : *o.error);
            x.reply.send(UnitResult{});
          },
          [&](cmd::PopQueuedEvent& x) {
            // Polling an empty queue is normal and yields no value; otherwise one entry leaves the
            // front per command.
            if (st_.gossip_queue.empty()) {
              x.reply.send(std::nullopt);
              return;
            }
            auto e = std::move(st_.gossip_queue.front());
            st_.gossip_queue.pop_front();
            x.reply.send(std::optional<GossipQueueEntry>(std::move(e)));
          },
          [&](cmd::OpenTunnel& x) { x.reply.send(base::err(std::string("tunnel not yet implemented — use proxy_forward"))); },
          [&](cmd::CloseTunnel&) { log().debug("close_tunnel: not yet implemented"); },
          [&](cmd::PopQueuedItemA& x) { x.reply.send(std::nullopt); },
          [&](cmd::PopQueuedItemB& x) { x.reply.send(std::nullopt); },
          [&](cmd::DialAddress& x) {
            auto ma = p2p::Multiaddr::parse(x.multiaddr);
            if (!ma) {
              x.reply.send(base::err("invalid multiaddr: " + ma.error().to_string()));
              return;
            }
            // Failure here means the dial could not be started. Whether the peer answers is not
            // known yet when the reply goes out.
            if (auto o = dial_addr(*ma); !o.ok()) {
              x.reply.send(base::err("dial error: " + *o.error));
              return;
            }
            log().info("manual_dial_address_issued ma={}", ma->to_string());
            x.reply.send(UnitResult{});
          },
          [&](cmd::PeerQuery& x) {
            auto pid = p2p::PeerId::parse(x.peer_id);
            if (!pid) {
              x.reply.send(std::nullopt);
              return;
            }
            auto it = st_.path_stats.find(*pid);
            if (it == st_.path_stats.end()) {
              x.reply.send(std::nullopt);
              return;
            }
            const auto& s = it->second;
            PeerPathInfo info;
            // The three flags are independent, while path names just the best one: QUIC before TCP
            // before relay. A peer with one QUIC v4 and one relayed connection has has_quic and
            // has_relay set and path "quic_direct".
            info.has_quic = s.quic_direct_v4 > 0 || s.quic_direct_v6 > 0;
            info.has_tcp = s.tcp_direct > 0;
            info.has_relay = s.tcp_relay > 0;
            info.path = info.has_quic ? "quic_direct" : info.has_tcp ? "tcp_direct" : info.has_relay ? "tcp_relay" : "none";
            x.reply.send(std::optional<PeerPathInfo>(std::move(info)));
          },
          [&](cmd::Repunch& x) { repunch(x.peer, now); },
          [&](cmd::Shutdown& x) { cmd_shutdown(std::move(x), now); },
      },
      c);
}

// Ends in one of three ways: a fresh cache answers at once, a refused query is answered from the
// cached records, or the reply is parked until the DHT query yields results. The reply is moved
// exactly once on each way.
void EventLoopCore::cmd_discover_providers(cmd::DiscoverProviders c, const Now& now) {
  const std::string own = sw_.local_peer().to_string();
  // Cached providers of this model without the node itself, which is no use to a caller looking
  // for others.
  std::vector<protocol::PeerRecord> seeded;
  for (const auto& [k, r] : st_.known_peers)
    if (r.model_id == c.model_id && r.libp2p_peer_id != own) seeded.push_back(r);
  const std::uint64_t now_ms = now.unix_ms();
  const std::uint64_t gen = st_.generation();
  // The cache entry holds a completion time and a generation, while the answer itself comes from
  // the seeded records. With none of those there is nothing to answer with, so the DHT is asked
  // even if the entry is fresh.
  if (!seeded.empty()) {
    auto it = st_.discover_cache.find(c.model_id);
    // A changed network generation makes an earlier discovery stale whatever its age.
    if (it != st_.discover_cache.end() && it->second.generation == gen) {
      const auto done_at = it->second.completed_at_ms;
      // The wall clock can be set back. With done_at 5000 and now_ms 4000 the unsigned difference
      // would wrap to a huge age; it counts as 0 instead, so the entry is still fresh.
      const std::uint64_t age = now_ms >= done_at ? now_ms - done_at : 0;
      if (age < limits::kDiscoverCacheAgeMs) {
        auto cands = provider_candidates_from_records(seeded);
        log().debug("discover: C11 cache hit — skipped get_providers model_id={} n={}", c.model_id, cands.size());
        c.reply.send(std::move(cands));
        return;
      }
    }
    log().debug("discover: pre-seeded from PEX/DHT cache model_id={} seeded={}", c.model_id, seeded.size());
  }
  auto o = run(act::KadGetProviders{protocol::dht_provider_key(c.model_id)});
  if (!o.ok()) {
    // Without a query nothing would ever answer: answer with what is cached.
    log().warn("discover: providers query refused model_id={} e={}", c.model_id, *o.error);
    c.reply.send(provider_candidates_from_records(seeded));
    return;
  }
  // The seeded records travel with the pending query, so later changes to known_peers do not alter
  // them.
  st_.pending_discoveries[o.id] = PendingDiscovery{c.model_id, std::move(seeded), std::move(c.reply), 0, false, now.mono};
}

// Copies the loop's state into a plain record, so the receiver shares nothing with the loop.
NetworkStatusRecord EventLoopCore::network_status() {
  NetworkStatusRecord r;
  r.nat = st_.nat;
  r.autonat_private = st_.autonat_private;
  r.ipv6_capable = st_.ipv6_capable;
  r.kad_server_mode = st_.kad_server_mode;
  r.kad_routing_peers = sw_.routing_peer_count();
  r.network_generation = st_.generation();
  for (const auto& a : sw_.listen_addrs()) r.listen_addrs.push_back(a.to_string());
  // Taken from the loop's own list, to which on_pcp_addr appends, whereas the listen addresses
  // come from the swarm.
  for (const auto& a : st_.external_addrs) r.external_addrs.push_back(a.to_string());
  r.relay_reservations.assign(st_.relay_reservations.begin(), st_.relay_reservations.end());
  for (auto& row : protocol::peer_path_rows(st_.path_stats, st_.proxy_failure_streaks,
                                            [](const p2p::PeerId& p) { return p.to_string(); })) {
    r.peers.push_back(PeerPathSummary{std::move(row.peer_id), std::move(row.path), row.quic_direct_v4,
                                      row.quic_direct_v6, row.tcp_direct, row.tcp_relay, row.failure_streak});
  }
  r.known_models = sorted_models(st_.known_peers);
  // One row per record, unlike known_models, where ids are unique: two nodes serving the same
  // model give one model and two providers.
  for (const auto& [k, rec] : st_.known_peers) r.known_providers.push_back({rec.model_id, rec.peer_id, rec.libp2p_peer_id});
  r.tier_connect_success = st_.tier_connect_success;
  r.dcutr_successes = st_.dcutr_successes;
  r.dcutr_failures = st_.dcutr_failures;
  r.reversal_dials = st_.reversal_dials;
  r.reversal_successes = st_.reversal_successes;
  return r;
}

}  // namespace network::event_loop
