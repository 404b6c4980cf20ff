// Bounded queues between the stack and a slow application: the queue drops
// and counts, the gap is reported where it happened, and the swarm tells the
// application how many events of whom it lost.
#include <gtest/gtest.h>

#include "p2p/core/event_queue.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/tests/support/swarm_node.hpp"

namespace p2p {
namespace VELTHORNE_UNITY_ID {
namespace asio = boost::asio;

TEST(EventQueue, FullQueueDropsAndReportsTheGapInPlace) {
  EventQueue<int> q(2);
  EXPECT_TRUE(q.push_back(1));
  EXPECT_TRUE(q.push_back(2));
  EXPECT_FALSE(q.push_back(3));
  EXPECT_FALSE(q.push_back(4));
  EXPECT_EQ(q.take_dropped(), 0u);  // nothing lost before 1
  EXPECT_EQ(q.take(), 1);
  EXPECT_TRUE(q.push_back(5));       // lands after the gap of two
  EXPECT_EQ(q.take(), 2);
  EXPECT_EQ(q.take_dropped(), 2u);
  EXPECT_EQ(q.take_dropped(), 0u);  // asked once
  EXPECT_EQ(q.take(), 5);
  EXPECT_FALSE(q.push_back(6) && q.push_back(7) && q.push_back(8));
  EXPECT_EQ(q.take(), 6);
  EXPECT_EQ(q.take(), 7);
  EXPECT_EQ(q.take_dropped(), 1u);  // after the newest, with the queue empty
  EXPECT_EQ(q.total_dropped(), 3u);
  EventQueue<int> open;  // unbounded by default
  for (int i = 0; i < 100000; ++i) EXPECT_TRUE(open.push_back(i));
}

TEST(Outbox, OnlyEventsAreDroppedAndTheCountComesFirst) {
  swarm::Outbox box(1);
  PeerId p = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  box.push_back(swarm::to_swarm::GenerateEvent{1});
  box.push_back(swarm::to_swarm::GenerateEvent{2});  // dropped
  box.push_back(swarm::to_swarm::Dial{swarm::DialOpts{p, {}}});  // a command is kept
  box.push_back(swarm::to_swarm::GenerateEvent{3});  // dropped: the one event slot is taken
  auto a = box.take();
  ASSERT_TRUE(a && std::holds_alternative<swarm::to_swarm::GenerateEvent>(*a));
  auto gap = box.take();
  ASSERT_TRUE(gap && std::holds_alternative<swarm::to_swarm::ReportDropped>(*gap));
  EXPECT_EQ(std::get<swarm::to_swarm::ReportDropped>(*gap).count, 1u);
  auto dial = box.take();
  ASSERT_TRUE(dial && std::holds_alternative<swarm::to_swarm::Dial>(*dial));
  auto tail = box.take();
  ASSERT_TRUE(tail && std::holds_alternative<swarm::to_swarm::ReportDropped>(*tail));
  EXPECT_EQ(std::get<swarm::to_swarm::ReportDropped>(*tail).count, 1u);
  EXPECT_FALSE(box.take());
}

// Reports `n` events the moment it is attached, before anyone reads.
class Flood : public swarm::Behaviour {
 public:
  using Event = int;
  explicit Flood(int n) : n_(n) {}
  std::string_view name() const override { return "flood"; }
  void attach(swarm::Context& cx) override {
    swarm::Behaviour::attach(cx);
    for (int i = 0; i < n_; ++i) out_.push_back(swarm::to_swarm::GenerateEvent{i});
  }
  std::optional<swarm::ToSwarm> poll() override { return out_.take(); }

 private:
  int n_;
};

// A swarm whose one behaviour reports ten events at once, four of which fit
// in its queue.
std::unique_ptr<swarm::Swarm> flooded_swarm(asio::any_io_executor ex) {
  swarm::Settings s;
  s.max_queued_events = 4;
  auto key = Ed25519KeyPair::generate();
  std::vector<std::unique_ptr<swarm::Behaviour>> kids;
  kids.push_back(std::make_unique<Flood>(10));
  return std::make_unique<swarm::Swarm>(ex, PeerId::from_public_key(key.public_key()),
                                        std::vector<std::unique_ptr<Transport>>{},
                                        std::make_unique<swarm::ComposedBehaviour>(std::move(kids)), s);
}

TEST(Swarm, EventsBeyondTheBoundAreCountedNotLost) {
  test::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto owned = flooded_swarm(ex);
    auto& sw = *owned;
    std::vector<int> got;
    for (int i = 0; i < 4; ++i) {
      auto e = co_await sw.next_event();
      auto* ce = swarm::behaviour_event<swarm::ComposedBehaviour>(e);
      EXPECT_TRUE(ce && ce->as<int>());
      if (ce && ce->as<int>()) got.push_back(*ce->as<int>());
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
    auto e = co_await sw.next_event();
    auto* d = std::get_if<swarm::event::EventsDropped>(&e);
    EXPECT_TRUE(d);
    if (d) {
      EXPECT_EQ(d->source, "flood");
      EXPECT_EQ(d->count, 6u);
    }
  });
}

// poll_event hands out what is due now, in order and with the same drop
// report as next_event, and then none instead of waiting.
TEST(Swarm, PollEventTakesWhatIsDueWithoutWaiting) {
  test::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto owned = flooded_swarm(ex);
    auto& sw = *owned;
    std::vector<int> got;
    while (auto e = sw.poll_event()) {
      if (auto* ce = swarm::behaviour_event<swarm::ComposedBehaviour>(*e); ce && ce->as<int>()) {
        got.push_back(*ce->as<int>());
      } else if (auto* d = std::get_if<swarm::event::EventsDropped>(&*e)) {
        EXPECT_EQ(d->source, "flood");
        got.push_back(-static_cast<int>(d->count));
      } else {
        ADD_FAILURE() << "unexpected event";
      }
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, -6}));
    EXPECT_FALSE(sw.poll_event());
    co_return;
  });
}

}  // namespace
}  // namespace p2p
