// The node handle's commands as the core serves them: replies, error texts,
// what each leaves in the state, and the discovery pre-seed and cache.
#include "network/tests/support/core_fixture.hpp"

namespace VELTHORNE_UNITY_ID {

namespace el = network::event_loop;
namespace act = el::act;
namespace cmd = network::cmd;
using namespace network::test;
using network::SwarmCommand;

protocol::PeerRecord rec(std::string peer_id, const p2p::PeerId& lp, std::string model) {
  protocol::PeerRecord r;
  r.peer_id = std::move(peer_id);
  r.libp2p_peer_id = lp.to_string();
  r.model_id = std::move(model);
  r.host = "10.0.0.1";
  r.port = 4001;
  return r;
}

// Fixture whose core is already running when a test body begins. Start-up inputs can therefore no
// longer be chosen by the test; whatever it needs (bootstrap peers, cache entries, streaks) is
// written straight into the state through st().
class CommandsTest : public CoreTest {
 protected:
  void SetUp() override { start(); }
  // Stores under the key that el::known_peer_key derives, so tests never spell out a key
  // themselves. A second record with the same key replaces the first.
  void put(const protocol::PeerRecord& r) { st().known_peers[el::known_peer_key(r)] = r; }

  // Sends one discovery and expects its reply at once, with no further events fed in. A missing
  // reply becomes an error value, so the caller's ASSERT fails with a text instead of
  // dereferencing an empty optional.
  network::CandidatesResult discover(const std::string& model) {
    auto rx = ask<network::CandidatesResult>([&](auto tx) { return SwarmCommand{cmd::DiscoverProviders{model, std::move(tx)}}; });
    auto a = answer(rx);
    return a ? std::move(*a) : base::err(std::string("(no answer yet)"));
  }
  // Same pattern as discover() for commands that only succeed or fail. It takes a factory rather
  // than a finished command because the reply sender is created inside ask() and has to be moved
  // into the command there.
  network::UnitResult unit(auto make) {
    auto rx = ask<network::UnitResult>(make);
    auto a = answer(rx);
    return a ? std::move(*a) : base::err(std::string("(no answer)"));
  }
};

TEST_F(CommandsTest, DiscoverProvidersPreSeedAndCache) {
  // The entry ages below are exact only because this test never advances the clock after reading
  // it: an entry made with ms - 29'999 is still 29,999 ms old when its command is served.
  const std::uint64_t ms = now.unix_ms();
  put(rec("alice", peer(1), "m"));
  put(rec("bob", peer(2), "m"));
  put(rec("carol", peer(3), "other"));
  put(rec("me", sw.self, "m"));  // own records are never offered to oneself

  // An empty cache means no entry for "m" at all. With hit set, the reply must come at once and
  // without a DHT query; otherwise the query must be sent and the discovery left pending.
  struct Case {
    std::string name;
    std::optional<el::DiscoverCacheEntry> cache;
    bool hit;
  };
  const Case cases[] = {
      {"no cache entry", std::nullopt, false},
      {"29,999 ms old", el::DiscoverCacheEntry{ms - 29'999, 0}, true},
      {"30,000 ms old", el::DiscoverCacheEntry{ms - 30'000, 0}, false},
      {"completed in the future", el::DiscoverCacheEntry{ms + 5'000, 0}, true},
      {"other network generation", el::DiscoverCacheEntry{ms, 3}, false},
  };
  for (const auto& c : cases) {
    // Both maps carry over between cases. A miss leaves its pending discovery behind, so without
    // the second clear the next miss would find two and fail the size check.
    st().discover_cache.clear();
    st().pending_discoveries.clear();
    // The first value is the completion time in unix ms, the second the network generation it
    // belongs to. The node is at generation 0 here, so {ms, 3} misses although it is brand new,
    // while a completion time 5 s ahead of the clock still counts as fresh.
    if (c.cache) st().discover_cache["m"] = *c.cache;
    sw.clear();
    auto rx = ask<network::CandidatesResult>([](auto tx) { return SwarmCommand{cmd::DiscoverProviders{"m", std::move(tx)}}; });
    if (c.hit) {
      EXPECT_EQ(sw.count<act::KadGetProviders>(), 0u) << c.name;
      auto a = answer(rx);
      ASSERT_TRUE(a && *a) << c.name;
      // Alice and bob remain of the four stored records: carol serves another model and the fourth
      // record is the node's own.
      ASSERT_EQ((*a)->size(), 2u) << c.name;
      EXPECT_EQ((**a)[0].model_id, "m");
    } else {
      ASSERT_EQ(sw.count<act::KadGetProviders>(), 1u) << c.name;
      EXPECT_EQ(sw.of<act::KadGetProviders>()[0].key, protocol::dht_provider_key("m"));
      ASSERT_EQ(st().pending_discoveries.size(), 1u) << c.name;
      const auto& pd = st().pending_discoveries.begin()->second;
      // On a miss the two known records already sit in the pending discovery, but no reply is due
      // yet: providers_done stays false until the DHT query reports its end.
      EXPECT_EQ(pd.records.size(), 2u) << c.name;
      EXPECT_EQ(pd.outstanding_fetches, 0u);
      EXPECT_FALSE(pd.providers_done);
    }
  }
  // The log is gathered over all the cases, so these two checks only prove that each line appeared
  // at least once, with n=2 and seeded=2 for alice and bob.
  EXPECT_TRUE(logs.has("discover: C11 cache hit — skipped get_providers model_id=m n=2"));
  EXPECT_TRUE(logs.has("discover: pre-seeded from PEX/DHT cache model_id=m seeded=2"));
}

TEST_F(CommandsTest, DiscoverWithoutOtherProvidersAsksTheDht) {
  put(rec("me", sw.self, "mine"));
  // This entry is as fresh as can be (age 0, current generation), yet it must not cause a hit: the
  // only record for the model is the node's own, so an answer from the cache would be empty.
  st().discover_cache["mine"] = {now.unix_ms(), 0};
  (void)ask<network::CandidatesResult>([](auto tx) { return SwarmCommand{cmd::DiscoverProviders{"mine", std::move(tx)}}; });
  (void)ask<network::CandidatesResult>([](auto tx) { return SwarmCommand{cmd::DiscoverProviders{"mine", std::move(tx)}}; });
  EXPECT_EQ(sw.count<act::KadGetProviders>(), 2u);  // two independent queries
  EXPECT_EQ(st().pending_discoveries.size(), 2u);
  EXPECT_FALSE(logs.has("discover: pre-seeded"));
  // A refused query answers with what is cached instead of never.
  sw.refuse = [](const el::Action& a) -> std::optional<std::string> {
    // Only the provider query is refused; returning nullopt lets every other action through.
    if (std::holds_alternative<act::KadGetProviders>(a)) return "kademlia busy";
    return std::nullopt;
  };
  // Model "x" has a known record but no cache entry, so discovery goes to the DHT, is refused
  // there, and must reply with alice's pre-seeded record alone.
  put(rec("alice", peer(1), "x"));
  auto r = discover("x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
}

// Every input record yields one candidate, in input order, even when its id or its relay data is
// unusable. The checks by index rely on that.
TEST_F(CommandsTest, ProviderCandidatesFromRecords) {
  auto relayed = rec("alice", peer(1), "m");
  relayed.requires_relay = true;
  relayed.relay_address = "/ip4/1.2.3.4/tcp/4001/p2p/x/p2p-circuit";
  auto v6only = rec("bob", peer(2), "m");
  v6only.host = "";
  v6only.host_ipv6 = "2001:db8::9";
  v6only.port = 80;
  // Claims to need a relay but names none, so its address falls back to host and port (c[2]
  // below).
  auto needs_relay_without_one = rec("carol", peer(3), "m");
  needs_relay_without_one.requires_relay = true;
  auto bad_id = rec("dave", peer(4), "m");
  // An id that does not parse can't be matched to a connection and gives no key, so the candidate
  // stays in the list with connected false and an empty swarm_public_key.
  bad_id.libp2p_peer_id = "garbage";
  // The only live connection. It makes c[0] connected, which shows that the flag follows the peer
  // and not the address offered, since c[0] offers its relay address.
  connect(peer(1), 1, "/ip4/10.0.0.1/tcp/4001");
  const auto c = core->provider_candidates_from_records({relayed, v6only, needs_relay_without_one, bad_id});
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].address, relayed.relay_address);
  EXPECT_TRUE(c[0].connected);
  EXPECT_EQ(c[1].host, "2001:db8::9");
  EXPECT_EQ(c[1].address, "2001:db8::9:80");
  EXPECT_FALSE(c[1].connected);
  EXPECT_EQ(c[2].address, "10.0.0.1:4001");
  EXPECT_FALSE(c[3].connected);
  EXPECT_EQ(c[3].swarm_public_key, "");
}

TEST_F(CommandsTest, QueryRegistry) {
  // The core has already started, so the bootstrap list is set in the state directly. Neither peer
  // is connected yet, and the query must then succeed at once with an empty list rather than wait
  // or fail.
  st().bootstrap_peers = {{peer(1), ma("/ip4/10.0.0.1/tcp/1")}, {peer(2), ma("/ip4/10.0.0.2/tcp/1")}};
  auto none = ask<network::CandidatesResult>([](auto tx) { return SwarmCommand{cmd::QueryRegistry{"m", std::move(tx)}}; });
  auto a = answer(none);
  ASSERT_TRUE(a && *a);
  EXPECT_TRUE((*a)->empty());
  EXPECT_TRUE(logs.has("registry: no connected bootstrap to query — returning empty model_id=m"));

  connect(peer(2), 5, "/ip4/10.0.0.2/tcp/1");
  // Fixes the request id so the pending entry can be looked up: the query is filed under 77, the
  // id by which a later response finds its reply sender. The query goes to peer(2), second in the
  // list but the only one connected.
  sw.next_id = 77;
  (void)ask<network::CandidatesResult>([](auto tx) { return SwarmCommand{cmd::QueryRegistry{"m", std::move(tx)}}; });
  EXPECT_EQ(sw.of<act::SendRegistryQuery>(), (std::vector{act::SendRegistryQuery{peer(2), "m"}}));
  EXPECT_TRUE(st().pending_registry_queries.contains(77));
}

TEST_F(CommandsTest, SimpleQueries) {
  put(rec("alice", peer(1), "b-model"));
  put(rec("bob", peer(2), "a-model"));
  put(rec("carol", peer(3), "b-model"));
  auto relayed = rec("dave", peer(4), "c");
  relayed.requires_relay = true;
  relayed.relay_address = "/ip4/1.2.3.4/tcp/1/p2p-circuit";
  put(relayed);
  // Needs a relay, has no relay address and no host either. The text is still assembled from what
  // is there, an empty host and the port, giving ":4001".
  auto empty_relay = rec("erin", peer(5), "c");
  empty_relay.requires_relay = true;
  empty_relay.host = "";
  put(empty_relay);

  auto models = ask<std::vector<std::string>>([](auto tx) { return SwarmCommand{cmd::ListNetworkModels{std::move(tx)}}; });
  // Each model appears once and in sorted order: b-model is stored for both alice and carol, and
  // a-model comes first although it was put second.
  EXPECT_EQ(answer(models), (std::vector<std::string>{"a-model", "b-model", "c"}));

  // Lookup goes by the record's own peer_id. The last case passes alice's swarm id instead, which
  // is not found although her record is in the table.
  struct Case {
    std::string peer_id;
    network::TextResult want;
  };
  const Case cases[] = {
      {"alice", std::string("10.0.0.1:4001")},
      {"dave", std::string("/ip4/1.2.3.4/tcp/1/p2p-circuit")},
      {"erin", std::string(":4001")},
      {peer(1).to_string(), base::err(std::string("peer " + peer(1).to_string() + " not found in cache"))},
  };
  for (const auto& c : cases) {
    auto rx = ask<network::TextResult>([&](auto tx) { return SwarmCommand{cmd::CachedPeerRecord{c.peer_id, std::move(tx)}}; });
    EXPECT_EQ(answer(rx), c.want) << c.peer_id;
  }

  auto tiers = ask<network::PathStatsValue>([](auto tx) { return SwarmCommand{cmd::PathStatsQuery{std::move(tx)}}; });
  const auto t = answer(tiers);
  ASSERT_TRUE(t);
  // Every tier is listed in a fixed order even with a count of zero, so a reader can rely on all
  // five names being present.
  EXPECT_EQ(t->tiers, (std::vector<std::pair<std::string, std::uint64_t>>{
                          {"direct_tcp_v6", 0}, {"direct_quic_v6", 0}, {"direct_tcp_v4", 0}, {"direct_quic_v4", 0}, {"relay", 0}}));

  // Forgetting a model that was never cached is acknowledged just like a real removal, so callers
  // need not check first.
  auto forget_rx = ask<network::Ack>([](auto tx) { return SwarmCommand{cmd::ForgetDiscovery{"nothing", std::move(tx)}}; });
  EXPECT_TRUE(answer(forget_rx));
  st().discover_cache["b-model"] = {1, 0};
  auto forget2 = ask<network::Ack>([](auto tx) { return SwarmCommand{cmd::ForgetDiscovery{"b-model", std::move(tx)}}; });
  EXPECT_TRUE(answer(forget2));
  EXPECT_TRUE(st().discover_cache.empty());

  auto open = ask<network::TextResult>([](auto tx) { return SwarmCommand{cmd::OpenTunnel{peer(1).to_string(), std::move(tx)}}; });
  EXPECT_EQ(answer(open), network::TextResult(base::err(std::string("tunnel not yet implemented — use proxy_forward"))));
  // This command carries no reply sender, so the log line is the only trace to check.
  command(cmd::CloseTunnel{"t"});
  EXPECT_TRUE(logs.has("close_tunnel: not yet implemented"));
  auto a = ask<std::optional<std::string>>([](auto tx) { return SwarmCommand{cmd::PopQueuedItemA{std::move(tx)}}; });
  auto b = ask<std::optional<std::string>>([](auto tx) { return SwarmCommand{cmd::PopQueuedItemB{std::move(tx)}}; });
  // Two layers of optional: the outer says whether a reply came, the inner whether it held text.
  // in_place makes the outer one engaged with an empty inner; a plain nullopt would mean "no
  // reply" and the comparison would test the wrong thing.
  const std::optional<std::optional<std::string>> no_text(std::in_place, std::nullopt);
  EXPECT_EQ(answer(a), no_text);
  EXPECT_EQ(answer(b), no_text);

  // Two entries show the order: the pop takes the oldest, src1, and leaves src2 queued.
  st().gossip_queue.push_back({"src1", {1}});
  st().gossip_queue.push_back({"src2", {2}});
  auto g1 = ask<std::optional<network::GossipQueueEntry>>([](auto tx) { return SwarmCommand{cmd::PopQueuedEvent{std::move(tx)}}; });
  EXPECT_EQ(answer(g1)->value().source, "src1");
  EXPECT_EQ(st().gossip_queue.size(), 1u);
}

TEST_F(CommandsTest, PeerPathQueriesAndNetworkStatus) {
  const auto relay_only = peer(1);
  const auto direct = peer(2);
  const auto mixed = peer(3);
  connect(relay_only, 1, "/ip4/9.9.9.9/tcp/1/p2p/" + peer(900).to_string() + "/p2p-circuit");
  connect(direct, 2, "/ip6/2001:db8::2/udp/1/quic-v1");
  connect(mixed, 3, "/ip4/10.0.0.3/tcp/1");
  connect(mixed, 4, "/ip4/9.9.9.9/tcp/1/p2p/" + peer(900).to_string() + "/p2p-circuit");
  // operator[] inserts a default entry, which leaves peer(4) known to the path table with no
  // connection counted. That is a different state from peer(6), which has no entry at all.
  st().path_stats[peer(4)];  // an entry with no live connection
  st().proxy_failure_streaks[mixed] = 1;
  st().proxy_failure_streaks[peer(5)] = 9;  // no path entry: no row

  // The outer optional is "was there a reply"; value() throws when there was none, which fails the
  // test instead of passing as false.
  auto conn = [&](const std::string& id) {
    auto rx = ask<bool>([&](auto tx) { return SwarmCommand{cmd::PeerConnected{id, std::move(tx)}}; });
    return answer(rx).value();
  };
  // The command reports a direct path, not just a live connection: relay_only is connected through
  // a circuit and still gives false. Text that is no peer id also gives false rather than an
  // error.
  EXPECT_FALSE(conn(relay_only.to_string()));
  EXPECT_TRUE(conn(direct.to_string()));
  EXPECT_FALSE(conn("not-a-peer"));

  auto query = [&](const std::string& id) {
    auto rx = ask<std::optional<network::PeerPathInfo>>([&](auto tx) { return SwarmCommand{cmd::PeerQuery{id, std::move(tx)}}; });
    return answer(rx).value();
  };
  EXPECT_EQ(query(relay_only.to_string())->path, "tcp_relay");
  EXPECT_EQ(query(direct.to_string())->path, "quic_direct");
  // With both a direct and a relayed connection open, the direct one names the path.
  EXPECT_EQ(query(mixed.to_string()), (network::PeerPathInfo{"tcp_direct", false, true, true}));
  // An entry without connections answers "none", while an unparseable id and a peer without an
  // entry answer with no value. Callers can tell "known but not reachable" from "unknown".
  EXPECT_EQ(query(peer(4).to_string())->path, "none");
  EXPECT_EQ(query("bad"), std::nullopt);
  EXPECT_EQ(query(peer(6).to_string()), std::nullopt);

  auto counters = ask<network::ConnectionCountersValue>([](auto tx) { return SwarmCommand{cmd::ConnectionCounters{std::move(tx)}}; });
  EXPECT_EQ(answer(counters), (network::ConnectionCountersValue{0, 0, 2}));

  sw.listen = {ma("/ip4/127.0.0.1/tcp/4001")};
  sw.routing = {{peer(7), {}}, {peer(8), {}}};
  st().external_addrs = {ma("/ip4/8.8.8.8/tcp/1"), ma("/ip4/8.8.8.8/tcp/1")};
  st().relay_reservations = {"/r/1"};
  st().network_generation->store(4);
  put(rec("zed", peer(9), "z"));
  auto rx = ask<network::NetworkStatusRecord>([](auto tx) { return SwarmCommand{cmd::NetworkStatus{std::move(tx)}}; });
  const auto s = answer(rx);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kad_routing_peers, 2u);
  EXPECT_EQ(s->network_generation, 4u);
  EXPECT_EQ(s->listen_addrs, std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001"});
  EXPECT_EQ(s->external_addrs.size(), 2u);  // duplicates kept
  EXPECT_EQ(s->relay_reservations, std::vector<std::string>{"/r/1"});
  EXPECT_EQ(s->known_models, std::vector<std::string>{"z"});
  ASSERT_EQ(s->known_providers.size(), 1u);
  EXPECT_EQ(s->known_providers[0].peer_id, "zed");
  // Rows are indexed by peer id so the checks don't depend on their order. The size is asserted
  // first because operator[] below would quietly create a blank row for a missing peer. Four rows
  // are the three connected peers and peer(4); the streak of peer(5) adds none.
  std::map<std::string, network::PeerPathSummary> rows;
  for (const auto& p : s->peers) rows[p.peer_id] = p;
  ASSERT_EQ(rows.size(), 4u);
  // The status uses coarser names than PeerQuery: no transport, and "mixed" for the peer that
  // PeerQuery calls "tcp_direct".
  EXPECT_EQ(rows[relay_only.to_string()].path, "relay");
  EXPECT_EQ(rows[direct.to_string()].path, "direct");
  EXPECT_EQ(rows[mixed.to_string()].path, "mixed");
  EXPECT_EQ(rows[mixed.to_string()].failure_streak, 1u);
  EXPECT_EQ(rows[peer(4).to_string()].path, "none");
  // Connections 1 and 4 both came through a circuit and make 2; the IPv6 QUIC connection of the
  // direct peer is the single direct_quic_v6.
  EXPECT_EQ(s->tier_connect_success.at("relay"), 2u);
  EXPECT_EQ(s->tier_connect_success.at("direct_quic_v6"), 1u);
}

TEST_F(CommandsTest, DialsAddressesAndPublish) {
  // run is a stored call, so each command is issued inside the loop, after the refusals are in
  // place and in table order. An empty want_error means success; otherwise it is a prefix the
  // error must start with.
  struct Case {
    std::string name;
    std::function<network::UnitResult()> run;
    std::string want_error;
  };
  sw.refuse = [](const el::Action& a) -> std::optional<std::string> {
    if (std::holds_alternative<act::Publish>(a)) return "InsufficientPeers";
    // The empty check matters: the hole punch dial names a peer and no addresses, so reading
    // addrs[0] without it would run past the end of an empty vector.
    if (auto* d = std::get_if<act::Dial>(&a); d && !d->addrs.empty() && d->addrs[0].to_string().find("/dns4/") == 0)
      return "no transport for address";
    return std::nullopt;
  };
  const auto p = peer(1).to_string();
  const Case cases[] = {
      {"hole punch dial", [&] { return unit([&](auto tx) { return SwarmCommand{cmd::HolePunchDial{p, std::move(tx)}}; }); }, ""},
      {"hole punch bad id", [&] { return unit([&](auto tx) { return SwarmCommand{cmd::HolePunchDial{"zz", std::move(tx)}}; }); },
       "invalid peer_id: "},
      {"add address", [&] { return unit([&](auto tx) { return SwarmCommand{cmd::AddAddress{p, "/ip4/1.2.3.4/tcp/1", std::move(tx)}}; }); }, ""},
      {"add address, both bad", [&] { return unit([&](auto tx) { return SwarmCommand{cmd::AddAddress{"zz", "nope", std::move(tx)}}; }); },
       "invalid peer_id: "},
      {"add address, bad addr", [&] { return unit([&](auto tx) { return SwarmCommand{cmd::AddAddress{p, "nope", std::move(tx)}}; }); },
       "invalid multiaddr: "},
      {"dial address", [&] { return unit([&](auto tx) { return SwarmCommand{cmd::DialAddress{"/ip4/1.2.3.4/tcp/1", std::move(tx)}}; }); }, ""},
      {"dial refused", [&] { return unit([&](auto tx) { return SwarmCommand{cmd::DialAddress{"/dns4/x.example/tcp/1", std::move(tx)}}; }); },
       "dial error: no transport for address"},
      {"dial bad addr", [&] { return unit([&](auto tx) { return SwarmCommand{cmd::DialAddress{"nope", std::move(tx)}}; }); },
       "invalid multiaddr: "},
      {"publish refused", [&] { return unit([&](auto tx) { return SwarmCommand{cmd::Publish{"hello", std::move(tx)}}; }); },
       "gossipsub publish: InsufficientPeers"},
  };
  for (const auto& c : cases) {
    const auto r = c.run();
    if (c.want_error.empty()) {
      // error() may only be read on a failed result, hence the conditional inside the message.
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      // rfind with position 0 can match only at the start, so this is a prefix test. It pins the
      // fixed part of the text and leaves the parser's own wording open. The case with both
      // arguments bad shows that the peer id is reported first.
      EXPECT_EQ(r.error().rfind(c.want_error, 0), 0u) << c.name << ": " << r.error();
    }
  }
  const auto dials = sw.of<act::Dial>();
  ASSERT_GE(dials.size(), 1u);
  // The hole punch case runs first, so its dial is the first recorded. It must go out even to a
  // connected peer, which is what kAlways stands for.
  EXPECT_EQ(dials[0], (act::Dial{peer(1), {}, el::DialCondition::kAlways, true}));
  EXPECT_TRUE(logs.has("b1_hole_punch_dial_issued pid=" + p));
  EXPECT_TRUE(logs.has("add_address_applied pid=" + p + " ma=/ip4/1.2.3.4/tcp/1 update=inserted"));
  EXPECT_TRUE(logs.has("manual_dial_address_issued ma=/ip4/1.2.3.4/tcp/1"));
  // The fake swarm records an action even when it refuses it, so the topic can be checked although
  // this publish failed.
  EXPECT_EQ(sw.of<act::Publish>().at(0).topic, "velthorne/swarm/v1/events");
}

}  // namespace
