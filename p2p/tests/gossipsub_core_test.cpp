/*
 * Tests the gossipsub core as a plain state machine, with no sockets and no real clock: the time
 * is an argument of its calls. Net joins several cores and carries the frames one emits into the
 * other's on_bytes; Duo puts one core against a peer whose messages the test writes. Outputs and
 * events queue up inside a core until taken, so tests pump or drain before they look at results.
 * Heartbeats happen only when a test calls on_timer.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/base58.hpp"
#include "base/varint.hpp"
#include "p2p/gossipsub/core.hpp"
#include "p2p/tests/support/ids.hpp"

namespace p2p::gossipsub {
namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;

using test::t0;

// Takes the same arguments as id_of, so id_of(n) is the peer id that belongs to key(n).
Ed25519KeyPair key(std::uint32_t n) { return test::numbered_key(n, 0x77, 3); }
PeerId id_of(std::uint32_t n) { return test::numbered_peer(n, 0x77, 3); }

TEST(GossipsubSettings, DefaultsPassAndEachRuleIsChecked) {
  EXPECT_TRUE(validate(Settings{}));
  struct Case { const char* name; void (*set)(Settings&); };
  // Some cases change more than one field so that just the named rule breaks. In "2 D_out above D"
  // the values are 2, 2 and 3: D_out is not above D_low and D_low is not above D, but twice D_out
  // is 4, which exceeds 3.
  const Case cases[] = {
      {"D_low above D", [](Settings& s) { s.mesh_n_low = 4; }},
      {"D above D_high", [](Settings& s) { s.mesh_n_high = 2; }},
      {"D_out above D_low", [](Settings& s) { s.mesh_outbound_min = 2; s.mesh_n_low = 1; }},
      {"2 D_out above D", [](Settings& s) { s.mesh_outbound_min = 2; s.mesh_n_low = 2; s.mesh_n = 3; }},
      {"history below gossip", [](Settings& s) { s.history_length = 2; }},
      {"transmit below 100", [](Settings& s) { s.max_transmit_size = 99; }},
      {"unsubscribe backoff 0", [](Settings& s) { s.unsubscribe_backoff = 0ms; }},
      {"no protocols", [](Settings& s) { s.protocols.clear(); }},
  };
  for (const auto& c : cases) {
    Settings s;
    c.set(s);
    auto r = validate(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_FALSE(r.error().message.empty()) << c.name;
  }
}

TEST(GossipsubCore, MessageIdIsBase58AuthorThenDecimalSeqno) {
  Message m;
  m.topic = "t";
  // A sequence number beyond 32 bits, so a narrowed value would show in the id.
  sign(m, key(1), 1234567890123ull);
  EXPECT_EQ(default_message_id(m), id_of(1).to_string() + "1234567890123");
  EXPECT_EQ(base::base58_encode(*m.from), id_of(1).to_string());
}

// A simulated network. The cores share one clock, now, which moves only in advance, and whatever
// they emit stays queued until pump delivers it.
struct Net {
  std::map<PeerId, std::unique_ptr<Core>> nodes;
  std::map<PeerId, std::vector<Event>> events;
  std::vector<std::pair<PeerId, PeerId>> closed;
  TimePoint now = t0();
  // Hook to see or change frames in flight: return false to drop.
  std::function<bool(const PeerId& from, const PeerId& to, base::Bytes&)> tap;

  // The reference stays valid while more nodes are added, because the map holds the core through a
  // unique_ptr.
  Core& add(std::uint32_t seed, Settings s = {}) {
    auto& c = nodes[id_of(seed)] = std::make_unique<Core>(key(seed), s, now, 1000 * seed);
    return *c;
  }
  // a is the dialling side: the flag is true for a (outbound) and false for b (inbound). The cores
  // treat outbound peers differently when they graft and prune.
  void connect(std::uint32_t a, std::uint32_t b, std::string proto = std::string(kProtocolV11)) {
    nodes[id_of(a)]->on_peer_connected(id_of(b), proto, true, now);
    nodes[id_of(b)]->on_peer_connected(id_of(a), proto, false, now);
  }
  // Delivers frames until a full pass over the nodes finds no output. One pass is not enough: a
  // frame handled by a later node can queue a reply at a node already visited. Events raised by
  // such a frame are also collected, since the output that carried it forces another pass.
  void pump() {
    for (bool busy = true; busy;) {
      busy = false;
      for (auto& [id, core] : nodes) {
        while (auto o = core->take_output()) {
          busy = true;
          if (auto* s = std::get_if<out::SendRpc>(&*o)) {
            // The tap gets the frame by reference, so it can change the bytes that are delivered
            // as well as drop them.
            if (tap && !tap(id, s->peer, s->frame)) continue;
            if (auto it = nodes.find(s->peer); it != nodes.end()) it->second->on_bytes(id, s->frame, now);
          } else if (auto* c = std::get_if<out::ClosePeer>(&*o)) {
            // The close request is just recorded; the two cores stay connected in the simulation.
            closed.emplace_back(id, c->peer);
          }
        }
        while (auto e = core->take_event()) events[id].push_back(std::move(*e));
      }
    }
  }
  // Moves in steps of 100 ms and delivers after each one, so replies travel between heartbeats as
  // they would in real time. A duration that is not a multiple is rounded up: 250 ms takes three
  // steps and ends at 300 ms.
  void advance(std::chrono::milliseconds d) {
    auto end = now + d;
    while (now < end) {
      now += 100ms;
      for (auto& [id, c] : nodes) c->on_timer(now);
      pump();
    }
  }
  // Uses find because the method is const, and a node without events counts as 0.
  std::size_t messages(const PeerId& who) const {
    auto it = events.find(who);
    if (it == events.end()) return 0;
    return static_cast<std::size_t>(std::count_if(it->second.begin(), it->second.end(), [](const Event& e) {
      return std::holds_alternative<event::Message>(e);
    }));
  }
};

TEST(GossipsubCore, MeshStaysWithinBoundsAndEveryoneGetsEachMessageOnce) {
  Net net;
  const std::uint32_t n = 12;
  for (std::uint32_t i = 1; i <= n; ++i) net.add(i);
  for (std::uint32_t i = 1; i <= n; ++i)
    for (std::uint32_t j = i + 1; j <= n; ++j) net.connect(i, j);
  for (auto& [id, c] : net.nodes) c->subscribe("t", net.now);
  net.pump();
  net.advance(8s);  // initial delay 5 s, then heartbeats
  for (auto& [id, c] : net.nodes) {
    auto m = c->mesh_peers("t");
    EXPECT_GE(m.size(), 1u);
    EXPECT_LE(m.size(), 6u);
  }
  // Flood publish: the author sends to every subscribed peer.
  auto& a = *net.nodes[id_of(1)];
  ASSERT_TRUE(a.publish("t", base::to_bytes("hello"), net.now));
  net.pump();
  // Twelve fully connected nodes produce many copies of the message, so a count of 1 shows that
  // duplicates are filtered. The author gets no event for its own message.
  for (auto& [id, c] : net.nodes) EXPECT_EQ(net.messages(id), id == id_of(1) ? 0u : 1u);
  EXPECT_EQ(a.stats().delivered, 0u);  // own message not re-accepted
}

TEST(GossipsubCore, GossipReachesPeersOutsideTheMesh) {
  Settings s;
  // Without flood publishing the author sends to its mesh instead of to every subscribed peer.
  s.flood_publish = false;
  Net net;
  // A chain 1-2-3: 3 learns of 1's message only through 2.
  for (std::uint32_t i = 1; i <= 3; ++i) net.add(i, s);
  net.connect(1, 2);
  net.connect(2, 3);
  for (auto& [id, c] : net.nodes) c->subscribe("t", net.now);
  net.pump();
  net.advance(6s);
  ASSERT_TRUE(net.nodes[id_of(1)]->publish("t", base::to_bytes("m"), net.now));
  // Just a pump and no heartbeat, so the message has to be forwarded along the mesh links 1-2 and
  // 2-3 at once.
  net.pump();
  EXPECT_EQ(net.messages(id_of(3)), 1u);
}

// Every node bootstrapped to one hub: the hub's mesh holds at most D_high of
// its peers, and only its gossip tells the others. Each leaf must have every
// other leaf's message within the gossip windows (IHAVE, then IWANT).
TEST(GossipsubCore, HubGossipReachesEveryLeafOutsideItsMesh) {
  // With at most 6 peers in the hub's mesh, at least 2, 34 and 94 leaves are left outside it.
  for (std::uint32_t leaves : {8u, 40u, 100u}) {
    Net net;
    const std::uint32_t hub = 1;
    net.add(hub);
    for (std::uint32_t i = 2; i <= leaves + 1; ++i) {
      net.add(i);
      net.connect(i, hub);  // the leaf dials the hub
    }
    for (auto& [id, c] : net.nodes) c->subscribe("t", net.now);
    net.pump();
    net.advance(8s);
    const auto hub_mesh = net.nodes[id_of(hub)]->mesh_peers("t");
    ASSERT_LE(hub_mesh.size(), 6u) << leaves;
    // The first and the last leaf to connect.
    for (std::uint32_t author : {2u, leaves + 1}) {
      // Cleared for each author, so the count below starts from 0; any count but 1 is a miss,
      // which catches duplicates too.
      net.events.clear();
      ASSERT_TRUE(net.nodes[id_of(author)]->publish("t", base::to_bytes("advert " + std::to_string(author)), net.now));
      net.pump();
      net.advance(3s);  // history_gossip heartbeats
      std::size_t missed = 0;
      for (std::uint32_t i = 2; i <= leaves + 1; ++i)
        if (i != author && net.messages(id_of(i)) != 1) ++missed;
      EXPECT_EQ(missed, 0u) << leaves << " leaves, author " << author << ", hub mesh " << hub_mesh.size();
    }
  }
}

TEST(GossipsubCore, BadSignatureIsDroppedAndNotForwarded) {
  Net net;
  for (std::uint32_t i = 1; i <= 3; ++i) net.add(i);
  net.connect(1, 2);
  net.connect(2, 3);
  for (auto& [id, c] : net.nodes) c->subscribe("t", net.now);
  net.pump();
  net.advance(6s);
  // Corrupt the data of 1's message on the way to 2 (keeping the length).
  net.tap = [&](const PeerId& from, const PeerId&, base::Bytes& f) {
    // Frames from other nodes pass unchanged.
    if (from != id_of(1)) return true;
    auto pos = std::search(f.begin(), f.end(), std::begin("secret") , std::end("secret") - 1);
    // One byte replaced by another leaves the length prefixes correct, so the frame still decodes
    // and it is the signature check that refuses it.
    if (pos != f.end()) *pos = 'S';
    return true;
  };
  ASSERT_TRUE(net.nodes[id_of(1)]->publish("t", base::to_bytes("secret"), net.now));
  net.pump();
  EXPECT_EQ(net.messages(id_of(2)), 0u);
  EXPECT_EQ(net.messages(id_of(3)), 0u);
  EXPECT_EQ(net.nodes[id_of(2)]->stats().invalid, 1u);
  bool dropped = false;
  for (auto& e : net.events[id_of(2)]) dropped |= std::holds_alternative<event::Dropped>(e);
  EXPECT_TRUE(dropped);
}

// One core and a scripted peer.
struct Duo {
  TimePoint now = t0();
  Core c{key(1), Settings{}, now, 1};
  PeerId peer = id_of(2);
  explicit Duo(std::string proto = std::string(kProtocolV11)) {
    c.on_peer_connected(peer, proto, false, now);
    c.subscribe("t", now);
    // Discards the output of connecting and subscribing, so that a test's first drain holds
    // replies to its own messages.
    drain();
  }
  // Strips the varint length prefix from each frame and decodes the rest. Outputs other than
  // SendRpc are taken from the queue and discarded, so a test that looks for ClosePeer has to read
  // take_output itself.
  std::vector<Rpc> drain() {
    std::vector<Rpc> out;
    while (auto o = c.take_output())
      if (auto* s = std::get_if<out::SendRpc>(&*o)) {
        auto len = base::varint_decode(s->frame);
        out.push_back(*decode(base::BytesView(s->frame).subspan(len->length)));
      }
    return out;
  }
  void send(const Rpc& r) { c.on_bytes(peer, encode_prefixed(r), now); }
};

// Builds one IHAVE with n ids numbered from base_id. Callers pass ranges that do not overlap, so
// the core has not seen the ids and wants to ask for them.
Rpc ihave(std::size_t n, std::size_t base_id) {
  Control ctl;
  IHave ih{"t", {}};
  for (std::size_t i = 0; i < n; ++i) ih.message_ids.push_back(base::to_bytes("id" + std::to_string(base_id + i)));
  ctl.ihave.push_back(ih);
  return Rpc{{}, {}, ctl};
}

// Counts the ids asked for, not the IWANT messages, as one message can carry many.
std::size_t iwant_ids(const std::vector<Rpc>& rpcs) {
  std::size_t n = 0;
  for (const auto& r : rpcs)
    if (r.control)
      for (const auto& w : r.control->iwant) n += w.message_ids.size();
  return n;
}

TEST(GossipsubCore, IhaveFloodsAreBoundedPerHeartbeat) {
  Duo d;
  d.send(Rpc{{{true, "t"}}, {}, {}});
  d.drain();
  std::size_t asked = 0;
  for (int i = 0; i < 20; ++i) {
    // A new id in each of the 20 messages: the first 10 are asked for and the other 10 are counted
    // as ignored.
    d.send(ihave(1, static_cast<std::size_t>(i)));
    asked += iwant_ids(d.drain());
  }
  EXPECT_EQ(asked, 10u);  // only 10 IHAVE messages taken per heartbeat
  EXPECT_EQ(d.c.stats().ihave_ignored, 10u);
  d.c.on_timer(d.now + 5s);  // first heartbeat resets the counters
  d.drain();
  // One message with ids id1000 to id6999, none of them used above. It passes the limit on
  // messages but meets the one on ids, and 5000 of the 6000 are requested.
  d.send(ihave(6000, 1000));
  EXPECT_EQ(iwant_ids(d.drain()), 5000u);
}

TEST(GossipsubCore, IwantServedAtMostThreeTimesAndOnlyFromHistory) {
  Duo d;
  d.send(Rpc{{{true, "t"}}, {}, {}});
  d.drain();
  auto id = d.c.publish("t", base::to_bytes("x"), d.now);
  ASSERT_TRUE(id);
  // Takes the published copy out of the queue, so that served counts only answers to IWANT.
  d.drain();
  Control ctl;
  ctl.iwant.push_back({{base::to_bytes(*id)}});
  std::size_t served = 0;
  for (int i = 0; i < 5; ++i) {
    // The same id is asked for five times; the last two requests get nothing.
    d.send(Rpc{{}, {}, ctl});
    for (auto& r : d.drain()) served += r.publish.size();
  }
  EXPECT_EQ(served, 3u);

  auto id2 = d.c.publish("t", base::to_bytes("y"), d.now);
  d.drain();
  for (int i = 0; i < 5; ++i) d.c.on_timer(d.now + 5s + std::chrono::seconds(i));  // 5 heartbeats: out of history
  d.drain();
  Control ctl2;
  ctl2.iwant.push_back({{base::to_bytes(*id2)}});
  d.send(Rpc{{}, {}, ctl2});
  // Reset, because the first half left it at 3.
  served = 0;
  for (auto& r : d.drain()) served += r.publish.size();
  EXPECT_EQ(served, 0u);
}

TEST(GossipsubCore, OversizedFrameClosesThePeerBeforeBuffering) {
  Duo d;
  auto len = base::varint_encode(65537);
  // Just the length prefix is delivered, so the core has to decide before any of the body arrives.
  d.c.on_bytes(d.peer, len, d.now);
  bool closed = false;
  while (auto o = d.c.take_output()) closed |= std::holds_alternative<out::ClosePeer>(*o);
  EXPECT_TRUE(closed);
  // Later bytes are ignored, not buffered.
  d.c.on_bytes(d.peer, base::Bytes(1000, 0), d.now);
  EXPECT_FALSE(d.c.take_output());
}

TEST(GossipsubCore, MalformedRpcIsSkippedAndStreamGoesOn) {
  Duo d;
  // The frame length 2 is correct; inside, 0x0a 0x05 claims five bytes with none left. Since the
  // frame boundary is intact, the core can find the start of the next frame.
  base::Bytes bad = {0x02, 0x0a, 0x05};  // subscription length beyond its frame
  d.c.on_bytes(d.peer, bad, d.now);
  d.send(Rpc{{{true, "t"}}, {}, {}});
  EXPECT_EQ(d.c.topic_peers("t").size(), 1u);
  EXPECT_EQ(d.c.stats().invalid, 1u);
}

TEST(GossipsubCore, PruneBackoffRefusesEarlyGraftAndUnsubscribeUsesShortBackoff) {
  for (const std::string& proto : {std::string(kProtocolV11), std::string(kProtocolV10)}) {
    Duo d(proto);
    d.send(Rpc{{{true, "t"}}, {}, {}});
    Control prune;
    // No backoff given, so the core applies its own default of 60 s: still active at 59 s, over at
    // 60 s.
    prune.prune.push_back({"t", {}, std::nullopt});
    d.send(Rpc{{}, {}, prune});
    EXPECT_TRUE(d.c.in_backoff("t", d.peer, d.now + 59s));
    EXPECT_FALSE(d.c.in_backoff("t", d.peer, d.now + 60s));
    Control graft;
    graft.graft.push_back({"t"});
    // Emptied before the early graft, so the single Rpc checked below is the answer to it.
    d.drain();
    // d.now has not moved since the prune, so this graft falls inside the backoff.
    d.send(Rpc{{}, {}, graft});
    auto out = d.drain();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].control);
    ASSERT_EQ(out[0].control->prune.size(), 1u);
    if (proto == kProtocolV11) {
      EXPECT_EQ(out[0].control->prune[0].backoff, 60u);
    } else {
      EXPECT_FALSE(out[0].control->prune[0].backoff);  // v1.0 knows no backoff
    }
    EXPECT_TRUE(d.c.mesh_peers("t").empty());

    // After the backoff (and its slack) the graft is taken.
    d.c.on_timer(d.now + 62s);
    // on_timer does not change Duo's clock. It has to be moved as well, or the next send would
    // carry the old time and the graft would be refused again.
    d.now += 62s;
    d.drain();
    d.send(Rpc{{}, {}, graft});
    EXPECT_EQ(d.c.mesh_peers("t").size(), 1u);
    d.c.unsubscribe("t", d.now);
    out = d.drain();
    ASSERT_FALSE(out.empty());
    ASSERT_TRUE(out[0].control);
    if (proto == kProtocolV11) {
      EXPECT_EQ(out[0].control->prune[0].backoff, 10u);
    }
    // The unsubscribing core keeps the backoff on its own side too, also when v1.0 cannot tell the
    // peer about it.
    EXPECT_TRUE(d.c.in_backoff("t", d.peer, d.now + 9s));
  }
}

TEST(GossipsubCore, FanoutWithoutSubscriptionExpires) {
  Settings s;
  s.flood_publish = false;
  Core c(key(1), s, t0(), 1);
  // Six peers subscribe to "f", while the core itself never does, so publishing there needs a
  // fanout set.
  for (std::uint32_t i = 2; i < 8; ++i) {
    c.on_peer_connected(id_of(i), std::string(kProtocolV11), true, t0());
    c.on_rpc(id_of(i), Rpc{{{true, "f"}}, {}, {}}, t0());
  }
  // No peer subscribed to this topic, so there is nobody to send to.
  EXPECT_EQ(c.publish("nobody", base::to_bytes("x"), t0()).error(), PublishErrc::kInsufficientPeers);
  ASSERT_TRUE(c.publish("f", base::to_bytes("x"), t0()));
  EXPECT_EQ(c.fanout_peers("f").size(), 3u);
  // The set lasts for a while after the last publish: still held at 30 s, gone by 61 s.
  c.on_timer(t0() + 30s);
  EXPECT_EQ(c.fanout_peers("f").size(), 3u);
  c.on_timer(t0() + 61s);
  EXPECT_TRUE(c.fanout_peers("f").empty());
}

TEST(GossipsubCore, OversubscribedMeshPrunedToDKeepingAnOutboundPeer) {
  Core c(key(1), Settings{}, t0(), 1);
  c.subscribe("t", t0());
  // Peers 2 to 11 graft in turn, and only 11 is outbound. Peers 2 to 7 fill the mesh to 6, peers 8
  // to 10 are refused, and 11 brings it to 7.
  for (std::uint32_t i = 2; i < 12; ++i) {
    c.on_peer_connected(id_of(i), std::string(kProtocolV11), i == 11, t0());
    Control g;
    g.graft.push_back({"t"});
    c.on_rpc(id_of(i), Rpc{{{true, "t"}}, {}, g}, t0());
  }
  // Inbound grafts stop at D_high; the outbound peer is taken beyond it.
  EXPECT_EQ(c.mesh_peers("t").size(), 7u);
  // The first heartbeat cuts the mesh from 7 to 3 and must not choose the outbound peer for
  // removal.
  c.on_timer(t0() + 5s);
  auto m = c.mesh_peers("t");
  EXPECT_EQ(m.size(), 3u);
  EXPECT_TRUE(m.count(id_of(11)));
}

}  // namespace
}  // namespace p2p::gossipsub
