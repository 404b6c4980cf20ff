// Kademlia events: checks on what other peers ask us to store, provider
// discoveries completed from the cache, the local store and DHT fetches,
// and the admission of verified records into known_peers.
#include "network/src/event_loop/core.hpp"
#include "network/src/event_loop/log.hpp"
#include "network/src/event_loop/records.hpp"

namespace network::event_loop {
namespace {

std::string key_text(const base::Bytes& k) { return std::string(k.begin(), k.end()); }

}  // namespace

// Checks run in a fixed order: decode, verify the signature, bind the key to the record, then
// compare dates. The dates and ids used by the later steps are therefore only read from a record
// that has passed verification. Any failure logs a warning and returns without touching the store.
void EventLoopCore::on_kad_inbound_put(const in::KadInboundPut& e, const Now& now) {
  const auto src = e.source.to_string();
  auto rec = protocol::peer_record_from_cbor(e.value);
  if (!rec) {
    log().warn("kad_put_rejected: undecodable inbound record source={} e={}", src, rec.error());
    return;
  }
  if (auto v = protocol::verify_peer_record(*rec); !v) {
    log().warn("kad_put_rejected: inbound record failed verification (poison?) source={} e={}", src, v.error());
    return;
  }
  if (!record_key_bound(e.key, *rec)) {
    log().warn("kad_put_rejected: record key not bound to its (model_id, libp2p_peer_id) source={}", src);
    return;
  }
  // The window is 120 s, so a record dated 120000 ms ahead of our clock passes and one dated
  // 120001 ms ahead is refused. A past date is not limited here.
  if (auto ahead = dated_ahead(*rec, now.unix_ms())) {
    log().warn("kad_put_rejected: {} source={}", *ahead, src);
    return;
  }
  // A signed record stays valid after its node published a newer one: a
  // replayed old copy must not overwrite the newer one we hold.
  if (auto held = sw_.local_record(e.key)) {
    // Only a strictly newer stored copy blocks the put: with 2000 held, 1999 is refused while 2000
    // is stored again. A stored value that does not decode blocks nothing and may be replaced.
    if (auto old = protocol::peer_record_from_cbor(*held); old && old->updated_unix_ms > rec->updated_unix_ms) {
      log().warn("kad_put_rejected: older than the stored record (replay?) source={} stored_ms={} offered_ms={}", src,
                 old->updated_unix_ms, rec->updated_unix_ms);
      return;
    }
  }
  // What is stored is the received bytes, not a re-encoding of the decoded record.
  if (auto o = run(act::KadStoreRecord{e.key, e.value}); !o.ok()) {
    log().debug("kad_put: store rejected verified record (capacity?) source={} e={}", src, *o.error);
  }
}

void EventLoopCore::on_kad_inbound_provider(const in::KadInboundProvider& e) {
  // A peer may announce only itself: otherwise any peer could point a
  // model's providers at nodes that never offered it.
  if (e.provider != e.source) {
    log().warn("kad_add_provider_rejected: provider is not the sending peer source={} provider={}",
               e.source.to_string(), e.provider.to_string());
    return;
  }
  // The store caps the entries of one key (and the keys of one provider).
  if (auto o = run(act::KadStoreProvider{e.key, e.provider, e.addrs}); !o.ok()) {
    log().debug("kad_add_provider: store rejected (capacity?) e={}", *o.error);
  }
}

// Resolves each provider from the cheapest source that has it: known_peers, then the local record
// store, then a DHT fetch. The first two add to the discovery's records at once; a fetch only
// raises outstanding_fetches, and its answer arrives later in on_kad_record_fetched. A provider
// whose record is rejected is skipped and does not fail the discovery.
void EventLoopCore::on_kad_providers_found(const in::KadProvidersFound& e, const Now& now) {
  auto it = st_.pending_discoveries.find(e.query);
  if (it == st_.pending_discoveries.end()) return;
  auto& d = it->second;
  for (const auto& p : e.providers) {
    const std::string pid = p.to_string();
    if (auto k = st_.known_peers.find(pid + '\x1F' + d.model_id); k != st_.known_peers.end()) {
      // The same provider can come up more than once in a discovery, so a node already in the list
      // is not added again.
      if (!holds_record_of(d.records, pid)) d.records.push_back(k->second);
      continue;
    }
    const auto key = protocol::dht_record_key(d.model_id, pid);
    if (auto value = sw_.local_record(key)) {
      auto rec = protocol::peer_record_from_cbor(*value);
      if (!rec) continue;
      if (auto v = protocol::verify_peer_record(*rec); !v) {
        log().warn("dht_record_rejected: provider-store verify failed pid_str={} e={}", pid, v.error());
        continue;
      }
      if (!record_key_bound(key, *rec)) {
        log().warn("dht_record_rejected: provider-store verify failed pid_str={} e={}", pid,
                   "record not bound to its key");
        continue;
      }
      if (!holds_record_of(d.records, pid)) {
        // Caching comes before the move below, because cache_peer_record reads the record and
        // copies it into known_peers.
        if (auto refused = cache_peer_record(*rec, now)) {
          log().debug("dht_record_rejected: provider-store record not cached pid_str={} e={}", pid, *refused);
          continue;
        }
        d.records.push_back(std::move(*rec));
      }
      continue;
    }
    auto o = run(act::KadGetRecord{key});
    if (!o.ok()) {
      log().debug("provider record fetch refused provider_pid={} e={}", pid, *o.error);
      continue;
    }
    // Ties the fetch's query id to the discovery so that its result finds the way back. A refused
    // fetch has already been skipped above and is not counted; counting it would leave the
    // discovery waiting for an answer that has no entry here.
    st_.record_fetches[o.id] = e.query;
    ++d.outstanding_fetches;
    log().debug("provider record not local; fetching via get_record provider_pid={}", pid);
  }
  // Completes right away when every provider was resolved locally. This may erase the pending
  // entry, so `it` and `d` must not be used after it.
  maybe_complete_discovery(e.query, now);
}

void EventLoopCore::on_kad_providers_done(const in::KadProvidersDone& e, const Now& now) {
  auto it = st_.pending_discoveries.find(e.query);
  if (it == st_.pending_discoveries.end()) return;
  // Lets the discovery end with an empty result; until this is set, a discovery without records
  // stays pending.
  it->second.providers_done = true;
  maybe_complete_discovery(e.query, now);
}

void EventLoopCore::on_kad_record_fetched(const in::KadRecordFetched& e, const Now& now) {
  auto it = st_.record_fetches.find(e.query);
  if (it == st_.record_fetches.end()) return;
  // The discovery id is copied out because the erase invalidates `it`. Erasing first also means
  // that a second event for the same query is ignored, so one fetch lowers the count only once.
  const QueryId d = it->second;
  st_.record_fetches.erase(it);
  if (e.value) handle_fetched_record(d, e.key, *e.value, now);
  // Runs even when no value came back or the record was rejected; otherwise outstanding_fetches
  // would stay above zero and the reply would not be sent.
  finish_record_fetch(d, now);
}

void EventLoopCore::handle_fetched_record(QueryId discovery, const base::Bytes& key, const base::Bytes& value,
                                          const Now& now) {
  auto rec = protocol::peer_record_from_cbor(value);
  if (!rec) {
    log().warn("failed to decode fetched DHT record: {}", rec.error());
    return;
  }
  // A value served under one provider's key must describe that provider and
  // model: a signed record of another node or model is not an answer here.
  if (!record_key_bound(key, *rec)) {
    log().warn("dht_record_rejected: fetched record not bound to its key key={} model_id={} libp2p_peer_id={}",
               key_text(key), rec->model_id, rec->libp2p_peer_id);
    return;
  }
  // Accepted before the discovery is looked up, so a valid record still enters known_peers when
  // its discovery has already gone.
  if (!accept_peer_record(*rec, now)) return;
  auto it = st_.pending_discoveries.find(discovery);
  if (it != st_.pending_discoveries.end() && !holds_record_of(it->second.records, rec->libp2p_peer_id)) {
    it->second.records.push_back(std::move(*rec));
  }
}

// Returns whether the record was verified and cached. The relay address is handled afterwards and
// does not change the result: a record whose address is refused, or whose peer id does not parse,
// still counts as accepted.
bool EventLoopCore::accept_peer_record(const protocol::PeerRecord& r, const Now& now) {
  if (auto v = protocol::verify_peer_record(r); !v) {
    log().warn("record_rejected: verify failed e={}", v.error());
    return false;
  }
  if (auto refused = cache_peer_record(r, now)) {
    log().warn("record_rejected: not cached libp2p={} model_id={} e={}", r.libp2p_peer_id, r.model_id, *refused);
    return false;
  }
  if (!r.relay_address.empty() && !r.libp2p_peer_id.empty()) {
    if (auto pid = p2p::PeerId::parse(r.libp2p_peer_id)) {
      const auto trusted = trusted_relay_peers(st_.bootstrap_peers, s_.builtin_bootstrap);
      if (auto addr = relay_address_injectable(r.relay_address, *pid, trusted)) {
        auto o = run(act::KadAddAddress{*pid, *addr});
        log().debug("discover_auto_added_address pid={} ma={} update={}", pid->to_string(), addr->to_string(),
                    o.ok() ? o.detail : *o.error);
      } else {
        log().warn("record: rejected non-injectable relay_address (D-S5) pid={} addr={}", pid->to_string(),
                   r.relay_address);
      }
    }
  }
  return true;
}

// Returns nothing when the record was cached, otherwise the reason it was not. Our own records
// skip the date and replay checks and trigger no eviction. The signature is not checked here, so
// callers verify first.
std::optional<std::string> EventLoopCore::cache_peer_record(const protocol::PeerRecord& r, const Now& now) {
  const std::string own = sw_.local_peer().to_string();
  const bool mine = r.libp2p_peer_id == own;
  if (!mine) {
    if (auto ahead = dated_ahead(r, now.unix_ms())) return ahead;
  }
  const std::string key = known_peer_key(r);
  // A signed record stays valid after its node signed a newer one: a copy
  // replayed later must not take the newer one's place.
  if (auto held = st_.known_peers.find(key); held != st_.known_peers.end() && !mine &&
                                             held->second.updated_unix_ms > r.updated_unix_ms) {
    return std::string(kOlderThanCached);
  }
  // The newcomer is inserted before the caps are applied, so it competes by date with the records
  // already held and may itself be the one dropped. Map iterators stay valid across other
  // insertions and erasures, which is why `at` can be compared below.
  const auto [at, inserted] = st_.known_peers.insert_or_assign(key, r);
  note_model_known(r.model_id);
  if (!inserted || mine) return std::nullopt;  // a refresh takes no room; our own records are ours to bound

  // The oldest record (smallest date, then map order) among [first, last)
  // that is not our own.
  auto oldest = [&](auto first, auto last) {
    auto victim = st_.known_peers.end();
    for (auto it = first; it != last; ++it) {
      if (it->second.libp2p_peer_id == own) continue;
      if (victim == st_.known_peers.end() || it->second.updated_unix_ms < victim->second.updated_unix_ms) victim = it;
    }
    return victim;
  };
  // Keys are the author, 0x1F, the model: one author's records are adjacent.
  std::string prefix = r.libp2p_peer_id;
  prefix.push_back('\x1F');
  // 0x20 is the byte right after 0x1F, so the lower bound of id + 0x20 lies just past every key
  // that starts with id + 0x1F. For author "A", the keys "A\x1Fm1" and "A\x1Fm2" both fall inside
  // the range.
  std::string past = r.libp2p_peer_id;
  past.push_back('\x20');
  const auto first = st_.known_peers.lower_bound(prefix);
  const auto last = st_.known_peers.lower_bound(past);
  std::optional<std::string> refused;
  // With a cap of 2 and cached dates 10 and 20, a new record dated 15 makes three and pushes out
  // 10, while one dated 5 is itself the oldest and is refused.
  if (static_cast<std::size_t>(std::distance(first, last)) > s_.max_known_records_per_peer) {
    auto victim = oldest(first, last);
    if (victim == at) refused = "older than every cached record of its node (per-node cap " +
                                std::to_string(s_.max_known_records_per_peer) + ")";
    drop_known_peer(victim, "per-node cap " + std::to_string(s_.max_known_records_per_peer));
  }
  // A loop, because our own records count towards the size but enter without evicting anything.
  // With a cap of 100, 100 cached records and two of our own added make 102; the next new foreign
  // record makes 103 and three are dropped.
  while (st_.known_peers.size() > s_.max_known_records) {
    auto victim = oldest(st_.known_peers.begin(), st_.known_peers.end());
    // Only our own records are left, so there is nothing to evict and the map stays above the cap.
    // Without the break, end() would be dereferenced.
    if (victim == st_.known_peers.end()) break;
    if (!refused && victim->first == key) refused = "older than every cached record (cap " +
                                                    std::to_string(s_.max_known_records) + ")";
    drop_known_peer(victim, "cap " + std::to_string(s_.max_known_records));
  }
  return refused;
}

void EventLoopCore::drop_known_peer(std::map<std::string, protocol::PeerRecord>::iterator it, std::string_view why) {
  // Copied because the erase destroys the record these strings belong to. The caller's iterator is
  // invalid afterwards, and must not be end() on entry.
  const std::string author = it->second.libp2p_peer_id;
  const std::string model = it->second.model_id;
  st_.known_peers.erase(it);
  // Once per node: a hostile node filling its share would otherwise write a
  // line per record it sends.
  if (cap_logged_.size() >= s_.max_known_records) {
    // Keeps the set bounded by forgetting nodes that no longer have a cached record. The record
    // above is already erased, so a node that just lost its last one is forgotten too and gets the
    // info line again. If the set is still full, new nodes are logged at debug level only.
    std::erase_if(cap_logged_, [&](const std::string& a) { return !holds_known_peer(a); });
  }
  if (!cap_logged_.contains(author) && cap_logged_.size() < s_.max_known_records) {
    cap_logged_.insert(author);
    log().info("known_peers: dropped the oldest cached record (first drop for this node) libp2p={} model_id={} bound={}",
               author, model, why);
  } else {
    log().debug("known_peers: dropped the oldest cached record libp2p={} model_id={} bound={}", author, model, why);
  }
}

bool EventLoopCore::holds_known_peer(const std::string& libp2p_peer_id) const {
  std::string prefix = libp2p_peer_id;
  prefix.push_back('\x1F');
  // If any key starts with the prefix, the first key not below it does, so one lookup is enough.
  // The separator keeps "ab" from matching the records of "abc".
  auto it = st_.known_peers.lower_bound(prefix);
  return it != st_.known_peers.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

void EventLoopCore::maybe_complete_discovery(QueryId discovery, const Now& now) {
  auto it = st_.pending_discoveries.find(discovery);
  if (it == st_.pending_discoveries.end()) return;
  auto& d = it->second;
  // Waits for every outstanding fetch, but not for the provider search once a record is held. If
  // one provider is cached and another is being fetched, the reply goes out when that fetch ends,
  // even with providers_done unset; provider events arriving later find no pending entry and are
  // ignored.
  if (d.outstanding_fetches != 0 || (d.records.empty() && !d.providers_done)) return;
  // Moved out first, since `d` refers into the map entry erased next.
  auto done = std::move(d);
  st_.pending_discoveries.erase(it);
  auto cands = provider_candidates_from_records(done.records);
  // An empty result leaves no cache entry, so it is not remembered as a finished discovery for the
  // model.
  if (!cands.empty()) st_.discover_cache[done.model_id] = DiscoverCacheEntry{now.unix_ms(), st_.generation()};
  done.reply.send(std::move(cands));
}

void EventLoopCore::finish_record_fetch(QueryId discovery, const Now& now) {
  auto it = st_.pending_discoveries.find(discovery);
  // The discovery may be gone by now, and the check against zero keeps the count from dropping
  // below it.
  if (it != st_.pending_discoveries.end() && it->second.outstanding_fetches > 0) --it->second.outstanding_fetches;
  maybe_complete_discovery(discovery, now);
}

}  // namespace network::event_loop
