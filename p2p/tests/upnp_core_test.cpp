// UPnP mapping decisions with an injected clock: which listen addresses get
// mapped, what external addresses result, renewals and their failures,
// listen addresses going away, shutdown, and gateways we must not use.
#include <gtest/gtest.h>

#include "p2p/upnp/core.hpp"

namespace p2p::upnp {
namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;

// Plays the part of the network and the timer around UpnpCore: the tests feed it listen addresses,
// gateway answers, mapping results and times, then check the commands and events it has queued.
// Draining a queue empties it, so each check sees only what was added since the last drain, and a
// drain whose result is dropped just clears the way for the next check. Most mapping tests begin
// with ready, which takes a core past the gateway search, while the tests for unusable gateways
// make that journey by hand.
Multiaddr ma(const char* s) { return *Multiaddr::parse(s); }

// Takes commands until none is left and keeps their order, which the tests rely on when they index
// the result.
std::vector<Command> commands(UpnpCore& c) {
  std::vector<Command> out;
  while (auto x = c.take_command()) out.push_back(std::move(*x));
  return out;
}
std::vector<Event> events(UpnpCore& c) {
  std::vector<Event> out;
  while (auto x = c.take_event()) out.push_back(std::move(*x));
  return out;
}

GatewayInfo gw(const char* external = "11.0.0.101") { return {"10.0.1.2", external}; }

// A core past a successful search, with `listen` addresses known before it.
UpnpCore ready(std::vector<const char*> listen, Settings s = {}) {
  UpnpCore c(s);
  c.start();
  // This also removes the search command, so the emptiness check below speaks only for the listen
  // addresses.
  EXPECT_EQ(commands(c).size(), 1u);  // the search
  for (auto* a : listen) c.on_new_listen_addr(ma(a));
  EXPECT_TRUE(commands(c).empty());   // nothing before the gateway is known
  // The resulting mapping commands stay queued for the caller. The time is the clock's epoch, the
  // same value the tests call t0.
  c.on_search_result(gw(), Clock::time_point{});
  return c;
}

TEST(UpnpCore, MapsListenPortsFacingTheGateway) {
  Settings named;
  named.description = "test-node";
  // Two of the six qualify: TCP 4001 and UDP 4001 on 10.0.1.2. The others are IPv4 loopback, a
  // different host address, IPv6 loopback, and a circuit address on a TCP port that is already
  // listed.
  auto c = ready({"/ip4/10.0.1.2/tcp/4001", "/ip4/127.0.0.1/tcp/4001", "/ip4/10.0.1.2/udp/4001/quic-v1",
                  "/ip4/10.0.1.3/tcp/4002", "/ip6/::1/tcp/4003", "/ip4/10.0.1.2/tcp/4001/p2p-circuit"},
                 named);
  auto cmds = commands(c);
  ASSERT_EQ(cmds.size(), 2u);
  auto& tcp = std::get<command::AddMapping>(cmds[0]);
  EXPECT_EQ(tcp.protocol, Protocol::kTcp);
  EXPECT_EQ(tcp.external_port, 4001);
  EXPECT_EQ(tcp.internal_port, 4001);
  EXPECT_EQ(tcp.internal_client, "10.0.1.2");
  EXPECT_EQ(tcp.lease, 3600s);
  EXPECT_EQ(tcp.description, "test-node");
  EXPECT_EQ(std::get<command::AddMapping>(cmds[1]).protocol, Protocol::kUdp);

  Clock::time_point t0{};
  // An empty result means success. Protocol and port together identify the mapping, so TCP 4001
  // and UDP 4001 are confirmed separately.
  c.on_add_result(Protocol::kTcp, 4001, {}, t0);
  c.on_add_result(Protocol::kUdp, 4001, {}, t0);
  auto ev = events(c);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<event::NewExternalAddr>(ev[0]).addr, ma("/ip4/11.0.0.101/tcp/4001"));
  EXPECT_EQ(std::get<event::NewExternalAddr>(ev[0]).listen_addr, ma("/ip4/10.0.1.2/tcp/4001"));
  // Only the IP part is swapped for the gateway's external one; the transport tail, here
  // /udp/4001/quic-v1, is kept.
  EXPECT_EQ(std::get<event::NewExternalAddr>(ev[1]).addr, ma("/ip4/11.0.0.101/udp/4001/quic-v1"));

  // A later listen address is mapped at once; a second entry of a port is not mapped twice.
  c.on_new_listen_addr(ma("/ip4/10.0.1.2/tcp/5000"));
  c.on_new_listen_addr(ma("/ip4/10.0.1.2/tcp/5000/p2p/12D3KooWBHSok5VTTtfRbL9P5bmNG3LJRm6WsNdTCkj5wjzR6M8p"));
  cmds = commands(c);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<command::AddMapping>(cmds[0]).external_port, 5000);
}

TEST(UpnpCore, RenewsAtHalfTheLeaseAndReportsLossAndRecovery) {
  Settings s;
  s.lease = 100s;
  auto c = ready({"/ip4/10.0.1.2/tcp/4001"}, s);
  commands(c);
  Clock::time_point t0{};
  c.on_add_result(Protocol::kTcp, 4001, {}, t0);
  events(c);
  // Half of the 100s lease, counted from the confirmation at t0. The ticks at 49s and 50s show
  // that the deadline itself already triggers the renewal.
  ASSERT_EQ(c.next_deadline(), t0 + 50s);
  c.on_tick(t0 + 49s);
  EXPECT_TRUE(commands(c).empty());
  c.on_tick(t0 + 50s);
  ASSERT_EQ(commands(c).size(), 1u);
  EXPECT_FALSE(c.next_deadline());  // waiting for the outcome
  c.on_add_result(Protocol::kTcp, 4001, {}, t0 + 51s);
  EXPECT_TRUE(events(c).empty());   // renewed quietly
  // The next renewal counts from the confirmation at 51s, not from the tick at 50s: 51 + 50 = 101.
  EXPECT_EQ(c.next_deadline(), t0 + 101s);

  // The gateway refuses the renewal: the external address is gone.
  c.on_tick(t0 + 101s);
  commands(c);
  c.on_add_result(Protocol::kTcp, 4001, base::err_text("AddPortMapping: ConflictInMappingEntry"), t0 + 101s);
  auto ev = events(c);
  // The lost address is reported before the reason for the failure.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<event::ExpiredExternalAddr>(ev[0]).addr, ma("/ip4/11.0.0.101/tcp/4001"));
  EXPECT_EQ(std::get<event::MappingFailed>(ev[1]).error, "AddPortMapping: ConflictInMappingEntry");
  // Tried again later; success brings it back.
  c.on_tick(t0 + 151s);
  // 50s after the refusal, again half the lease, the mapping has been requested once more.
  ASSERT_EQ(commands(c).size(), 1u);
  c.on_add_result(Protocol::kTcp, 4001, {}, t0 + 151s);
  ev = events(c);
  // Unlike the quiet renewal above, this success is announced, because the address had been
  // reported as expired.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::NewExternalAddr>(ev[0]));
}

TEST(UpnpCore, ExpiredListenAddressAndShutdownDeleteMappings) {
  auto c = ready({"/ip4/10.0.1.2/tcp/4001", "/ip4/10.0.1.2/udp/4001/quic-v1", "/ip4/10.0.1.2/tcp/4002"});
  // Clears the three add requests; the results below answer only two of them.
  commands(c);
  Clock::time_point t0{};
  c.on_add_result(Protocol::kTcp, 4001, {}, t0);
  c.on_add_result(Protocol::kUdp, 4001, {}, t0);
  events(c);  // TCP 4002 is still in flight

  c.on_expired_listen_addr(ma("/ip4/10.0.1.2/tcp/4001"));
  auto ev = events(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<event::ExpiredExternalAddr>(ev[0]).addr, ma("/ip4/11.0.0.101/tcp/4001"));
  auto cmds = commands(c);
  // Dropping one listen address deletes its mapping alone; UDP on the same port number stays.
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<command::DeleteMapping>(cmds[0]).external_port, 4001);
  EXPECT_EQ(std::get<command::DeleteMapping>(cmds[0]).protocol, Protocol::kTcp);

  c.shutdown();
  ev = events(c);
  ASSERT_EQ(ev.size(), 1u);  // only the active UDP mapping was an external address
  cmds = commands(c);
  // A mapping still in flight is deleted as well, since its add may yet succeed at the gateway.
  ASSERT_EQ(cmds.size(), 2u);  // UDP 4001 and the in-flight TCP 4002
  EXPECT_EQ(std::get<command::DeleteMapping>(cmds[0]).protocol, Protocol::kUdp);
  EXPECT_EQ(std::get<command::DeleteMapping>(cmds[1]).external_port, 4002);
  // The in-flight add completing afterwards changes nothing; new addresses are ignored.
  c.on_add_result(Protocol::kTcp, 4002, {}, t0);
  c.on_new_listen_addr(ma("/ip4/10.0.1.2/tcp/6000"));
  // Far beyond half of the default 3600s lease, so a mapping still scheduled for renewal would
  // show up here.
  c.on_tick(t0 + 10000s);
  EXPECT_TRUE(events(c).empty());
  EXPECT_TRUE(commands(c).empty());
  EXPECT_EQ(c.state(), UpnpCore::State::kShutdown);
}

TEST(UpnpCore, UnusableGatewaysMapNothing) {
  {
    UpnpCore c;
    c.start();
    commands(c);
    // The address is known before the search fails, so the empty command queue below shows that a
    // waiting address is not mapped either.
    c.on_new_listen_addr(ma("/ip4/10.0.1.2/tcp/4001"));
    c.on_search_result(base::err_text("no UPnP device answered the search"), {});
    auto ev = events(c);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<event::GatewayNotFound>(ev[0]).reason, "no UPnP device answered the search");
    EXPECT_TRUE(commands(c).empty());
    EXPECT_EQ(c.state(), UpnpCore::State::kNoGateway);
  }
  // Private, shared and unspecified addresses and unparsable text all end the same way: one event
  // carrying the text exactly as the gateway gave it, and no mapping.
  for (const char* external : {"10.1.2.3", "192.168.0.1", "100.64.0.7", "172.20.0.1", "0.0.0.0", "", "garbage"}) {
    SCOPED_TRACE(external);
    UpnpCore c;
    c.start();
    commands(c);
    c.on_new_listen_addr(ma("/ip4/10.0.1.2/tcp/4001"));
    c.on_search_result(gw(external), {});
    auto ev = events(c);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<event::NonRoutableGateway>(ev[0]).external_ip, external);
    EXPECT_TRUE(commands(c).empty());
  }
}

TEST(UpnpCore, RoutableIpv4) {
  struct Case {
    const char* ip;
    bool routable;
  };
  const Case cases[] = {
      {"11.0.0.101", true},   {"8.8.8.8", true},       {"172.32.0.1", true},   {"100.128.0.1", true},
      {"10.0.0.1", false},    {"172.16.0.1", false},   {"172.31.255.255", false}, {"192.168.1.1", false},
      {"100.64.0.1", false},  {"100.127.255.255", false}, {"127.0.0.1", false}, {"169.254.0.1", false},
      {"0.0.0.0", false},     {"224.0.0.1", false},    {"255.255.255.255", false}, {"192.0.2.1", false},
      {"198.18.0.1", false},  {"198.51.100.1", false}, {"203.0.113.9", false},  {"256.1.1.1", false},
      {"1.2.3", false},       {"1.2.3.4x", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_routable_ipv4(c.ip), c.routable) << c.ip;
}

}  // namespace
}  // namespace p2p::upnp
