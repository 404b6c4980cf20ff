// The registry protocol: inbound queries are answered from the verified
// records held by a relaying node (the bootstrap peer a query goes to) and
// empty by every other; the answers to our own queries are checked record by
// record before the caller sees them.
#include <algorithm>

#include "network/src/event_loop/core.hpp"
#include "network/src/event_loop/log.hpp"
#include "network/src/event_loop/records.hpp"
#include "network/src/registry_proto/codec.hpp"

namespace network::event_loop {

void EventLoopCore::on_registry_inbound(const in::RegistryInbound& e) {
  if (!in_.peer_relay) {
    log().debug("registry: unexpected inbound query — answering empty peer={} model={}", e.peer.to_string(),
                e.model_id);
    run(act::SendRegistryReply{e.channel, {}});
    return;
  }
  // Every record in known_peers was verified on its way in (or is our own,
  // signed here). Newest first, as many as one reply frame holds.
  std::vector<const protocol::PeerRecord*> held;
  for (const auto& [k, r] : st_.known_peers)
    if (r.model_id == e.model_id && !r.signature.empty() && !r.libp2p_peer_id.empty()) held.push_back(&r);
  std::stable_sort(held.begin(), held.end(),
                   [](const auto* x, const auto* y) { return x->updated_unix_ms > y->updated_unix_ms; });
  std::vector<protocol::PeerRecord> records;
  std::size_t bytes = std::string_view(R"({"records":[]})").size();
  for (const auto* r : held) {
    bytes += protocol::peer_record_to_json(*r).size() + 1;
    if (bytes > registry::kMaxMsgSize) break;
    records.push_back(*r);
  }
  log().debug("registry: answering query from held records peer={} model={} records={} held={}", e.peer.to_string(),
              e.model_id, records.size(), held.size());
  run(act::SendRegistryReply{e.channel, std::move(records)});
}

void EventLoopCore::on_registry_response(const in::RegistryResponse& e, const Now& now) {
  auto it = st_.pending_registry_queries.find(e.request);
  if (it == st_.pending_registry_queries.end()) return;
  auto q = std::move(it->second);
  st_.pending_registry_queries.erase(it);
  // The registry is not trusted to answer the question asked: records of
  // other models would be offered to the caller as providers of this one,
  // and one provider listed twice would be tried twice.
  std::vector<protocol::PeerRecord> kept;
  std::size_t other_model = 0, duplicate = 0;
  for (const auto& r : e.records) {
    if (r.model_id != q.model_id) {
      ++other_model;
      continue;
    }
    if (holds_record_of(kept, r.libp2p_peer_id)) {
      ++duplicate;
      continue;
    }
    if (accept_peer_record(r, now)) kept.push_back(r);
  }
  if (other_model || duplicate) {
    log().warn("registry: dropped records not answering the query peer={} model={} other_model={} duplicate={}",
               e.peer.to_string(), q.model_id, other_model, duplicate);
  }
  log().debug("registry: query answered peer={} returned={}", e.peer.to_string(), kept.size());
  q.reply.send(provider_candidates_from_records(kept));
}

void EventLoopCore::on_registry_failure(const in::RegistryOutboundFailure& e) {
  auto it = st_.pending_registry_queries.find(e.request);
  if (it == st_.pending_registry_queries.end()) return;
  auto q = std::move(it->second);
  st_.pending_registry_queries.erase(it);
  q.reply.send(base::err("registry query to " + q.peer.to_string() + " failed: " + e.failure));
}

}  // namespace network::event_loop
