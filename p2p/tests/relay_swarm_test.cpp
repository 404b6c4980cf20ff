// Circuit relay v2 and DCUtR on real swarms over 127.0.0.1: a peer reserves
// at a relay, another reaches it through the relay, bytes flow both ways;
// budgets, refusals and bad hop/stop input; the DCUtR upgrade to a direct
// connection.
#include <gtest/gtest.h>

#include <functional>

#include "p2p/dcutr/behaviour.hpp"
#include "p2p/identify/behaviour.hpp"
#include "p2p/relay/client.hpp"
#include "p2p/relay/framing.hpp"
#include "p2p/relay/io.hpp"
#include "p2p/relay/server_behaviour.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/tests/support/bytes.hpp"
#include "p2p/tests/support/swarm_node.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"

namespace p2p {
namespace VELTHORNE_UNITY_ID {
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kEcho = "/test/echo/1.0.0";

class EchoBehaviour : public swarm::Behaviour {
 public:
  std::string_view name() const override { return "echo"; }
  std::vector<std::string> inbound_protocols() const override { return {std::string(kEcho)}; }
  void on_inbound_stream(const swarm::ConnectionInfo&, const std::string&, std::shared_ptr<Stream> s) override {
    asio::co_spawn(cx_->executor(), serve(std::move(s)), asio::detached);
  }
  std::optional<swarm::ToSwarm> poll() override { return std::nullopt; }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<Stream> s) {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) break;
      if (!co_await s->write(base::BytesView(buf).first(*n))) co_return;
    }
    s->close_write();
  }
};

struct Options {
  std::optional<relay::ServerBehaviourSettings> server;  // run a relay server
  bool dcutr = false;
  dcutr::BehaviourSettings dcutr_settings;
  relay::ClientSettings client;
};

struct Node : test::SwarmNode {
  dcutr::Behaviour* dcutr = nullptr;

  Node(asio::any_io_executor ex, Options o = {}) : SwarmNode(ex) {
    auto client = relay::make_client(ex, key, o.client);
    std::unique_ptr<relay::ServerBehaviour> server;
    if (o.server) server = std::make_unique<relay::ServerBehaviour>(key, *o.server);
    std::unique_ptr<dcutr::Behaviour> d;
    if (o.dcutr) {
      d = std::make_unique<dcutr::Behaviour>(o.dcutr_settings);
      dcutr = d.get();
    }
    start(test::transports(std::move(client.transport), std::make_unique<tcp::TcpTransport>(ex, key)),
          test::behaviours(std::move(client.behaviour), std::move(server), std::move(d),
                           std::make_unique<identify::Behaviour>(key.public_key()), std::make_unique<EchoBehaviour>()));
  }
  asio::awaitable<Multiaddr> listen_tcp() { return listen_until(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"), false); }
  // Listens through `relay` (its full address); the circuit address once reserved.
  asio::awaitable<Multiaddr> listen_via(const Multiaddr& relay) {
    Multiaddr l = relay;
    l.push(Component{Proto::kP2pCircuit, base::Bytes()});
    return listen_until(l, true);
  }

 private:
  // Our full address (with /p2p/) once a listen address of the kind asked for appears.
  asio::awaitable<Multiaddr> listen_until(Multiaddr l, bool circuit) {
    auto r = swarm->listen(l);
    EXPECT_TRUE(r);
    auto e = co_await wait_for([circuit](const swarm::SwarmEvent& e) {
      auto* n = std::get_if<swarm::event::NewListenAddr>(&e);
      return n && n->addr.has(Proto::kP2pCircuit) == circuit;
    });
    Multiaddr a = std::get<swarm::event::NewListenAddr>(e).addr;
    a.push_p2p(id);
    co_return a;
  }
};

using test::child_event;
using test::pattern;
using test::run;

// Non-coroutine helpers: g++ 12 cannot build initializer lists inside coroutines.
void dial(Node& n, const PeerId& peer, const Multiaddr& addr) { EXPECT_TRUE(n.swarm->dial({peer, {addr}})); }
Multiaddr with_circuit(Multiaddr a) { return a.push({Proto::kP2pCircuit, {}}); }
std::vector<std::string> one(std::string p) { return std::vector<std::string>(1, std::move(p)); }

template <typename Alt, typename Var>
std::function<bool(const swarm::SwarmEvent&)> child_is(std::string_view name,
                                                       std::function<bool(const Alt&)> pred = nullptr) {
  return [name, pred](const swarm::SwarmEvent& e) {
    auto* v = child_event<Var>(e, name);
    auto* a = v ? std::get_if<Alt>(v) : nullptr;
    return a && (!pred || pred(*a));
  };
}

bool established_with(const swarm::SwarmEvent& e, const PeerId& p, bool circuit) {
  auto* c = std::get_if<swarm::event::ConnectionEstablished>(&e);
  return c && c->conn.peer == p && c->conn.remote_addr.has(Proto::kP2pCircuit) == circuit;
}

// Writes `data` on a new echo stream to `peer` and reads it back.
asio::awaitable<bool> echo(Node& from, const PeerId& peer, const base::Bytes& data) {
  auto protocols = one(std::string(kEcho));
  auto s = co_await from.swarm->open_stream(peer, protocols);
  if (!s) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto writer = [](std::shared_ptr<Stream> st, const base::Bytes* d) -> asio::awaitable<void> {
    auto w = co_await st->write(*d);
    (void)w;  // a failed write shows as a short echo
    st->close_write();
  };
  asio::co_spawn(ex, writer(*s, &data), asio::detached);
  auto back = co_await read_to_end(**s, data.size() + 1);
  co_return back && *back == data;
}

Options with_server(relay::ServerBehaviourSettings s) {
  Options o;
  o.server = std::move(s);
  return o;
}

relay::ServerBehaviourSettings server_settings() {
  relay::ServerBehaviourSettings s;
  s.exchange_timeout = 5s;
  return s;
}

TEST(RelaySwarm, ReservedPeerIsReachedThroughTheRelayBothWays) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    auto ex = ioc.get_executor();
    Node r(ex, with_server(server_settings())), a(ex), b(ex);
    Multiaddr raddr = co_await r.listen_tcp();
    Multiaddr circuit = co_await a.listen_via(raddr);
    // The address is the relay's, then /p2p-circuit, then ours.
    EXPECT_EQ(circuit.to_string(), raddr.to_string() + "/p2p-circuit/p2p/" + a.id.to_string());
    co_await a.wait_for(child_is<relay::client_event::ReservationAccepted, relay::ClientEvent>("relay_client"));
    co_await r.wait_for(child_is<relay::server_event::ReservationAccepted, relay::ServerEvent>(
        "relay_server", [&](const auto& e) { return e.peer == a.id && !e.renewed; }));

    dial(b, a.id, circuit);
    auto est = co_await b.wait_for([&](const swarm::SwarmEvent& e) { return established_with(e, a.id, true); });
    EXPECT_TRUE(std::get<swarm::event::ConnectionEstablished>(est).conn.outbound);
    auto in = co_await a.wait_for([&](const swarm::SwarmEvent& e) { return established_with(e, b.id, true); });
    EXPECT_FALSE(std::get<swarm::event::ConnectionEstablished>(in).conn.outbound);
    co_await r.wait_for(child_is<relay::server_event::CircuitAccepted, relay::ServerEvent>(
        "relay_server", [&](const auto& e) { return e.src == b.id && e.dst == a.id; }));
    // Each end's relay client reports the circuit, naming the relay and the other end.
    co_await b.wait_for(child_is<relay::client_event::OutboundCircuitEstablished, relay::ClientEvent>(
        "relay_client", [&](const auto& e) { return e.relay == r.id && e.target == a.id; }));
    co_await a.wait_for(child_is<relay::client_event::InboundCircuitEstablished, relay::ClientEvent>(
        "relay_client", [&](const auto& e) { return e.relay == r.id && e.src == b.id; }));

    // Larger than one Yamux window and one relay read, both directions at once.
    auto to_a = pattern(600000, 1), to_b = pattern(300000, 7);
    bool ab = false, ba = false;
    auto sig = std::make_shared<Signal>(ex);
    int left = 2;
    auto go = [&](Node& from, const PeerId& to, const base::Bytes& d, bool& ok) -> asio::awaitable<void> {
      ok = co_await echo(from, to, d);
      --left;
      sig->notify();
    };
    asio::co_spawn(ex, go(b, a.id, to_a, ab), asio::detached);
    asio::co_spawn(ex, go(a, b.id, to_b, ba), asio::detached);
    while (left > 0) co_await sig->wait();
    EXPECT_TRUE(ab);
    EXPECT_TRUE(ba);
    // Nothing went direct: each side has only the relayed connection to the other.
    for (const auto& e : b.seen) EXPECT_FALSE(established_with(e, a.id, false));
  });
}

TEST(RelaySwarm, CircuitOverItsByteBudgetIsClosed) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    auto ex = ioc.get_executor();
    auto st = server_settings();
    st.core.max_circuit_bytes = 200000;
    Node r(ex, with_server(st)), a(ex), b(ex);
    Multiaddr circuit = co_await a.listen_via(co_await r.listen_tcp());
    dial(b, a.id, circuit);
    co_await b.wait_for([&](const swarm::SwarmEvent& e) { return established_with(e, a.id, true); });
    // Within the budget: fine. Then far past it: the relay cuts the circuit.
    EXPECT_TRUE(co_await echo(b, a.id, pattern(20000, 3)));
    EXPECT_FALSE(co_await echo(b, a.id, pattern(400000, 5)));
    auto closed = co_await r.wait_for(child_is<relay::server_event::CircuitClosed, relay::ServerEvent>("relay_server"));
    auto& c = std::get<relay::server_event::CircuitClosed>(*child_event<relay::ServerEvent>(closed, "relay_server"));
    EXPECT_EQ(c.reason, relay::CircuitCloseReason::kDataLimit);
    // The budget holds per direction; the last read is counted, never forwarded.
    EXPECT_GT(c.from_src, 200000u);
    EXPECT_LE(c.from_src, 200000u + 16384u);
    EXPECT_LE(c.from_dst, 200000u);
    EXPECT_EQ(c.bytes, c.from_src + c.from_dst);
    co_await b.wait_for([&](const swarm::SwarmEvent& e) {
      auto* cl = std::get_if<swarm::event::ConnectionClosed>(&e);
      return cl && cl->conn.peer == a.id && cl->conn.remote_addr.has(Proto::kP2pCircuit);
    });
  });
}

TEST(RelaySwarm, LostReservationWithdrawsTheAddressAndIsAskedForAgain) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    auto ex = ioc.get_executor();
    Options quick;
    quick.client.reserve_again_after = 50ms;
    Node r(ex, with_server(server_settings())), a(ex, quick);
    Multiaddr circuit = co_await a.listen_via(co_await r.listen_tcp());
    auto has_circuit = [&] {
      for (const auto& l : a.swarm->listen_addresses())
        if (l.has(Proto::kP2pCircuit)) return true;
      return false;
    };
    EXPECT_TRUE(has_circuit());
    // The relay drops the connection the reservation lives on.
    auto est = co_await r.wait_for([&](const swarm::SwarmEvent& e) { return established_with(e, a.id, false); });
    r.swarm->close_connection(std::get<swarm::event::ConnectionEstablished>(est).conn.id);
    co_await a.wait_for(child_is<relay::client_event::ReservationLost, relay::ClientEvent>("relay_client"));
    EXPECT_FALSE(has_circuit());
    // Reconnected and reserved again: the same address is back.
    auto is_accepted = child_is<relay::client_event::ReservationAccepted, relay::ClientEvent>("relay_client");
    std::size_t accepted = 0;
    while (accepted < 2) {
      accepted = 0;
      for (const auto& e : a.seen) accepted += is_accepted(e);
      if (accepted < 2) co_await a.got->wait();
    }
    EXPECT_TRUE(has_circuit());
    Multiaddr bare = circuit.without_peer_id();
    auto addrs = a.swarm->listen_addresses();
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), bare), addrs.end());
  });
}

TEST(RelaySwarm, ReservationRefusedWhenLimitsAreHit) {
  struct Case {
    const char* name;
    std::function<void(relay::ServerSettings&)> tweak;
    relay::Status status;
  };
  const Case cases[] = {
      {"table full", [](relay::ServerSettings& s) { s.max_reservations = 1; }, relay::Status::kReservationRefused},
      {"limiter refuses",
       [](relay::ServerSettings& s) {
         // Lets the first peer through, refuses the rest.
         struct FirstOnly : relay::AdmissionLimiter {
           std::optional<PeerId> first;
           bool admits(const PeerId& p, const Multiaddr&, relay::Instant) override {
             if (!first) first = p;
             return *first == p;
           }
         };
         s.reservation_limiters.push_back(std::make_shared<FirstOnly>());
       },
       relay::Status::kResourceLimitExceeded},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    run([&](asio::io_context& ioc) -> asio::awaitable<void> {
      auto ex = ioc.get_executor();
      auto st = server_settings();
      tc.tweak(st.core);
      Node r(ex, with_server(st)), a(ex), c(ex);
      Multiaddr raddr = co_await r.listen_tcp();
      co_await a.listen_via(raddr);
      EXPECT_TRUE(c.swarm->listen(with_circuit(raddr)));
      auto f = co_await c.wait_for(child_is<relay::client_event::ReservationFailed, relay::ClientEvent>("relay_client"));
      auto& failed = std::get<relay::client_event::ReservationFailed>(*child_event<relay::ClientEvent>(f, "relay_client"));
      EXPECT_EQ(failed.error, relay::ReserveErrc::kRefused);
      EXPECT_EQ(failed.status, tc.status);
      co_await r.wait_for(child_is<relay::server_event::ReservationDenied, relay::ServerEvent>(
          "relay_server", [&](const auto& e) { return e.peer == c.id && e.status == tc.status; }));
      // The refused peer has no circuit address.
      for (const auto& e : c.seen) {
        auto* na = std::get_if<swarm::event::NewListenAddr>(&e);
        EXPECT_FALSE(na && na->addr.has(Proto::kP2pCircuit));
      }
    });
  }
}

struct BadRequest {
  const char* name;
  PeerId to;
  std::string protocol;
  base::Bytes bytes;
  relay::Status status;
};

// Outside the coroutine: g++ 12 cannot build initializer lists in one.
std::vector<BadRequest> bad_requests(const PeerId& relay_id, const PeerId& client_id, const PeerId& unreserved) {
  auto connect_to = [](const PeerId& p) {
    return relay::frame(relay::encode(relay::HopMessage{relay::HopType::kConnect, relay::PeerInfo{p, {}}, {}, {}, {}}));
  };
  const std::string hop(relay::kHopProtocolId), stop(relay::kStopProtocolId);
  const base::Bytes garbage = relay::frame(base::Bytes{0x08, 0x01, 0x12, 0x05, 0x0a});  // cut-off field
  return {
      {"connect to the relay itself", relay_id, hop, connect_to(relay_id), relay::Status::kNoReservation},
      {"connect to an unreserved peer", relay_id, hop, connect_to(unreserved), relay::Status::kNoReservation},
      {"malformed hop", relay_id, hop, garbage, relay::Status::kMalformedMessage},
      {"hop without a type", relay_id, hop, relay::frame(base::Bytes{}), relay::Status::kMalformedMessage},
      {"status on hop", relay_id, hop,
       relay::frame(relay::encode(relay::HopMessage{relay::HopType::kStatus, {}, {}, {}, relay::Status::kOk})),
       relay::Status::kUnexpectedMessage},
      {"malformed stop", client_id, stop, garbage, relay::Status::kMalformedMessage},
      {"stop connect without a peer", client_id, stop,
       relay::frame(relay::encode(relay::StopMessage{relay::StopType::kConnect, {}, {}, {}})),
       relay::Status::kMalformedMessage},
      // The sender is no relay the client listens through.
      {"stop from a peer that is no relay of ours", client_id, stop,
       relay::frame(relay::encode(relay::StopMessage{relay::StopType::kConnect, relay::PeerInfo{unreserved, {}}, {}, {}})),
       relay::Status::kNoReservation},
  };
}

// Raw hop and stop exchanges with bad or pointless requests.
TEST(RelaySwarm, BadHopAndStopRequestsGetTheirStatus) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    auto ex = ioc.get_executor();
    Node r(ex, with_server(server_settings())), a(ex), b(ex), lonely(ex);
    Multiaddr raddr = co_await r.listen_tcp();
    co_await a.listen_via(raddr);
    Multiaddr laddr = co_await lonely.listen_tcp();
    dial(b, r.id, raddr);
    co_await b.wait_for([&](const swarm::SwarmEvent& e) { return established_with(e, r.id, false); });
    dial(b, a.id, co_await a.listen_tcp());
    co_await b.wait_for([&](const swarm::SwarmEvent& e) { return established_with(e, a.id, false); });
    dial(lonely, r.id, raddr);
    co_await lonely.wait_for([&](const swarm::SwarmEvent& e) { return established_with(e, r.id, false); });
    (void)laddr;

    const auto cases = bad_requests(r.id, a.id, lonely.id);
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      auto protocols = one(tc.protocol);
      auto s = co_await b.swarm->open_stream(tc.to, protocols);
      EXPECT_TRUE(s);
      if (!s) continue;
      EXPECT_TRUE(co_await (*s)->write(tc.bytes));
      base::Bytes buf;
      auto reply = co_await relay::read_frame(**s, buf, relay::kMaxMessageSize);
      EXPECT_TRUE(reply);
      if (!reply) continue;
      std::optional<relay::Status> status;
      if (tc.protocol == relay::kHopProtocolId) {
        auto m = relay::decode_hop(*reply);
        EXPECT_TRUE(m && m->type == relay::HopType::kStatus);
        if (m) status = m->status;
      } else {
        auto m = relay::decode_stop(*reply);
        EXPECT_TRUE(m && m->type == relay::StopType::kStatus);
        if (m) status = m->status;
      }
      EXPECT_EQ(status, tc.status);
    }
    // The relay refused each circuit without opening anything.
    EXPECT_EQ(r.swarm->connected_peers().size(), 3u);

    // A circuit to ourselves is not dialled.
    Multiaddr self_circuit = with_circuit(raddr);
    self_circuit.push_p2p(b.id);
    auto to_self = b.swarm->dial({std::nullopt, {self_circuit}});
    EXPECT_TRUE(to_self);
    auto err = co_await b.wait_for([](const swarm::SwarmEvent& e) {
      return std::holds_alternative<swarm::event::OutgoingConnectionError>(e);
    });
    EXPECT_NE(std::get<swarm::event::OutgoingConnectionError>(err).message().find("the address is our own"),
              std::string::npos)
        << std::get<swarm::event::OutgoingConnectionError>(err).message();
    // Through the relay to an unreserved peer: the relay's status is the error.
    Multiaddr unreserved = with_circuit(raddr);
    unreserved.push_p2p(lonely.id);
    dial(b, lonely.id, unreserved);
    auto err2 = co_await b.wait_for([&](const swarm::SwarmEvent& e) {
      auto* o = std::get_if<swarm::event::OutgoingConnectionError>(&e);
      return o && o->peer == lonely.id;
    });
    EXPECT_NE(std::get<swarm::event::OutgoingConnectionError>(err2).message().find("NO_RESERVATION"),
              std::string::npos);
  });
}

TEST(RelaySwarm, DcutrUpgradesTheRelayedConnectionToADirectOne) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    auto ex = ioc.get_executor();
    Options punch;
    punch.dcutr = true;
    Node r(ex, with_server(server_settings())), a(ex, punch), b(ex, punch);
    Multiaddr raddr = co_await r.listen_tcp();
    co_await a.listen_tcp();
    co_await b.listen_tcp();
    Multiaddr circuit = co_await a.listen_via(raddr);
    dial(b, a.id, circuit);
    // a accepted the relayed connection, so a starts; both see the upgrade.
    auto is_ok = child_is<dcutr::event::UpgradeSucceeded, dcutr::Event>("dcutr");
    auto ea = co_await a.wait_for(is_ok);
    auto eb = co_await b.wait_for(is_ok);
    std::vector<const swarm::SwarmEvent*> both;  // g++ 12: no braced lists in coroutines
    both.push_back(&ea);
    both.push_back(&eb);
    for (auto* e : both) {
      auto& ok = std::get<dcutr::event::UpgradeSucceeded>(*child_event<dcutr::Event>(*e, "dcutr"));
      EXPECT_FALSE(ok.direct_addr.has(Proto::kP2pCircuit));
      EXPECT_NE(ok.direct, ok.relayed);
    }
    // Drop the relayed connection; data goes over the direct one. Both ends
    // wait until their end of it is gone: until the close has come through
    // the relay, a's end still takes streams it cannot open.
    auto& okb = std::get<dcutr::event::UpgradeSucceeded>(*child_event<dcutr::Event>(eb, "dcutr"));
    auto& oka = std::get<dcutr::event::UpgradeSucceeded>(*child_event<dcutr::Event>(ea, "dcutr"));
    b.swarm->close_connection(okb.relayed);
    co_await b.wait_for([&](const swarm::SwarmEvent& e) {
      auto* cl = std::get_if<swarm::event::ConnectionClosed>(&e);
      return cl && cl->conn.id == okb.relayed;
    });
    co_await a.wait_for([&](const swarm::SwarmEvent& e) {
      auto* cl = std::get_if<swarm::event::ConnectionClosed>(&e);
      return cl && cl->conn.id == oka.relayed;
    });
    EXPECT_TRUE(co_await echo(b, a.id, pattern(100000, 9)));
    EXPECT_TRUE(co_await echo(a, b.id, pattern(100000, 11)));
  });
}

TEST(RelaySwarm, DcutrUpgradeStartedOnDemand) {
  run([](asio::io_context& ioc) -> asio::awaitable<void> {
    auto ex = ioc.get_executor();
    Options manual;
    manual.dcutr = true;
    manual.dcutr_settings.upgrade_automatically = false;
    Node r(ex, with_server(server_settings())), a(ex, manual), b(ex, manual);
    Multiaddr raddr = co_await r.listen_tcp();
    co_await a.listen_tcp();
    co_await b.listen_tcp();
    Multiaddr circuit = co_await a.listen_via(raddr);
    dial(b, a.id, circuit);
    co_await a.wait_for([&](const swarm::SwarmEvent& e) { return established_with(e, b.id, true); });
    co_await b.wait_for([&](const swarm::SwarmEvent& e) { return established_with(e, a.id, true); });
    auto any_dcutr = [](const swarm::SwarmEvent& e) { return child_event<dcutr::Event>(e, "dcutr") != nullptr; };
    EXPECT_FALSE(std::any_of(a.seen.begin(), a.seen.end(), any_dcutr));  // nothing started by itself
    // The side that dialled through the relay cannot start; the one that accepted can, once.
    auto from_b = b.dcutr->start_upgrade(a.id);
    EXPECT_FALSE(from_b);
    if (!from_b) {
      EXPECT_EQ(from_b.error(), dcutr::StartErrc::kNoRelayedConnection);
    }
    EXPECT_TRUE(a.dcutr->start_upgrade(b.id));
    auto again = a.dcutr->start_upgrade(b.id);
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error(), dcutr::StartErrc::kInProgress);
    }
    auto is_ok = child_is<dcutr::event::UpgradeSucceeded, dcutr::Event>("dcutr");
    co_await a.wait_for(is_ok);
    co_await b.wait_for(is_ok);
    auto done = a.dcutr->start_upgrade(b.id);
    EXPECT_FALSE(done);
    if (!done) {
      EXPECT_EQ(done.error(), dcutr::StartErrc::kAlreadyDirect);
    }
  });
}

}  // namespace
}  // namespace p2p
