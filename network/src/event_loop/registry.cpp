// The registry protocol: inbound queries are answered empty; the answers to
// our own queries are checked record by record before the caller sees them.
#include "network/src/event_loop/core.hpp"
#include "network/src/event_loop/log.hpp"
#include "network/src/event_loop/records.hpp"

namespace network::event_loop {

void EventLoopCore::on_registry_inbound(const in::RegistryInbound& e) {
  log().debug("registry: unexpected inbound query — answering empty peer={} model={}", e.peer.to_string(), e.model_id);
  run(act::SendRegistryReply{e.channel, {}});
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
