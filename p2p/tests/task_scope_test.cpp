// TaskScope: nothing of a task's body runs once its scope is gone, yet the
// task's frame is released; and behaviours destroyed while their coroutines
// wait on a stream leave nothing that touches them (run under ASan).
#include "p2p/core/task_scope.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "p2p/gossipsub/behaviour.hpp"
#include "p2p/identify/behaviour.hpp"
#include "p2p/kad/behaviour.hpp"
#include "p2p/tests/support/fake_context.hpp"
#include "p2p/tests/support/ids.hpp"
#include "p2p/tests/support/memory_stream.hpp"

namespace p2p {
namespace VELTHORNE_UNITY_ID {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts its destruction: shows a frame was released.
struct Marker {
  explicit Marker(int& n) : released(n) {}
  ~Marker() { ++released; }
  int& released;
};

// The far end sends `bytes` and closes.
void send_and_close(asio::io_context& io, std::shared_ptr<Stream> s, base::BytesView bytes) {
  auto go = [](std::shared_ptr<Stream> s, base::BytesView bytes) -> asio::awaitable<void> {
    (void)co_await s->write(bytes);
    s->close_write();
  };
  asio::co_spawn(io, go(std::move(s), bytes), asio::detached);
}

asio::awaitable<void> nap(asio::steady_timer& t) {
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

TEST(TaskScope, TasksRunWhileOpenAndAreCountedUntilTheyEnd) {
  asio::io_context io;
  TaskScope scope;
  int steps = 0;
  auto task = [](int& steps, asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::steady_timer t(ex, 1ms);
    co_await nap(t);
    ++steps;
  };
  scope.spawn(io.get_executor(), task(steps, io.get_executor()));
  scope.spawn(io.get_executor(), task(steps, io.get_executor()));
  io.run();
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(scope.live(), 0u);
}

// Where a task waits when its scope closes: before its first line, on a
// timer in its own frame, inside a nested coroutine, on a stream read.
TEST(TaskScope, NoLineRunsAfterTheScopeCloses) {
  // Long enough that the timers cannot expire inside the one poll that lets
  // the task reach them (5 ms did, under ASan on a busy machine); they fire
  // only if a frame outlived its scope.
  static constexpr auto kWait = 500ms;
  struct Case {
    const char* name;
    bool run_first;  // let the task reach its wait before closing
    std::function<asio::awaitable<void>(asio::any_io_executor, std::shared_ptr<Stream>)> wait;
  };
  const Case cases[] = {
      {"before its start", false,
       [](asio::any_io_executor, std::shared_ptr<Stream>) -> asio::awaitable<void> { co_return; }},
      {"on a timer", true,
       [](asio::any_io_executor ex, std::shared_ptr<Stream>) -> asio::awaitable<void> {
         asio::steady_timer t(ex, kWait);
         boost::system::error_code ec;
         co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
       }},
      {"in a nested coroutine", true,
       [](asio::any_io_executor ex, std::shared_ptr<Stream>) -> asio::awaitable<void> {
         asio::steady_timer t(ex, kWait);
         co_await nap(t);
       }},
      {"on a stream read", true,
       [](asio::any_io_executor, std::shared_ptr<Stream> s) -> asio::awaitable<void> {
         std::uint8_t b[4];
         (void)co_await s->read_some(b);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [near, far] = test::MemoryStream::pair(io.get_executor());
    std::weak_ptr<Stream> held = near;
    int released = 0;
    bool body_ran_on = false;
    auto scope = std::make_unique<TaskScope>();
    auto state = scope->state();
    auto task = [](Case const& c, asio::any_io_executor ex, std::shared_ptr<Stream> s, int& released,
                   bool& after) -> asio::awaitable<void> {
      Marker m(released);
      co_await c.wait(ex, s);
      after = true;
    };
    scope->spawn(io.get_executor(), task(c, io.get_executor(), std::move(near), released, body_ran_on));
    if (c.run_first) io.poll();
    scope.reset();
    // The stream's data arrives and the timers fire after the close.
    static const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
    send_and_close(io, far, ping);
    io.run();
    EXPECT_FALSE(body_ran_on);
    EXPECT_EQ(released, c.run_first ? 1 : 0);  // an unstarted task had no frame of its own yet
    EXPECT_EQ(state->live, 0u);
    EXPECT_TRUE(held.expired());
  }
}

TEST(TaskScope, BoundCallbacksAreDroppedOnceClosed) {
  asio::io_context io;
  int ran = 0;
  auto scope = std::make_unique<TaskScope>();
  asio::steady_timer t(io.get_executor(), 1ms);
  t.async_wait(scope->bind(io.get_executor(), [&](boost::system::error_code) { ++ran; }));
  asio::post(scope->executor(io.get_executor()), [&] { ++ran; });
  scope.reset();
  io.run();
  EXPECT_EQ(ran, 0);

  TaskScope open;
  asio::post(open.executor(io.get_executor()), [&] { ++ran; });
  io.restart();
  io.run();
  EXPECT_EQ(ran, 1);
}

// Each behaviour gets an inbound stream on which it waits for the peer's
// bytes; it is destroyed before they come. The far end then writes and
// closes: under ASan any resumption that touched the behaviour would fail.
TEST(TaskScope, BehavioursDestroyedWhileTheirCoroutinesWaitLeaveNothingRunning) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<swarm::Behaviour>()> make;
  };
  const Case cases[] = {
      {"identify push", [] { return std::make_unique<identify::Behaviour>(test::numbered_key(1).public_key()); }},
      {"kademlia",
       [] {
         auto k = std::make_unique<kad::Behaviour>(test::numbered_peer(1), kad::Settings{});
         k->set_mode(kad::Mode::kServer);
         return k;
       }},
      {"gossipsub", [] { return std::make_unique<gossipsub::Behaviour>(test::numbered_key(1), gossipsub::Settings{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    test::FakeContext cx(io.get_executor());
    auto b = c.make();
    b->attach(cx);
    auto protocols = b->inbound_protocols();
    ASSERT_FALSE(protocols.empty());
    const std::string protocol = protocols.back();
    auto [near, far] = test::MemoryStream::pair(io.get_executor());
    std::weak_ptr<Stream> held = near;
    swarm::ConnectionInfo conn{1, test::numbered_peer(2), {}, {}, false};
    b->on_inbound_stream(conn, protocol, std::move(near));
    io.poll();
    ASSERT_FALSE(held.expired()) << "the behaviour is not waiting on the stream";
    b.reset();
    static const std::uint8_t bytes[] = {0x05, 1, 2, 3, 4, 5};
    send_and_close(io, far, bytes);
    io.run_for(2s);
    EXPECT_TRUE(io.stopped()) << "work left behind";
    EXPECT_TRUE(held.expired());
  }
}

}  // namespace
}  // namespace p2p
