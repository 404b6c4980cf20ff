// Composition of behaviours without sockets: typed events out of three
// children (two of one type), fair polling, and the routing of streams and
// stream tokens back to the child that asked.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "p2p/swarm/composed.hpp"
#include "p2p/tests/support/fake_context.hpp"

namespace p2p {
namespace VELTHORNE_UNITY_ID {

// A behaviour that hands out the commands a test queued, and keeps what the
// swarm handed it.
template <typename E>
class Scripted : public swarm::Behaviour {
 public:
  using Event = E;
  explicit Scripted(std::string name, std::vector<std::string> protocols = {})
      : name_(std::move(name)), protocols_(std::move(protocols)) {}
  std::string_view name() const override { return name_; }
  std::vector<std::string> inbound_protocols() const override { return protocols_; }
  void on_inbound_stream(const swarm::ConnectionInfo&, const std::string& p, std::shared_ptr<Stream>) override {
    inbound.push_back(p);
  }
  void on_outbound_stream_failed(std::uint64_t token, const PeerId&, const swarm::Error& error) override {
    failed.emplace_back(token, error.message);
  }
  std::optional<swarm::ToSwarm> poll() override {
    if (always_busy) return swarm::to_swarm::GenerateEvent{E{}};
    if (queue.empty()) return std::nullopt;
    auto c = std::move(queue.front());
    queue.pop_front();
    return c;
  }

  std::deque<swarm::ToSwarm> queue;
  bool always_busy = false;
  std::vector<std::string> inbound;
  std::vector<std::pair<std::uint64_t, std::string>> failed;

 private:
  std::string name_;
  std::vector<std::string> protocols_;
};

using Counter = Scripted<int>;
using Talker = Scripted<std::string>;
using Three = swarm::Composed<swarm::Child<"first", Counter>, swarm::Child<"talk", Talker>,
                              swarm::Child<"second", Counter>>;

std::unique_ptr<Three> three() {
  return std::make_unique<Three>(std::make_unique<Counter>("first", std::vector<std::string>{"/a", "/shared"}),
                                 std::make_unique<Talker>("talk", std::vector<std::string>{"/shared", "/b"}),
                                 std::make_unique<Counter>("second"));
}

// The events a composed behaviour reports until it has nothing left.
std::vector<Three::Event> drain(Three& c) {
  std::vector<Three::Event> out;
  while (auto cmd = c.poll()) {
    auto* g = std::get_if<swarm::to_swarm::GenerateEvent>(&*cmd);
    EXPECT_TRUE(g);
    if (!g) continue;
    auto* e = swarm::detail::event_cast<Three::Event>(g->event);
    EXPECT_TRUE(e);
    if (e) out.push_back(*e);
  }
  return out;
}

TEST(Composed, EventsComeOutTypedPerChild) {
  boost::asio::io_context io;
  test::FakeContext cx(io.get_executor());
  auto c = three();
  c->attach(cx);
  c->get<"first">().queue.push_back(swarm::to_swarm::GenerateEvent{7});
  c->get<"talk">().queue.push_back(swarm::to_swarm::GenerateEvent{std::string("hello")});
  c->get<"second">().queue.push_back(swarm::to_swarm::GenerateEvent{9});
  auto ev = drain(*c);
  ASSERT_EQ(ev.size(), 3u);
  // Two children of one type stay apart: each has its own alternative.
  EXPECT_EQ(std::get<Three::EventOf<"first">>(ev[0]).event, 7);
  EXPECT_EQ(std::get<Three::EventOf<"talk">>(ev[1]).event, "hello");
  EXPECT_EQ(std::get<Three::EventOf<"second">>(ev[2]).event, 9);
  EXPECT_EQ(ev[2].index(), 2u);
  EXPECT_EQ(Three::EventOf<"second">::name(), "second");
}

TEST(Composed, AChildReportingAForeignTypeIsDropped) {
  boost::asio::io_context io;
  test::FakeContext cx(io.get_executor());
  auto c = three();
  c->attach(cx);
  c->get<"first">().queue.push_back(swarm::to_swarm::GenerateEvent{std::string("not an int")});
  c->get<"first">().queue.push_back(swarm::to_swarm::GenerateEvent{3});
  auto ev = drain(*c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<Three::EventOf<"first">>(ev[0]).event, 3);
}

TEST(Composed, ABusyChildDoesNotStarveLaterOnes) {
  boost::asio::io_context io;
  test::FakeContext cx(io.get_executor());
  auto c = three();
  c->attach(cx);
  c->get<"first">().always_busy = true;
  c->get<"talk">().queue.push_back(swarm::to_swarm::GenerateEvent{std::string("t")});
  c->get<"second">().queue.push_back(swarm::to_swarm::GenerateEvent{2});
  std::vector<std::size_t> sources;
  for (int i = 0; i < 6; ++i) {
    auto cmd = c->poll();
    ASSERT_TRUE(cmd);
    sources.push_back(swarm::detail::event_cast<Three::Event>(std::get<swarm::to_swarm::GenerateEvent>(*cmd).event)->index());
  }
  EXPECT_EQ(sources, (std::vector<std::size_t>{0, 1, 2, 0, 0, 0}));
}

TEST(Composed, StreamsAndTokensReachTheirChild) {
  boost::asio::io_context io;
  test::FakeContext cx(io.get_executor());
  auto c = three();
  c->attach(cx);
  EXPECT_EQ(c->inbound_protocols(), (std::vector<std::string>{"/a", "/shared", "/b"}));
  // A protocol two children list goes to the first of them.
  swarm::ConnectionInfo conn{1, test::numbered_peer(2), {}, {}, false};
  c->on_inbound_stream(conn, "/shared", nullptr);
  c->on_inbound_stream(conn, "/b", nullptr);
  EXPECT_EQ(c->get<"first">().inbound, std::vector<std::string>{"/shared"});
  EXPECT_EQ(c->get<"talk">().inbound, std::vector<std::string>{"/b"});

  // Both children use token 5; the swarm sees two tokens and each failure
  // comes back to its own child with the child's token.
  c->get<"talk">().queue.push_back(swarm::to_swarm::OpenStream{test::numbered_peer(2), std::nullopt, {"/b"}, 5});
  c->get<"second">().queue.push_back(swarm::to_swarm::OpenStream{test::numbered_peer(2), std::nullopt, {"/x"}, 5});
  auto a = c->poll(), b = c->poll();
  ASSERT_TRUE(a && b);
  auto ta = std::get<swarm::to_swarm::OpenStream>(*a).token, tb = std::get<swarm::to_swarm::OpenStream>(*b).token;
  EXPECT_NE(ta, tb);
  auto error = [](const char* text) { return swarm::Error{swarm::Errc::kStreamFailed, text, {}}; };
  c->on_outbound_stream_failed(tb, test::numbered_peer(2), error("refused"));
  c->on_outbound_stream_failed(ta, test::numbered_peer(2), error("reset"));
  c->on_outbound_stream_failed(ta, test::numbered_peer(2), error("twice"));  // spent: ignored
  EXPECT_EQ(c->get<"talk">().failed, (std::vector<std::pair<std::uint64_t, std::string>>{{5, "reset"}}));
  EXPECT_EQ(c->get<"second">().failed, (std::vector<std::pair<std::uint64_t, std::string>>{{5, "refused"}}));
}

TEST(Composed, AnEmptySlotStaysIdle) {
  boost::asio::io_context io;
  test::FakeContext cx(io.get_executor());
  Three c(std::make_unique<Counter>("first"), nullptr, std::make_unique<Counter>("second", std::vector<std::string>{"/s"}));
  c.attach(cx);
  EXPECT_EQ(c.find<"talk">(), nullptr);
  EXPECT_EQ(c.inbound_protocols(), std::vector<std::string>{"/s"});
  c.get<"second">().queue.push_back(swarm::to_swarm::GenerateEvent{4});
  auto ev = drain(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<Three::EventOf<"second">>(ev[0]).event, 4);
}

TEST(ComposedBehaviour, EventsAreReadTypedThroughTheirChild) {
  boost::asio::io_context io;
  test::FakeContext cx(io.get_executor());
  auto first = std::make_unique<Counter>("first");
  auto talk = std::make_unique<Talker>("talk");
  Counter* f = first.get();
  Talker* t = talk.get();
  std::vector<std::unique_ptr<swarm::Behaviour>> v;
  v.push_back(std::move(first));
  v.push_back(nullptr);  // left out
  v.push_back(std::move(talk));
  swarm::ComposedBehaviour c(std::move(v));
  c.attach(cx);
  t->queue.push_back(swarm::to_swarm::GenerateEvent{std::string("x")});
  auto cmd = c.poll();
  ASSERT_TRUE(cmd);
  auto* ce = swarm::detail::event_cast<swarm::ComposedEvent>(std::get<swarm::to_swarm::GenerateEvent>(*cmd).event);
  ASSERT_TRUE(ce);
  EXPECT_EQ(ce->source, 1u);
  EXPECT_EQ(ce->name, "talk");
  ASSERT_TRUE(ce->from(*t));
  EXPECT_EQ(*ce->from(*t), "x");
  EXPECT_EQ(ce->from(*f), nullptr);  // not that child's
  EXPECT_EQ(ce->as<int>(), nullptr);
}

}  // namespace
}  // namespace p2p
