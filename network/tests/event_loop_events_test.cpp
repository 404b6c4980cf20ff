// Swarm events through the core: per-peer path bookkeeping, evictions, the
// listen and external address events, identify and what follows it (QUIC
// IPv6 hole punch, connection reversal), re-punch, AutoNAT, UPnP, DCUtR and
// relay-server lockouts — and hostile input that must stay bounded.
#include "network/src/event_loop/addresses.hpp"
#include "network/src/swarm/ipv6_probe.hpp"
#include "network/tests/support/core_fixture.hpp"

namespace VELTHORNE_UNITY_ID {

namespace el = network::event_loop;
namespace act = el::act;
using namespace network::test;
using el::Branch;

// The two IPv4 addresses differ in nothing but the port, so a test that sees the second connection
// closed shows that duplicates are matched by address family and not by full address.
const std::string kV4Quic = "/ip4/10.0.0.2/udp/4001/quic-v1";
const std::string kV4Quic2 = "/ip4/10.0.0.2/udp/4002/quic-v1";
const std::string kV6Quic = "/ip6/2001:db8::2/udp/4001/quic-v1";
const std::string kTcp = "/ip4/10.0.0.2/tcp/4001";
// Builds a circuit address: the relay's own IP and id come first, then the target behind it. The
// leading IPv4 and TCP parts belong to the relay, so a classifier that looked at them alone would
// take the path for a direct one. With the node's own id as the target it stands for a relay
// reservation the node listens on.
std::string relayed(const p2p::PeerId& target) {
  return "/ip4/10.9.9.9/tcp/4001/p2p/" + peer(900).to_string() + "/p2p-circuit/p2p/" + target.to_string();
}

// The libp2p_peer_id field is what ties a record to a peer in the eviction tests. The other id is
// a hash cut to 0..999 and can repeat between peers, which is why the tests key known_peers by
// strings of their own.
protocol::PeerRecord record_of(const p2p::PeerId& p, std::string model) {
  protocol::PeerRecord r;
  r.peer_id = "vel-" + std::to_string(std::hash<std::string>{}(p.to_string()) % 1000);
  r.model_id = std::move(model);
  r.libp2p_peer_id = p.to_string();
  return r;
}

// ---- path bookkeeping ----

TEST_F(CoreTest, DuplicateQuicConnectionsAreClosedAndCountedOut) {
  start();
  const auto p = peer(1);
  connect(p, 1, kV4Quic);
  connect(p, 2, kV4Quic2);
  auto& ps = st().path_stats.at(p);
  // Connection 2 is counted although its close has been asked for: the count follows connections
  // that are up, while the id list holds the one that is kept. The count falls from 2 to 1 when
  // the disconnect arrives, not when the close is issued.
  EXPECT_EQ(ps.quic_direct_v4, 2u);
  EXPECT_EQ(ps.quic_v4_conn_ids, std::vector<el::ConnectionId>{1});
  EXPECT_EQ(sw.of<act::CloseConnection>(), std::vector{act::CloseConnection{2}});
  disconnect(p, 2, kV4Quic2);
  EXPECT_EQ(st().path_stats.at(p).quic_direct_v4, 1u);
  EXPECT_EQ(st().path_stats.at(p).quic_v4_conn_ids, std::vector<el::ConnectionId>{1});

  // The first IPv6 connection is no duplicate of the IPv4 one that is still up. The second is, so
  // the closes go from 1 to 2 and not to 3.
  connect(p, 3, kV6Quic);
  connect(p, 4, kV6Quic);
  EXPECT_EQ(st().path_stats.at(p).quic_direct_v6, 2u);
  EXPECT_EQ(sw.count<act::CloseConnection>(), 2u);
  EXPECT_EQ(logs.count("quic_dedup: closing duplicate QUIC connection (same AF)"), 2u);
  // These totals count successful connects, duplicates included, and a disconnect does not take
  // them back: connections 1 and 2 for IPv4, 3 and 4 for IPv6.
  EXPECT_EQ(st().tier_connect_success["direct_quic_v4"], 2u);
  EXPECT_EQ(st().tier_connect_success["direct_quic_v6"], 2u);
}

TEST_F(CoreTest, BootstrapIpConnectionsCountAsRelayed) {
  // Set before start(), like the other settings and inputs in these tests, so that the core runs
  // with it from its first event.
  settings.bootstrap_ips = std::vector<std::string>{"198.18.0.1"};
  start();
  // Nothing in this address marks a circuit. The match on the bootstrap IP alone moves the
  // connection from the direct count to the relayed one and puts id 7 among the relay connections.
  connect(peer(1), 7, "/ip4/198.18.0.1/tcp/4001");
  const auto& ps = st().path_stats.at(peer(1));
  EXPECT_EQ(ps.tcp_relay, 1u);
  EXPECT_EQ(ps.tcp_direct, 0u);
  EXPECT_EQ(ps.relay_conn_ids, std::vector<el::ConnectionId>{7});
  EXPECT_EQ(st().tier_connect_success["relay"], 1u);
}

TEST_F(CoreTest, RelayedConnectionsCloseTwentyFiveSecondsAfterADirectPath) {
  start();
  const auto p = peer(1);
  connect(p, 1, relayed(p));
  // A relay that is the sole path gets no closing time. The time is set when a direct path appears
  // beside it, so the peer is not cut off.
  EXPECT_FALSE(st().relay_close_due.contains(p));
  advance(1s);
  connect(p, 2, kTcp);
  // Counted from the direct connection and not from the relayed one: relay at 0 s, direct at 1 s,
  // due at 26 s.
  const auto due = st().relay_close_due.at(p);
  EXPECT_EQ(due, now.mono + 25s);
  advance(3s);
  connect(p, 3, kV4Quic);  // an existing instant is never moved later
  EXPECT_EQ(st().relay_close_due.at(p), due);

  // Fires every timer branch once and then clears the recorded actions, so that the counts below
  // hold only what run_for brings about.
  for (std::size_t i = 1; i <= el::kTimerCount; ++i) timer(static_cast<Branch>(i));
  sw.clear();
  // The direct path is 3 s old here. Twenty more seconds make 23, short of 25, so nothing may
  // close; the next five make 28, and the relay goes. Connections 2 and 3 are direct and stay.
  run_for(20s, 1s);
  EXPECT_EQ(sw.count<act::CloseConnection>(), 0u);
  run_for(5s, 1s);
  EXPECT_EQ(sw.of<act::CloseConnection>(), std::vector{act::CloseConnection{1}});
  EXPECT_TRUE(logs.has("C-N1: closed relay connection(s) — direct path stabilized pid=" + p.to_string() + " closed=1"));
  EXPECT_FALSE(st().relay_close_due.contains(p));
}

// The closing time depends on a direct path being there, not on a particular relay connection.
// This walks through both halves: the relay goes while the direct path holds, then the direct path
// goes while a new relay holds.
TEST_F(CoreTest, LosingTheDirectPathKeepsTheRelay) {
  start();
  const auto p = peer(1);
  connect(p, 1, relayed(p));
  connect(p, 2, kTcp);
  disconnect(p, 1, relayed(p));  // the last relayed one goes; direct remains
  EXPECT_TRUE(st().relay_close_due.contains(p));
  connect(p, 3, relayed(p));
  // If the closing time outlived the direct path, the timer would close connection 3, the one path
  // left to the peer. The 60 s run below is well past the 25 s at which that would happen.
  disconnect(p, 2, kTcp);  // no direct path left
  EXPECT_FALSE(st().relay_close_due.contains(p));
  run_for(60s, 1s);
  EXPECT_EQ(sw.count<act::CloseConnection>(), 0u);
}

TEST_F(CoreTest, V4QuicIsRetiredOnceV6QuicHolds) {
  start();
  const auto p = peer(1);
  connect(p, 1, kV4Quic);
  connect(p, 2, kV6Quic);
  // The same 25 s wait as for relays, counted from the IPv6 connection. Until it ends both paths
  // stay up, so an IPv6 path that fails early still leaves the IPv4 one to fall back on.
  EXPECT_EQ(st().v4_retire_due.at(p), now.mono + 25s);
  for (std::size_t i = 1; i <= el::kTimerCount; ++i) timer(static_cast<Branch>(i));
  sw.clear();
  run_for(30s, 1s);
  // The 30 s run passes the due time once, and the sole close is for id 1, the IPv4 connection.
  EXPECT_EQ(sw.of<act::CloseConnection>(), std::vector{act::CloseConnection{1}});
  EXPECT_TRUE(logs.has("v6-pref: retired v4 QUIC direct(s) — v6 path stabilized"));
}

TEST_F(CoreTest, FullDisconnectEvictsThePeer) {
  start();
  const auto p = peer(1);
  // Two records name p and one names another peer. Eviction goes by the peer id inside the record,
  // not by the map key, so "a" and "b" go together and "c" remains: 3 records become 1.
  st().known_peers["a"] = record_of(p, "m1");
  st().known_peers["b"] = record_of(p, "m2");
  st().known_peers["c"] = record_of(peer(2), "m1");
  connect(p, 1, kTcp);
  st().last_repunch[p] = now.mono;
  st().quic_v6_addrs[p] = {ma(kV6Quic)};
  st().holepunch_attempts[p] = 2;
  st().reversal_attempts[p] = 1;
  connect(p, 2, kV4Quic);
  // Inserted after the last connect on purpose: a direct connection ends a pending reversal and
  // would take the peer out of this set before the disconnect is tested.
  st().reversal_pending.insert(p);
  // Connection 2 is still up, so nothing is evicted yet. Eviction belongs to the last connection's
  // end; doing it here would forget a peer that can still be reached.
  disconnect(p, 1, kTcp);  // one of two
  EXPECT_EQ(st().known_peers.size(), 3u);
  EXPECT_EQ(sw.count<act::KadRemovePeer>(), 0u);
  disconnect(p, 2, kV4Quic);
  EXPECT_FALSE(st().path_stats.contains(p));
  EXPECT_EQ(sw.of<act::KadRemovePeer>(), std::vector{act::KadRemovePeer{p}});
  EXPECT_EQ(st().known_peers.size(), 1u);
  // One log line for the peer, although two of its records went.
  EXPECT_EQ(logs.count("evicted from known_peers cache on disconnect"), 1u);
  EXPECT_TRUE(st().last_repunch.empty());
  EXPECT_TRUE(st().quic_v6_addrs.empty());
  EXPECT_TRUE(st().holepunch_attempts.empty());
  EXPECT_TRUE(st().reversal_attempts.empty());
  // Unlike the maps checked above, the pending mark outlives the disconnect. A later direct
  // connection from the peer can then still be counted as a successful reversal.
  EXPECT_TRUE(st().reversal_pending.contains(p));
  // A second full disconnect logs the routing eviction but no cache eviction.
  connect(p, 3, kTcp);
  disconnect(p, 3, kTcp);
  // The routing table line is logged at every full disconnect, hence 2. The cache line needs a
  // record to evict, and the first disconnect had already taken them all, hence still 1.
  EXPECT_EQ(logs.count("evicted from kademlia routing table"), 2u);
  EXPECT_EQ(logs.count("evicted from known_peers cache on disconnect"), 1u);
}

TEST_F(CoreTest, ConnectDisconnectLoopLeavesNothingBehind) {
  start();
  const auto p = peer(1);
  // The id picks the path in turn: id 1 is TCP, id 2 relayed, id 3 QUIC, id 4 TCP again. An entry
  // left behind by any of the three kinds would pile up or show in the empty checks below.
  for (el::ConnectionId id = 1; id <= 20000; ++id) {
    const auto& addr = id % 3 == 0 ? kV4Quic : id % 3 == 1 ? kTcp : relayed(p);
    connect(p, id, addr);
    event(el::in::IdentifyReceived{p, "velthorne/0.1.0", {ma("/ip4/8.8.4.4/tcp/4001")}, std::nullopt});
    disconnect(p, id, addr);
  }
  EXPECT_TRUE(st().path_stats.empty());
  EXPECT_TRUE(st().relay_close_due.empty());
  EXPECT_TRUE(st().v4_retire_due.empty());
  EXPECT_TRUE(st().holepunch_attempts.empty());
  EXPECT_TRUE(st().reversal_attempts.empty());
  // The map is keyed by kind of path, not by peer or connection, so 20000 connects through three
  // kinds leave three entries.
  EXPECT_EQ(st().tier_connect_success.size(), 3u);
  // The status answer is checked as well as the state, since it is what callers of the node see.
  auto rx = ask<network::NetworkStatusRecord>(
      [](auto tx) { return network::SwarmCommand{network::cmd::NetworkStatus{std::move(tx)}}; });
  auto status = answer(rx);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->peers.empty());
}

TEST_F(CoreTest, DroppedSwarmEventsDoNotLeaveGoneConnectionsCounted) {
  start();
  // Peer 2 has a relay and a direct path, so it also has a pending relay closing time. Clearing
  // its counts alone would leave that entry behind.
  connect(peer(1), 1, kTcp);
  connect(peer(2), 2, relayed(peer(2)));
  connect(peer(2), 3, kTcp);
  // The closes of peer 2's connections were among the events the swarm dropped.
  event(el::in::EventsDropped{"swarm", 17, {{peer(1), 1}}});
  // The event lists the connections still alive, here peer 1's id 1. What the list lacks is
  // treated as closed, so peer 2 goes with both of its connections and its closing time.
  EXPECT_TRUE(st().path_stats.contains(peer(1)));
  EXPECT_FALSE(st().path_stats.contains(peer(2)));
  EXPECT_FALSE(st().relay_close_due.contains(peer(2)));
  EXPECT_TRUE(logs.has("swarm events dropped source=swarm count=17"));
  // A behaviour's own dropped events touch no connection counts.
  event(el::in::EventsDropped{"identify", 3, {}});
  // The empty list must not be read as "no connection is alive": that would wipe peer 1, whose
  // connection is still up.
  EXPECT_TRUE(st().path_stats.contains(peer(1)));
}

TEST_F(CoreTest, QueuedForwardsGoOutWhenTheirPeerConnects) {
  start();
  const auto p = peer(1);
  auto [tx1, rx1] = network::oneshot<network::BytesResult>();
  auto [tx2, rx2] = network::oneshot<network::BytesResult>();
  // The forward for p sits between two for other peers. Sending it has to take out the middle
  // entry and leave the others in place and in order.
  st().pending_relay_forwards.push_back({{1}, peer(2), std::move(tx1), now.mono});
  st().pending_relay_forwards.push_back({{2}, p, std::move(tx2), now.mono});
  st().pending_relay_forwards.push_back({{3}, peer(3), {}, now.mono});
  st().quic_v6_addrs[p] = {ma(kV6Quic)};
  // Fixes the id the swarm gives to the next request, so the test can look up the waiting reply
  // under 500.
  sw.next_id = 500;
  connect(p, 1, relayed(p));
  const auto sent = sw.of<act::SendProxyRequest>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, base::Bytes{2});
  EXPECT_TRUE(st().pending_proxy_replies.contains(500));
  ASSERT_EQ(st().pending_relay_forwards.size(), 2u);
  EXPECT_EQ(st().pending_relay_forwards[0].target, peer(2));
  EXPECT_EQ(st().pending_relay_forwards[1].target, peer(3));
  // Relayed, carrying a forward, no direct path: one re-punch.
  EXPECT_TRUE(st().last_repunch.contains(p));
  EXPECT_EQ(logs.count("repunch: re-dialing QUIC IPv6 addresses"), 1u);
}

// ---- listen and external addresses ----

TEST_F(CoreTest, ExternalAddressConfirmations) {
  settings.max_external_addrs = 4;
  start();
  const auto circuit = ma(relayed(sw.self));
  event(el::in::ExternalAddrConfirmed{circuit});
  EXPECT_FALSE(st().nat.is_public);
  EXPECT_EQ(st().nat.nat_type, "unknown");
  const auto v6 = ma("/ip6/2001:db8::7/tcp/4001");
  event(el::in::ExternalAddrConfirmed{v6});
  event(el::in::ExternalAddrConfirmed{v6});  // confirmed again: listed once
  EXPECT_EQ(st().external_addrs, (std::vector{circuit, v6}));
  EXPECT_TRUE(st().nat.is_public);
  EXPECT_EQ(st().nat.nat_type, "open");
  EXPECT_EQ(st().nat.external_ip, "2001:db8::7");
  EXPECT_EQ(st().nat.external_ipv6, "2001:db8::7");
  EXPECT_EQ(st().nat.external_ipv4, "");
  // A swarm that keeps confirming cannot grow the list without bound.
  for (int i = 0; i < 100; ++i) event(el::in::ExternalAddrConfirmed{ma("/ip4/8.8.8." + std::to_string(i) + "/tcp/1")});
  // With room for 4, newer addresses push older ones out and are not refused themselves: after .0
  // to .99 the list still ends with .99, and the IPv4 text follows it.
  EXPECT_EQ(st().external_addrs.size(), 4u);
  EXPECT_EQ(st().external_addrs.back(), ma("/ip4/8.8.8.99/tcp/1"));
  EXPECT_EQ(st().nat.external_ipv4, "8.8.8.99");
}

TEST_F(CoreTest, ExpiredListenAddresses) {
  start();
  const auto circuit = ma(relayed(sw.self));
  event(el::in::NewListenAddr{circuit});
  EXPECT_TRUE(st().relay_reservations.contains(circuit.to_string()));
  // Makes the swarm refuse to listen, so that the immediate new reservation fails and the address
  // moves from the held reservations to those waiting for a retry.
  sw.refuse = [](const el::Action& a) -> std::optional<std::string> {
    if (std::holds_alternative<act::Listen>(a)) return "relay gone";
    return std::nullopt;
  };
  event(el::in::ExpiredListenAddr{circuit});
  EXPECT_TRUE(st().relay_reservations.empty());
  EXPECT_EQ(sw.count<act::Listen>(), 1u);  // re-listened at once, once
  EXPECT_TRUE(logs.has("relay re-reservation failed; scheduling backoff retry"));
  EXPECT_TRUE(st().relay_rereservations.contains(circuit.to_string()));

  // The circuit address stands between two direct ones, so the expiry has to pick entries by kind;
  // cutting off the front or the back of the list would not pass.
  st().external_addrs = {ma("/ip4/8.8.8.8/tcp/1"), circuit, ma("/ip6/2606:4700::1/tcp/1")};
  st().kad_server_mode = true;
  st().nat = {"open", "8.8.8.8", "8.8.8.8", "", 0, true};
  event(el::in::ExpiredListenAddr{ma("/ip4/127.0.0.1/tcp/1")});  // loopback: nothing
  EXPECT_EQ(st().external_addrs.size(), 3u);
  // This address is not in the external list. The loss of a non-loopback listen address is taken
  // as a change of network, which makes both direct external addresses stale, while the circuit
  // through the relay stays valid.
  event(el::in::ExpiredListenAddr{ma("/ip4/192.168.1.2/tcp/4001")});
  EXPECT_EQ(st().external_addrs, std::vector{circuit});
  EXPECT_EQ(sw.count<act::RemoveExternalAddr>(), 2u);
  EXPECT_EQ(sw.of<act::KadSetMode>().back().mode, el::KadMode::kClient);
  EXPECT_FALSE(st().kad_server_mode);
  EXPECT_EQ(st().nat.nat_type, "unknown");
  EXPECT_FALSE(st().nat.is_public);
  EXPECT_EQ(st().nat.external_ip, "8.8.8.8");  // the IP texts stay
  EXPECT_TRUE(logs.has("network-change: expired stale direct external addrs, demoted to Kad client dropped=2"));
  // After such a change a new bootstrap is scheduled, to be run later and not inside this event.
  EXPECT_TRUE(st().rebootstrap_due_at);
}

TEST_F(CoreTest, ListenerClosed) {
  start();
  const auto circuit = ma(relayed(sw.self));
  st().relay_reservations.insert(circuit.to_string());
  st().external_addrs = {ma("/ip4/8.8.8.8/tcp/1")};
  // A listener that held just a circuit address goes the way of a lost reservation: a retry is
  // noted, and the direct external addresses stay.
  event(el::in::ListenerClosed{{circuit}, "relay gone"});
  EXPECT_TRUE(st().relay_reservations.empty());
  EXPECT_TRUE(st().relay_rereservations.contains(circuit.to_string()));
  EXPECT_EQ(st().external_addrs.size(), 1u);  // no concrete address: nothing expired
  EXPECT_FALSE(st().rebootstrap_due_at);
  // One non-loopback address in the list is enough to count as a network change, even with a
  // loopback address before it.
  event(el::in::ListenerClosed{{ma("/ip4/127.0.0.1/tcp/1"), ma("/ip4/10.0.0.5/tcp/1")}, "closed"});
  EXPECT_TRUE(st().external_addrs.empty());
  EXPECT_TRUE(st().rebootstrap_due_at);
  EXPECT_TRUE(logs.has("listener_closed addresses=[/ip4/127.0.0.1/tcp/1, /ip4/10.0.0.5/tcp/1] reason=closed"));
}

// What a busy node meets again and again is news once per peer and cause:
// at its level the first time, at debug after.
TEST_F(CoreTest, RepeatedConditionsAreLoggedOncePerPeerAndCause) {
  start();
  const auto p = peer(1), q = peer(2);
  struct Case {
    const char* name;
    el::SwarmInput input;
    const char* text;
    spdlog::level::level_enum level;
  };
  // The order matters: all cases run against one core, so a case marked debug relies on an earlier
  // one having reported the same peer and cause. Moving or removing a case can change the level
  // expected of a later one.
  const Case cases[] = {
      {"a dial error", el::in::OutgoingConnectionError{p, "connection refused"}, "outgoing_connection_error peer_id=",
       spdlog::level::warn},
      {"another peer's", el::in::OutgoingConnectionError{q, "connection refused"}, "outgoing_connection_error peer_id=",
       spdlog::level::warn},
      {"the first peer again", el::in::OutgoingConnectionError{p, "connection refused"},
       "outgoing_connection_error peer_id=", spdlog::level::debug},
      {"another cause", el::in::OutgoingConnectionError{p, "timed out"}, "outgoing_connection_error peer_id=",
       spdlog::level::warn},
      {"a ping failure", el::in::PingFailed{p, "timeout"}, "ping failed peer=", spdlog::level::warn},
      {"the same again", el::in::PingFailed{p, "timeout"}, "ping failed peer=", spdlog::level::debug},
      {"an inbound handshake cut short",
       el::in::IncomingConnectionError{"noise: handshake cut short", "/ip4/127.0.0.1/tcp/40001"},
       "incoming_connection_error error=noise: handshake cut short remote_addr=/ip4/127.0.0.1/tcp/40001",
       spdlog::level::warn},
      {"from the same IP, another port",
       el::in::IncomingConnectionError{"noise: handshake cut short", "/ip4/127.0.0.1/tcp/40002"},
       "incoming_connection_error error=noise: handshake cut short remote_addr=/ip4/127.0.0.1/tcp/40002",
       spdlog::level::debug},
      {"from another IP", el::in::IncomingConnectionError{"noise: handshake cut short", "/ip4/10.0.0.9/tcp/40003"},
       "incoming_connection_error error=noise: handshake cut short remote_addr=/ip4/10.0.0.9/tcp/40003",
       spdlog::level::warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the captured lines but not the core's memory of what it has reported, which is what
    // the repeated cases test.
    logs.clear();
    event(c.input);
    std::vector<spdlog::level::level_enum> levels;
    for (const auto& l : logs.lines())
      if (l.text.rfind(c.text, 0) == 0) levels.push_back(l.level);
    EXPECT_EQ(levels, std::vector{c.level});
  }
}

// Our own records are not a peer's: a closing connection that names our own
// id (one a swarm let through) takes none of them.
TEST_F(CoreTest, OwnRecordsStayWhenAConnectionToOurselvesCloses) {
  start();
  // The two peers go through the same steps, so the second shows that eviction does happen here
  // and that the node's own id is what spares the first record.
  st().known_peers["own"] = record_of(sw.self, "m");
  st().known_peers["other"] = record_of(peer(3), "m");
  connect(sw.self, 1, "/ip4/127.0.0.1/tcp/4001");
  connect(peer(3), 2, "/ip4/10.0.0.3/tcp/4001");
  disconnect(sw.self, 1, "/ip4/127.0.0.1/tcp/4001");
  disconnect(peer(3), 2, "/ip4/10.0.0.3/tcp/4001");
  EXPECT_TRUE(st().known_peers.contains("own"));
  EXPECT_FALSE(st().known_peers.contains("other"));
}

TEST_F(CoreTest, UnreachablePeersLeaveTheRoutingTableOnly) {
  start();
  const auto p = peer(1);
  st().known_peers["a"] = record_of(p, "m");
  event(el::in::OutgoingConnectionError{p, "connection refused"});
  EXPECT_EQ(sw.of<act::KadRemovePeer>(), std::vector{act::KadRemovePeer{p}});
  // A failed dial takes the peer out of the routing table but keeps its record, unlike a full
  // disconnect, which drops both.
  EXPECT_EQ(st().known_peers.size(), 1u);
  connected_now({p});
  // One failed ping does not prove the peer gone while a connection to it is still up. The dial
  // error after it names no peer, so it has nothing to remove, and the count stays at 1.
  event(el::in::PingFailed{p, "timeout"});  // still connected: stays
  event(el::in::OutgoingConnectionError{std::nullopt, "no addresses"});
  EXPECT_EQ(sw.count<act::KadRemovePeer>(), 1u);
  connected_now({});
  event(el::in::MdnsExpired{{{p, ma(kTcp)}}});
  EXPECT_EQ(sw.count<act::KadRemovePeer>(), 2u);
  event(el::in::MdnsDiscovered{{{peer(2), ma(kTcp)}}});
  EXPECT_EQ(sw.of<act::KadAddAddress>().back(), (act::KadAddAddress{peer(2), ma(kTcp)}));
  EXPECT_EQ(sw.count<act::Dial>(), 0u);  // mDNS dials nothing
}

// ---- identify and the ways to a direct path ----

TEST_F(CoreTest, IdentifyWithHundredsOfAddressesIsBounded) {
  settings.initial_ipv6_capable = true;
  inputs.connection_reversal = true;
  start();
  const auto p = peer(1);
  std::vector<p2p::Multiaddr> addrs;
  for (int i = 0; i < 300; ++i) addrs.push_back(ma("/ip6/2606:4700::" + std::to_string(i + 1) + "/udp/4001/quic-v1"));
  // Splitting the index keeps the last octet below 200, so all 300 addresses are valid and
  // distinct: i = 299 gives 8.8.1.99.
  for (int i = 0; i < 300; ++i) addrs.push_back(ma("/ip4/8.8." + std::to_string(i / 200) + "." + std::to_string(i % 200) + "/tcp/4001"));
  sw.clear();
  event(el::in::IdentifyReceived{p, "velthorne/0.1.0", addrs, ma("/ip4/8.8.8.8/tcp/5555")});
  EXPECT_EQ(sw.count<act::KadAddAddress>(), settings.max_identify_addrs);
  EXPECT_LE(st().quic_v6_addrs.at(p).size(), settings.max_identify_addrs);
  EXPECT_EQ(sw.count<act::Dial>(), settings.max_dials_per_attempt);  // one hole-punch attempt's dials
  EXPECT_EQ(sw.of<act::AddExternalCandidate>(), (std::vector{act::AddExternalCandidate{ma("/ip4/8.8.8.8/tcp/5555"), p}}));
  EXPECT_TRUE(logs.has("identify: peer announced more listen addresses than are learned"));
}

TEST_F(CoreTest, IdentifySkipsIpv6WithoutIpv6) {
  start();
  event(el::in::IdentifyReceived{peer(1), "x", {ma(kV6Quic), ma(kTcp)}, std::nullopt});
  EXPECT_EQ(sw.of<act::KadAddAddress>(), (std::vector{act::KadAddAddress{peer(1), ma(kTcp)}}));
  EXPECT_EQ(sw.count<act::Dial>(), 0u);  // no QUIC IPv6 punch without IPv6
}

TEST_F(CoreTest, AutomaticQuicIpv6HolePunchBacksOff) {
  settings.initial_ipv6_capable = true;
  settings.bootstrap_ips = std::vector<std::string>{"2001:db8:18::1"};
  start();
  const auto p = peer(1);
  const std::vector<p2p::Multiaddr> listen = {ma(kV6Quic), ma("/ip6/2001:db8::3/udp/4001/quic-v1"), ma(kTcp)};
  // Each of the first eight messages dials both QUIC IPv6 addresses, 16 dials in all; the ninth
  // finds 8 attempts counted and is skipped. The TCP address in the list is neither dialled by
  // this punch nor cached.
  for (int i = 0; i < 9; ++i) event(el::in::IdentifyReceived{p, "x", listen, std::nullopt});
  EXPECT_EQ(st().holepunch_attempts.at(p), 8u);
  EXPECT_EQ(sw.count<act::Dial>(), 16u);  // 8 attempts × 2 QUIC IPv6 addresses
  EXPECT_TRUE(logs.has("auto_quic_holepunch_skip: backed off peer_id=" + p.to_string() + " attempts=8"));
  EXPECT_EQ(st().quic_v6_addrs.at(p).size(), 2u);

  // With a live IPv6 QUIC connection the count starts over.
  connect(p, 1, kV6Quic);
  event(el::in::IdentifyReceived{p, "x", listen, std::nullopt});
  EXPECT_FALSE(st().holepunch_attempts.contains(p));

  // A peer whose QUIC IPv6 address is a bootstrap IP is a public relay: no attempt counted.
  const auto r = peer(2);
  sw.clear();
  event(el::in::IdentifyReceived{r, "x", {ma("/ip6/2001:db8:18::1/udp/4001/quic-v1")}, std::nullopt});
  // at() throws on a missing key, so this also checks that the entry exists and stands at zero.
  EXPECT_EQ(st().holepunch_attempts.at(r), 0u);
  EXPECT_EQ(sw.count<act::Dial>(), 0u);
  EXPECT_TRUE(logs.has("auto_quic_holepunch_skip: public relay"));
}

TEST_F(CoreTest, ConnectionReversalCapsAddressesAndAttempts) {
  inputs.connection_reversal = true;
  start();
  const auto p = peer(1);
  // The first three entries are ones a reversal must not dial: a private address, a circuit and an
  // IPv6 address. They stand in front of 20 public IPv4 ones, so a limit applied before the filter
  // would leave too few dials.
  std::vector<p2p::Multiaddr> listen = {ma("/ip4/10.0.0.1/tcp/4001"), ma(relayed(p)), ma("/ip6/2606:4700::1/tcp/4001")};
  for (int i = 1; i <= 20; ++i) listen.push_back(ma("/ip4/8.8.8." + std::to_string(i) + "/tcp/4001"));
  sw.refuse = [](const el::Action& a) -> std::optional<std::string> {
    auto* d = std::get_if<act::Dial>(&a);
    if (d && d->addrs.at(0) == ma("/ip4/8.8.8.2/tcp/4001")) return "no route";
    return std::nullopt;
  };
  event(el::in::IdentifyReceived{p, "x", listen, std::nullopt});
  const auto dials = sw.of<act::Dial>();
  ASSERT_EQ(dials.size(), settings.max_dials_per_attempt);
  for (const auto& d : dials) {
    EXPECT_EQ(d.peer, p);
    EXPECT_EQ(d.addrs.size(), 1u);
    EXPECT_EQ(d.condition, el::DialCondition::kAlways);
    EXPECT_FALSE(d.extend_addrs);
    EXPECT_TRUE(el::is_global_address(d.addrs[0]) && !network::multiaddr_is_ip6(d.addrs[0])) << d.addrs[0].to_string();
  }
  EXPECT_EQ(st().reversal_dials, settings.max_dials_per_attempt - 1);  // the refused one is not counted
  EXPECT_TRUE(logs.has("connection_reversal_dial_failed peer_id=" + p.to_string() + " addr=/ip4/8.8.8.2/tcp/4001 e=no route"));
  EXPECT_TRUE(st().reversal_pending.contains(p));
  event(el::in::IdentifyReceived{p, "x", listen, std::nullopt});
  event(el::in::IdentifyReceived{p, "x", listen, std::nullopt});
  event(el::in::IdentifyReceived{p, "x", listen, std::nullopt});  // a fourth attempt is skipped
  // The first three messages dial a full set each and the fourth adds nothing, so one peer cannot
  // draw dials without end by repeating its identify.
  EXPECT_EQ(sw.count<act::Dial>(), 3 * settings.max_dials_per_attempt);
  EXPECT_EQ(st().reversal_attempts.at(p), 3u);

  // A direct connection from the peer ends the reversal as a success.
  connect(p, 9, "/ip4/8.8.8.5/tcp/4001");
  // The peer was still marked as pending, so its direct connection counts as one success and
  // clears both the mark and the attempts.
  EXPECT_EQ(st().reversal_successes, 1u);
  EXPECT_FALSE(st().reversal_pending.contains(p));
  EXPECT_FALSE(st().reversal_attempts.contains(p));
  // With a direct path nothing is reversed.
  sw.clear();
  event(el::in::IdentifyReceived{p, "x", listen, std::nullopt});
  EXPECT_EQ(sw.count<act::Dial>(), 0u);
}

TEST_F(CoreTest, RepunchIsDebounced) {
  start();
  const auto p = peer(1);
  // Recording the time even with nothing to dial means the call 14 s later is held back although
  // an address is cached by then.
  core->repunch(p, now);  // nothing cached: the time is still recorded
  EXPECT_TRUE(logs.has("repunch: no QUIC IPv6 addresses cached for peer"));
  st().quic_v6_addrs[p] = {ma(kV6Quic)};
  advance(14s);
  core->repunch(p, now);
  EXPECT_EQ(sw.count<act::Dial>(), 0u);
  EXPECT_TRUE(logs.has("repunch_debounced: skipping (last was 14s ago) peer_id=" + p.to_string()));
  // Now 15 s after the first call, the re-punch goes through. This also shows that the skipped
  // call at 14 s did not restart the wait, or just 1 s would have passed.
  advance(1s);
  command(network::cmd::Repunch{p});
  EXPECT_EQ(sw.of<act::Dial>(), (std::vector{act::Dial{std::nullopt, {ma(kV6Quic)}, el::DialCondition::kAlways}}));
  EXPECT_TRUE(logs.has("repunch_dial_issued ma=" + kV6Quic));
}

// ---- AutoNAT v2, UPnP, DCUtR, relays ----

TEST_F(CoreTest, AutonatPromotesAndDemotes) {
  start();
  const auto server = peer(5);
  const auto a = ma("/ip4/8.8.8.8/tcp/4001");
  const auto b = ma("/ip6/2606:4700::9/tcp/4001");
  // Offered through identify's observation, then confirmed.
  event(el::in::IdentifyReceived{peer(1), "x", {}, a});
  event(el::in::AutonatTested{a, server, true, {}});
  event(el::in::AutonatTested{a, server, true, {}});
  EXPECT_EQ(st().external_addrs, std::vector{a});  // not added twice
  EXPECT_TRUE(st().kad_server_mode);
  EXPECT_TRUE(st().nat.is_public);
  EXPECT_EQ(st().nat.external_ipv4, "8.8.8.8");
  EXPECT_EQ(sw.of<act::KadSetMode>().back().mode, el::KadMode::kServer);
  EXPECT_EQ(sw.external, std::vector{a});

  event(el::in::IdentifyReceived{peer(1), "x", {}, b});
  event(el::in::AutonatTested{b, server, true, {}});
  // A failed test removes the tested address alone. The node stays a Kademlia server while another
  // direct address is listed; the demotion and the "symmetric" verdict come with the failure of b,
  // the last one.
  event(el::in::AutonatTested{a, server, false, "dial back failed"});  // another direct one remains
  EXPECT_EQ(st().external_addrs, std::vector{b});
  EXPECT_TRUE(st().kad_server_mode);
  event(el::in::AutonatTested{b, server, false, "dial back failed"});
  EXPECT_TRUE(st().external_addrs.empty());
  EXPECT_FALSE(st().kad_server_mode);
  EXPECT_TRUE(st().autonat_private);
  EXPECT_EQ(st().nat.nat_type, "symmetric");
  EXPECT_FALSE(st().nat.is_public);
  EXPECT_TRUE(sw.external.empty());

  // A failure for an address never listed changes nothing.
  const auto modes = sw.count<act::KadSetMode>();
  event(el::in::AutonatTested{ma("/ip4/9.9.9.9/tcp/1"), server, false, "x"});
  EXPECT_EQ(sw.count<act::KadSetMode>(), modes);
}

TEST_F(CoreTest, AutonatResultsForAddressesNeverOfferedAreIgnored) {
  start();
  event(el::in::AutonatTested{ma("/ip4/8.8.8.8/tcp/4001"), peer(5), true, {}});
  EXPECT_TRUE(st().external_addrs.empty());
  EXPECT_FALSE(st().kad_server_mode);
  EXPECT_FALSE(st().nat.is_public);
  EXPECT_TRUE(logs.has("R-DHT-11: AutoNAT v2 result for an address never offered; ignored"));
  // A listen address counts as offered, but a private one is not promoted.
  sw.listen = {ma("/ip4/192.168.1.9/tcp/4001")};
  event(el::in::AutonatTested{ma("/ip4/192.168.1.9/tcp/4001"), peer(5), true, {}});
  EXPECT_TRUE(logs.has("R-DHT-11: AutoNAT v2 OK but non-global addr; not promoting"));
  EXPECT_TRUE(st().external_addrs.empty());
  // The offered set is bounded: old observations are forgotten.
  for (int i = 0; i < 200; ++i) event(el::in::IdentifyReceived{peer(1), "x", {}, ma("/ip4/8.8.9." + std::to_string(i) + "/tcp/1")});
  // The first of the 200 observations has been pushed out by later ones, so its result is ignored
  // like that of an address never offered. The last, .199, is still remembered and is promoted.
  event(el::in::AutonatTested{ma("/ip4/8.8.9.0/tcp/1"), peer(5), true, {}});
  EXPECT_TRUE(st().external_addrs.empty());
  event(el::in::AutonatTested{ma("/ip4/8.8.9.199/tcp/1"), peer(5), true, {}});
  EXPECT_EQ(st().external_addrs.size(), 1u);
}

TEST_F(CoreTest, UpnpMappingsAndTheirReassertion) {
  start();
  const auto pub = ma("/ip4/8.8.8.8/tcp/4001");
  const auto priv = ma("/ip4/10.1.1.1/tcp/4001");
  // A mapping to a private address is remembered, hence the size of 2 below, but does not make the
  // node a server: behind a second router it would not be reachable from outside.
  event(el::in::UpnpMapped{priv});
  EXPECT_FALSE(st().kad_server_mode);
  event(el::in::UpnpMapped{pub});
  EXPECT_TRUE(st().kad_server_mode);
  EXPECT_EQ(st().upnp_addrs.size(), 2u);
  for (std::size_t i = 1; i <= el::kTimerCount; ++i) timer(static_cast<Branch>(i));
  sw.clear();
  // The swarm is set to hold the private mapping and to lack the public one, so the timer has to
  // find the missing address and add just that.
  sw.external = {priv};
  advance(120s);
  timer(Branch::kUpnp);
  EXPECT_EQ(sw.of<act::AddExternalAddr>(), std::vector{act::AddExternalAddr{pub}});
  EXPECT_EQ(sw.of<act::KadSetMode>().back().mode, el::KadMode::kServer);
  // AutoNAT said private: nothing is re-asserted.
  sw.clear();
  sw.external.clear();
  st().autonat_private = true;
  // AutoNAT's verdict outranks the mapping: although the swarm now lacks both addresses, the timer
  // issues no action at all.
  timer(Branch::kUpnp);
  EXPECT_TRUE(sw.actions.empty());
  event(el::in::UpnpExpired{pub});
  EXPECT_EQ(st().upnp_addrs.size(), 1u);
}

TEST_F(CoreTest, DcutrCounters) {
  start();
  event(el::in::DcutrSucceeded{peer(1), 42});
  event(el::in::DcutrFailed{peer(2), "no addresses"});
  event(el::in::DcutrFailed{peer(2), "timeout"});
  EXPECT_EQ(st().dcutr_successes, 1u);
  EXPECT_EQ(st().dcutr_failures, 2u);
  // The line carries the running totals with its own failure already counted, so the second
  // failure reports 1 and 2.
  EXPECT_TRUE(logs.has("DCUtR: hole punch failed, staying on relay peer=" + peer(2).to_string() +
                       " error=timeout successes=1 failures=2"));
}

TEST_F(CoreTest, RelayServerLocksOutLeeches) {
  // The table is shared: the core writes lockouts into it and the lambda below reads the same map,
  // so it has to be in place before start().
  inputs.leech_lockouts = std::make_shared<network::LeechLockoutMap>();
  auto admits = [&](const p2p::PeerId& p, std::uint64_t at) { return network::leech_lockout_admits(*inputs.leech_lockouts, p, at); };
  start();
  const auto leech = peer(3);
  event(el::in::RelayServerEvent{"CircuitClosed", leech, "Max circuit bytes reached"});
  EXPECT_FALSE(admits(leech, now.unix_secs()));
  // The lockout is for a time: refused at the moment of the event, admitted again by 1800 s later.
  EXPECT_TRUE(admits(leech, now.unix_secs() + 1800));
  EXPECT_TRUE(logs.has("peer-relay leech: circuit exceeded byte budget — locked out (F-4/F-6) src_peer_id=" + leech.to_string()));
  // The lockout hangs on the reason text. A reset connection or a close without a reason is an
  // ordinary end: it is logged, which makes three event lines with the first, but locks nobody
  // out.
  event(el::in::RelayServerEvent{"CircuitClosed", peer(4), "connection reset"});
  event(el::in::RelayServerEvent{"CircuitClosed", peer(5), std::nullopt});
  EXPECT_TRUE(admits(peer(4), now.unix_secs()));
  EXPECT_TRUE(admits(peer(5), now.unix_secs()));
  EXPECT_EQ(logs.count("peer-relay server event"), 3u);
  // A poisoned table: the lockout is skipped, the loop goes on.
  network::poison_leech_lockouts(*inputs.leech_lockouts);
  event(el::in::RelayServerEvent{"CircuitClosed", peer(6), "Max circuit bytes reached"});
  // Still the one line from the first leech: with the table unusable, the event for peer 6 is
  // handled without claiming a lockout that was not recorded.
  EXPECT_EQ(logs.count("peer-relay leech: circuit exceeded"), 1u);
}

}  // namespace
