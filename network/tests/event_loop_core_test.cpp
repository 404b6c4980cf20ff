// The event loop core on a fake swarm and clock: start-up, the loop head,
// the select and its timers, the periodic sweeps, the routing cache's
// hand-off, and connectivity repair (rebootstrap, re-reservation back-off).
#include <map>

#include "network/tests/support/core_fixture.hpp"

namespace VELTHORNE_UNITY_ID {

namespace el = network::event_loop;
namespace act = el::act;
using namespace network::test;
using el::Branch;

// The peers of the built-in list, 901 and 902, as text for building expected addresses and log
// lines.
const std::string kRelay1 = peer(901).to_string();
const std::string kRelay2 = peer(902).to_string();

std::vector<std::string> builtin_list() {
  // Two relays with two addresses each, both IPv4 entries before the IPv6 ones. Tests rely on this
  // order when they expect one reservation per relay through its first address.
  return {"/ip4/198.18.0.1/tcp/4001/p2p/" + kRelay1, "/ip4/198.18.0.2/tcp/4001/p2p/" + kRelay2,
          "/ip6/2001:db8:18::1/tcp/4001/p2p/" + kRelay1, "/ip6/2001:db8:18::2/tcp/4001/p2p/" + kRelay2};
}

// ---- start-up ----

TEST_F(CoreTest, StartWithNothingConfiguredStillServesCommands) {
  // With no peers known the DHT refuses to bootstrap. Start-up must log that and carry on, which
  // the command at the end of the test proves.
  sw.refuse = [](const el::Action& a) -> std::optional<std::string> {
    if (std::holds_alternative<act::KadBootstrap>(a)) return "no known peers";
    return std::nullopt;
  };
  start();
  EXPECT_TRUE(logs.has("kademlia bootstrap failed (no peers yet?): no known peers"));
  EXPECT_EQ(sw.count<act::Dial>(), 0u);
  EXPECT_EQ(sw.count<act::LoadRoutingCache>(), 0u);
  EXPECT_TRUE(core->loop_values().retry_peers.empty());
  ASSERT_EQ(sw.count<act::ProbeIpv6>(), 1u);
  // The flag tells a start-up probe from one made by a rebootstrap; it decides later whether a
  // changed result is logged.
  EXPECT_FALSE(sw.of<act::ProbeIpv6>()[0].rebootstrap);
  auto rx = ask<network::NatInfo>([](auto tx) { return network::SwarmCommand{network::cmd::NodeInfo{std::move(tx)}}; });
  auto nat = answer(rx);
  ASSERT_TRUE(nat);
  // Before anything has been learned about the network, the reply holds these placeholders instead
  // of being withheld.
  EXPECT_EQ(nat->nat_type, "unknown");
  EXPECT_EQ(nat->external_port, 0);
}

TEST_F(CoreTest, BootstrapDialsAndWhichPeersAreRetried) {
  settings.builtin_bootstrap = builtin_list();
  inputs.bootstrap_peers = {
      {peer(1), ma("/ip4/10.0.0.1/tcp/4001")},
      {peer(901), ma("/ip4/198.18.0.1/tcp/4001")},   // a built-in peer's own address
      {peer(3), ma("/dns4/boot.example.net/tcp/4001")},  // no IP text: retried
  };
  // Refuses the name-based address only. at(0) is fine here because every bootstrap dial carries
  // exactly one address.
  sw.refuse = [](const el::Action& a) -> std::optional<std::string> {
    auto* d = std::get_if<act::Dial>(&a);
    if (d && d->addrs.at(0).to_string().find("/dns4/") == 0) return "no transport";
    return std::nullopt;
  };
  start();
  const auto dials = sw.of<act::Dial>();
  // All three peers are dialled, the built-in one too, and the refused dial is counted because the
  // swarm records it before refusing.
  ASSERT_EQ(dials.size(), 3u);
  EXPECT_EQ(dials[0].addrs, std::vector{ma("/ip4/10.0.0.1/tcp/4001/p2p/" + peer(1).to_string())});
  EXPECT_FALSE(dials[0].peer);  // an address dial: the swarm reads the peer from /p2p/
  EXPECT_EQ(logs.count("bootstrap_dial: explicitly dialing bootstrap peer"), 3u);
  EXPECT_EQ(logs.count("bootstrap_dial: failed"), 1u);
  const auto& retry = core->loop_values().retry_peers;
  // The retry list is narrower than the dial list: peer(901) drops out because its address is on
  // the built-in list. peer(3) stays in although its first dial failed, and the order of the
  // inputs is kept.
  ASSERT_EQ(retry.size(), 2u);
  EXPECT_EQ(retry[0].peer, peer(1));
  EXPECT_EQ(retry[1].peer, peer(3));
}

TEST_F(CoreTest, PcpMaintainerStartsOnlyWithPorts) {
  // A gateway without any port to open: the maintainer must not start, and the log has to say why.
  inputs.pcp = network::PcpSettings{boost::asio::ip::make_address("fe80::1"), {}};
  start();
  EXPECT_TRUE(logs.has("pcp: no concrete listen ports to pinhole; PCP disabled gateway=fe80::1"));
  EXPECT_EQ(sw.count<act::StartPcp>(), 0u);

  // Drops the actions of the first start, so the single StartPcp counted at the end belongs to the
  // run with ports.
  sw.clear();
  inputs.pcp = network::PcpSettings{boost::asio::ip::make_address("2001:db8::1"), {{6, 4001}, {17, 4001}}};
  start();
  EXPECT_TRUE(
      logs.has("pcp: starting v6 firewall-pinhole maintainer (#43-W2) gateway=2001:db8::1 ports=[(6, 4001), (17, 4001)]"));
  EXPECT_EQ(sw.count<act::StartPcp>(), 1u);
}

TEST_F(CoreTest, PcpAddressesAreAddedOnce) {
  start();
  const auto a = ma("/ip6/2001:db8::5/tcp/4001");
  // The same address reported twice must have one effect: one entry in the state, one action to
  // the swarm and one log line.
  core->on_pcp_addr(a, now);
  core->on_pcp_addr(a, now);
  EXPECT_EQ(st().external_addrs, std::vector{a});
  EXPECT_EQ(sw.count<act::AddExternalAddr>(), 1u);
  EXPECT_EQ(logs.count("pcp: adding confirmed external v6 addr (AutoNAT will verify)"), 1u);
}

TEST_F(CoreTest, Ipv6ProbeResultArrivesLater) {
  start();
  // The probe runs off the loop thread, so until its result is handed in the node counts as not
  // IPv6 capable.
  EXPECT_FALSE(st().ipv6_capable);
  // The first flag is the result, the second says whether a rebootstrap asked for it. This one
  // does change the state, from false to true, but as the start-up probe it is no news and is not
  // logged.
  core->on_off_thread(el::done::Ipv6Probed{true, false}, now);
  EXPECT_TRUE(st().ipv6_capable);
  EXPECT_FALSE(logs.has("F-9: IPv6 capability changed on rebootstrap"));
  core->on_off_thread(el::done::Ipv6Probed{true, true}, now);
  EXPECT_FALSE(logs.has("F-9: IPv6 capability changed on rebootstrap"));  // unchanged
  // Both conditions for the log line hold only here: the probe came from a rebootstrap and the
  // value flips from true to false.
  core->on_off_thread(el::done::Ipv6Probed{false, true}, now);
  EXPECT_TRUE(logs.has("F-9: IPv6 capability changed on rebootstrap (re-probed) ipv6_capable=false"));
}

// The cache is read off the loop thread; the first save must wait for it, or
// a save of the (still cache-less) table would overwrite the cache.
TEST_F(CoreTest, RoutingCacheSaveWaitsForTheWarmStart) {
  inputs.routing_cache_path = "/tmp/x/routing_cache.json";
  // The live table already has a contact, so the save that is held back below is held back because
  // of the pending load and not because there is nothing to write.
  sw.routing = {{peer(1), {ma("/ip4/10.0.0.1/tcp/1")}}};
  start();
  ASSERT_EQ(sw.count<act::LoadRoutingCache>(), 1u);
  timer(Branch::kPersist);  // the first tick, due at once
  EXPECT_EQ(sw.count<act::SaveRoutingCache>(), 0u);

  // Stands in for the finished file read. Each contact goes to the swarm as its own KadAddAddress,
  // in file order.
  core->on_off_thread(el::done::RoutingCacheLoaded{{{peer(2), ma("/ip4/10.0.0.2/tcp/2")}, {peer(3), ma("/ip4/10.0.0.3/tcp/3")}}}, now);
  const auto adds = sw.of<act::KadAddAddress>();
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[1].peer, peer(3));
  EXPECT_TRUE(logs.has("R-DHT-6: warm-started routing table from cache contacts=2 cache_path=/tmp/x/routing_cache.json"));
  // The deferred save runs as soon as the load is in.
  ASSERT_EQ(sw.count<act::SaveRoutingCache>(), 1u);
  // What gets written is the swarm's table as it stands when the save begins.
  EXPECT_EQ(sw.of<act::SaveRoutingCache>()[0].entries, sw.routing);

  // One save at a time.
  advance(300s);
  timer(Branch::kPersist);
  // The first save has not been reported finished, so this tick must start no second one; two
  // writers could otherwise work on the same file. Only after RoutingCacheSaved does the next tick
  // save again.
  EXPECT_EQ(sw.count<act::SaveRoutingCache>(), 1u);
  core->on_off_thread(el::done::RoutingCacheSaved{1, std::nullopt}, now);
  EXPECT_TRUE(logs.has("R-DHT-6: persisted routing table contacts=1"));
  advance(300s);
  timer(Branch::kPersist);
  EXPECT_EQ(sw.count<act::SaveRoutingCache>(), 2u);
  // The second value carries the error text; a save that failed is logged and does not stop the
  // loop.
  core->on_off_thread(el::done::RoutingCacheSaved{1, "rename a: denied"}, now);
  EXPECT_TRUE(logs.has("R-DHT-6: routing table persist failed e=rename a: denied"));

  // An empty table writes nothing.
  sw.routing.clear();
  advance(300s);
  timer(Branch::kPersist);
  // Still 2: writing an empty table would throw away the contacts a later start could use.
  EXPECT_EQ(sw.count<act::SaveRoutingCache>(), 2u);
}

TEST_F(CoreTest, NoCachePathNeverTouchesTheFile) {
  // The table is not empty, so the missing path alone is what prevents the save.
  sw.routing = {{peer(1), {ma("/ip4/10.0.0.1/tcp/1")}}};
  start();
  timer(Branch::kPersist);
  EXPECT_EQ(sw.count<act::SaveRoutingCache>(), 0u);
  EXPECT_EQ(sw.count<act::LoadRoutingCache>(), 0u);
}

// ---- loop head ----

TEST_F(CoreTest, RetryPeerThatNeverConnectsIsDialledTwentyTimes) {
  inputs.bootstrap_peers = {{peer(1), ma("/ip4/10.0.0.1/tcp/4001")}};
  start();
  connect(peer(77), 77, "/ip4/10.7.7.7/tcp/1");  // some peer: no watchdog rebootstrap (it dials too)
  sw.clear();
  run_for(14s, 1s);
  EXPECT_EQ(sw.count<act::Dial>(), 0u);  // the first pass comes 15 s after start
  // The clock goes from 14 s to 314 s after start, which covers the passes at 15, 30 and so on up
  // to 300 s: twenty passes with one dial each.
  run_for(20 * 15s, 1s);
  EXPECT_EQ(sw.count<act::Dial>(), 20u);
  EXPECT_EQ(logs.count("bootstrap_retries_exhausted: gave up after 20 attempts"), 1u);
  // Eight more pass intervals without a dial show that giving up is final while the peer stays
  // away, and the message above was logged once rather than on each pass.
  run_for(120s, 1s);
  EXPECT_EQ(sw.count<act::Dial>(), 20u);
  EXPECT_TRUE(logs.has("bootstrap_retry: re-dialing (not yet direct) peer_id=" + peer(1).to_string()));
}

TEST_F(CoreTest, DirectRetryPeerIsNotDialledAndPassesKeepRunning) {
  inputs.bootstrap_peers = {{peer(1), ma("/ip4/10.0.0.1/tcp/4001")}};
  start();
  connect(peer(77), 77, "/ip4/10.7.7.7/tcp/1");
  connect(peer(1), 1, "/ip4/10.0.0.1/tcp/4001");
  sw.clear();
  // 450 s is thirty passes, well over the limit of twenty. If passes counted as attempts while the
  // peer is directly connected, the allowance would be gone here and the peer would never be
  // dialled after a later loss.
  run_for(30 * 15s, 5s);
  EXPECT_EQ(sw.count<act::Dial>(), 0u);
  EXPECT_EQ(core->loop_values().bootstrap_attempts, 0u);
  // Losing the direct path resumes the passes.
  disconnect(peer(1), 1, "/ip4/10.0.0.1/tcp/4001");
  sw.clear();
  // 16 s spans exactly one 15 s pass, so exactly one dial is expected.
  run_for(16s, 1s);
  EXPECT_EQ(sw.count<act::Dial>(), 1u);
}

TEST_F(CoreTest, RelayListenOncePerBuiltinPeerAfterFiveSeconds) {
  settings.builtin_bootstrap = builtin_list();
  // An entry that does not parse must be skipped without spoiling the others.
  settings.builtin_bootstrap.push_back("not a multiaddr");
  // Refuses the reservation at the second relay by its IPv4 address, so the test sees one accepted
  // and one refused request.
  sw.refuse = [](const el::Action& a) -> std::optional<std::string> {
    auto* l = std::get_if<act::Listen>(&a);
    if (l && l->addr.to_string().find("198.18.0.2") != std::string::npos) return "no relay transport";
    return std::nullopt;
  };
  start();
  // Stops one 250 ms step short of the five seconds, so the next short run shows that the requests
  // go out at 5 s and not earlier.
  run_for(4750ms);
  EXPECT_EQ(sw.count<act::Listen>(), 0u);
  run_for(250ms);
  const auto listens = sw.of<act::Listen>();
  ASSERT_EQ(listens.size(), 2u);  // one per peer, through its IPv4 address
  EXPECT_EQ(listens[0].addr.to_string(), "/ip4/198.18.0.1/tcp/4001/p2p/" + kRelay1 + "/p2p-circuit");
  EXPECT_TRUE(logs.has("relay listen failed addr=/ip4/198.18.0.2/tcp/4001/p2p/" + kRelay2 + "/p2p-circuit"));
  // A refused request is not dropped but put on the retry schedule, under the full circuit
  // address.
  EXPECT_TRUE(st().relay_rereservations.contains("/ip4/198.18.0.2/tcp/4001/p2p/" + kRelay2 + "/p2p-circuit"));
  run_for(60s);
  // The minute of retries concerns the second relay only. The first is never asked again, so its
  // success line stays at one.
  EXPECT_EQ(logs.count("listening via relay (reservation requested)"), 1u);
}

// The operator's bootstrap peers stand beside the built-in list as relays:
// reservations at start, circuit dials of forwards; but their direct
// connections stay direct, and a relay that refuses is retried quietly.
TEST_F(CoreTest, BootstrapPeersAreRelayCandidatesNotRelayedPaths) {
  const std::string via1 = "/ip4/198.18.0.1/tcp/4001/p2p/" + kRelay1;
  const std::string via_boot = "/ip4/10.0.0.1/tcp/4001/p2p/" + peer(1).to_string();
  settings.builtin_bootstrap = {via1};
  inputs.bootstrap_peers = {
      {peer(1), ma("/ip4/10.0.0.1/tcp/4001")},
      {peer(901), ma("/ip4/198.18.0.1/tcp/4001")},  // the built-in relay again
      {sw.self, ma("/ip4/10.0.0.9/tcp/4001")},      // ourselves: never our own relay
  };
  start();
  run_for(5s);
  std::vector<std::string> listened;
  for (const auto& l : sw.of<act::Listen>()) listened.push_back(l.addr.to_string());
  // The built-in relay comes first, then the operator's peer. The repeated relay 901 is merged
  // into one request and the node's own entry is left out.
  EXPECT_EQ(listened, (std::vector<std::string>{via1 + "/p2p-circuit", via_boot + "/p2p-circuit"}));

  connect(peer(1), 3, "/ip4/10.0.0.1/tcp/4001");
  // Being a relay candidate must not change how a connection is classified: this address has no
  // circuit part, so it counts as direct TCP.
  EXPECT_EQ(st().path_stats.at(peer(1)).tcp_direct, 1u);
  EXPECT_EQ(st().path_stats.at(peer(1)).tcp_relay, 0u);

  // A forward to an unconnected peer dials it through every relay; to a relay
  // itself, through the others only.
  auto dial_addrs_of_forward = [&](const p2p::PeerId& to) {
    // Clears earlier actions so that only the dials caused by this forward are collected.
    sw.clear();
    (void)ask<network::BytesResult>([&](auto tx) {
      return network::SwarmCommand{network::cmd::ProxyForward{to.to_string(), {}, std::nullopt, std::move(tx)}};
    });
    // Flattens the addresses of all dials in order, so the expectation holds whether they go out
    // in one dial or in several.
    std::vector<std::string> out;
    for (const auto& d : sw.of<act::Dial>())
      for (const auto& a : d.addrs) out.push_back(a.to_string());
    return out;
  };
  const auto target = peer(7).to_string();
  EXPECT_EQ(dial_addrs_of_forward(peer(7)), (std::vector<std::string>{via1 + "/p2p-circuit/p2p/" + target,
                                                                       via_boot + "/p2p-circuit/p2p/" + target}));
  // The peer has to be disconnected first; with a live connection the forward would have no reason
  // to dial. Afterwards only the built-in relay is left as a way in, since a peer cannot be
  // reached through itself.
  disconnect(peer(1), 3, "/ip4/10.0.0.1/tcp/4001");
  EXPECT_EQ(dial_addrs_of_forward(peer(1)), std::vector<std::string>{via1 + "/p2p-circuit/p2p/" + peer(1).to_string()});

  // The bootstrap peer runs no relay server: each request fails. The first
  // failure is a warning; the retries that fail again are not.
  const auto circuit = ma(via_boot + "/p2p-circuit");
  // Each round fails the reservation and then waits 130 s. That is longer than the 120 s cap of
  // the back-off, so a retry falls due in every round however high the attempt number has climbed.
  for (int i = 0; i < 6; ++i) {
    event(el::in::ListenerClosed{{circuit}, "relay reservation failed: protocol not supported"});
    run_for(130s, 1s);
  }
  std::size_t warnings = 0;
  // Counts only warnings that name this circuit, so unrelated warnings in the same run do not
  // disturb the result.
  for (const auto& l : logs.lines())
    if (l.level == spdlog::level::warn && l.text.find(circuit.to_string()) != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 2u);  // "listener_closed" and "relay reservation lost", once each
  // Quiet does not mean given up: six failures must have raised the attempt number to at least
  // six, with the entry still scheduled.
  EXPECT_GE(st().relay_rereservations.at(circuit.to_string()).attempt, 6u);  // still retried
}

// ---- select and timers ----

TEST_F(CoreTest, SelectStartsAtARandomBranch) {
  start();
  std::map<Branch, int> wins;
  const el::Ready all{true, true, true};
  // Nothing is handled between the selects, so all nine branches stay ready and each should win
  // about 1000 of 9000 times. The bound of 700 is some ten standard deviations below that, so
  // chance will practically not fail it, while a fixed starting branch would.
  for (int i = 0; i < 9000; ++i) {
    auto b = core->select(now, all);  // every timer is due at start
    ASSERT_TRUE(b);
    ++wins[*b];
  }
  ASSERT_EQ(wins.size(), el::kBranchCount);
  for (const auto& [b, n] : wins) EXPECT_GT(n, 700) << static_cast<int>(b);
  // An always-ready source does not win every select once timers are idle
  // (the command branch wins when the start falls on it: one in nine).
  for (std::size_t i = 1; i <= el::kTimerCount; ++i) timer(static_cast<Branch>(i));
  int swarm = 0, cmd = 0;
  // With two sources ready, the command branch is expected in about 111 of 1000 selects and the
  // swarm in the remaining 889 or so. The bounds of 60 and 600 leave wide room for chance.
  for (int i = 0; i < 1000; ++i) {
    auto b = core->select(now, {true, false, true});
    ASSERT_TRUE(b);
    (*b == Branch::kSwarm ? swarm : cmd) += 1;
  }
  EXPECT_GT(swarm, 600);
  EXPECT_GT(cmd, 60);
  // No source ready and every timer already handled: select reports that there is nothing to do,
  // which is what ends the drain loops in the next test.
  EXPECT_EQ(core->select(now, {}), std::nullopt);
}

TEST_F(CoreTest, LateTicksAreSkippedNotBurst) {
  start();
  // Handles every timer once, so each one's next tick lies a full period ahead and the jump below
  // starts from a known point.
  for (std::size_t i = 1; i <= el::kTimerCount; ++i) timer(static_cast<Branch>(i));
  advance(200s);  // three sweep periods and more
  int sweeps = 0;
  // Drains whatever is due. Each branch has to be handled before the next select, because a timer
  // that is only selected stays due and the loop would never end.
  while (auto b = core->select(now, {})) {
    if (*b == Branch::kSweep) ++sweeps;
    timer(*b);
  }
  // The ticks at 60, 120 and 180 s were all missed, yet only one sweep runs.
  EXPECT_EQ(sweeps, 1);
  // The next sweep is counted from the late one at 200 s, so it is due at 260 s. At 259 s it must
  // not run, though a schedule holding to the original grid would have fired at 240 s.
  advance(59s);
  for (auto b = core->select(now, {}); b; b = core->select(now, {})) {
    EXPECT_NE(*b, Branch::kSweep);
    timer(*b);
  }
  advance(1s);
  bool swept = false;
  while (auto b = core->select(now, {})) {
    // Other timers fall due in the same drain, so a sweep seen earlier must not be overwritten by
    // a later branch.
    swept = swept || *b == Branch::kSweep;
    timer(*b);
  }
  EXPECT_TRUE(swept);
}

TEST_F(CoreTest, NextDeadlineSkipsTheIdleReReservationTick) {
  start();
  for (std::size_t i = 1; i <= el::kTimerCount; ++i) timer(static_cast<Branch>(i));
  // Nothing scheduled: the earliest work is the relay listen at +5 s.
  EXPECT_EQ(core->next_deadline(), now.mono + 5s);
  core->schedule_relay_rereservation("/ip4/1.1.1.1/tcp/1/p2p/" + kRelay1 + "/p2p-circuit", now);
  // The wake-up is for the 250 ms tick that looks through the schedule, not for the entry itself,
  // which is due only after its 1 s back-off. With an empty schedule that tick is left out so an
  // idle loop can sleep longer.
  EXPECT_EQ(core->next_deadline(), now.mono + 250ms);
}

// ---- the 60 s sweeps ----

protocol::PeerRecord record(const p2p::PeerId& p, std::string model, std::uint64_t updated) {
  protocol::PeerRecord r;
  // A readable id distinct from the swarm id, so a mix-up of the two fields would show.
  r.peer_id = "vel-" + p.to_string().substr(0, 8);
  r.model_id = std::move(model);
  r.libp2p_peer_id = p.to_string();
  r.updated_unix_ms = updated;
  return r;
}

TEST_F(CoreTest, KnownPeersReaper) {
  start();
  const std::uint64_t ms = now.unix_ms();
  struct Case {
    std::string name;
    protocol::PeerRecord rec;
    bool connected;
    bool kept;
  };
  // An update time of 0 would normally mean removal. Without a swarm id there is no connection to
  // check, and such a record is kept regardless of age.
  auto no_id = record(peer(1), "m", 0);
  no_id.libp2p_peer_id.clear();
  // The opposite case: updated just now, but the id does not parse, so its freshness does not save
  // it.
  auto bad_id = record(peer(1), "m", ms);
  bad_id.libp2p_peer_id = "not-a-peer-id";
  const Case cases[] = {
      {"connected, ancient", record(peer(2), "m", 1), true, true},
      {"no update time, not connected", record(peer(3), "m", 0), false, false},
      {"empty id", no_id, false, true},
      {"invalid id", bad_id, false, false},
      {"299,999 ms old", record(peer(4), "m", ms - 299'999), false, true},
      {"300,000 ms old", record(peer(5), "m", ms - 300'000), false, false},
      {"from the future", record(peer(6), "m", ms + 50'000), false, true},
  };
  // Each case has the table to itself, so a size of 1 or 0 says directly whether its record was
  // kept. The clock stands still, which keeps the ages next to the 300,000 ms limit exact.
  for (const auto& c : cases) {
    st().known_peers.clear();
    st().known_peers[el::known_peer_key(c.rec)] = c.rec;
    std::vector<p2p::PeerId> holds;
    // The parse result is dereferenced unchecked; that holds because the only connected case has a
    // valid id. A new connected case must have one too.
    if (c.connected) holds.push_back(*p2p::PeerId::parse(c.rec.libp2p_peer_id));
    connected_now(holds);
    timer(Branch::kSweep);
    EXPECT_EQ(st().known_peers.size(), c.kept ? 1u : 0u) << c.name;
  }
  EXPECT_TRUE(logs.has("known_peers reaper sweep removed=1 remaining=0"));
}

TEST_F(CoreTest, DiscoverCacheAndProxyEntriesExpire) {
  start();
  const std::uint64_t ms = now.unix_ms();
  // One entry on each side of the 30 s limit, and one that is new but belongs to another
  // generation. Only the first may survive.
  st().discover_cache["young"] = {ms - 29'999, 0};
  st().discover_cache["old"] = {ms - 30'000, 0};
  st().discover_cache["other-generation"] = {ms, 7};
  // The limit for unanswered inbound requests is 120 s and is inclusive: 119 s stays, 120 s goes.
  st().inbound_proxy_channels["proxy-1"] = {now.mono - 119s, 1, peer(1)};
  st().inbound_proxy_channels["proxy-2"] = {now.mono - 120s, 2, peer(1)};
  auto [tx_old, rx_old] = network::oneshot<network::BytesResult>();
  auto [tx_new, rx_new] = network::oneshot<network::BytesResult>();
  st().pending_relay_forwards.push_back({{1}, peer(2), std::move(tx_old), now.mono - 30s});
  // Has no reply sender. The sweep must drop it without trying to answer, and still count it,
  // which is why the log says swept=2.
  st().pending_relay_forwards.push_back({{2}, peer(3), {}, now.mono - 30s});  // no reply to give
  st().pending_relay_forwards.push_back({{3}, peer(4), std::move(tx_new), now.mono - 29s});
  timer(Branch::kSweep);
  EXPECT_EQ(st().discover_cache.size(), 1u);
  EXPECT_TRUE(st().discover_cache.contains("young"));
  EXPECT_EQ(st().inbound_proxy_channels.size(), 1u);
  EXPECT_TRUE(logs.has("inbound_proxy_channels TTL sweep (leaked unanswered channels) swept=1 remaining=1"));
  ASSERT_EQ(st().pending_relay_forwards.size(), 1u);
  EXPECT_EQ(st().pending_relay_forwards[0].target, peer(4));
  // Dropping an expired forward is not enough: its caller is still waiting and has to receive the
  // timeout error.
  auto r = answer(rx_old);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), "relay dial timed out");
  EXPECT_TRUE(logs.has("pending_relay_forwards TTL sweep (relay dial never connected) swept=2 remaining=1"));
}

TEST_F(CoreTest, ARebootstrapInvalidatesTheDiscoverCacheAtTheNextSweep) {
  start();
  st().discover_cache["m"] = {now.unix_ms(), 0};
  // A rebootstrap within 30 s of the start is suppressed, so the clock has to pass that point
  // before the call below can take effect.
  advance(31s);
  core->rebootstrap(now, "test");
  EXPECT_EQ(st().generation(), 1u);
  timer(Branch::kSweep);
  EXPECT_TRUE(st().discover_cache.empty());
}

// ---- watchdog and rebootstrap ----

TEST_F(CoreTest, IsolatedNodeRebootstrapsAboutEveryFortySeconds) {
  start();
  // Brackets the first rebootstrap between 39 and 41 s after start, and the runs that follow
  // bracket the second between 79 and 82 s.
  run_for(39s, 1s);
  EXPECT_EQ(st().rebootstrap_count, 0u);
  run_for(2s, 1s);
  EXPECT_EQ(st().rebootstrap_count, 1u);
  run_for(38s, 1s);
  EXPECT_EQ(st().rebootstrap_count, 1u);
  run_for(3s, 1s);
  EXPECT_EQ(st().rebootstrap_count, 2u);
  EXPECT_EQ(st().generation(), 2u);
  // The watchdog asks more often than the cooldown allows. The refused requests are logged and do
  // not raise the count.
  EXPECT_GE(logs.count("rebootstrap suppressed (cooldown) reason=watchdog: no connected peers"), 2u);
  // A connected peer stops the watchdog.
  connect(peer(1), 1, "/ip4/10.0.0.1/tcp/1");
  run_for(120s, 1s);
  EXPECT_EQ(st().rebootstrap_count, 2u);
  EXPECT_FALSE(st().no_peers_since);
}

TEST_F(CoreTest, RebootstrapCooldownCountAndWork) {
  settings.builtin_bootstrap = builtin_list();
  inputs.bootstrap_peers = {{peer(1), ma("/ip4/10.0.0.1/tcp/4001")}};
  start();
  // Attempt counts from the old network, planted to see that an accepted rebootstrap clears them
  // so that peers start again with a full allowance.
  st().holepunch_attempts[peer(5)] = 3;
  st().reversal_attempts[peer(5)] = 2;
  sw.clear();
  advance(10s);
  core->rebootstrap(now, "early");
  EXPECT_EQ(st().rebootstrap_count, 0u);
  EXPECT_TRUE(logs.has("rebootstrap suppressed (cooldown) reason=early"));
  // A suppressed call must leave no trace in the swarm: no dial, no listen, no probe.
  EXPECT_TRUE(sw.actions.empty());

  // Exactly 30 s after start, where the cooldown is over. The refused call at 10 s did not restart
  // it.
  advance(20s);
  // Still connected over what may be a dead path: re-dialled all the same.
  connect(peer(1), 1, "/ip4/10.0.0.1/tcp/4001");
  core->rebootstrap(now, "now");
  EXPECT_EQ(st().rebootstrap_count, 1u);
  EXPECT_EQ(st().generation(), 1u);
  EXPECT_TRUE(logs.has("rebootstrap: rebuilding connectivity (network change) reason=now count=1"));
  EXPECT_EQ(sw.count<act::KadBootstrap>(), 1u);
  EXPECT_EQ(sw.of<act::Dial>().at(0).addrs.at(0).to_string(), "/ip4/10.0.0.1/tcp/4001/p2p/" + peer(1).to_string());
  // kAlways is what makes the dial go out although the peer still looks connected; a condition on
  // being disconnected would skip it.
  EXPECT_EQ(sw.of<act::Dial>().at(0).condition, el::DialCondition::kAlways);
  EXPECT_EQ(sw.count<act::Listen>(), 3u);  // each relay once, through its first address, and the bootstrap peer
  EXPECT_TRUE(st().holepunch_attempts.empty());
  EXPECT_TRUE(st().reversal_attempts.empty());
  ASSERT_EQ(sw.count<act::ProbeIpv6>(), 1u);
  // Marks the probe as part of a rebootstrap, so a changed IPv6 result will be logged when it
  // arrives.
  EXPECT_TRUE(sw.of<act::ProbeIpv6>()[0].rebootstrap);

  advance(10s);
  core->rebootstrap(now, "again");
  EXPECT_EQ(st().rebootstrap_count, 1u);
  // 30 s after the last accepted rebootstrap but only 20 s after the refused one. The call
  // succeeds, so only accepted ones start the cooldown.
  advance(20s);
  core->rebootstrap(now, "again");
  EXPECT_EQ(st().rebootstrap_count, 2u);
}

// A relay holding our reservation is not asked again, however the relay
// reported the reservation's address.
TEST_F(CoreTest, RebootstrapMatchesHeldReservationsByRelayPeer) {
  settings.builtin_bootstrap = builtin_list();
  start();
  // Shares nothing with the built-in entry except the relay's peer id: other IP, other transport,
  // and our own id at the end. A comparison of address text would miss it and ask the relay again.
  st().relay_reservations.insert("/ip4/203.0.113.7/udp/4001/quic-v1/p2p/" + kRelay1 + "/p2p-circuit/p2p/" +
                                 sw.self.to_string());
  sw.clear();
  advance(31s);
  core->rebootstrap(now, "test");
  const auto listens = sw.of<act::Listen>();
  ASSERT_EQ(listens.size(), 1u);
  EXPECT_EQ(listens[0].addr.to_string(), "/ip4/198.18.0.2/tcp/4001/p2p/" + kRelay2 + "/p2p-circuit");
}

TEST_F(CoreTest, ReactiveRebootstrapIsDebounced) {
  start();
  connect(peer(1), 1, "/ip4/10.0.0.1/tcp/1");  // keep the watchdog out of it
  // Gets past the cooldown that follows the start; otherwise a missing rebootstrap below could be
  // due to that instead of the debounce.
  run_for(40s, 1s);
  // Changes at 40, 41 and 42 s lead to a single rebuild: none by 43 s, one by 50 s.
  for (int i = 0; i < 3; ++i) {
    event(el::in::NewListenAddr{ma("/ip4/192.168.1." + std::to_string(10 + i) + "/tcp/4001")});
    run_for(1s, 1s);
  }
  EXPECT_EQ(st().rebootstrap_count, 0u);
  run_for(7s, 1s);
  EXPECT_EQ(st().rebootstrap_count, 1u);
  EXPECT_TRUE(logs.has("rebootstrap: rebuilding connectivity (network change) reason=reactive: interface change"));
  // The timer is disarmed once it has fired, so one burst of changes does not trigger a second
  // rebuild.
  EXPECT_FALSE(st().rebootstrap_due_at);
  // Loopback listen addresses arm nothing.
  event(el::in::NewListenAddr{ma("/ip4/127.0.0.1/tcp/4001")});
  EXPECT_FALSE(st().rebootstrap_due_at);
  // The unspecified address is not loopback, so it does arm the timer.
  event(el::in::NewListenAddr{ma("/ip4/0.0.0.0/tcp/4001")});
  EXPECT_TRUE(st().rebootstrap_due_at);
}

// ---- relay re-reservation ----

TEST_F(CoreTest, ReReservationBackOff) {
  // The delay is 1000 ms doubled for each further attempt and capped at 120 s. Attempt 7 gives
  // 64,000; attempt 8 would give 128,000 and is cut to 120,000.
  const std::uint64_t want[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 120000, 120000, 120000};
  for (std::uint32_t i = 0; i < std::size(want); ++i) EXPECT_EQ(el::EventLoopCore::rereserve_backoff_ms(i + 1), want[i]);
  start();
  const std::string c = "/ip4/1.1.1.1/tcp/1/p2p/" + kRelay1 + "/p2p-circuit";
  // Every call for the same circuit raises its attempt number and sets a new due time. Eight calls
  // reach the cap, so the entry is due 120 s from now.
  for (int i = 0; i < 8; ++i) core->schedule_relay_rereservation(c, now);
  EXPECT_EQ(st().relay_rereservations.at(c).attempt, 8u);
  EXPECT_EQ(st().relay_rereservations.at(c).due, now.mono + 120s);
  // At the largest value the counter must stay put. Wrapping to 0 would restart the back-off from
  // its shortest delay.
  st().relay_rereservations.at(c).attempt = std::numeric_limits<std::uint32_t>::max();
  core->schedule_relay_rereservation(c, now);
  EXPECT_EQ(st().relay_rereservations.at(c).attempt, std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(logs.has("relay reservation lost — retry scheduled with backoff (F-5) circuit=" + c + " attempt=1 backoff_ms=1000"));
}

TEST_F(CoreTest, DueReReservationsAreRequestedAndRescheduled) {
  start();
  const std::string ok = "/ip4/1.1.1.1/tcp/1/p2p/" + kRelay1 + "/p2p-circuit";
  const std::string refused = "/ip4/2.2.2.2/tcp/1/p2p/" + kRelay2 + "/p2p-circuit";
  const std::string junk = "/not/an/addr";
  sw.refuse = [&](const el::Action& a) -> std::optional<std::string> {
    auto* l = std::get_if<act::Listen>(&a);
    if (l && l->addr.to_string() == refused) return "relay unreachable";
    return std::nullopt;
  };
  // Three kinds of circuit with the same due time: one the swarm accepts, one it refuses and one
  // that is no address at all.
  for (const auto& c : {ok, refused, junk}) core->schedule_relay_rereservation(c, now);
  sw.clear();
  run_for(750ms);
  EXPECT_EQ(sw.count<act::Listen>(), 0u);  // due after 1 s
  run_for(250ms);
  // Two requests for three due entries: the unparseable one never reaches the swarm, but it is
  // logged and stays on the schedule.
  EXPECT_EQ(sw.count<act::Listen>(), 2u);
  EXPECT_TRUE(logs.has("relay re-reservation requested (F-5 retry) circuit=" + ok));
  EXPECT_TRUE(logs.has("relay re-reservation listen_on failed; will retry circuit=" + refused + " e=relay unreachable"));
  EXPECT_TRUE(logs.has("relay re-reservation skipped: unparseable circuit addr circuit=" + junk));
  // Even the accepted request counts up, because acceptance only means that the relay was asked.
  // The schedule ends when the reservation is reported, not before.
  for (const auto& c : {ok, refused, junk}) EXPECT_EQ(st().relay_rereservations.at(c).attempt, 2u) << c;
  // Attempt 2 waits 2 s, so the two valid circuits are requested once more and make 4.
  run_for(2s);
  EXPECT_EQ(sw.count<act::Listen>(), 4u);

  // The reservation is back, reported under the relay's own address: its
  // schedule ends; the other relay's goes on.
  event(el::in::NewListenAddr{ma("/ip4/203.0.113.9/tcp/4001/p2p/" + kRelay1 + "/p2p-circuit/p2p/" + sw.self.to_string())});
  EXPECT_FALSE(st().relay_rereservations.contains(ok));
  EXPECT_TRUE(st().relay_rereservations.contains(refused));
  EXPECT_EQ(st().relay_reservations.size(), 1u);
}

// ---- answers for requests the network never answered ----

TEST_F(CoreTest, StuckDiscoveriesAndRegistryQueriesAreAnswered) {
  // The registry query needs a connected bootstrap peer; without one it would be answered at once
  // and never become pending.
  inputs.bootstrap_peers = {{peer(1), ma("/ip4/10.0.0.1/tcp/4001")}};
  start();
  connect(peer(1), 1, "/ip4/10.0.0.1/tcp/4001");
  auto disc = ask<network::CandidatesResult>(
      [](auto tx) { return network::SwarmCommand{network::cmd::DiscoverProviders{"m", std::move(tx)}}; });
  auto reg = ask<network::CandidatesResult>(
      [](auto tx) { return network::SwarmCommand{network::cmd::QueryRegistry{"m", std::move(tx)}}; });
  EXPECT_EQ(st().pending_discoveries.size(), 1u);
  EXPECT_EQ(st().pending_registry_queries.size(), 1u);
  run_for(29s, 1s);
  // At 29 s the discovery is still open and at 35 s both requests are gone, so the time limit lies
  // between the two.
  EXPECT_EQ(st().pending_discoveries.size(), 1u);
  run_for(6s, 1s);
  EXPECT_TRUE(st().pending_discoveries.empty());
  EXPECT_TRUE(st().pending_registry_queries.empty());
  auto d = answer(disc);
  ASSERT_TRUE(d && *d);
  // The two kinds of request end differently: a discovery that heard nothing succeeds with the
  // records it has, here none, while the registry query fails and names the peer that did not
  // answer.
  EXPECT_TRUE((*d)->empty());
  auto r = answer(reg);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), "registry query to " + peer(1).to_string() + " failed: no answer");
}

}  // namespace
