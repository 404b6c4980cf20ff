// What the event loop core decides from the swarm's events, on a fake swarm
// that only records: which peers are connected, which relay listener stays
// and which gives way, which identified peers may test our reachability,
// when a UPnP mapping becomes an external address, and the relay circuits.
#include "network/src/event_loop/swarm_port.hpp"
#include "network/tests/support/core_fixture.hpp"

namespace VELTHORNE_UNITY_ID {

namespace el = network::event_loop;
namespace act = el::act;
namespace in = el::in;
using namespace network::test;
using el::Branch;

const std::string kTcp = "/ip4/10.0.0.5/tcp/4001";
const std::string kQuic = "/ip4/10.0.0.5/udp/4001/quic-v1";

TEST_F(CoreTest, ConnectedPeersAreCountedFromTheConnectionEvents) {
  start();
  EXPECT_FALSE(core->is_connected(peer(1)));
  connect(peer(1), 1, kTcp);
  connect(peer(1), 2, kQuic);
  connect(peer(2), 3, kTcp);
  EXPECT_TRUE(core->is_connected(peer(1)));
  EXPECT_EQ(core->connected_peer_count(), 2u);
  disconnect(peer(1), 1, kTcp);
  EXPECT_TRUE(core->is_connected(peer(1)));
  EXPECT_FALSE(logs.has("evicted from kademlia routing table peer_id=" + peer(1).to_string()));
  disconnect(peer(1), 2, kQuic);
  EXPECT_FALSE(core->is_connected(peer(1)));
  EXPECT_TRUE(logs.has("evicted from kademlia routing table peer_id=" + peer(1).to_string()));
  // A close the loop never saw open changes nothing.
  disconnect(peer(3), 9, kTcp);
  EXPECT_EQ(core->connected_peer_count(), 1u);

  // Events lost: the swarm's own list decides.
  event(in::EventsDropped{"swarm", 5, {{peer(4), 40}}});
  EXPECT_FALSE(core->is_connected(peer(2)));
  EXPECT_TRUE(core->is_connected(peer(4)));
  EXPECT_FALSE(st().path_stats.contains(peer(2)));
  // A behaviour's dropped events leave the count alone.
  event(in::EventsDropped{"identify", 2, {}});
  EXPECT_TRUE(core->is_connected(peer(4)));
  // The watchdog reads the same count: a connected peer keeps it quiet.
  run_for(30s, 1s);
  EXPECT_EQ(st().rebootstrap_count, 0u);
}

TEST_F(CoreTest, ZombieEvictionClosesEveryLiveConnectionOfThePeer) {
  start();
  const auto p = peer(2);
  connect(p, 11, kTcp);
  connect(p, 12, kQuic);
  connect(p, 13, kTcp);
  disconnect(p, 13, kTcp);
  auto fail_one = [&] {
    (void)ask<network::BytesResult>([&](auto tx) {
      return network::SwarmCommand{network::cmd::ProxyForward{p.to_string(), {1}, std::nullopt, std::move(tx)}};
    });
    event(in::ProxyOutboundFailure{p, sw.last_id<act::SendProxyRequest>(), "Timeout", false});
  };
  fail_one();
  EXPECT_EQ(sw.count<act::CloseConnection>(), 0u);
  fail_one();
  EXPECT_EQ(sw.of<act::CloseConnection>(), (std::vector<act::CloseConnection>{{11}, {12}}));
}

// One listener per relay: a reserved one stands for a new request, one
// without a reservation gives way (and its late events are not news).
TEST_F(CoreTest, RelayListenersStandWhileReservedAndGiveWayWhenNot) {
  const std::string relay = peer(901).to_string();
  const std::string via = "/ip4/198.18.0.1/tcp/4001/p2p/" + relay;
  const auto circuit = ma(via + "/p2p-circuit");
  const auto reserved = ma(via + "/p2p-circuit/p2p/" + sw.self.to_string());
  settings.builtin_bootstrap = {via};
  start();
  run_for(5s);
  ASSERT_EQ(sw.count<act::Listen>(), 1u);
  const auto first = sw.last_id<act::Listen>();
  event(in::NewListenAddr{reserved, first});
  EXPECT_TRUE(st().relay_reservations.contains(reserved.to_string()));

  // Asked again while reserved: nothing to ask the swarm for.
  sw.clear();
  core->schedule_relay_rereservation(circuit.to_string(), now);
  advance(1s);
  timer(Branch::kRereserve);
  EXPECT_EQ(sw.count<act::Listen>(), 0u);
  EXPECT_EQ(sw.count<act::RemoveListener>(), 0u);
  EXPECT_TRUE(logs.has("relay re-reservation requested (F-5 retry) circuit=" + circuit.to_string()));
  event(in::NewListenAddr{reserved, first});  // ends the schedule
  EXPECT_TRUE(st().relay_rereservations.empty());

  // The reservation lapses: the renewal replaces the silent listener.
  sw.clear();
  event(in::ExpiredListenAddr{reserved, first});
  EXPECT_EQ(sw.of<act::RemoveListener>(), std::vector{act::RemoveListener{first}});
  ASSERT_EQ(sw.count<act::Listen>(), 1u);
  const auto second = sw.last_id<act::Listen>();
  // The retired listener's closing is not reported as a loss.
  logs.clear();
  event(in::ListenerClosed{{reserved}, "removed", first});
  EXPECT_FALSE(logs.has("listener_closed"));
  EXPECT_TRUE(st().relay_rereservations.empty());

  // The relay refuses the new request: its listener gives way and the loop
  // schedules its own retry, naming the address it listened on.
  sw.clear();
  event(in::RelayReservationFailed{peer(901), "NO_RESERVATION"});
  EXPECT_EQ(sw.of<act::RemoveListener>(), std::vector{act::RemoveListener{second}});
  EXPECT_TRUE(logs.has("listener_closed addresses=[" + reserved.to_string() +
                       "] reason=relay reservation failed: NO_RESERVATION"));
  ASSERT_TRUE(st().relay_rereservations.contains(reserved.to_string()));
  // A failure from a relay without a listener of ours changes nothing.
  sw.clear();
  event(in::RelayReservationFailed{peer(902), "NO_RESERVATION"});
  EXPECT_TRUE(sw.actions.empty());

  // A listener closing before any reservation still names its relay.
  advance(2s);
  timer(Branch::kRereserve);
  const auto third = sw.last_id<act::Listen>();
  ASSERT_NE(third, 0u);
  st().relay_rereservations.clear();
  event(in::ListenerClosed{{}, "relay connection lost", third});
  EXPECT_TRUE(st().relay_rereservations.contains(reserved.to_string()));
  // A swarm that no longer has the listener: nothing is retired, so its
  // (absent) late events cannot be mistaken for another's.
  sw.refuse = [](const el::Action& a) -> std::optional<std::string> {
    if (std::holds_alternative<act::RemoveListener>(a)) return "no such listener";
    return std::nullopt;
  };
  advance(5s);
  timer(Branch::kRereserve);
  const auto fourth = sw.last_id<act::Listen>();
  event(in::RelayReservationFailed{peer(901), "timeout"});
  event(in::ListenerClosed{{circuit}, "late", fourth});
  EXPECT_TRUE(logs.has("listener_closed addresses=[" + circuit.to_string() + "] reason=late"));
}

TEST_F(CoreTest, IdentifiedAutonatServersAreNamedToTheClientMostRecentSixteen) {
  start();
  const std::string dial_request = "/libp2p/autonat/2/dial-request";
  auto identify = [&](std::uint32_t n, std::vector<std::string> protocols) {
    event(in::IdentifyReceived{peer(n), "velthorne/0.1.0", {}, std::nullopt, std::move(protocols)});
  };
  identify(1, {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"});
  EXPECT_EQ(sw.count<act::AddAutonatServer>(), 0u);
  identify(1, {"/ipfs/id/1.0.0", dial_request});
  identify(1, {dial_request});  // known already
  EXPECT_EQ(sw.of<act::AddAutonatServer>(), std::vector{act::AddAutonatServer{peer(1)}});
  for (std::uint32_t n = 2; n <= 16; ++n) identify(n, {dial_request});
  EXPECT_EQ(sw.count<act::RemoveAutonatServer>(), 0u);
  identify(17, {dial_request});
  EXPECT_EQ(sw.of<act::RemoveAutonatServer>(), std::vector{act::RemoveAutonatServer{peer(1)}});
  EXPECT_EQ(sw.count<act::AddAutonatServer>(), 17u);

  // No AutoNAT client to name them to: nothing is remembered, so the next
  // identify asks again.
  sw.clear();
  sw.refuse = [](const el::Action& a) -> std::optional<std::string> {
    if (std::holds_alternative<act::AddAutonatServer>(a)) return "no autonat behaviour";
    return std::nullopt;
  };
  identify(30, {dial_request});
  identify(30, {dial_request});
  EXPECT_EQ(sw.count<act::AddAutonatServer>(), 2u);
}

// A mapping is offered as our address under the re-assertion's guard: not
// while AutoNAT found us private, not twice.
TEST_F(CoreTest, UpnpMappingBecomesExternalUnderTheReassertionGuard) {
  start();
  for (std::size_t i = 1; i <= el::kTimerCount; ++i) timer(static_cast<Branch>(i));
  const auto pub = ma("/ip4/8.8.8.8/tcp/4001");
  const auto later = ma("/ip4/8.8.4.4/tcp/4001");
  sw.clear();
  event(in::UpnpMapped{pub});
  EXPECT_EQ(sw.of<act::AddExternalAddr>(), std::vector{act::AddExternalAddr{pub}});
  event(in::UpnpMapped{pub});  // renewed: the swarm has it already
  EXPECT_EQ(sw.count<act::AddExternalAddr>(), 1u);

  st().autonat_private = true;
  event(in::UpnpMapped{later});
  EXPECT_EQ(sw.count<act::AddExternalAddr>(), 1u);
  EXPECT_TRUE(st().upnp_addrs.contains(later));
  advance(120s);
  timer(Branch::kUpnp);
  EXPECT_EQ(sw.count<act::AddExternalAddr>(), 1u);
  // Reachable again: the next re-assertion puts it up.
  st().autonat_private = false;
  advance(120s);
  timer(Branch::kUpnp);
  EXPECT_EQ(sw.of<act::AddExternalAddr>().back(), act::AddExternalAddr{later});
  EXPECT_TRUE(logs.has("R-DHT-4: re-asserting UPnP external addr (AutoNAT not Private) addr=" + later.to_string()));

  // An expired mapping is our address no more.
  sw.clear();
  event(in::UpnpExpired{pub});
  EXPECT_EQ(sw.of<act::RemoveExternalAddr>(), std::vector{act::RemoveExternalAddr{pub}});
  event(in::UpnpExpired{ma("/ip4/9.9.9.9/tcp/1")});  // never external
  EXPECT_EQ(sw.count<act::RemoveExternalAddr>(), 1u);
  EXPECT_FALSE(st().upnp_addrs.contains(pub));
}

TEST_F(CoreTest, RelayCircuitsAreLoggedAndCounted) {
  start();
  event(in::RelayOutboundCircuit{peer(901)});
  event(in::RelayOutboundCircuit{peer(902)});
  event(in::RelayInboundCircuit{peer(5)});
  EXPECT_EQ(st().outbound_circuits, 2u);
  EXPECT_EQ(st().inbound_circuits, 1u);
  EXPECT_TRUE(logs.has("outbound circuit established through relay relay_peer_id=" + peer(902).to_string() +
                       " outbound_circuits=2"));
  EXPECT_TRUE(logs.has("inbound circuit established from peer src_peer_id=" + peer(5).to_string() +
                       " inbound_circuits=1"));
}

// After a gap in the swarm's events its list of live connections is the
// truth, and an establishment still queued behind the gap is already in it.
TEST_F(CoreTest, ConnectionsQueuedBehindDroppedEventsAreCountedOnce) {
  start();
  connect(peer(2), 1, kTcp);
  // Peer 2's second connection opened and closed within the gap; peer 1's
  // came up after it, and its establishment is still queued, as is peer 3's
  // opening and closing.
  event(in::EventsDropped{"swarm", 3, {{peer(1), 7}, {peer(2), 1}}});
  connect(peer(1), 7, kTcp);
  connect(peer(3), 8, kQuic);
  disconnect(peer(3), 8, kQuic);
  EXPECT_TRUE(core->is_connected(peer(1)));
  EXPECT_FALSE(core->is_connected(peer(3)));
  disconnect(peer(2), 2, kTcp);  // the close of the one lost: peer 2 keeps connection 1
  EXPECT_TRUE(core->is_connected(peer(2)));
  disconnect(peer(1), 7, kTcp);
  EXPECT_FALSE(core->is_connected(peer(1)));
  EXPECT_EQ(core->connected_peer_count(), 1u);
  EXPECT_TRUE(logs.has("evicted from kademlia routing table peer_id=" + peer(1).to_string()));
  disconnect(peer(2), 1, kTcp);
  EXPECT_EQ(core->connected_peer_count(), 0u);
  // Nobody left: the watchdog rebootstraps (past the cooldown of the start's).
  run_for(45s, 1s);
  EXPECT_GT(st().rebootstrap_count, 0u);
}

// The status lists each external address once: the loop adds some itself
// (a PCP pinhole, an AutoNAT verdict) and the swarm then confirms them.
TEST_F(CoreTest, ExternalAddressesAreListedOnce) {
  start();
  sw.clear();
  const auto pinhole = ma("/ip6/2001:db8:1::20/tcp/4001");
  core->on_pcp_addr(pinhole, now);
  event(in::ExternalAddrConfirmed{pinhole});  // the swarm confirms what the loop added
  const auto observed = ma("/ip4/8.8.8.8/tcp/4001");
  event(in::IdentifyReceived{peer(1), "velthorne/0.1.0", {}, observed});
  event(in::AutonatTested{observed, peer(1), true, {}});
  event(in::ExternalAddrConfirmed{observed});
  EXPECT_EQ(st().external_addrs, (std::vector{pinhole, observed}));
  auto rx = ask<network::NetworkStatusRecord>(
      [](auto tx) { return network::SwarmCommand{network::cmd::NetworkStatus{std::move(tx)}}; });
  auto status = answer(rx);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->external_addrs, (std::vector{pinhole.to_string(), observed.to_string()}));
}

TEST_F(CoreTest, AnExpiredMappingLeavesTheStatus) {
  start();
  sw.clear();
  const auto mapped = ma("/ip4/8.8.4.4/tcp/4001");
  event(in::UpnpMapped{mapped});
  event(in::ExternalAddrConfirmed{mapped});
  ASSERT_TRUE(st().nat.is_public);
  const auto pinhole = ma("/ip6/2001:db8:1::20/tcp/4001");
  core->on_pcp_addr(pinhole, now);
  event(in::ExternalAddrConfirmed{pinhole});
  EXPECT_EQ(st().nat.external_ipv4, "8.8.4.4");
  EXPECT_EQ(st().nat.external_ip, "2001:db8:1::20");

  // The mapping goes; the swarm withdraws it and says so.
  event(in::UpnpExpired{mapped});
  EXPECT_EQ(sw.of<act::RemoveExternalAddr>(), std::vector{act::RemoveExternalAddr{mapped}});
  event(in::ExternalAddrExpired{mapped});
  EXPECT_EQ(st().external_addrs, std::vector{pinhole});
  EXPECT_TRUE(st().nat.is_public);  // the pinhole still stands
  EXPECT_EQ(st().nat.nat_type, "open");
  EXPECT_EQ(st().nat.external_ipv4, "");
  EXPECT_EQ(st().nat.external_ipv6, "2001:db8:1::20");
  // The last direct one: nothing public is advertised.
  event(in::ExternalAddrExpired{pinhole});
  EXPECT_TRUE(st().external_addrs.empty());
  EXPECT_FALSE(st().nat.is_public);
  EXPECT_EQ(st().nat.nat_type, "unknown");
  EXPECT_EQ(st().nat.external_ip, "");
  // Told of one no longer listed (the loop withdraws some itself, as after a
  // failed AutoNAT test): nothing changes.
  const auto nat = st().nat;
  event(in::ExternalAddrExpired{mapped});
  EXPECT_EQ(st().nat, nat);
  EXPECT_TRUE(logs.has("external address expired address=" + pinhole.to_string()));
}

// The relay client's circuit events reach the loop naming the relay (ours
// out) and the peer that came in through one.
TEST_F(CoreTest, RelayClientEventsAreTranslatedForTheLoop) {
  namespace ce = p2p::relay::client_event;
  start();
  const auto relay = peer(901);
  const auto target = peer(7);
  const auto src = peer(8);
  auto through = [&](p2p::relay::ClientEvent e) {
    auto inputs = el::detail::translate(e);
    EXPECT_EQ(inputs.size(), 1u);
    for (const auto& i : inputs) event(i);
    return inputs;
  };
  auto out = through(ce::OutboundCircuitEstablished{relay, target});
  ASSERT_TRUE(std::holds_alternative<in::RelayOutboundCircuit>(out.at(0)));
  EXPECT_EQ(std::get<in::RelayOutboundCircuit>(out[0]).relay, relay);
  auto inbound = through(ce::InboundCircuitEstablished{relay, src});
  ASSERT_TRUE(std::holds_alternative<in::RelayInboundCircuit>(inbound.at(0)));
  EXPECT_EQ(std::get<in::RelayInboundCircuit>(inbound[0]).src, src);
  EXPECT_EQ(st().outbound_circuits, 1u);
  EXPECT_EQ(st().inbound_circuits, 1u);
  EXPECT_TRUE(logs.has("outbound circuit established through relay relay_peer_id=" + relay.to_string() +
                       " outbound_circuits=1"));
  EXPECT_TRUE(logs.has("inbound circuit established from peer src_peer_id=" + src.to_string() + " inbound_circuits=1"));

  auto accepted = through(ce::ReservationAccepted{relay, false, {}, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<in::RelayReservationAccepted>(accepted.at(0)));
  EXPECT_EQ(std::get<in::RelayReservationAccepted>(accepted[0]).relay, relay);
  auto failed = through(ce::ReservationFailed{relay, p2p::relay::ReserveErrc::kRefused, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<in::RelayReservationFailed>(failed.at(0)));
  EXPECT_EQ(std::get<in::RelayReservationFailed>(failed[0]).relay, relay);
  EXPECT_EQ(std::get<in::RelayReservationFailed>(failed[0]).error, p2p::relay::to_string(p2p::relay::ReserveErrc::kRefused));
  EXPECT_TRUE(std::holds_alternative<in::Unhandled>(through(ce::ReservationLost{relay}).at(0)));
}

}  // namespace
