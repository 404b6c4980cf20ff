/*
 * Exercises the routing table, the record store and the query core without sockets or a real
 * clock: time is passed in as values counted from t0(). The routing and store tests call one
 * object directly. The core tests either drain a single Core by hand or let Net carry requests
 * between cores and hand the outcome back to the asker. With Net, a test starts an operation,
 * calls run() until nothing is left to send, and then looks up the completion event with last().
 * Net does not call on_timer(), so a test that needs a deadline to pass calls it itself.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "p2p/kad/core.hpp"
#include "p2p/tests/support/ids.hpp"

namespace p2p::kad {
namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;

using test::t0;

// The same number has to give the same id on each call: tests name a ring node again as peer(10)
// instead of keeping its id.
PeerId peer(std::uint32_t n) { return test::numbered_peer(n, 0x5a, 2); }

// A peer in the same bucket as `ref` relative to `local`.
std::vector<PeerId> same_bucket(const PeerId& local, std::size_t bucket, std::size_t n) {
  std::vector<PeerId> out;
  Key lk = Key::of(local);
  // The bucket follows from Key::of(), so candidates are tried in turn until n of them match. The
  // numbers start at 100001, clear of the small ones used for local peers. The loop ends only when
  // n are found, so a bucket that few keys fall into would make it run very long.
  for (std::uint32_t i = 1; out.size() < n; ++i) {
    auto p = peer(100000 + i);
    if (bucket_index(distance(lk, Key::of(p))) == bucket) out.push_back(p);
  }
  return out;
}

TEST(KadRouting, FullBucketKeepsOnePendingEntryForItsTimeout) {
  PeerId local = peer(1);
  RoutingTable t(local, 4, 60s);
  auto ps = same_bucket(local, 255, 6);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.update(ps[i], {}, true, t0()), InsertResult::kInserted);
  // Every entry connected: no room, no pending.
  EXPECT_EQ(t.update(ps[4], {}, false, t0()), InsertResult::kFull);
  // A pending slot needs a disconnected entry that may be replaced. With ps[1] disconnected, ps[4]
  // can wait for its place; while all four were connected, the same peer got kFull.
  t.set_connected(ps[1], false, t0());
  EXPECT_EQ(t.update(ps[4], {}, true, t0()), InsertResult::kPending);
  EXPECT_EQ(t.update(ps[5], {}, true, t0()), InsertResult::kFull);  // one pending slot per bucket
  EXPECT_EQ(t.next_deadline(), t0() + 60s);
  // The timeout is inclusive: nothing happens at 59 s, and at exactly 60 s ps[4] takes the place
  // of ps[1], so the size stays at 4.
  EXPECT_TRUE(t.apply_pending(t0() + 59s).empty());
  EXPECT_EQ(t.apply_pending(t0() + 60s), std::vector<PeerId>{ps[4]});
  EXPECT_EQ(t.find(ps[1]), nullptr);
  EXPECT_NE(t.find(ps[4]), nullptr);
  EXPECT_EQ(t.size(), 4u);
}

TEST(KadRouting, PendingEntryDroppedWhenTheOldEntryCameBack) {
  PeerId local = peer(1);
  RoutingTable t(local, 2, 60s);
  auto ps = same_bucket(local, 255, 3);
  t.update(ps[0], {}, false, t0());
  t.update(ps[1], {}, true, t0());
  EXPECT_EQ(t.update(ps[2], {}, true, t0()), InsertResult::kPending);
  // The old entry reconnects at 10 s, inside the 60 s wait. When the timeout has passed at 61 s
  // there is no disconnected entry left to replace, so ps[2] is dropped and not inserted.
  t.set_connected(ps[0], true, t0() + 10s);
  EXPECT_TRUE(t.apply_pending(t0() + 61s).empty());
  EXPECT_NE(t.find(ps[0]), nullptr);
  EXPECT_EQ(t.find(ps[2]), nullptr);
}

TEST(KadRouting, RefusesSelfAndOrdersByDistance) {
  PeerId local = peer(1);
  RoutingTable t(local);
  EXPECT_EQ(t.update(local, {}, true, t0()), InsertResult::kSelf);
  // Offers 58 peers, well above the ten asked for below. The results are not checked, because a
  // full bucket may turn some away.
  for (std::uint32_t i = 2; i < 60; ++i) t.update(peer(i), {}, true, t0());
  Key target = Key::of(peer(500));
  auto c = t.closest(target, 10);
  ASSERT_EQ(c.size(), 10u);
  // Strictly less, not less or equal: different keys have different XOR distances to one target,
  // so a tie would mean the same entry was returned twice.
  for (std::size_t i = 1; i < c.size(); ++i) EXPECT_LT(distance(c[i - 1].key, target), distance(c[i].key, target));
}

TEST(KadStore, LimitsRefuseAndNeverEvict) {
  PeerId local = peer(1);
  // In order: two records, 10 bytes per value, two providers per key, and one key provided by the
  // local peer. Each limit is met exactly below and then exceeded by one.
  StoreLimits lim{2, 10, 2, 1};
  RecordStore st(local, lim);
  auto rec = [](std::string k, std::size_t n) { return Record{base::to_bytes(k), base::Bytes(n, 'v'), {}}; };
  EXPECT_TRUE(st.put(rec("a", 10), {}, t0() + 1s));
  EXPECT_EQ(st.put(rec("b", 11), {}, t0() + 1s).error(), StoreErrc::kValueTooLarge);
  EXPECT_TRUE(st.put(rec("b", 1), {}, t0() + 1s));
  EXPECT_EQ(st.put(rec("c", 1), {}, t0() + 1s).error(), StoreErrc::kMaxRecords);
  EXPECT_TRUE(st.put(rec("a", 2), {}, t0() + 1s));  // replacing is not growing
  // get() judges expiry by the time it is given, so the record is already hidden at t0() + 1s
  // although expire() has not run yet.
  EXPECT_NE(st.get(base::to_bytes("a"), t0()), nullptr);
  EXPECT_EQ(st.get(base::to_bytes("a"), t0() + 1s), nullptr);  // expired

  auto prov = [&](std::string k, const PeerId& p) { return ProviderRecord{base::to_bytes(k), p, {}, t0() + 1s}; };
  EXPECT_TRUE(st.add_provider(prov("k", peer(2))));
  EXPECT_TRUE(st.add_provider(prov("k", peer(3))));
  EXPECT_EQ(st.add_provider(prov("k", peer(4))).error(), StoreErrc::kMaxProvidersPerKey);
  EXPECT_TRUE(st.add_provider(prov("k", peer(3))));  // refresh
  // Only keys provided by the local peer use up the last limit. The key "k" has remote providers
  // and took no slot, so "x" fits and "y" is refused.
  EXPECT_TRUE(st.add_provider(prov("x", local)));
  EXPECT_EQ(st.add_provider(prov("y", local)).error(), StoreErrc::kMaxProvidedKeys);
  st.expire(t0() + 1s);
  // Asked for t0(), a time at which the entries were still valid, so an empty answer shows that
  // expire() removed them and not that the lookup filtered them out.
  EXPECT_TRUE(st.providers(base::to_bytes("k"), t0()).empty());
  EXPECT_TRUE(st.add_provider(prov("y", local)));  // expiry freed the provided-key slot
  EXPECT_EQ(st.record_count(), 0u);
}

// An in-memory network of cores: requests are answered at once by the
// target's core, or fail when the target is absent or in client mode.
struct Net {
  std::map<PeerId, std::unique_ptr<Core>> nodes;
  // Keyed by asker and key, not by query: a second lookup of the same key by the same node would
  // count as duplicates.
  std::map<std::pair<PeerId, base::Bytes>, std::set<PeerId>> asked;  // (asker, key) -> peers asked
  std::size_t duplicate_asks = 0;
  // The asker gets no callback at all for these, neither response nor failure, so its request
  // stays in flight until the core's own deadline.
  std::set<PeerId> silent;  // swallow requests to these
  TimePoint now = t0();
  std::vector<std::pair<PeerId, Event>> events;

  // Server mode is needed because a core in client mode answers no requests, and lookups through
  // it would fail.
  Core& add(const PeerId& p, Settings s = {}) {
    auto& c = nodes[p] = std::make_unique<Core>(p, s, now);
    c->set_mode(Mode::kServer);
    return *c;
  }
  // Passes over the nodes until one whole pass sends nothing. Serving a request can leave an event
  // in a core already visited in this pass; since any output sets busy, another pass follows and
  // collects it.
  void run() {
    for (bool busy = true; busy;) {
      busy = false;
      for (auto& [id, core] : nodes) {
        while (auto o = core->take_output()) {
          busy = true;
          auto& req = std::get<out::SendRequest>(*o);
          // insert() reports false when this peer was asked for this key before. Stores are
          // exempt, because they go to peers that the preceding lookup may already have asked
          // under the same key.
          if (!asked[{id, req.message.key}].insert(req.peer).second &&
              req.message.type != MessageType::kPutValue && req.message.type != MessageType::kAddProvider)
            ++duplicate_asks;
          if (silent.count(req.peer)) continue;
          auto it = nodes.find(req.peer);
          if (it == nodes.end()) {
            core->on_request_failed(req.id, now);
            continue;
          }
          // The target handles the message even when no reply is due. The asker then learns only
          // that it was sent; where a reply was expected, an empty result counts as a failed
          // request.
          auto resp = it->second->on_request(id, req.message, now);
          if (!req.expect_response) core->on_sent(req.id, now);
          else if (resp) core->on_response(req.id, *resp, now);
          else core->on_request_failed(req.id, now);
        }
        while (auto e = core->take_event()) {
          // The caller's part: verify (here: accept) and store inbound records.
          if (auto* pv = std::get_if<event::InboundPutValue>(&*e)) (void)core->store().put(pv->record, {}, now + 300s);
          if (auto* ap = std::get_if<event::InboundAddProvider>(&*e)) (void)core->store().add_provider(ap->record);
          // Moved only after both checks above, since pv and ap point into e.
          events.emplace_back(id, std::move(*e));
        }
      }
    }
  }
  // Searches backwards, so the latest matching event wins. The pointer leads into events and is
  // good only until the next run() adds to it or the vector is cleared.
  template <typename T>
  const T* last(const PeerId& who) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->first == who)
        if (auto* e = std::get_if<T>(&it->second)) return e;
    return nullptr;
  }
};

// 40 nodes, each knowing only the next 3 on a ring.
Net ring(std::size_t n, Settings s = {}) {
  Net net;
  std::vector<PeerId> ids;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(peer(i + 10));
  for (auto& p : ids) net.add(p, s);
  // Indexes wrap: with n = 40, node 39 knows nodes 0, 1 and 2. n must be above 3, or a node would
  // be handed its own id.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 1; j <= 3; ++j) (void)net.nodes[ids[i]]->add_peer(ids[(i + j) % n], {}, true, net.now);
  // Settles whatever adding the peers set off, then forgets those events so that last() sees only
  // the test's own operations. The asked map and duplicate_asks are kept, so a check on them
  // covers this phase too.
  net.run();
  net.events.clear();
  return net;
}

TEST(KadCore, ValuePutByOneIsGotByAnotherThroughTheDht) {
  auto net = ring(40);
  // A ring of 40 holds peer(10) to peer(49). These two are 20 places apart, so neither was given
  // the other as a neighbour.
  auto a = peer(10), b = peer(30);
  ASSERT_TRUE(net.nodes[a]->put_value(Record{base::to_bytes("/test/k"), base::to_bytes("v1"), {}}, net.now));
  net.run();
  auto* put = net.last<event::PutValueDone>(a);
  ASSERT_NE(put, nullptr);
  EXPECT_TRUE(put->ok);
  EXPECT_GT(put->stored_at, 0u);
  EXPECT_GE(put->asked, put->stored_at);
  net.nodes[b]->get_value(base::to_bytes("/test/k"), net.now);
  net.run();
  auto* got = net.last<event::GetValueDone>(b);
  ASSERT_NE(got, nullptr);
  ASSERT_TRUE(got->record);
  EXPECT_EQ(got->record->value, base::to_bytes("v1"));
  EXPECT_LE(got->cache_candidates.size(), 3u);
  EXPECT_EQ(net.duplicate_asks, 0u);  // disjoint paths: no peer asked twice by one query
}

TEST(KadCore, ProvidersFoundAcrossTheDht) {
  auto net = ring(40);
  auto a = peer(12), b = peer(45);
  ASSERT_TRUE(net.nodes[a]->start_providing(base::to_bytes("/test/p"), net.now));
  net.run();
  auto* prov = net.last<event::AddProviderDone>(a);
  ASSERT_NE(prov, nullptr);
  EXPECT_TRUE(prov->ok);
  EXPECT_GT(prov->asked, 0u);
  net.nodes[b]->get_providers(base::to_bytes("/test/p"), net.now);
  net.run();
  auto* got = net.last<event::GetProvidersDone>(b);
  ASSERT_NE(got, nullptr);
  ASSERT_FALSE(got->providers.empty());
  EXPECT_EQ(got->providers[0].id, a);
}

// A node with no peer at all has nobody to store with: both stores end at
// once, failed, having asked no one.
TEST(KadCore, StoresOfALoneNodeAskNobody) {
  Net net;
  auto a = peer(10);
  net.add(a, {});
  ASSERT_TRUE(net.nodes[a]->put_value(Record{base::to_bytes("/test/k"), base::to_bytes("v"), {}}, net.now));
  ASSERT_TRUE(net.nodes[a]->start_providing(base::to_bytes("/test/p"), net.now));
  // No request goes out, but run() is still needed: it moves the two completion events to where
  // last() looks.
  net.run();
  auto* put = net.last<event::PutValueDone>(a);
  auto* prov = net.last<event::AddProviderDone>(a);
  ASSERT_NE(put, nullptr);
  ASSERT_NE(prov, nullptr);
  EXPECT_FALSE(put->ok);
  EXPECT_EQ(put->asked, 0u);
  EXPECT_FALSE(prov->ok);
  EXPECT_EQ(prov->asked, 0u);
}

TEST(KadCore, ParallelismBoundsRequestsInFlight) {
  for (bool disjoint : {true, false}) {
    Settings s;
    s.disjoint_paths = disjoint;
    Core c(peer(1), s, t0());
    // Knows 28 peers, so a lack of candidates cannot be what limits the count below.
    for (std::uint32_t i = 2; i < 30; ++i) (void)c.add_peer(peer(i), {}, true, t0());
    while (c.take_event()) {}
    c.find_node(peer(999), t0());
    std::size_t n = 0;
    while (c.take_output()) ++n;
    // No response is fed back, so each request taken is still in flight. The bound of 3 holds for
    // the query as a whole: disjoint paths share it and do not get 3 each.
    EXPECT_EQ(n, 3u) << disjoint;
  }
}

TEST(KadCore, QueryTimesOutWhenPeersAreSilent) {
  auto net = ring(10);
  for (auto& [id, c] : net.nodes)
    if (id != peer(10)) net.silent.insert(id);
  net.nodes[peer(10)]->find_node(peer(999), net.now);
  net.run();
  EXPECT_EQ(net.last<event::FindNodeDone>(peer(10)), nullptr);
  auto& c = *net.nodes[peer(10)];
  ASSERT_TRUE(c.next_deadline());
  EXPECT_LE(*c.next_deadline(), net.now + 10s);
  // The timer ends the query inside the core; the run() below then collects its completion event.
  // Net's clock is moved as well, so that later callbacks do not carry a time before the one the
  // timer saw.
  c.on_timer(net.now + 10s);
  net.now += 10s;
  net.run();
  auto* done = net.last<event::FindNodeDone>(peer(10));
  ASSERT_NE(done, nullptr);
  // Peers that never answered are not reported as found.
  EXPECT_TRUE(done->peers.empty());
}

TEST(KadCore, InboundStoresAreReportedNotStoredAndChecked) {
  Core c(peer(1), {}, t0());
  c.set_mode(Mode::kServer);
  Message put;
  put.type = MessageType::kPutValue;
  put.key = base::to_bytes("/test/a");
  put.record = Record{put.key, base::to_bytes("v"), {}};
  auto r = c.on_request(peer(2), put, t0());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->record, put.record);
  auto e = c.take_event();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<event::InboundPutValue>(*e));
  // The core answers and reports but leaves storing to its caller, which is the part Net::run()
  // plays in the network tests.
  EXPECT_EQ(c.store().record_count(), 0u);

  struct Case { const char* name; Message m; };
  // Each variant copies the valid message and breaks one thing, so a refusal can have only that
  // cause.
  Message big = put;
  big.record->value.assign(66561, 'x');
  Message wrong_key = put;
  wrong_key.record->key = base::to_bytes("/test/b");
  Message no_record = put;
  no_record.record.reset();
  for (const auto& [name, m] : {Case{"oversized", big}, Case{"key mismatch", wrong_key}, Case{"no record", no_record}}) {
    EXPECT_FALSE(c.on_request(peer(2), m, t0())) << name;
    auto ev = c.take_event();
    ASSERT_TRUE(ev) << name;
    EXPECT_TRUE(std::holds_alternative<event::InboundRefused>(*ev)) << name;
  }

  // ADD_PROVIDER: only the sender's own entry counts.
  Message add;
  add.type = MessageType::kAddProvider;
  add.key = base::to_bytes("/test/p");
  // The foreign entry comes first, so taking simply the first one would fail. Only the entry of
  // the sender, peer(2), yields an event.
  add.provider_peers = {PeerInfo{peer(3), {}, {}}, PeerInfo{peer(2), {}, {}}};
  // No reply is not a refusal here: the event that follows shows the announcement was accepted.
  EXPECT_FALSE(c.on_request(peer(2), add, t0()));
  auto ap = c.take_event();
  ASSERT_TRUE(ap);
  ASSERT_TRUE(std::holds_alternative<event::InboundAddProvider>(*ap));
  EXPECT_EQ(std::get<event::InboundAddProvider>(*ap).record.provider, peer(2));
  EXPECT_FALSE(c.take_event());

  c.set_mode(Mode::kClient);
  Message ping;
  EXPECT_FALSE(c.on_request(peer(2), ping, t0()));  // clients answer nothing
}

TEST(KadCore, AutomaticBootstrapIsThrottled) {
  Core c(peer(1), {}, t0());
  for (std::uint32_t i = 2; i < 6; ++i) (void)c.add_peer(peer(i), {}, true, t0() + std::chrono::milliseconds(i));
  EXPECT_FALSE(c.take_output());
  // Counted from the first peer, added at 2 ms: 2 + 500 = 502. The peers added at 3, 4 and 5 ms do
  // not push it back.
  EXPECT_EQ(c.next_deadline(), t0() + 502ms);
  c.on_timer(t0() + 400ms);
  EXPECT_FALSE(c.take_output());
  c.on_timer(t0() + 502ms);
  std::size_t n = 0;
  while (auto o = c.take_output()) {
    EXPECT_EQ(std::get<out::SendRequest>(*o).message.type, MessageType::kFindNode);
    EXPECT_EQ(std::get<out::SendRequest>(*o).message.key, peer(1).to_bytes());
    ++n;
  }
  EXPECT_EQ(n, 3u);  // one bootstrap, parallelism 3
}

TEST(KadCore, OwnRecordsRepublishedAndExpireWithoutIt) {
  Core c(peer(1), {}, t0());
  ASSERT_TRUE(c.put_value(Record{base::to_bytes("/test/r"), base::to_bytes("v"), {}}, t0()));
  while (c.take_output()) {}
  while (c.take_event()) {}
  EXPECT_NE(c.store().get(base::to_bytes("/test/r"), t0() + 299s), nullptr);
  c.on_timer(t0() + 120s);  // publication interval: TTL starts again
  // This is 280 s after the republication. A life of 300 s counted from 120 s lasts until 420 s,
  // while one counted from the first put would be over.
  EXPECT_NE(c.store().get(base::to_bytes("/test/r"), t0() + 400s), nullptr);
  Core d(peer(2), {}, t0());
  // Put straight into the store and not through put_value(), so the core does not treat it as its
  // own record to republish, and the timer removes it at its expiry.
  ASSERT_TRUE(d.store().put(Record{base::to_bytes("/test/o"), base::to_bytes("v"), {}}, {}, t0() + 300s));
  d.on_timer(t0() + 300s);
  EXPECT_EQ(d.store().record_count(), 0u);
}

}  // namespace
}  // namespace p2p::kad
