// The node's swarm as build_swarm composes it, with real sockets inside a
// namespace of the test's own (root only): the twelve children and their
// protocols, listener choices, identify and Kademlia between two nodes, the
// proxy protocol over TCP and QUIC with its frame limit, stream limit and
// inbound budgets, the outbound-only registry, gossip through a middle node,
// and a relayed path through a node that relays for others, with its leech
// lockouts.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <filesystem>
#include <future>

#include "base/log.hpp"
#include "network/src/node/start.hpp"
#include "network/src/proxy/frame.hpp"
#include "network/src/swarm/protocols.hpp"
#include "network/tests/support/node_fixture.hpp"

namespace VELTHORNE_UNITY_ID {

namespace asio = boost::asio;
namespace sw = p2p::swarm;
namespace rr = p2p::reqresp;
using namespace std::chrono_literals;
using network::SwarmSettings;
using network::test::run_in_namespace;
using network::test::sleep_for;
using network::test::TestNode;
using ProxyEvents = network::ProxyBehaviour::EventTypes;

p2p::Multiaddr ma(const std::string& s) { return *p2p::Multiaddr::parse(s); }

SwarmSettings listen_on(std::vector<std::string> addrs, bool relay = false) {
  SwarmSettings s;
  for (auto& a : addrs) s.listen.push_back(ma(a));
  s.peer_relay = relay;
  return s;
}

// The response (or failure) of proxy request `id` at `n`.
asio::awaitable<ProxyEvents::Event> proxy_outcome(TestNode& n, rr::RequestId id) {
  co_return co_await n.wait_child<"proxy">([id](const ProxyEvents::Event& e) {
    return std::visit([id](const auto& x) { return x.id == id; }, e);
  });
}

base::Bytes bytes_of(std::string_view s) { return base::to_bytes(s); }

TEST(NodeSwarm, ChildrenProtocolsAndListeners) {
  NODE_TEST_NEEDS_ROOT();
  run_in_namespace("nsw", [](asio::io_context& ioc) -> asio::awaitable<void> {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto log = base::logger("velthorne_network::swarm");
    log->sinks().push_back(sink);
    log->set_level(spdlog::level::info);
    // The namespace has no IPv6 route: the IPv6 listen addresses are skipped.
    auto a = TestNode::start(ioc, 1, listen_on({"/ip4/127.0.0.1/tcp/0", "/ip6/::/tcp/0", "/ip6/::/udp/0/quic-v1"}));
    co_await a->listen_addr("/tcp/");
    int skipped = 0;
    for (const auto& l : sink->last_formatted())
      skipped += l.find("F-9: skipping IPv6 listen addr (no working outbound IPv6)") != std::string::npos;
    EXPECT_EQ(skipped, 2);
    log->sinks().pop_back();

    EXPECT_FALSE(a->built.leech_lockouts);
    EXPECT_EQ(a->behaviour().find<"relay_server">(), nullptr);
    EXPECT_EQ(a->behaviour().get<"kademlia">().mode(), p2p::kad::Mode::kClient);
    auto protos = a->swarm().behaviour().inbound_protocols();
    auto has = [&](std::string_view p) { return std::find(protos.begin(), protos.end(), p) != protos.end(); };
    // Kademlia starts as a client: it offers its protocol once the event loop
    // makes it a server, and never the public DHT's.
    EXPECT_FALSE(has("/velthorne/kad/1.0.0"));
    a->behaviour().get<"kademlia">().set_mode(p2p::kad::Mode::kServer);
    protos = a->swarm().behaviour().inbound_protocols();
    EXPECT_TRUE(has("/velthorne/kad/1.0.0"));
    EXPECT_FALSE(has("/ipfs/kad/1.0.0"));
    EXPECT_TRUE(has("/velthorne/tensor/1.0.0"));
    EXPECT_FALSE(has("/velthorne/registry/1.0.0"));  // outbound only
    EXPECT_FALSE(has("/libp2p/circuit/relay/0.2.0/hop"));
    EXPECT_TRUE(has("/libp2p/circuit/relay/0.2.0/stop"));
    EXPECT_TRUE(has("/ipfs/id/1.0.0"));
    EXPECT_TRUE(has("/meshsub/1.1.0"));
    EXPECT_TRUE(has("/libp2p/dcutr"));

    auto r = TestNode::start(ioc, 2, listen_on({}, true));  // no listeners at all is fine
    CO_ASSERT(r);
    EXPECT_TRUE(r->built.leech_lockouts);
    CO_ASSERT(r->behaviour().find<"relay_server">() != nullptr);
    protos = r->swarm().behaviour().inbound_protocols();
    EXPECT_TRUE(has("/libp2p/circuit/relay/0.2.0/hop"));
    EXPECT_TRUE(r->swarm().listen_addresses().empty());

    // An address no transport takes fails the build with the stack's text.
    auto bad = network::build_swarm(ioc.get_executor(), *network::test::test_identity(3),
                                    listen_on({"/ip4/127.0.0.1/tcp/0", "/dns4/localhost/tcp/0"}));
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_NE(bad.error().find("/dns4/localhost/tcp/0"), std::string::npos) << bad.error();
    }
  });
}

TEST(NodeSwarm, TwoNodesIdentifyRouteAndProxyOverTcpAndQuic) {
  NODE_TEST_NEEDS_ROOT();
  run_in_namespace("nsw", [](asio::io_context& ioc) -> asio::awaitable<void> {
    auto a = TestNode::start(ioc, 11, listen_on({"/ip4/127.0.0.1/tcp/0"}));
    auto b = TestNode::start(ioc, 12, listen_on({"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"}));
    auto tcp = co_await b->listen_addr("/tcp/");
    auto quic = co_await b->listen_addr("/quic-v1");
    b->behaviour().get<"kademlia">().set_mode(p2p::kad::Mode::kServer);  // as the event loop does once reachable

    EXPECT_TRUE(a->swarm().dial({b->peer(), {tcp}}));
    auto idf = co_await a->wait_child<"identify">([&](const p2p::identify::Event& e) {
      auto* r = std::get_if<p2p::identify::event::Received>(&e);
      return r && r->peer == b->peer();
    });
    const auto& info = std::get<p2p::identify::event::Received>(idf).info;
    EXPECT_EQ(info.protocol_version, "velthorne/0.1.0");
    auto speaks = [&](std::string_view p) {
      return std::find(info.protocols.begin(), info.protocols.end(), p) != info.protocols.end();
    };
    EXPECT_TRUE(speaks("/velthorne/kad/1.0.0"));
    EXPECT_TRUE(speaks("/velthorne/tensor/1.0.0"));
    // Kademlia enters the identified peer (it speaks our DHT protocol).
    co_await a->wait_child<"kademlia">([&](const p2p::kad::Event& e) {
      auto* u = std::get_if<p2p::kad::event::RoutingUpdated>(&e);
      return u && u->peer == b->peer();
    });

    // Proxy exchanges over TCP: an empty one and 3 MiB (several read pieces).
    for (std::size_t n : {std::size_t{0}, std::size_t{3} << 20}) {
      base::Bytes req(n);
      for (std::size_t i = 0; i < n; ++i) req[i] = static_cast<std::uint8_t>(i * 13);
      auto id = a->proxy().send_request(b->peer(), req);
      auto out = co_await proxy_outcome(*a, id);
      auto* resp = std::get_if<ProxyEvents::Response>(&out);
      EXPECT_TRUE(resp) << n;
      if (resp) {
        EXPECT_EQ(resp->response, req) << n;
      }
    }

    // The registry is outbound only: asking B fails negotiation, B is unaffected.
    auto q = a->behaviour().get<"registry">().send_request(b->peer(), {"a/b/c/d"});
    auto failed = co_await a->wait_child<"registry">([&](const network::RegistryBehaviour::Event& e) {
      auto* f = std::get_if<rr::event::OutboundFailed>(&e);
      return f && f->id == q;
    });
    EXPECT_EQ(std::get<rr::event::OutboundFailed>(failed).error, rr::OutboundFailure::kUnsupportedProtocols);

    // Over QUIC from a third node: the same peer id, the same protocol.
    auto c = TestNode::start(ioc, 13, listen_on({"/ip4/127.0.0.1/udp/0/quic-v1"}));
    EXPECT_TRUE(c->swarm().dial({b->peer(), {quic}}));
    co_await c->wait_for([&](const sw::SwarmEvent& e) {
      auto* est = std::get_if<sw::event::ConnectionEstablished>(&e);
      return est && est->conn.peer == b->peer() && est->conn.remote_addr.to_string().find("quic-v1") != std::string::npos;
    });
    auto qid = c->proxy().send_request(b->peer(), bytes_of("over quic"));
    auto qout = co_await proxy_outcome(*c, qid);
    auto* qresp = std::get_if<ProxyEvents::Response>(&qout);
    EXPECT_TRUE(qresp);
    if (qresp) {
      EXPECT_EQ(qresp->response, bytes_of("over quic"));
    }
  });
}

// Writes raw bytes on a proxy stream to `to` and reads what comes back until
// the stream ends or breaks.
asio::awaitable<std::pair<base::Bytes, bool>> raw_proxy_exchange(TestNode& from, const p2p::PeerId& to, base::Bytes raw,
                                                                 bool close = true) {
  std::vector<std::string> protocols{std::string(network::swarm::kProxyProtocol)};
  auto s = co_await from.swarm().open_stream(to, std::move(protocols));
  if (!s) co_return std::pair{base::Bytes{}, false};
  auto w = co_await (*s)->write(raw);
  if (!w) co_return std::pair{base::Bytes{}, false};
  if (close) (*s)->close_write();
  base::Bytes got;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await (*s)->read_some(buf);
    if (!n) co_return std::pair{got, false};
    if (*n == 0) co_return std::pair{got, true};
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(NodeSwarm, HostileFramesAndStreamFloodsLeaveTheNodeServing) {
  NODE_TEST_NEEDS_ROOT();
  run_in_namespace("nsw", [](asio::io_context& ioc) -> asio::awaitable<void> {
    auto a = TestNode::start(ioc, 21, listen_on({"/ip4/127.0.0.1/tcp/0"}));
    auto b = TestNode::start(ioc, 22, listen_on({"/ip4/127.0.0.1/tcp/0"}));
    a->swarm().add_peer_address(b->peer(), co_await b->listen_addr("/tcp/"));

    // A length over 100 MiB: the stream is reset before any body byte counts.
    const base::Bytes over_limit{0x06, 0x40, 0x00, 0x01, 1, 2, 3};
    auto [over, over_clean] = co_await raw_proxy_exchange(*a, b->peer(), over_limit);
    EXPECT_FALSE(over_clean);
    EXPECT_TRUE(over.empty());
    // The stream ends inside a frame: no request reaches B's handler.
    const base::Bytes cut_short{0, 0, 0, 10, 1, 2, 3};
    auto [eof, eof_clean] = co_await raw_proxy_exchange(*a, b->peer(), cut_short);
    EXPECT_FALSE(eof_clean);
    EXPECT_TRUE(eof.empty());
    for (const auto& e : b->seen) {
      auto* p = TestNode::child_event<"proxy">(e);
      EXPECT_FALSE(p && std::holds_alternative<ProxyEvents::Request>(*p));
    }

    // 100 exchanges open at once on one connection are the limit; the 101st
    // stream is refused while they wait (B's answers are held back).
    std::vector<rr::RequestId> held;
    b->on_proxy_request = [&](TestNode&, const ProxyEvents::Request& r) { held.push_back(r.id); };
    std::vector<rr::RequestId> sent;
    for (int i = 0; i < 100; ++i) sent.push_back(a->proxy().send_request(b->peer(), bytes_of("held")));
    while (held.size() < 100) co_await sleep_for(5ms);
    const base::Bytes one_byte{0, 0, 0, 1, 7};
    auto [extra, extra_clean] = co_await raw_proxy_exchange(*a, b->peer(), one_byte);
    EXPECT_FALSE(extra_clean);
    co_await b->wait_child<"proxy">([](const ProxyEvents::Event& e) {
      auto* f = std::get_if<rr::event::InboundFailed>(&e);
      return f && f->error == rr::InboundFailure::kStreamLimit;
    });
    for (auto id : held) EXPECT_TRUE(b->proxy().send_response(id, bytes_of("late")));
    for (auto id : sent) {
      auto out = co_await proxy_outcome(*a, id);
      EXPECT_TRUE(std::holds_alternative<ProxyEvents::Response>(out));
    }
    // And B still serves normally.
    b->on_proxy_request = [](TestNode& n, const ProxyEvents::Request& r) {
      auto copy = r.request;
      n.proxy().send_response(r.id, std::move(copy));
    };
    auto id = a->proxy().send_request(b->peer(), bytes_of("still there"));
    auto out = co_await proxy_outcome(*a, id);
    auto* resp = std::get_if<ProxyEvents::Response>(&out);
    EXPECT_TRUE(resp);
    if (resp) {
      EXPECT_EQ(resp->response, bytes_of("still there"));
    }
  });
}

TEST(NodeSwarm, InboundBudgetsShedOnlyTheOverBudgetRequests) {
  NODE_TEST_NEEDS_ROOT();
  run_in_namespace("nsw", [](asio::io_context& ioc) -> asio::awaitable<void> {
    auto s = listen_on({"/ip4/127.0.0.1/tcp/0"});
    s.inbound_budget = {1 << 20, (3 << 20) / 2};  // 1 MiB a peer, 1.5 MiB in all
    auto b = TestNode::start(ioc, 31, s);
    auto a = TestNode::start(ioc, 32, listen_on({}));
    auto c = TestNode::start(ioc, 33, listen_on({}));
    auto addr = co_await b->listen_addr("/tcp/");
    a->proxy().add_address(b->peer(), addr);
    c->proxy().add_address(b->peer(), addr);

    // B holds every request it is given until told to answer.
    std::vector<rr::RequestId> held;
    b->on_proxy_request = [&](TestNode&, const ProxyEvents::Request& r) { held.push_back(r.id); };
    base::Bytes big(700 << 10, 0x10);  // 700 KiB buffered serve requests
    auto a1 = a->proxy().send_request(b->peer(), big);
    while (held.size() < 1) co_await sleep_for(5ms);
    EXPECT_EQ(b->proxy().budget()->in_flight(a->peer()), big.size());
    // A's second request does not fit A's 1 MiB: answered overloaded at once.
    auto a2 = a->proxy().send_request(b->peer(), big);
    auto shed = co_await proxy_outcome(*a, a2);
    auto* reply = std::get_if<ProxyEvents::Response>(&shed);
    EXPECT_TRUE(reply);
    if (reply) {
      EXPECT_EQ(reply->response, network::proxy::overload_reply(0x10));
    }
    base::Bytes open{0x13, 1, 2, 3};
    open.resize(400 << 10);
    auto a3 = a->proxy().send_request(b->peer(), open);  // a stream open gets the one-byte status
    auto shed_open = co_await proxy_outcome(*a, a3);
    auto* open_reply = std::get_if<ProxyEvents::Response>(&shed_open);
    EXPECT_TRUE(open_reply);
    if (open_reply) {
      EXPECT_EQ(open_reply->response, base::Bytes{0xF4});
    }
    // C still fits in the total budget and is served.
    auto c1 = c->proxy().send_request(b->peer(), big);
    while (held.size() < 2) co_await sleep_for(5ms);
    EXPECT_EQ(b->proxy().budget()->in_flight(), 2 * big.size());
    for (auto id : held) EXPECT_TRUE(b->proxy().send_response(id, bytes_of("done")));
    auto ra = co_await proxy_outcome(*a, a1);
    auto rc = co_await proxy_outcome(*c, c1);
    EXPECT_TRUE(std::holds_alternative<ProxyEvents::Response>(ra));
    EXPECT_TRUE(std::holds_alternative<ProxyEvents::Response>(rc));
    // Answered requests give their bytes back.
    co_await b->wait_child<"proxy">([&](const ProxyEvents::Event& e) {
      return std::holds_alternative<rr::event::ResponseSent>(e) && b->proxy().budget()->in_flight() == 0;
    });
    EXPECT_EQ(b->proxy().budget()->in_flight(), 0u);
  });
}

TEST(NodeSwarm, GossipReachesAThirdNodeThroughTheMiddleOne) {
  NODE_TEST_NEEDS_ROOT();
  run_in_namespace("nsw", [](asio::io_context& ioc) -> asio::awaitable<void> {
    auto a = TestNode::start(ioc, 41, listen_on({"/ip4/127.0.0.1/tcp/0"}));
    auto b = TestNode::start(ioc, 42, listen_on({"/ip4/127.0.0.1/tcp/0"}));
    auto c = TestNode::start(ioc, 43, listen_on({"/ip4/127.0.0.1/tcp/0"}));
    auto bt = co_await b->listen_addr("/tcp/");
    EXPECT_TRUE(a->swarm().dial({b->peer(), {bt}}));
    EXPECT_TRUE(c->swarm().dial({b->peer(), {bt}}));
    const std::string topic(network::swarm::kEventsTopic);
    // B's mesh on the topic holds both (after the first heartbeat).
    while (b->behaviour().get<"gossipsub">().core().mesh_peers(topic).size() < 2) co_await sleep_for(50ms);
    auto published = a->behaviour().get<"gossipsub">().publish(topic, bytes_of("PEER_DEPARTED test"));
    EXPECT_TRUE(published) << (published ? "" : p2p::gossipsub::to_string(published.error()));
    auto got = co_await c->wait_child<"gossipsub">([](const p2p::gossipsub::Event& e) {
      return std::holds_alternative<p2p::gossipsub::event::Message>(e);
    });
    const auto& m = std::get<p2p::gossipsub::event::Message>(got);
    EXPECT_EQ(m.message.data, bytes_of("PEER_DEPARTED test"));
    EXPECT_EQ(m.author, a->peer());  // signed by A
    EXPECT_EQ(m.propagation_source, b->peer());  // forwarded by B
  }, std::chrono::seconds(60));
}

}  // namespace

namespace VELTHORNE_UNITY_ID {

TEST(NodeSwarm, RelayedPathAndLeechLockouts) {
  NODE_TEST_NEEDS_ROOT();
  run_in_namespace("nsw", [](asio::io_context& ioc) -> asio::awaitable<void> {
    auto r = TestNode::start(ioc, 51, listen_on({"/ip4/127.0.0.1/tcp/0"}, true));
    auto a = TestNode::start(ioc, 52, listen_on({}));
    auto b = TestNode::start(ioc, 53, listen_on({}));
    auto c = TestNode::start(ioc, 54, listen_on({}));
    const auto raddr = co_await r->listen_addr("/tcp/");
    const std::string relay = raddr.to_string() + "/p2p/" + r->peer().to_string();

    // C is locked out: the relay refuses its reservation.
    network::insert_leech_lockout(*r->built.leech_lockouts, c->peer(), network::now_unix_secs(), 0.0);
    EXPECT_TRUE(c->swarm().listen(ma(relay + "/p2p-circuit")));
    co_await r->wait_child<"relay_server">([&](const p2p::relay::ServerEvent& e) {
      auto* d = std::get_if<p2p::relay::server_event::ReservationDenied>(&e);
      return d && d->peer == c->peer();
    });

    // B reserves a slot and is reachable through the relay.
    EXPECT_TRUE(b->swarm().listen(ma(relay + "/p2p-circuit")));
    auto circuit = co_await b->listen_addr("/p2p-circuit");
    EXPECT_EQ(circuit.to_string(), relay + "/p2p-circuit");
    circuit.push_p2p(b->peer());

    // A locked out: its circuit to B is refused.
    network::insert_leech_lockout(*r->built.leech_lockouts, a->peer(), network::now_unix_secs(), 0.0);
    EXPECT_TRUE(a->swarm().dial({b->peer(), {circuit}}));
    co_await r->wait_child<"relay_server">([&](const p2p::relay::ServerEvent& e) {
      auto* d = std::get_if<p2p::relay::server_event::CircuitDenied>(&e);
      return d && d->src == a->peer();
    });
    co_await a->wait_for([&](const sw::SwarmEvent& e) {
      auto* f = std::get_if<sw::event::OutgoingConnectionError>(&e);
      return f && f->peer == b->peer();
    });

    // Once the lockout is over, A reaches B through the relay and a proxy
    // exchange runs over the relayed connection.
    {
      std::lock_guard lk(r->built.leech_lockouts->mu);
      r->built.leech_lockouts->ends.clear();
    }
    a->proxy().add_address(b->peer(), circuit);
    auto id = a->proxy().send_request(b->peer(), bytes_of("through the relay"));
    auto out = co_await proxy_outcome(*a, id);
    auto* resp = std::get_if<ProxyEvents::Response>(&out);
    EXPECT_TRUE(resp);
    if (resp) {
      EXPECT_EQ(resp->response, bytes_of("through the relay"));
    }
    EXPECT_TRUE(std::any_of(a->seen.begin(), a->seen.end(), [&](const sw::SwarmEvent& e) {
      auto* est = std::get_if<sw::event::ConnectionEstablished>(&e);
      return est && est->conn.peer == b->peer() && est->conn.remote_addr.to_string().find("p2p-circuit") != std::string::npos;
    }));
  });
}

}  // namespace

namespace VELTHORNE_UNITY_ID {

// start_node with the real swarm and a loop that only waits for the channel
// to close: the swarm's build failures surface as the start-up error.
TEST(NodeSwarm, StartNodeBuildsTheRealSwarm) {
  NODE_TEST_NEEDS_ROOT();
  network::test::in_namespace("nsw", [] {
    std::string dir = (std::filesystem::temp_directory_path() / "node-swarm-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    network::identity_cache_clear();
    auto options = [](std::promise<void>* exited) {
      network::NodeStartOptions o;
      o.build = network::build_swarm;
      o.run_loop = [](network::EventLoopInputs in) -> asio::awaitable<void> {
        EXPECT_TRUE(in.swarm.swarm && in.swarm.behaviour);
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer wake(ex, std::chrono::steady_clock::time_point::max());
        in.commands.set_notify([&wake, ex] { asio::post(ex, [&wake] { wake.cancel(); }); });
        for (;;) {
          auto v = in.commands.try_receive();
          if (std::holds_alternative<network::SwarmCommand>(v)) continue;
          if (std::get<network::ChannelStatus>(v) == network::ChannelStatus::kClosed) break;
          boost::system::error_code ec;
          co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          wake.expires_at(std::chrono::steady_clock::time_point::max());
        }
      };
      o.on_thread_exit = [exited] { exited->set_value(); };
      return o;
    };
    network::NodeConfig c;
    c.identity_path = std::filesystem::path(dir) / "identity.key";
    c.listen = {"/ip4/127.0.0.1/tcp/0", "/dns4/localhost/tcp/4001"};
    {
      std::promise<void> exited;
      auto h = network::start_node(c, options(&exited));
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().rfind("startup failed: build_swarm: ", 0), 0u) << h.error();
      EXPECT_NE(h.error().find("/dns4/localhost/tcp/4001"), std::string::npos) << h.error();
      EXPECT_EQ(exited.get_future().wait_for(10s), std::future_status::ready);
    }
    c.listen = {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"};
    std::promise<void> exited;
    auto h = network::start_node(c, options(&exited));
    ASSERT_TRUE(h) << h.error();
    h = base::err(std::string("released"));
    EXPECT_EQ(exited.get_future().wait_for(20s), std::future_status::ready);
    std::filesystem::remove_all(dir);
  });
}

}  // namespace
