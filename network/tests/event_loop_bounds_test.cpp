// What other nodes can make the event loop keep: known_peers bounded per
// node and in all against a node that gossips without end (memory stays
// flat, honest adverts still land), records dated ahead of the clock window
// refused; and a proxy forward's deadline, honoured on the forwarding side.
#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count of live heap bytes (its header comes with clang only).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <nlohmann/json.hpp>

#include "network/src/event_loop/records.hpp"
#include "network/tests/support/core_fixture.hpp"
#include "network/tests/support/signer.hpp"

namespace VELTHORNE_UNITY_ID {

namespace el = network::event_loop;
namespace act = el::act;
namespace in = el::in;
namespace cmd = network::cmd;
using network::SwarmCommand;
using network::test::peer;
using network::test::Signer;
using namespace std::chrono_literals;

// Bytes the process has allocated and not freed.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

class BoundsTest : public network::test::CoreTest {
 protected:
  Signer honest{0xA1}, hostile{0xE6};
  void SetUp() override { start(); }
  void advertise(const Signer& s, const protocol::PeerRecord& r) {
    const auto body = el::provider_announce_body(r);
    event(in::GossipMessage{s.pid(), peer(7), base::Bytes(body.begin(), body.end())});
  }
  bool cached(const Signer& s, const std::string& model) const {
    return core->state().known_peers.contains(s.libp2p() + '\x1F' + model);
  }
  std::size_t records_of(const Signer& s) const {
    std::size_t n = 0;
    for (const auto& [k, r] : core->state().known_peers) n += r.libp2p_peer_id == s.libp2p() ? 1 : 0;
    return n;
  }
};

// A node publishing one model after another, 100,000 in all, each advert
// validly signed: it keeps only its newest records, memory does not grow
// with what it sends, and an honest node's adverts in between still land.
TEST_F(BoundsTest, HostileGossiperKeepsOnlyItsShareAndHonestAdvertsLand) {
  constexpr int kAdverts = 100'000;
  constexpr int kEvery = 10'000;
  const std::uint64_t t = now.unix_ms();
  std::size_t heap_at_first_mark = 0;
  std::size_t most_records = 0;
  for (int i = 0; i < kAdverts; ++i) {
    // Dated in sending order, the newest just now.
    advertise(hostile, hostile.record("spam/m/" + std::to_string(i), t - kAdverts + static_cast<std::uint64_t>(i)));
    if (i % kEvery == kEvery - 1) {
      const std::string model = "honest/m/" + std::to_string(i / kEvery);
      advertise(honest, honest.record(model, t - kAdverts));  // older than every spam record
      ASSERT_TRUE(cached(honest, model)) << model;
      most_records = std::max(most_records, st().known_peers.size());
    }
    if (i == kEvery - 1) {
      // Past its first drop: one line at info, the others (thousands by
      // now) at debug. From here on only warnings are written, so that
      // the captured lines do not count as the loop's memory.
      EXPECT_EQ(logs.count("known_peers: dropped the oldest cached record (first drop for this node) libp2p=" +
                           hostile.libp2p()),
                1u);
      EXPECT_GT(logs.count("known_peers: dropped the oldest cached record libp2p=" + hostile.libp2p()), 9'000u);
      logs.clear();
      base::logger("network.event_loop")->set_level(spdlog::level::warn);
      heap_at_first_mark = heap_in_use();
    }
  }
  const std::size_t heap_at_end = heap_in_use();
  base::logger("network.event_loop")->set_level(spdlog::level::trace);
  EXPECT_EQ(records_of(hostile), settings.max_known_records_per_peer);
  for (int k = 0; k < kAdverts / kEvery; ++k) EXPECT_TRUE(cached(honest, "honest/m/" + std::to_string(k))) << k;
  EXPECT_LE(most_records, settings.max_known_records_per_peer + kAdverts / kEvery);
  // The newest stay, the oldest went.
  EXPECT_TRUE(cached(hostile, "spam/m/" + std::to_string(kAdverts - 1)));
  EXPECT_FALSE(cached(hostile, "spam/m/0"));
  // 90,000 more signed records (over a kilobyte each) went by since the
  // first mark; kept, they would be about a hundred megabytes.
  const std::size_t grown = heap_at_end > heap_at_first_mark ? heap_at_end - heap_at_first_mark : 0;
  EXPECT_LT(grown, std::size_t{1} << 20) << "heap grew by " << grown << " bytes";
  EXPECT_FALSE(logs.has("provider_pex: rejected advert"));
}

TEST_F(BoundsTest, RecordsDatedBeyondTheClockWindowAreRefused) {
  const std::uint64_t t = now.unix_ms();
  struct Case {
    const char* name;
    std::uint64_t ms;
    bool kept;
  };
  const Case cases[] = {
      {"now", t, true},
      {"an-hour-old", t - 3'600'000, true},  // the reaper's business, not the cache's
      {"120s-ahead", t + 120'000, true},
      {"120.001s-ahead", t + 120'001, false},
      {"a-year-ahead", t + 365ull * 86'400'000, false},
  };
  for (const auto& c : cases) {
    advertise(honest, honest.record(c.name, c.ms));
    EXPECT_EQ(cached(honest, c.name), c.kept) << c.name;
  }
  EXPECT_TRUE(logs.has("provider_pex: advert not cached source_str=" + honest.libp2p() + " e=record dated 120001 ms ahead"));

  // The same bound for records from the DHT and the registry.
  Signer other{0xB2};
  EXPECT_FALSE(core->accept_peer_record(other.record("m", t + 200'000), now));
  EXPECT_TRUE(core->accept_peer_record(other.record("m", t), now));
  // A refused advert does not replace the record held.
  advertise(other, other.record("m", t + 500'000));
  EXPECT_EQ(st().known_peers.at(other.libp2p() + '\x1F' + "m").updated_unix_ms, t);
}

// A signed advert of an id no engine uses (one chosen to sort first, or to
// write control bytes to an operator's terminal) is refused with its reason;
// the served models name each model's distinct nodes and the order in which
// this node came to know them, so a newcomer's model ranks after an older one.
TEST_F(BoundsTest, AdvertsOfIdsOfNoModelShapeAreRefusedAndServedModelsKnowTheirAge) {
  const std::uint64_t t = now.unix_ms();
  Signer other{0xB2};
  advertise(honest, honest.record("tinyfake:1b", t));
  advertise(other, other.record("tinyfake:1b", t));
  advertise(other, other.record("tinyfake:1b", t + 1));  // a refresh is no second provider
  advertise(hostile, hostile.record("!", t));
  advertise(hostile, hostile.record("m\x1b[2J", t));
  advertise(hostile, hostile.record("0", t));
  EXPECT_FALSE(cached(hostile, "!"));
  EXPECT_FALSE(cached(hostile, "m\x1b[2J"));
  EXPECT_TRUE(cached(hostile, "0"));
  const std::string refused = "provider_pex: rejected advert (failed authenticity) source_str=" + hostile.libp2p() + " e=";
  EXPECT_TRUE(logs.has(refused + "model_id refused: does not start with a letter or digit"));
  EXPECT_TRUE(logs.has(refused + "model_id refused: byte 0x1B at offset 1"));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find('\x1b'), std::string::npos) << l.text;

  auto rx = ask<std::vector<network::ServedModel>>([](auto tx) { return SwarmCommand{cmd::ListServedModels{std::move(tx)}}; });
  auto served = network::test::answer(rx);
  ASSERT_TRUE(served.has_value());
  ASSERT_EQ(served->size(), 2u);
  const auto& zero = (*served)[0];
  const auto& tiny = (*served)[1];
  EXPECT_EQ(zero.model_id, "0");
  EXPECT_EQ(zero.providers.size(), 1u);
  EXPECT_EQ(tiny.model_id, "tinyfake:1b");
  EXPECT_EQ(tiny.providers.size(), 2u);
  EXPECT_LT(tiny.first_known, zero.first_known);
}

TEST_F(BoundsTest, PastTheTotalTheOldestRecordGoesButNeverOurOwn) {
  settings.max_known_records = 5;
  inputs.identity = honest.id;
  sw.self = honest.pid();
  start();
  const std::uint64_t t = now.unix_ms();
  // Our own records are ours to bound (the provider announces them).
  for (int i = 0; i < 3; ++i) {
    const auto r = honest.record("own/" + std::to_string(i), t - 100'000);
    st().known_peers[el::known_peer_key(r)] = r;
  }
  const Signer a{1}, b{2}, c{3};
  auto first_drops = [&](const Signer& s) {
    return logs.count("known_peers: dropped the oldest cached record (first drop for this node) libp2p=" + s.libp2p());
  };
  advertise(a, a.record("a1", t - 50));
  advertise(a, a.record("a2", t - 40));
  advertise(b, b.record("b1", t - 10));  // one too many: the oldest other goes
  EXPECT_FALSE(cached(a, "a1"));
  advertise(b, b.record("b2", t - 5));
  EXPECT_FALSE(cached(a, "a2"));
  EXPECT_EQ(first_drops(a), 1u);  // its second drop is not news
  EXPECT_TRUE(logs.has("known_peers: dropped the oldest cached record libp2p=" + a.libp2p() + " model_id=a2"));
  // A newcomer older than everything held is the one refused.
  advertise(c, c.record("c1", t - 60));
  EXPECT_FALSE(cached(c, "c1"));
  EXPECT_TRUE(logs.has("provider_pex: advert not cached source_str=" + c.libp2p() + " e=older than every cached record"));
  EXPECT_EQ(st().known_peers.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(cached(honest, "own/" + std::to_string(i)));
  EXPECT_TRUE(cached(b, "b1") && cached(b, "b2"));

  // A node with nothing left is forgotten at the sweep: its next drop is
  // news again.
  advance(60s);
  timer(el::Branch::kSweep);
  advertise(a, a.record("a3", t + 1));  // b1 goes: b's first
  advertise(c, c.record("c2", t + 3));  // b2 goes
  advertise(c, c.record("c3", t + 4));  // a3 goes: a's first since the sweep
  EXPECT_FALSE(cached(a, "a3"));
  EXPECT_EQ(first_drops(b), 1u);
  EXPECT_EQ(first_drops(a), 2u);
}

// ---- a forward's deadline, on the forwarding side ----

class ForwardDeadlineTest : public network::test::CoreTest {
 protected:
  void SetUp() override {
    settings.builtin_bootstrap = {"/ip4/198.18.0.1/tcp/4001/p2p/" + peer(901).to_string()};
    start();
    sw.clear();
  }
  network::OneShotReceiver<network::BytesResult> forward(const p2p::PeerId& to, std::optional<el::Instant> deadline) {
    return ask<network::BytesResult>([&](auto tx) {
      return SwarmCommand{cmd::ProxyForward{to.to_string(), {'q'}, deadline, std::move(tx)}};
    });
  }
};

TEST_F(ForwardDeadlineTest, AForwardWhoseDeadlinePassedInTheQueueIsNotSent) {
  connect(peer(2), 1, "/ip4/10.0.0.2/tcp/1");
  auto late = forward(peer(2), now.mono - 1ms);
  auto unconnected = forward(peer(3), now.mono);
  EXPECT_EQ(sw.count<act::SendProxyRequest>(), 0u);
  EXPECT_EQ(sw.count<act::Dial>(), 0u);
  EXPECT_TRUE(st().pending_proxy_replies.empty());
  EXPECT_TRUE(st().pending_relay_forwards.empty());
  auto in_time = forward(peer(2), now.mono + 1s);
  EXPECT_EQ(sw.count<act::SendProxyRequest>(), 1u);
}

TEST_F(ForwardDeadlineTest, AQueuedRelayForwardIsDroppedAtItsDeadlineNotSentOnConnect) {
  auto short_wait = forward(peer(3), now.mono + 2s);
  auto long_wait = forward(peer(4), now.mono + 20s);
  auto no_deadline = forward(peer(5), std::nullopt);
  EXPECT_EQ(st().pending_relay_forwards.size(), 3u);
  advance(3s);
  // Past its deadline before the path tick: the connection comes, nothing goes.
  connect(peer(3), 1, "/ip4/10.0.0.3/tcp/1");
  EXPECT_EQ(sw.count<act::SendProxyRequest>(), 0u);
  EXPECT_EQ(st().pending_relay_forwards.size(), 2u);
  advance(15s);
  timer(el::Branch::kPath);
  EXPECT_EQ(st().pending_relay_forwards.size(), 2u);
  advance(5s);
  timer(el::Branch::kPath);
  ASSERT_EQ(st().pending_relay_forwards.size(), 1u);
  EXPECT_EQ(st().pending_relay_forwards.front().target, peer(5));
  connect(peer(4), 2, "/ip4/10.0.0.4/tcp/1");
  EXPECT_EQ(sw.count<act::SendProxyRequest>(), 0u);
  connect(peer(5), 3, "/ip4/10.0.0.5/tcp/1");
  EXPECT_EQ(sw.count<act::SendProxyRequest>(), 1u);
}

TEST_F(ForwardDeadlineTest, AWaitingReplyIsForgottenAtItsDeadline) {
  connect(peer(2), 1, "/ip4/10.0.0.2/tcp/1");
  auto a = forward(peer(2), now.mono + 3s);
  const auto first = sw.last_id<act::SendProxyRequest>();
  auto b = forward(peer(2), now.mono + 30s);
  auto c = forward(peer(2), std::nullopt);
  EXPECT_EQ(st().pending_proxy_replies.size(), 3u);
  advance(5s);
  timer(el::Branch::kPath);
  EXPECT_EQ(st().pending_proxy_replies.size(), 2u);
  EXPECT_FALSE(st().pending_proxy_replies.contains(first));
  // Its late response finds nobody; the caller, still holding its receiver
  // past its own deadline, is told nothing more than "dropped".
  event(in::ProxyResponse{peer(2), first, {'r'}});
  EXPECT_TRUE(network::test::dropped(a));
  advance(30s);
  timer(el::Branch::kPath);
  EXPECT_EQ(st().pending_proxy_replies.size(), 1u);
}

}  // namespace
