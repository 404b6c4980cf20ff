// Swarm-event gossip: provider adverts, withdrawals and departures, each
// believed only from the node it is about; everything else is queued for
// the PopQueuedEvent command.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "network/src/event_loop/core.hpp"
#include "network/src/event_loop/log.hpp"
#include "network/src/event_loop/records.hpp"

namespace network::event_loop {
namespace {

std::string author_text(const std::optional<p2p::PeerId>& a) { return a ? a->to_string() : "None"; }

// Null covers both a missing member and one that is not a string. The result points into `doc`, so
// it is valid only while `doc` lives unchanged.
const std::string* string_member(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Subtracts the smaller value from the larger because the operands are unsigned: with ts 130 and
// now 100, `now_secs - ts` would wrap to a huge number instead of 30. Claims from the past and the
// future are treated alike, and a difference equal to the window still passes.
bool within_window(std::uint64_t ts, std::uint64_t now_secs) {
  const std::uint64_t diff = ts > now_secs ? ts - now_secs : now_secs - ts;
  return diff <= kGossipClaimWindowSecs;
}

}  // namespace

void EventLoopCore::on_gossip(const in::GossipMessage& m, const Now& now) {
  // The final `false` turns parse exceptions off: malformed bytes give a discarded value, which
  // leaves `type` null and sends the message to the queue.
  auto doc = nlohmann::json::parse(m.data.begin(), m.data.end(), nullptr, false);
  const std::string* type = nullptr;
  if (!doc.is_discarded() && doc.is_object()) type = string_member(doc, "type");
  if (!type) {
    queue_gossip(m);
    return;
  }
  if (*type == "PROVIDER_ANNOUNCE") {
    handle_provider_advert(doc, m.author, now);
  } else if (*type == "MODEL_WITHDRAWN") {
    handle_withdrawal(doc, m.author, now);
  } else if (*type == "PEER_DEPARTED") {
    // A departure is queued whatever handle_departure decided, so finding one in the queue does
    // not show that it passed the checks there. The two types above are consumed by their handlers
    // and are not queued.
    handle_departure(doc, m.author, now);
    queue_gossip(m);
  } else {
    queue_gossip(m);
  }
}

void EventLoopCore::queue_gossip(const in::GossipMessage& m) {
  // Making room before the push keeps the queue at or below its cap; when full, the newest message
  // replaces the oldest.
  if (st_.gossip_queue.size() >= limits::kGossipQueueCap) {
    st_.gossip_queue.pop_front();
    log().warn("gossipsub_queue_overflow: dropped oldest message");
  }
  st_.gossip_queue.push_back(GossipQueueEntry{m.forwarder.to_string(), m.data});
}

// The checks run before anything is cached, so a return from any of them leaves `known_peers` as
// it was.
void EventLoopCore::handle_provider_advert(const nlohmann::json& doc, const std::optional<p2p::PeerId>& author,
                                           const Now& now) {
  if (!author) {
    log().debug("provider_pex: dropping advert with no signed author");
    return;
  }
  auto it = doc.find("record");
  if (it == doc.end()) {
    log().debug("provider_pex: advert missing record field");
    return;
  }
  auto rec = protocol::peer_record_from_json_reader(*it);
  if (!rec) {
    log().debug("provider_pex: malformed record in advert e={}", rec.error());
    return;
  }
  const std::string src = author->to_string();
  auto reject = [&](const std::string& e) {
    log().warn("provider_pex: rejected advert (failed authenticity) source_str={} e={}", src, e);
  };
  if (auto v = protocol::verify_peer_record(*rec); !v) return reject(v.error());
  if (rec->libp2p_peer_id.empty()) return reject("pex record missing libp2p_peer_id");
  // Verification looks at the record alone and cannot tell who published it. Without this
  // comparison, a valid record sent out by some other node would be cached too.
  if (rec->libp2p_peer_id != src) {
    return reject("pex author mismatch: record=" + rec->libp2p_peer_id + " gossip_source=" + src);
  }
  const auto key = known_peer_key(*rec);
  // Must be read before caching, which may insert the key; afterwards a refresh and a first
  // sighting would look the same.
  const bool had = st_.known_peers.contains(key);
  if (auto refused = cache_peer_record(*rec, now)) {
    // An older copy is what gossip replays: not news.
    if (*refused == kOlderThanCached) {
      log().debug("provider_pex: advert not cached source_str={} e={}", src, *refused);
    } else {
      log().warn("provider_pex: advert not cached source_str={} e={}", src, *refused);
    }
    return;
  }
  if (had) {
    log().debug("provider_pex: refreshed cached provider peer_id={}", rec->peer_id);
  } else {
    // Learned again after it was forgotten (a disconnect, a withdrawal): news
    // the first time only.
    log().log(repeated_.level("learned " + key, spdlog::level::info),
              "provider_pex: learned new provider via gossip model_id={} peer_id={} libp2p={}", rec->model_id,
              rec->peer_id, rec->libp2p_peer_id);
  }
}

// Removes one model of one peer; entries for the peer's other models stay. A repeated withdrawal
// finds nothing to erase and logs nothing.
void EventLoopCore::handle_withdrawal(const nlohmann::json& doc, const std::optional<p2p::PeerId>& author,
                                      const Now& now) {
  const std::string* pid_text = string_member(doc, "libp2p_peer_id");
  const std::string* model = string_member(doc, "model_id");
  auto ts_it = doc.find("timestamp");
  // A timestamp of 42 passes, while -42, 42.5 and "42" end the handler silently.
  if (!pid_text || !model || ts_it == doc.end() || !ts_it->is_number_unsigned()) return;
  const std::uint64_t ts = ts_it->get<std::uint64_t>();
  auto pid = p2p::PeerId::parse(*pid_text);
  if (!pid) {
    log().debug("MODEL_WITHDRAWN: unparseable libp2p_peer_id e={}", pid.error().to_string());
    return;
  }
  // The empty case is tested first, so a message without an author is refused and never
  // dereferenced.
  if (!author || *author != *pid) {
    log().warn("rejected MODEL_WITHDRAWN: author does not match subject message.source={} pid={} model={}",
               author_text(author), pid->to_string(), *model);
    return;
  }
  if (!within_window(ts, now.unix_secs())) {
    log().debug("ignored stale MODEL_WITHDRAWN (replay?) pid={} model={} ts={}", pid->to_string(), *model, ts);
    return;
  }
  const auto removed = std::erase_if(st_.known_peers, [&](const auto& kv) {
    return kv.second.libp2p_peer_id == *pid_text && kv.second.model_id == *model;
  });
  if (removed) log().info("evicted model via MODEL_WITHDRAWN gossip pid={} model={}", pid->to_string(), *model);
}

// Nothing is evicted until the id, the author and the timestamp have all passed.
void EventLoopCore::handle_departure(const nlohmann::json& doc, const std::optional<p2p::PeerId>& author,
                                     const Now& now) {
  const std::string* pid_text = string_member(doc, "libp2p_peer_id");
  if (!pid_text) return;
  auto pid = p2p::PeerId::parse(*pid_text);
  if (!pid) return;
  if (!author || *author != *pid) {
    log().warn("rejected PEER_DEPARTED: author does not match subject message.source={} departed_pid={}",
               author_text(author), pid->to_string());
    return;
  }
  // A recorded departure replayed later would evict a node that is back:
  // the same window as withdrawals.
  auto ts_it = doc.find("timestamp");
  // A missing timestamp counts as stale; testing for it first also keeps `ts_it` from being
  // dereferenced at the end.
  if (ts_it == doc.end() || !ts_it->is_number_unsigned() ||
      !within_window(ts_it->get<std::uint64_t>(), now.unix_secs())) {
    log().debug("ignored stale PEER_DEPARTED (replay?) departed_pid={}", pid->to_string());
    return;
  }
  run(act::KadRemovePeer{*pid});
  log().info("evicted departed peer via PEER_DEPARTED gossip departed_pid={}", pid->to_string());
  // No model is compared here, unlike in handle_withdrawal: a peer cached with three models loses
  // all three entries.
  std::erase_if(st_.known_peers, [&](const auto& kv) { return kv.second.libp2p_peer_id == *pid_text; });
}

}  // namespace network::event_loop
