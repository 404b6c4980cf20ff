// Kademlia and gossipsub behaviours in real swarms over 127.0.0.1: three
// nodes, B and C connected only through A.
#include <gtest/gtest.h>

#include "p2p/gossipsub/behaviour.hpp"
#include "p2p/identify/behaviour.hpp"
#include "p2p/kad/behaviour.hpp"
#include "p2p/ping/behaviour.hpp"
#include "p2p/reqresp/behaviour.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"
#include "base/varint.hpp"

namespace p2p {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kKad = "/velthorne/kad/1.0.0";

struct Node {
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  PeerId id = PeerId::from_public_key(key.public_key());
  std::unique_ptr<swarm::Swarm> swarm;
  kad::Behaviour* kad = nullptr;
  gossipsub::Behaviour* gossip = nullptr;
  std::vector<std::any> events;  // children's events
  std::unique_ptr<Signal> got;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  explicit Node(asio::any_io_executor ex) : got(std::make_unique<Signal>(ex)) {
    std::vector<std::unique_ptr<Transport>> t;
    t.push_back(std::make_unique<tcp::TcpTransport>(ex, key));
    kad::Settings ks;
    ks.protocol = std::string(kKad);
    auto k = std::make_unique<kad::Behaviour>(id, ks);
    k->set_mode(kad::Mode::kServer);
    kad = k.get();
    gossipsub::Settings gs;
    gs.heartbeat_initial_delay = 100ms;
    auto g = gossipsub::Behaviour::make(key.clone(), gs);
    EXPECT_TRUE(g);
    gossip = g->get();
    std::vector<std::unique_ptr<swarm::Behaviour>> b;
    b.push_back(std::move(k));
    b.push_back(std::make_unique<identify::Behaviour>(key.public_key()));
    b.push_back(std::move(*g));
    b.push_back(std::make_unique<ping::Behaviour>());
    swarm = std::make_unique<swarm::Swarm>(ex, id, std::move(t),
                                           std::make_unique<swarm::ComposedBehaviour>(std::move(b)));
    asio::co_spawn(ex, pump(this, alive), asio::detached);
  }
  ~Node() { *alive = false; }

  // The event loop's part: identify feeds Kademlia's routing table, and
  // inbound stores are accepted (a real node verifies them first).
  static asio::awaitable<void> pump(Node* n, std::shared_ptr<bool> alive) {
    for (;;) {
      auto e = co_await n->swarm->next_event();
      if (!*alive) co_return;
      if (auto* be = std::get_if<swarm::event::Behaviour>(&e)) {
        auto& ce = std::any_cast<swarm::ComposedEvent&>(be->event);
        if (auto* id = std::any_cast<identify::Event>(&ce.event))
          if (auto* r = std::get_if<identify::event::Received>(id))
            n->kad->on_peer_identified(r->peer, r->info.protocols, r->info.listen_addrs);
        if (auto* ke = std::any_cast<kad::Event>(&ce.event)) {
          if (auto* pv = std::get_if<kad::event::InboundPutValue>(ke))
            (void)n->kad->store().put(pv->record, std::nullopt, kad::Clock::now() + 300s);
          if (auto* ap = std::get_if<kad::event::InboundAddProvider>(ke)) (void)n->kad->store().add_provider(ap->record);
        }
        n->events.push_back(ce.event);
        n->got->notify();
      }
    }
  }
  template <typename T, typename Pred>
  asio::awaitable<T> wait_for(Pred pred) {
    for (std::size_t i = 0;; ++i) {
      while (i >= events.size()) co_await got->wait();
      if (auto* v = std::any_cast<T>(&events[i]))
        if (pred(*v)) co_return *v;
    }
  }
  template <typename E, typename V>
  asio::awaitable<E> wait_kad() {
    auto v = co_await wait_for<V>([](const V& e) { return std::holds_alternative<E>(e); });
    co_return std::get<E>(v);
  }
};

// Runs `body` on a fresh io_context; a hung exchange fails the test instead
// of hanging it.
template <typename F>
void run(F body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body(io.get_executor());
    done = true;
    io.stop();
  }, asio::detached);
  io.run_for(60s);
  EXPECT_TRUE(done) << "did not finish";
}

asio::awaitable<Multiaddr> listen(Node& n) {
  EXPECT_TRUE(n.swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
  for (;;) {
    auto addrs = n.swarm->listen_addresses();
    if (!addrs.empty()) co_return addrs[0];
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(DiscoverySwarm, ValueProvidersAndGossipThroughAThirdNode) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Node a(ex), b(ex), c(ex);
    auto addr = co_await listen(a);
    for (Node* n : {&a, &b, &c}) n->gossip->subscribe("t");
    for (Node* n : {&b, &c}) {
      n->kad->add_address(a.id, addr);
      n->swarm->dial(swarm::DialOpts{a.id, {addr}});
    }
    // A learns both through identify; each of B and C knows A.
    co_await a.wait_for<kad::Event>([&](const kad::Event& e) {
      return a.kad->core().routing().size() == 2 && std::holds_alternative<kad::event::RoutingUpdated>(e);
    });

    auto put = b.kad->put_value(kad::Record{base::to_bytes("/test/k"), base::to_bytes("v1"), {}});
    EXPECT_TRUE(put);
    auto pd = co_await b.wait_kad<kad::event::PutValueDone, kad::Event>();
    EXPECT_TRUE(pd.ok);
    c.kad->get_value(base::to_bytes("/test/k"));
    auto gv = co_await c.wait_kad<kad::event::GetValueDone, kad::Event>();
    EXPECT_TRUE(gv.record);
    if (gv.record) {
      EXPECT_EQ(gv.record->value, base::to_bytes("v1"));
    }

    EXPECT_TRUE(c.kad->start_providing(base::to_bytes("/test/p")));
    auto ad = co_await c.wait_kad<kad::event::AddProviderDone, kad::Event>();
    EXPECT_TRUE(ad.ok);
    // ADD_PROVIDER has no answer: wait until A has stored it.
    while (a.kad->store().providers(base::to_bytes("/test/p"), kad::Clock::now()).empty()) co_await sleep(10ms);
    b.kad->get_providers(base::to_bytes("/test/p"));
    auto gp = co_await b.wait_kad<kad::event::GetProvidersDone, kad::Event>();
    EXPECT_EQ(gp.providers.size(), 1u);
    if (!gp.providers.empty()) {
      EXPECT_EQ(gp.providers[0].id, c.id);
    }

    // Gossip: B's message reaches C only through A's mesh.
    while (a.gossip->core().mesh_peers("t").size() < 2) co_await sleep(20ms);
    auto id = b.gossip->publish("t", base::to_bytes("hello"));
    EXPECT_TRUE(id);
    auto m = co_await c.wait_for<gossipsub::Event>(
        [](const gossipsub::Event& e) { return std::holds_alternative<gossipsub::event::Message>(e); });
    auto& msg = std::get<gossipsub::event::Message>(m);
    EXPECT_EQ(msg.author, b.id);
    EXPECT_EQ(msg.message.data, base::to_bytes("hello"));
    EXPECT_EQ(msg.propagation_source, a.id);
  });
}

// g++ 12 rejects braced lists and string literals kept across co_await in a
// coroutine lambda ("array used as initializer"): the cases live outside.
struct BadKadCase {
  std::string name;
  base::Bytes bytes;
};

TEST(DiscoverySwarm, OversizedOrMalformedKademliaStreamsAreRefusedAndServingGoesOn) {
  const std::vector<BadKadCase> cases = {
      {"oversized", base::varint_encode(100000)},  // above 16,384: refused before any body
      {"malformed", {0x03, 0x0a, 0x7f, 0x00}},     // frame whose protobuf is broken
  };
  run([&cases](asio::any_io_executor ex) -> asio::awaitable<void> {
    Node a(ex), b(ex);
    auto addr = co_await listen(a);
    b.swarm->dial(swarm::DialOpts{a.id, {addr}});
    while (b.swarm->connected_peers().empty()) co_await sleep(10ms);
    std::vector<std::string> protos(1, std::string(kKad));
    for (const auto& c : cases) {
      auto s = co_await b.swarm->open_stream(a.id, protos);
      EXPECT_TRUE(s) << c.name;
      if (!s) co_return;
      EXPECT_TRUE(co_await (*s)->write(c.bytes)) << c.name;
      std::vector<std::uint8_t> buf(16);
      auto n = co_await (*s)->read_some(buf);
      EXPECT_TRUE(!n || *n == 0) << c.name;  // ends without an answer
    }
    // A still answers a well-formed request.
    auto s = co_await b.swarm->open_stream(a.id, protos);
    EXPECT_TRUE(s);
    if (!s) co_return;
    kad::Message ping;
    ping.type = kad::MessageType::kPing;
    EXPECT_TRUE(co_await (*s)->write(kad::encode_prefixed(ping)));
    std::vector<std::uint8_t> buf(64);
    auto n = co_await (*s)->read_some(buf);
    EXPECT_TRUE(n && *n > 0);
    if (n && *n > 0) {
      auto m = kad::decode(base::BytesView(buf).first(*n).subspan(1));
      EXPECT_TRUE(m && m->type == kad::MessageType::kPing);
    }
  });
}

}  // namespace
}  // namespace p2p

namespace p2p {
namespace {

using Rr = reqresp::Behaviour<reqresp::BytesCodec>;

struct RrNode {
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  PeerId id = PeerId::from_public_key(key.public_key());
  std::unique_ptr<swarm::Swarm> swarm;
  Rr* full = nullptr;
  Rr* out_only = nullptr;
  std::vector<Rr::Event> events;
  std::unique_ptr<Signal> got;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  explicit RrNode(asio::any_io_executor ex) : got(std::make_unique<Signal>(ex)) {
    std::vector<std::unique_ptr<Transport>> t;
    t.push_back(std::make_unique<tcp::TcpTransport>(ex, key));
    auto f = std::make_unique<Rr>("proxy", reqresp::BytesCodec{},
                                  reqresp::Settings{{{"/test/rr/1.0.0", reqresp::ProtocolSupport::kFull}}, 120s, 100});
    auto o = std::make_unique<Rr>("registry", reqresp::BytesCodec{},
                                  reqresp::Settings{{{"/test/out/1.0.0", reqresp::ProtocolSupport::kOutbound}}, 10s, 100});
    full = f.get();
    out_only = o.get();
    std::vector<std::unique_ptr<swarm::Behaviour>> b;
    b.push_back(std::move(f));
    b.push_back(std::move(o));
    swarm = std::make_unique<swarm::Swarm>(ex, id, std::move(t),
                                           std::make_unique<swarm::ComposedBehaviour>(std::move(b)));
    asio::co_spawn(ex, pump(this, alive), asio::detached);
  }
  ~RrNode() { *alive = false; }
  static asio::awaitable<void> pump(RrNode* n, std::shared_ptr<bool> alive) {
    for (;;) {
      auto e = co_await n->swarm->next_event();
      if (!*alive) co_return;
      if (auto* be = std::get_if<swarm::event::Behaviour>(&e)) {
        auto& ce = std::any_cast<swarm::ComposedEvent&>(be->event);
        auto ev = std::any_cast<Rr::Event>(ce.event);
        // The full protocol answers every request with its reverse.
        if (auto* rq = std::get_if<Rr::EventTypes::Request>(&ev); rq && ce.source == 0) {
          base::Bytes r(rq->request.rbegin(), rq->request.rend());
          n->full->send_response(rq->id, r);
        }
        n->events.push_back(std::move(ev));
        n->got->notify();
      }
    }
  }
  template <typename T>
  asio::awaitable<T> wait() {
    for (std::size_t i = 0;; ++i) {
      while (i >= events.size()) co_await got->wait();
      if (auto* v = std::get_if<T>(&events[i])) co_return *v;
    }
  }
};

TEST(ReqRespSwarm, DialsSendsAndRefusesOutboundOnlyProtocol) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    RrNode a(ex), b(ex);
    EXPECT_TRUE(a.swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    Multiaddr addr;
    while ((addr = a.swarm->listen_addresses().empty() ? Multiaddr{} : a.swarm->listen_addresses()[0]).empty())
      co_await sleep(10ms);
    // Not connected yet: the request dials.
    b.full->add_address(a.id, addr);
    auto id = b.full->send_request(a.id, base::to_bytes("abc"));
    auto resp = co_await b.wait<Rr::EventTypes::Response>();
    EXPECT_EQ(resp.id, id);
    EXPECT_EQ(resp.response, base::to_bytes("cba"));
    // A does not accept its outbound-only protocol.
    auto id2 = b.out_only->send_request(a.id, base::to_bytes("q"));
    auto fail = co_await b.wait<reqresp::event::OutboundFailed>();
    EXPECT_EQ(fail.id, id2);
    EXPECT_EQ(fail.error, reqresp::OutboundFailure::kUnsupportedProtocols);
  });
}

}  // namespace
}  // namespace p2p
