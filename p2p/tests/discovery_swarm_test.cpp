// Kademlia and gossipsub behaviours in real swarms over 127.0.0.1: three
// nodes, B and C connected only through A.
#include <gtest/gtest.h>

#include "p2p/gossipsub/behaviour.hpp"
#include "p2p/identify/behaviour.hpp"
#include "p2p/kad/behaviour.hpp"
#include "p2p/ping/behaviour.hpp"
#include "p2p/reqresp/behaviour.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/tests/support/swarm_node.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"
#include "base/varint.hpp"

namespace p2p {
namespace VELTHORNE_UNITY_ID {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Node's settings and the raw streams of the malformed-input test both use this name, so a stream
// opened by hand reaches the same kad handler.
constexpr std::string_view kKad = "/test/kad/1.0.0";  // a private DHT

// A swarm node running kad, identify, gossipsub and ping. The two raw pointers are borrowed:
// ownership of the behaviours moves into start_tcp, and the tests then drive them through these
// pointers while the node lives.
struct Node : test::SwarmNode {
  kad::Behaviour* kad = nullptr;
  gossipsub::Behaviour* gossip = nullptr;

  explicit Node(asio::any_io_executor ex) : SwarmNode(ex) {
    kad::Settings ks;
    ks.protocol = std::string(kKad);
    auto k = std::make_unique<kad::Behaviour>(id, ks);
    // Server mode is set explicitly because the tests need A to answer inbound requests on kKad.
    k->set_mode(kad::Mode::kServer);
    // The pointer has to be taken here, as the std::move(k) in the start_tcp call leaves k null.
    kad = k.get();
    gossipsub::Settings gs;
    // A short first delay lets the mesh form quickly; the loops that poll mesh_peers wait for this
    // heartbeat.
    gs.heartbeat_initial_delay = 100ms;
    auto g = gossipsub::Behaviour::make(key.clone(), gs);
    EXPECT_TRUE(g);
    gossip = g->get();
    // The event loop's part: inbound stores are accepted (a real node
    // verifies them first). Identify feeds the routing table by itself.
    on_event = [this](const swarm::SwarmEvent& e) {
      // Events of other behaviours give null here and are passed over.
      if (auto* ke = test::child_event<kad::Event>(e)) {
        // The 300 s lifetime outlasts the test, so a record put by one node is still there when
        // another asks for it.
        if (auto* pv = std::get_if<kad::event::InboundPutValue>(ke))
          (void)kad->store().put(pv->record, std::nullopt, kad::Clock::now() + 300s);
        if (auto* ap = std::get_if<kad::event::InboundAddProvider>(ke)) (void)kad->store().add_provider(ap->record);
      }
    };
    // Called last, once on_event is set, so that no swarm event can arrive before its handler
    // exists.
    start_tcp(test::behaviours(std::move(k), std::make_unique<identify::Behaviour>(key.public_key()), std::move(*g),
                               std::make_unique<ping::Behaviour>()));
  }
  // E is the wanted alternative and V the whole event variant. The predicate lets through only a V
  // that holds E, so the std::get after it cannot throw.
  template <typename E, typename V>
  asio::awaitable<E> wait_kad() {
    auto v = co_await wait_child<V>([](const V& e) { return std::holds_alternative<E>(e); });
    co_return std::get<E>(v);
  }
};

using test::run;

// Suspends the coroutine instead of blocking the thread: the nodes run on the same executor and
// must make progress while a test polls. The timer lives in the coroutine frame, so it outlasts
// the wait.
asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(DiscoverySwarm, ValueProvidersAndGossipThroughAThirdNode) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Node a(ex), b(ex), c(ex);
    auto addr = co_await a.listen();
    // Subscribing before the dials means the subscription already exists when the peers connect.
    for (Node* n : {&a, &b, &c}) n->gossip->subscribe("t");
    for (Node* n : {&b, &c}) {
      n->kad->add_address(a.id, addr);
      // EXPECT is used throughout these coroutines because the fatal ASSERT macros expand to a
      // plain return, which a coroutine does not allow. Code that needs the checked value
      // therefore guards it with its own if.
      EXPECT_TRUE(n->swarm->dial(swarm::DialOpts{a.id, {addr}}));
    }
    // A learns both through identify; each of B and C knows A.
    co_await a.wait_child<kad::Event>([&](const kad::Event& e) {
      // The table size is read from the live core, not from the event. While A knows just one of B
      // and C the size is 1 and the wait goes on; queries started earlier could find an incomplete
      // table.
      return a.kad->core().routing().size() == 2 && std::holds_alternative<kad::event::RoutingUpdated>(e);
    });

    // A keeps the record because its on_event handler puts inbound values into its store; the kad
    // behaviour hands them over as events.
    auto put = b.kad->put_value(kad::Record{base::to_bytes("/test/k"), base::to_bytes("v1"), {}});
    EXPECT_TRUE(put);
    // C's lookup must not start before the put has finished, or it could ask A for a value that
    // has not arrived yet.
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
    // With C's record known to be in A's store, an empty result here would be a lookup failure and
    // not a race.
    b.kad->get_providers(base::to_bytes("/test/p"));
    auto gp = co_await b.wait_kad<kad::event::GetProvidersDone, kad::Event>();
    EXPECT_EQ(gp.providers.size(), 1u);
    if (!gp.providers.empty()) {
      EXPECT_EQ(gp.providers[0].id, c.id);
    }

    // Gossip: B's message reaches C only through A's mesh.
    while (a.gossip->core().mesh_peers("t").size() < 2) co_await sleep(20ms);
    // The loop above waits for two mesh peers at A, so A has both B to receive from and C to
    // forward to.
    auto id = b.gossip->publish("t", base::to_bytes("hello"));
    EXPECT_TRUE(id);
    auto m = co_await c.wait_child<gossipsub::Event>(
        [](const gossipsub::Event& e) { return std::holds_alternative<gossipsub::event::Message>(e); });
    auto& msg = std::get<gossipsub::event::Message>(m);
    EXPECT_EQ(msg.author, b.id);
    EXPECT_EQ(msg.message.data, base::to_bytes("hello"));
    // The author stays B while the last hop is A, which shows that the message was relayed.
    EXPECT_EQ(msg.propagation_source, a.id);
  });
}

// Two connections between the same peers (both dialled, as after mDNS and a
// bootstrap dial): the first, which carries both gossip streams, closes. The
// streams move to the second and gossip keeps flowing both ways.
TEST(DiscoverySwarm, GossipSurvivesTheCloseOfTheConnectionItsStreamsWereOn) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Node a(ex), b(ex);
    auto addr = co_await a.listen();
    for (Node* n : {&a, &b}) n->gossip->subscribe("t");
    EXPECT_TRUE(b.swarm->dial(swarm::DialOpts{a.id, {addr}}));
    auto first = co_await b.wait_for(test::is<swarm::event::ConnectionEstablished>);
    // Kept to tell the two connections apart: both have the same peer at the far end, so only the
    // id differs.
    const auto first_id = std::get<swarm::event::ConnectionEstablished>(first).conn.id;
    while (a.gossip->core().mesh_peers("t").empty() || b.gossip->core().mesh_peers("t").empty()) co_await sleep(20ms);
    // The second dial waits until both meshes have formed, so the gossip streams are already
    // running on the first connection.
    EXPECT_TRUE(b.swarm->dial(swarm::DialOpts{a.id, {addr}}));
    co_await b.wait_for([&](const swarm::SwarmEvent& e) {
      auto* c = std::get_if<swarm::event::ConnectionEstablished>(&e);
      // Comparing ids keeps the first connection's own event from satisfying this wait.
      return c && c->conn.id != first_id;
    });
    b.swarm->close_connection(first_id);
    // Publishing before the close is seen could still send over the first connection and prove
    // nothing about the move.
    co_await b.wait_for(test::is<swarm::event::ConnectionClosed>);

    // Looks for a gossip message with this text among the events the node has recorded, polling
    // every 20 ms. It returns false after 5 s, so a lost message becomes a failed expectation. The
    // timer is never waited on; it just holds the deadline.
    auto got = [](Node& n, std::string_view text) -> asio::awaitable<bool> {
      asio::steady_timer limit(co_await asio::this_coro::executor, 5s);
      // The index lives outside the polling loop, so each round goes on where the last one
      // stopped, and an event recorded before the call is still found.
      for (std::size_t i = 0;;) {
        for (; i < n.seen.size(); ++i) {
          auto* g = test::child_event<gossipsub::Event>(n.seen[i]);
          auto* m = g ? std::get_if<gossipsub::event::Message>(g) : nullptr;
          if (m && m->message.data == base::to_bytes(text)) co_return true;
        }
        // Checked after the scan, so a message that came in during the last sleep still counts.
        if (limit.expiry() <= std::chrono::steady_clock::now()) co_return false;
        co_await sleep(20ms);
      }
    };
    EXPECT_TRUE(a.gossip->publish("t", base::to_bytes("from a")));
    EXPECT_TRUE(co_await got(b, "from a"));
    EXPECT_TRUE(b.gossip->publish("t", base::to_bytes("from b")));
    EXPECT_TRUE(co_await got(a, "from b"));
  });
}

// g++ 12 rejects braced lists and string literals kept across co_await in a
// coroutine lambda ("array used as initializer"): the cases live outside.
struct BadKadCase {
  std::string name;
  // Written to the stream as they stand, length prefix included.
  base::Bytes bytes;
};

TEST(DiscoverySwarm, OversizedOrMalformedKademliaStreamsAreRefusedAndServingGoesOn) {
  // The oversized case sends a length and no body, so the refusal can rest on the length alone. In
  // the malformed case 0x03 announces three bytes, which do arrive; inside them 0x0a opens field 1
  // as length-delimited and 0x7f claims 127 bytes where one is left.
  const std::vector<BadKadCase> cases = {
      {"oversized", base::varint_encode(100000)},  // above 16,384: refused before any body
      {"malformed", {0x03, 0x0a, 0x7f, 0x00}},     // frame whose protobuf is broken
  };
  run([&cases](asio::any_io_executor ex) -> asio::awaitable<void> {
    Node a(ex), b(ex);
    auto addr = co_await a.listen();
    EXPECT_TRUE(b.swarm->dial(swarm::DialOpts{a.id, {addr}}));
    while (b.swarm->connected_peers().empty()) co_await sleep(10ms);
    // Built with the count and value constructor, not a braced list, because of the g++ 12 limit
    // described above.
    std::vector<std::string> protos(1, std::string(kKad));
    for (const auto& c : cases) {
      // A new stream for each case, since A ends the one that carried bad bytes. That this open
      // succeeds also shows the connection outlived the previous case.
      auto s = co_await b.swarm->open_stream(a.id, protos);
      EXPECT_TRUE(s) << c.name;
      if (!s) co_return;
      EXPECT_TRUE(co_await (*s)->write(c.bytes)) << c.name;
      std::vector<std::uint8_t> buf(16);
      // Either an error or a read of 0 bytes counts as the stream's end; a positive count would
      // mean that A answered.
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
      // first(*n) cuts the buffer to what was read, and subspan(1) drops the length prefix. That
      // prefix is a varint, one byte for bodies under 128 bytes, and a ping reply is far shorter.
      auto m = kad::decode(base::BytesView(buf).first(*n).subspan(1));
      EXPECT_TRUE(m && m->type == kad::MessageType::kPing);
    }
  });
}

}  // namespace
}  // namespace p2p

namespace p2p {
namespace VELTHORNE_UNITY_ID {

using Rr = reqresp::Behaviour<reqresp::FramedBytesCodec>;

// Requests up to 1 MiB, responses up to 64 bytes.
reqresp::FramedBytesCodec small_responses() {
  reqresp::FramedBytesCodec c;
  // Low enough for a 65-byte echo to exceed it, while the request that causes the echo stays
  // within the request limit.
  c.max_response = 64;
  return c;
}

// Two request-response behaviours of the same type in one swarm, told apart by the names "proxy"
// and "registry". As in Node, the raw pointers are taken before ownership moves into start_tcp.
struct RrNode : test::SwarmNode {
  Rr* full = nullptr;
  Rr* out_only = nullptr;

  explicit RrNode(asio::any_io_executor ex) : SwarmNode(ex) {
    auto f = std::make_unique<Rr>("proxy", small_responses(),
                                  reqresp::Settings{{{"/test/rr/1.0.0", reqresp::ProtocolSupport::kFull}}, 120s, 100});
    auto o = std::make_unique<Rr>("registry", small_responses(),
                                  reqresp::Settings{{{"/test/out/1.0.0", reqresp::ProtocolSupport::kOutbound}}, 10s, 100});
    full = f.get();
    out_only = o.get();
    // The full protocol answers every request with its reverse.
    on_event = [this](const swarm::SwarmEvent& e) {
      // The name is needed because both behaviours emit the same event type; the type alone would
      // not tell their events apart.
      auto* ev = test::child_event<Rr::Event>(e, "proxy");
      if (auto* rq = ev ? std::get_if<Rr::EventTypes::Request>(ev) : nullptr) {
        // Reversing makes the answer differ from the request but keeps its length: "abc" comes
        // back as "cba", and 65 bytes come back as 65 bytes.
        base::Bytes r(rq->request.rbegin(), rq->request.rend());
        full->send_response(rq->id, r);
      }
    };
    start_tcp(test::behaviours(std::move(f), std::move(o)));
  }
  // Names no behaviour, so an event from either one can match; the tests compare the request id
  // afterwards.
  template <typename T>
  asio::awaitable<T> wait() {
    auto ev = co_await wait_child<Rr::Event>([](const Rr::Event& e) { return std::holds_alternative<T>(e); });
    co_return std::get<T>(ev);
  }
};

TEST(ReqRespSwarm, DialsSendsAndRefusesOutboundOnlyProtocol) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    RrNode a(ex), b(ex);
    Multiaddr addr = co_await a.listen();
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
    // A response over the limit fails the request with the codec's text.
    auto id3 = b.full->send_request(a.id, base::Bytes(65, 1));
    // The 65-byte request is echoed as 65 bytes, one over the limit of 64. Matching on id3 skips
    // the failure of id2, which is the same kind of event.
    auto big_ev = co_await b.wait_child<Rr::Event>([id3](const Rr::Event& e) {
      auto* f = std::get_if<reqresp::event::OutboundFailed>(&e);
      return f && f->id == id3;
    });
    auto& big = std::get<reqresp::event::OutboundFailed>(big_ev);
    EXPECT_EQ(big.error, reqresp::OutboundFailure::kIo);
    EXPECT_EQ(big.message, "message exceeds MAX_MSG_SIZE");
    // A peer nobody can reach: the dial's own text.
    auto ghost = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
    // The .invalid top-level domain is reserved and never resolves, so the dial fails without
    // depending on any real host.
    b.full->add_address(ghost, *Multiaddr::parse("/dns4/example.invalid/tcp/1"));
    b.full->send_request(ghost, base::to_bytes("x"));
    // Matched by peer, since the id of this request was not kept.
    auto lost = co_await b.wait_child<Rr::Event>([&ghost](const Rr::Event& e) {
      auto* f = std::get_if<reqresp::event::OutboundFailed>(&e);
      return f && f->peer == ghost;
    });
    auto& df = std::get<reqresp::event::OutboundFailed>(lost);
    EXPECT_EQ(df.error, reqresp::OutboundFailure::kDialFailure);
    // rfind with position 0 tests for a prefix. The rest of the text comes from the failed dial
    // and may differ between systems.
    EXPECT_EQ(df.message.rfind("dial failed: ", 0), 0u) << df.message;
  });
}

}  // namespace
}  // namespace p2p
