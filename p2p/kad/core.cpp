/*
 * Runs the node's lookups, stores and inbound answers as a state machine that queues outputs and
 * events. A public call goes through start, which seeds a query from the routing table, and step,
 * which queues requests until the paths are done. The driver reports a request back through
 * on_response, on_sent or on_request_failed; its id leads to the query, and step runs again until
 * finish queues the result and erases the query. Time moves only through the passed clock, so
 * timeouts and republishing need on_timer to be called by next_deadline.
 */
#include "p2p/kad/core.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/log.hpp"
#include "p2p/kad/log.hpp"

namespace p2p::kad {

// Members initialise in declaration order, so s_ already holds the moved settings when table_ and
// store_ read it. Each periodic deadline starts one interval ahead, so with positive intervals
// none is due at startup.
Core::Core(PeerId local, Settings s, TimePoint now)
    : local_(local), s_(std::move(s)), table_(local, s_.k, s_.pending_timeout), store_(local, s_.store) {
  next_bootstrap_ = now + s_.bootstrap_interval;
  next_replication_ = now + s_.record_replication_interval;
  next_publication_ = now + s_.record_publication_interval;
  next_provider_publication_ = now + s_.provider_publication_interval;
}

InsertResult Core::add_peer(const PeerId& peer, const std::vector<Multiaddr>& addrs, bool connected, TimePoint now) {
  auto r = table_.update(peer, addrs, connected, now);
  if (r == InsertResult::kInserted || r == InsertResult::kUpdated) {
    events_.push_back(event::RoutingUpdated{peer, table_.find(peer)->addrs, r == InsertResult::kInserted});
    // A new peer may open up more of the network: look around soon, but
    // coalesce bursts of insertions into one bootstrap.
    if (r == InsertResult::kInserted && !auto_bootstrap_at_) auto_bootstrap_at_ = now + s_.bootstrap_throttle;
  }
  return r;
}

void Core::on_disconnected(const PeerId& peer, TimePoint now) { table_.set_connected(peer, false, now); }

PeerInfo Core::local_info() const { return PeerInfo{local_, local_addrs_, ConnectionType::kConnected}; }

// Asks for k + 1 entries because one of them may be the excluded requester. With k = 20, 21 are
// fetched: if the requester is among them 20 remain, otherwise the size check stops after 20.
std::vector<PeerInfo> Core::closer_peers(const base::Bytes& key, const PeerId& exclude) const {
  std::vector<PeerInfo> out;
  for (auto& e : table_.closest(Key::of(key), s_.k + 1)) {
    if (e.peer == exclude) continue;
    if (out.size() == s_.k) break;
    out.push_back(PeerInfo{e.peer, e.addrs, e.connected ? ConnectionType::kConnected : ConnectionType::kNotConnected});
  }
  return out;
}

QueryId Core::start(Kind k, base::Bytes key, Key target, TimePoint now, std::optional<Record> rec) {
  QueryId id = next_query_++;
  Query q{id, k, std::move(key), target, now + s_.query_timeout, {}, 1, {}, false, std::move(rec), {}, {}, 0, 0, 0};
  // Paths share the parallelism: with parallelism 3, disjoint paths give 3 paths with one request
  // each, otherwise one path has 3. The max keeps at least one path when parallelism is 0, since
  // step divides by this count.
  q.paths = s_.disjoint_paths ? std::max<std::size_t>(1, s_.parallelism) : 1;
  auto seeds = table_.closest(target, s_.replication);
  for (std::size_t i = 0; i < seeds.size(); ++i)
    add_candidate(q, PeerInfo{seeds[i].peer, seeds[i].addrs, ConnectionType::kNotConnected}, i % q.paths, 1);
  // The query must be in the map before step runs, because send looks it up there to count
  // requests. Without seeds, step finishes and erases a query at once, so the iterator must not be
  // used after that call.
  auto [it, ok] = queries_.emplace(id, std::move(q));
  step(it->second, now);
  return id;
}

// Keeps the candidates sorted by distance, which the code that stops after the first replication
// entries relies on. A peer already known keeps its path, hop and state and only gains addresses.
// Insertion may move the candidates, so pointers into q.cands do not outlive this call.
void Core::add_candidate(Query& q, const PeerInfo& p, std::size_t path, std::size_t hop) {
  if (p.id == local_) return;
  for (auto& c : q.cands)
    if (c.info.id == p.id) {
      for (const auto& a : p.addrs)
        if (std::find(c.info.addrs.begin(), c.info.addrs.end(), a) == c.info.addrs.end()) c.info.addrs.push_back(a);
      return;  // already on a path: paths stay disjoint
    }
  Candidate c{p, distance(Key::of(p.id), q.target), State::kNew, path, false, hop};
  auto pos = std::lower_bound(q.cands.begin(), q.cands.end(), c.dist,
                              [](const Candidate& x, const Distance& d) { return x.dist < d; });
  q.cands.insert(pos, std::move(c));
}

// Walks the path's candidates nearest first and skips failed ones, so a failure pulls the next
// candidate into the window. One unanswered candidate among the first replication live ones keeps
// the path open; a path with no live candidates counts as done.
bool Core::path_done(const Query& q, std::size_t path) const {
  std::size_t live = 0;
  for (const auto& c : q.cands) {
    if (c.path != path || c.state == State::kFailed) continue;
    if (c.state != State::kSucceeded) return false;
    if (++live == s_.replication) break;
  }
  return true;
}

Message Core::request_for(const Query& q) const {
  Message m;
  m.key = q.key;
  switch (q.kind) {
    case Kind::kGetValue: m.type = MessageType::kGetValue; break;
    case Kind::kGetProviders: m.type = MessageType::kGetProviders; break;
    // Put and provide queries also use FIND_NODE here: they first walk to the closest peers and
    // send their actual message only in begin_store.
    default: m.type = MessageType::kFindNode; break;
  }
  return m;
}

RequestId Core::send(const PeerId& peer, std::vector<Multiaddr> addrs, Message m, bool expect, QueryId q) {
  RequestId id = next_request_++;
  outputs_.push_back(out::SendRequest{id, peer, std::move(addrs), std::move(m), expect});
  // This entry starts without a time limit; each caller replaces it with now + request_timeout
  // right after the call. A new caller must do the same, or the request would never time out on
  // its own.
  requests_[id] = Pending{q, TimePoint::max()};
  if (auto it = queries_.find(q); it != queries_.end()) ++it->second.requests;
  return id;
}

void Core::step(Query& q, TimePoint now) {
  if (q.storing) {
    if (q.inflight.empty()) finish(q, false);
    return;
  }
  // In each path, ask the nearest unasked candidates among its
  // `replication` nearest live ones, keeping the path's share of parallelism.
  std::size_t per_path = std::max<std::size_t>(1, s_.parallelism / q.paths);
  bool all_done = true;
  for (std::size_t p = 0; p < q.paths; ++p) {
    std::size_t waiting = 0, live = 0;
    for (const auto& c : q.cands) waiting += c.path == p && c.state == State::kWaiting;
    // Stops at the replication nearest live candidates or when the path's share is used up. With
    // parallelism 3 on 3 paths per_path is 1, so a path sends its next request only after the last
    // one was answered or failed.
    for (std::size_t i = 0; i < q.cands.size() && waiting < per_path && live < s_.replication; ++i) {
      auto& c = q.cands[i];
      if (c.path != p || c.state == State::kFailed) continue;
      ++live;
      if (c.state != State::kNew) continue;
      c.state = State::kWaiting;
      ++waiting;
      RequestId r = send(c.info.id, c.info.addrs, request_for(q), true, q.id);
      q.inflight.emplace(r, c.info.id);
      requests_[r] = Pending{q.id, now + s_.request_timeout};
    }
    // Nearer peers named meanwhile can push a waiting candidate out of the window; the waiting
    // count still holds the path open until it answers or fails.
    if (waiting > 0 || !path_done(q, p)) all_done = false;
  }
  if (all_done) {
    if (q.kind == Kind::kPutValue || q.kind == Kind::kAddProvider) begin_store(q, now);
    else finish(q, false);
  }
}

void Core::begin_store(Query& q, TimePoint now) {
  q.storing = true;
  std::vector<const Candidate*> targets;
  for (const auto& c : q.cands)
    if (c.state == State::kSucceeded && targets.size() < s_.replication) targets.push_back(&c);
  for (const auto* c : targets) {
    Message m;
    m.key = q.key;
    if (q.kind == Kind::kPutValue) {
      m.type = MessageType::kPutValue;
      m.record = q.record;
    } else {
      m.type = MessageType::kAddProvider;
      m.provider_peers.push_back(local_info());
    }
    // PUT_VALUE expects an echo and is counted in on_response; ADD_PROVIDER has no answer and is
    // counted in on_sent once written.
    RequestId r = send(c->info.id, c->info.addrs, std::move(m), q.kind == Kind::kPutValue, q.id);
    q.inflight.emplace(r, c->info.id);
    requests_[r] = Pending{q.id, now + s_.request_timeout};
  }
  q.store_targets = targets.size();
  if (q.inflight.empty()) finish(q, false);
}

// Queues the result event and erases the query, so q is a dangling reference on return and callers
// must not touch it again. In-flight requests are forgotten too, which makes on_response drop
// their late answers. A timeout in the store phase still reports the confirmations counted so far.
void Core::finish(Query& q, bool timed_out) {
  for (const auto& [r, i] : q.inflight) requests_.erase(r);
  std::vector<PeerInfo> closest;
  for (const auto& c : q.cands)
    if (c.state == State::kSucceeded && closest.size() < s_.replication) closest.push_back(c.info);
  switch (q.kind) {
    case Kind::kFindNode:
      events_.push_back(event::FindNodeDone{q.id, q.key, closest, timed_out});
      break;
    case Kind::kBootstrap:
      events_.push_back(event::BootstrapDone{q.id, closest.size(), !closest.empty()});
      break;
    case Kind::kGetValue: {
      std::vector<PeerId> cache;
      if (q.record)
        for (const auto& c : q.cands)
          if (c.state == State::kSucceeded && !c.had_record && cache.size() < s_.cache_candidates)
            cache.push_back(c.info.id);
      events_.push_back(event::GetValueDone{q.id, q.key, q.record, q.found_from, cache});
      break;
    }
    case Kind::kPutValue:
      events_.push_back(event::PutValueDone{q.id, q.key, q.stored_ok, q.stored_ok > 0, q.store_targets});
      break;
    case Kind::kGetProviders:
      events_.push_back(event::GetProvidersDone{q.id, q.key, q.providers, q.requests, q.provider_hops});
      break;
    case Kind::kAddProvider:
      events_.push_back(event::AddProviderDone{q.id, q.key, q.stored_ok, q.stored_ok > 0, q.store_targets});
      break;
    case Kind::kPutTo:
      break;
  }
  queries_.erase(q.id);
}

QueryId Core::find_node(const PeerId& target, TimePoint now) {
  return start(Kind::kFindNode, target.to_bytes(), Key::of(target), now);
}

QueryId Core::bootstrap(TimePoint now) {
  // A bootstrap started by the caller also postpones the periodic one and clears the throttled
  // one, so neither follows right behind it.
  next_bootstrap_ = now + s_.bootstrap_interval;
  auto_bootstrap_at_.reset();
  return start(Kind::kBootstrap, local_.to_bytes(), Key::of(local_), now);
}

QueryId Core::get_value(base::Bytes key, TimePoint now) {
  Key k = Key::of(key);
  if (auto* r = store_.get(key, now)) {
    // Known locally: answer at once, no network round.
    QueryId id = next_query_++;
    events_.push_back(event::GetValueDone{id, key, r->record, local_, {}});
    return id;
  }
  return start(Kind::kGetValue, std::move(key), k, now);
}

base::Result<QueryId, StoreErrc> Core::put_value(Record r, TimePoint now) {
  VEL_CHECK(store_.put(r, local_, now + s_.record_ttl));
  base::Bytes key = r.key;
  Key k = Key::of(key);
  return start(Kind::kPutValue, std::move(key), k, now, std::move(r));
}

QueryId Core::get_providers(base::Bytes key, TimePoint now) {
  Key k = Key::of(key);
  // With no peers to ask, start has already finished the query. Its result is then the last event
  // queued, and the local providers are added to that event, with the id checked first. Otherwise
  // they go into the running query, where on_response skips providers whose id is already listed.
  QueryId id = start(Kind::kGetProviders, key, k, now);
  // Providers known here count too.
  if (auto it = queries_.find(id); it != queries_.end())
    for (auto& p : store_.providers(key, now)) it->second.providers.push_back(PeerInfo{p.provider, p.addrs, {}});
  else if (!events_.empty())
    if (auto* done = std::get_if<event::GetProvidersDone>(&events_.back()); done && done->id == id)
      for (auto& p : store_.providers(key, now)) done->providers.push_back(PeerInfo{p.provider, p.addrs, {}});
  return id;
}

base::Result<QueryId, StoreErrc> Core::start_providing(base::Bytes key, TimePoint now) {
  VEL_CHECK(store_.add_provider(ProviderRecord{key, local_, local_addrs_, now + s_.provider_ttl}));
  Key k = Key::of(key);
  return start(Kind::kAddProvider, std::move(key), k, now);
}

void Core::put_record_to(const Record& r, const std::vector<PeerId>& peers, TimePoint now) {
  for (const auto& p : peers) {
    Message m;
    m.type = MessageType::kPutValue;
    m.key = r.key;
    m.record = r;
    // Query id 0 belongs to no query, as ids start at 1. The answer or failure therefore only
    // removes the pending entry, and no event reports the outcome.
    RequestId id = send(p, addresses_of(p), std::move(m), true, 0);
    requests_[id] = Pending{0, now + s_.request_timeout};
  }
}

Core::Candidate* Core::candidate(Query& q, const PeerId& p) {
  for (auto& c : q.cands)
    if (c.info.id == p) return &c;
  return nullptr;
}

void Core::on_response(RequestId id, const Message& m, TimePoint now) {
  auto rq = requests_.find(id);
  if (rq == requests_.end()) return;  // late or unknown
  QueryId qid = rq->second.query;
  requests_.erase(rq);
  auto qi = queries_.find(qid);
  if (qi == queries_.end()) return;
  Query& q = qi->second;
  auto inf = q.inflight.find(id);
  if (inf == q.inflight.end()) return;
  PeerId peer = inf->second;
  q.inflight.erase(inf);
  if (q.storing) {
    if (m.type == MessageType::kPutValue) ++q.stored_ok;
    step(q, now);
    return;
  }
  Candidate* c = candidate(q, peer);
  if (!c) return;
  c->state = State::kSucceeded;
  // Path and hop are copied now, because add_candidate below may reallocate q.cands and leave c
  // dangling.
  std::size_t path = c->path;
  std::size_t hop = c->hop;
  if (q.kind == Kind::kGetValue && m.record && m.record->key == q.key &&
      m.record->value.size() <= s_.store.max_value_bytes) {
    c->had_record = true;
    if (!q.record) {
      q.record = m.record;
      q.found_from = peer;
    }
  }
  // Hops start at 1, so 0 can mean that no answer has named a provider yet. A seed naming one
  // gives 1, a peer first named by that seed gives 2.
  if (q.kind == Kind::kGetProviders && !m.provider_peers.empty() && q.provider_hops == 0) q.provider_hops = hop;
  if (q.kind == Kind::kGetProviders)
    for (const auto& p : m.provider_peers)
      if (std::none_of(q.providers.begin(), q.providers.end(), [&](const PeerInfo& x) { return x.id == p.id; }))
        q.providers.push_back(p);
  // Cap what one answer can add: a peer naming thousands of peers gets the
  // first k considered.
  std::size_t n = 0;
  for (const auto& p : m.closer_peers) {
    if (n++ == s_.k) break;
    add_candidate(q, p, path, hop + 1);
  }
  if (q.kind == Kind::kGetValue && q.record) {
    // One record is enough (quorum 1): stop asking, keep the answers so far.
    finish(q, false);
    return;
  }
  step(q, now);
}

void Core::on_sent(RequestId id, TimePoint now) {
  auto rq = requests_.find(id);
  if (rq == requests_.end()) return;
  QueryId qid = rq->second.query;
  requests_.erase(rq);
  auto qi = queries_.find(qid);
  if (qi == queries_.end()) return;
  if (qi->second.inflight.erase(id)) {
    ++qi->second.stored_ok;
    step(qi->second, now);
  }
}

void Core::on_request_failed(RequestId id, TimePoint now) { fail_request(id, now); }

void Core::fail_request(RequestId id, TimePoint now) {
  auto rq = requests_.find(id);
  if (rq == requests_.end()) return;
  QueryId qid = rq->second.query;
  requests_.erase(rq);
  auto qi = queries_.find(qid);
  if (qi == queries_.end()) return;
  Query& q = qi->second;
  auto inf = q.inflight.find(id);
  if (inf == q.inflight.end()) return;
  PeerId peer = inf->second;
  q.inflight.erase(inf);
  // In the store phase the candidate stays succeeded, since it did answer the lookup; the failure
  // only leaves stored_ok lower than store_targets.
  if (!q.storing)
    if (Candidate* c = candidate(q, peer)) c->state = State::kFailed;
  step(q, now);
}

std::optional<Message> Core::on_request(const PeerId& from, const Message& m, TimePoint now) {
  if (mode_ != Mode::kServer) return std::nullopt;
  Message r;
  r.type = m.type;
  r.key = m.key;
  switch (m.type) {
    case MessageType::kPing:
      return r;
    case MessageType::kFindNode:
      r.closer_peers = closer_peers(m.key, from);
      return r;
    case MessageType::kGetValue:
      if (auto* rec = store_.get(m.key, now)) r.record = rec->record;
      r.closer_peers = closer_peers(m.key, from);
      return r;
    case MessageType::kGetProviders:
      for (auto& p : store_.providers(m.key, now))
        r.provider_peers.push_back(PeerInfo{p.provider, p.addrs, ConnectionType::kNotConnected});
      r.closer_peers = closer_peers(m.key, from);
      return r;
    case MessageType::kPutValue: {
      if (!m.record || m.record->key != m.key) {
        events_.push_back(event::InboundRefused{from, "PUT_VALUE without a record for its key"});
        return std::nullopt;
      }
      if (m.record->value.size() > s_.store.max_value_bytes) {
        log()->info("refusing PUT_VALUE from {}: value of {} bytes", from.to_string(), m.record->value.size());
        events_.push_back(event::InboundRefused{from, to_string(StoreErrc::kValueTooLarge)});
        return std::nullopt;
      }
      // With the filter on, the record leaves only as an event and storing it is up to the caller;
      // the echo is returned without waiting for that. With it off, the record is stored here and
      // expires after record_ttl.
      if (s_.filter_inbound_stores) {
        events_.push_back(event::InboundPutValue{from, *m.record});
      } else if (auto st = store_.put(*m.record, std::nullopt, now + s_.record_ttl); !st) {
        events_.push_back(event::InboundRefused{from, to_string(st.error())});
        return std::nullopt;
      }
      r.record = m.record;  // the echo acknowledges the store
      return r;
    }
    case MessageType::kAddProvider:
      // Only the sender may announce itself as provider.
      for (const auto& p : m.provider_peers) {
        if (p.id != from) continue;
        ProviderRecord pr{m.key, from, p.addrs, now + s_.provider_ttl};
        if (s_.filter_inbound_stores) {
          events_.push_back(event::InboundAddProvider{from, std::move(pr)});
        } else if (auto st = store_.add_provider(std::move(pr)); !st) {
          log()->info("refusing ADD_PROVIDER from {}: {}", from.to_string(), to_string(st.error()));
          events_.push_back(event::InboundRefused{from, to_string(st.error())});
        }
      }
      return std::nullopt;
  }
  return std::nullopt;
}

void Core::republish(TimePoint now) {
  if (now >= next_publication_ || now >= next_replication_) {
    bool own = now >= next_publication_;
    bool others = now >= next_replication_;
    std::vector<Record> todo;
    for (const auto* r : store_.records())
      if ((r->publisher == local_ && own) || (r->publisher != local_ && others)) todo.push_back(r->record);
    if (own) next_publication_ = now + s_.record_publication_interval;
    if (others) next_replication_ = now + s_.record_replication_interval;
    for (auto& r : todo) {
      // Only our own record gets a new expiry here. A record of another publisher is sent on but
      // keeps its local expiry, so republishing does not prolong it in this store.
      if (auto* st = store_.get(r.key, now); st && st->publisher == local_)
        (void)store_.put(r, local_, now + s_.record_ttl);  // our own copy lives on
      base::Bytes key = r.key;
      start(Kind::kPutValue, key, Key::of(key), now, std::move(r));
    }
  }
  if (now >= next_provider_publication_) {
    next_provider_publication_ = now + s_.provider_publication_interval;
    for (auto& key : store_.provided()) {
      (void)store_.add_provider(ProviderRecord{key, local_, local_addrs_, now + s_.provider_ttl});
      start(Kind::kAddProvider, key, Key::of(key), now);
    }
  }
}

void Core::on_timer(TimePoint now) {
  for (auto& p : table_.apply_pending(now))
    if (auto* e = table_.find(p)) events_.push_back(event::RoutingUpdated{p, e->addrs, true});
  // Ids are collected first because fail_request erases from requests_ and may send new requests.
  // If one failure finishes a query, that query's other late requests are already gone and
  // fail_request ignores them.
  std::vector<RequestId> late;
  for (const auto& [id, p] : requests_)
    if (p.deadline <= now) late.push_back(id);
  for (auto id : late) fail_request(id, now);
  std::vector<QueryId> expired;
  for (const auto& [id, q] : queries_)
    if (q.deadline <= now) expired.push_back(id);
  for (auto id : expired)
    if (auto it = queries_.find(id); it != queries_.end()) finish(it->second, true);
  store_.expire(now);
  republish(now);
  // With an empty table no query starts, but both deadlines must still move on, or next_deadline
  // would keep returning a time already past.
  if ((auto_bootstrap_at_ && *auto_bootstrap_at_ <= now) || now >= next_bootstrap_) {
    if (table_.size() > 0) bootstrap(now);
    else next_bootstrap_ = now + s_.bootstrap_interval, auto_bootstrap_at_.reset();
  }
}

// The four periodic deadlines are set from construction on, so a value is always returned. It may
// lie in the past, which means on_timer is due.
std::optional<TimePoint> Core::next_deadline() const {
  TimePoint t = std::min({next_bootstrap_, next_replication_, next_publication_, next_provider_publication_});
  if (auto_bootstrap_at_) t = std::min(t, *auto_bootstrap_at_);
  if (auto p = table_.next_deadline()) t = std::min(t, *p);
  for (const auto& [id, p] : requests_) t = std::min(t, p.deadline);
  for (const auto& [id, q] : queries_) t = std::min(t, q.deadline);
  return t;
}

std::optional<Output> Core::take_output() { return outputs_.take(); }

std::optional<Event> Core::take_event() { return events_.take(); }

std::vector<Multiaddr> Core::addresses_of(const PeerId& peer) const {
  std::vector<Multiaddr> out;
  if (auto* e = table_.find(peer)) out = e->addrs;
  for (const auto& [id, q] : queries_)
    for (const auto& c : q.cands)
      if (c.info.id == peer)
        for (const auto& a : c.info.addrs)
          if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

}  // namespace p2p::kad
