// The node handle's request pattern against a stand-in event loop: errors
// when the loop is gone or drops a reply, deadlines, back-pressure at 256
// queued commands, the coroutine forms, and the proxy queue's bounds.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/src/event_loop/proxy_queue.hpp"
#include "network/src/handle/handle.hpp"
#include "network/testing/fake_node.hpp"

namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;
using network::SwarmCommand;
using network::testing::FakeNode;
namespace cmd = network::cmd;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(NodeHandle, ErrorsOfAStoppedLoop) {
  FakeNode node([](SwarmCommand) {});
  node.stop();
  auto a = network::node_announce(node.handle(), {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "swarm event loop not running");
  auto r = network::node_proxy_respond(node.handle(), "proxy-1", {1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "swarm not running");
  auto f = network::node_proxy_forward_timeout(node.handle().commands, "p", {1}, 1s);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "swarm event loop not running");
}

TEST(NodeHandle, RepliesPassThroughAndDroppedRepliesAreReported) {
  FakeNode node([](SwarmCommand c) {
    if (auto* w = std::get_if<cmd::WithdrawModel>(&c)) w->reply.send(base::err(std::string("no such model: " + w->model_id)));
    if (auto* m = std::get_if<cmd::ListNetworkModels>(&c)) m->reply.send({"a/b/c/d", "e/f/g/h"});
    if (auto* p = std::get_if<cmd::ProxyForward>(&c)) {
      base::Bytes out = p->payload;
      out.push_back(0xFF);
      p->reply.send(std::move(out));
    }
    // DiscoverProviders: the reply sender is dropped unanswered.
  });
  auto w = network::node_withdraw_model(node.handle(), "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "no such model: x");
  auto d = network::node_discover_providers(node.handle(), "x");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "swarm dropped reply channel");
  auto m = network::node_list_network_models(node.handle());
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<std::string>{"a/b/c/d", "e/f/g/h"}));
  auto f = network::node_proxy_forward_timeout(node.handle().commands, "p", {1, 2}, 5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (base::Bytes{1, 2, 0xFF}));
}

TEST(NodeHandle, ProxyForwardStopsWaitingAtItsDeadlineAndTheLateReplyIsDropped) {
  std::promise<network::Reply<network::BytesResult>> held;
  FakeNode node([&](SwarmCommand c) {
    if (auto* p = std::get_if<cmd::ProxyForward>(&c)) {
      EXPECT_TRUE(p->deadline.has_value());
      held.set_value(std::move(p->reply));
    }
  });
  const auto threads_before = thread_count();
  const auto t0 = std::chrono::steady_clock::now();
  auto f = network::node_proxy_forward_timeout(node.handle().commands, "p", {1}, 200ms);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "proxy_forward timed out after 200ms");
  EXPECT_GE(waited, 200ms);
  EXPECT_EQ(thread_count(), threads_before);  // no worker thread per call
  auto late = held.get_future().get();
  EXPECT_TRUE(late.receiver_gone());
  EXPECT_FALSE(late.send(base::Bytes{9}));
}

TEST(NodeHandle, TwoHundredFiftySeventhSenderWaitsForRoom) {
  std::atomic<int> served{0};
  FakeNode node([&](SwarmCommand) { ++served; });
  node.pause(true);
  for (int i = 0; i < 256; ++i) {
    ASSERT_FALSE(node.handle().commands.try_send(SwarmCommand{cmd::CloseTunnel{"t"}}));
  }
  SwarmCommand extra{cmd::CloseTunnel{"t"}};
  EXPECT_EQ(node.handle().commands.try_send(std::move(extra)), network::ChannelStatus::kFull);
  EXPECT_TRUE(std::holds_alternative<cmd::CloseTunnel>(extra));  // a refused value is left intact
  std::atomic<bool> sent{false};
  std::thread blocked([&] {
    auto st = node.handle().commands.send(SwarmCommand{cmd::CloseTunnel{"late"}});
    EXPECT_FALSE(st);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  node.pause(false);
  blocked.join();
  EXPECT_TRUE(sent.load());
  while (served.load() < 257) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(served.load(), 257);
}

// A stalled loop with a full channel: every call with a deadline returns
// its time-out text at its deadline, whether the time went to waiting for
// room or for the reply, and well before the loop moves again.
TEST(NodeHandle, EveryDeadlineHoldsWhileTheChannelIsFull) {
  std::atomic<int> served{0};
  FakeNode node([&](SwarmCommand c) {
    ++served;
    if (auto* m = std::get_if<cmd::ListNetworkModels>(&c)) m->reply.send({});
  });
  node.pause(true);
  for (int i = 0; i < 256; ++i) ASSERT_FALSE(node.handle().commands.try_send(SwarmCommand{cmd::CloseTunnel{"t"}}));
  const auto& tx = node.handle().commands;
  using Clock = std::chrono::steady_clock;
  struct Call {
    const char* name;
    std::chrono::milliseconds timeout;
    std::string want;
    std::string got;
    Clock::time_point returned{};
  };
  Call calls[] = {
      {"node_proxy_forward_timeout", 200ms, "proxy_forward timed out after 200ms", {}, {}},
      {"node_shutdown", 300ms, "swarm shutdown timed out after 300ms", {}, {}},
      {"async_node_proxy_forward_timeout", 400ms, "proxy_forward timed out after 400ms", {}, {}},
      {"async_node_network_status", 500ms, "network status timed out after 500ms", {}, {}},
  };
  auto text = [](const auto& r) { return r ? std::string("(succeeded)") : r.error(); };
  const auto start = Clock::now();
  std::thread forward([&] {
    calls[0].got = text(network::node_proxy_forward_timeout(tx, "p", {1}, calls[0].timeout));
    calls[0].returned = Clock::now();
  });
  std::thread shutdown([&] {
    calls[1].got = text(network::node_shutdown(node.handle(), calls[1].timeout));
    calls[1].returned = Clock::now();
  });
  std::thread coroutines([&] {
    boost::asio::io_context io;  // one thread
    auto ex = io.get_executor();
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      base::Bytes payload(1, 1);
      auto r = co_await network::async_node_proxy_forward_timeout(tx, ex, "p", std::move(payload), calls[2].timeout);
      calls[2].got = text(r);
      calls[2].returned = Clock::now();
    }, boost::asio::detached);
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto r = co_await network::async_node_network_status(tx, ex, calls[3].timeout);
      calls[3].got = text(r);
      calls[3].returned = Clock::now();
    }, boost::asio::detached);
    io.run();
  });
  // The loop stays stalled well past every deadline.
  const auto resumed = start + 2s;
  std::this_thread::sleep_until(resumed);
  node.pause(false);
  forward.join();
  shutdown.join();
  coroutines.join();
  for (const auto& c : calls) {
    EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_GE(c.returned, start + c.timeout) << c.name;
    EXPECT_LT(c.returned, resumed) << c.name << " waited for the loop instead of its deadline";
  }
  // None of them left a command behind: the next request is served right
  // after the 256 that filled the channel.
  ASSERT_TRUE(network::node_list_network_models(node.handle()));
  EXPECT_EQ(served.load(), 257);
}

// While the channel is full a coroutine sender sleeps: its thread runs no
// handler until the loop takes a command out, which wakes it.
TEST(NodeHandle, CoroutineSendersWaitForRoomWithoutPolling) {
  FakeNode node([](SwarmCommand c) {
    if (auto* m = std::get_if<cmd::ListNetworkModels>(&c)) m->reply.send({"a/b/c/d"});
  });
  node.pause(true);
  for (int i = 0; i < 256; ++i) ASSERT_FALSE(node.handle().commands.try_send(SwarmCommand{cmd::CloseTunnel{"t"}}));
  boost::asio::io_context io;
  auto ex = io.get_executor();
  std::vector<std::string> results;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto r = co_await network::async_node_list_network_models(node.handle().commands, ex);
      results.push_back(r && r->size() == 1 ? (*r)[0] : "(failed)");
    }, boost::asio::detached);
  }
  io.run_for(100ms);  // each finds the channel full and goes to sleep
  EXPECT_EQ(io.run_for(300ms), 0u) << "a sender woke with nothing changed";
  EXPECT_TRUE(results.empty());
  node.pause(false);
  io.run();
  EXPECT_EQ(results, (std::vector<std::string>(3, "a/b/c/d")));
}

TEST(CommandChannel, RoomGoesToWaitersInTurnAndToTheNextWhenOneGivesUp) {
  auto [tx, rx] = network::bounded_channel<int>(1);
  ASSERT_FALSE(tx.try_send(1));
  std::vector<char> woken;
  auto waiter = [&](char name) {
    auto w = std::make_shared<network::RoomWaiter>();
    w->wake = [&woken, name] { woken.push_back(name); };
    return w;
  };
  auto a = waiter('a'), b = waiter('b'), c = waiter('c');
  EXPECT_EQ(tx.try_send_or_wait(2, a), network::ChannelStatus::kFull);
  EXPECT_EQ(tx.try_send_or_wait(2, a), network::ChannelStatus::kFull);  // one place in line
  EXPECT_EQ(tx.try_send_or_wait(3, b), network::ChannelStatus::kFull);
  EXPECT_EQ(tx.try_send_or_wait(4, c), network::ChannelStatus::kFull);
  (void)rx.try_receive();  // room for one: the first in line hears of it
  EXPECT_EQ(woken, std::vector<char>{'a'});
  tx.stop_waiting(a, true);  // a gives up: the room goes on to b
  EXPECT_EQ(woken, (std::vector<char>{'a', 'b'}));
  EXPECT_FALSE(tx.try_send_or_wait(3, b));
  // Leaving the line without giving up passes nothing on.
  tx.stop_waiting(c, false);
  (void)rx.try_receive();
  EXPECT_EQ(woken, (std::vector<char>{'a', 'b'}));
  // A closed channel wakes whoever is in line; their next try is refused.
  ASSERT_FALSE(tx.try_send(5));
  EXPECT_EQ(tx.try_send_or_wait(6, c), network::ChannelStatus::kFull);
  rx.close();
  EXPECT_EQ(woken, (std::vector<char>{'a', 'b', 'c'}));
  EXPECT_EQ(tx.try_send_or_wait(6, c), network::ChannelStatus::kClosed);
}

TEST(CommandChannel, SendUntilGivesUpAtTheDeadlineAndKeepsTheValue) {
  auto [tx, rx] = network::bounded_channel<std::string>(1);
  ASSERT_FALSE(tx.try_send(std::string("first")));
  std::string v = "second";
  const auto deadline = std::chrono::steady_clock::now() + 50ms;
  EXPECT_EQ(tx.send_until(std::move(v), deadline), network::ChannelStatus::kFull);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_EQ(v, "second");
  std::thread taker([&rx = rx] {
    std::this_thread::sleep_for(20ms);
    (void)rx.try_receive();
  });
  EXPECT_FALSE(tx.send_until(std::move(v), std::chrono::steady_clock::now() + 10s));
  taker.join();
  auto got = rx.try_receive();
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), "second");
}

TEST(NodeHandle, CoroutineFormsWaitWithoutBlockingTheirThread) {
  std::promise<network::Reply<network::BytesResult>> slow;
  FakeNode node([&](SwarmCommand c) {
    if (auto* p = std::get_if<cmd::ProxyForward>(&c)) {
      if (p->payload == base::Bytes{0}) {
        slow.set_value(std::move(p->reply));
      } else {
        p->reply.send(p->payload);
      }
    }
    if (auto* n = std::get_if<cmd::NetworkStatus>(&c)) {
      network::NetworkStatusRecord s;
      s.network_generation = 7;
      n->reply.send(std::move(s));
    }
  });
  boost::asio::io_context io;
  std::vector<std::string> results;
  auto ex = io.get_executor();
  const auto& tx = node.handle().commands;
  auto run = [&](base::Bytes payload, std::chrono::nanoseconds timeout) -> boost::asio::awaitable<void> {
    auto r = co_await network::async_node_proxy_forward_timeout(tx, ex, "p", std::move(payload), timeout);
    results.push_back(r ? "ok:" + std::to_string(r->size()) : r.error());
  };
  auto status = [&]() -> boost::asio::awaitable<void> {
    auto s = co_await network::async_node_network_status(tx, ex);
    results.push_back(s ? "gen:" + std::to_string(s->network_generation) : s.error());
  };
  boost::asio::co_spawn(io, run({0}, 100ms), boost::asio::detached);
  boost::asio::co_spawn(io, run({1, 2, 3}, 5s), boost::asio::detached);
  boost::asio::co_spawn(io, status(), boost::asio::detached);
  io.run();  // one thread serves all three
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"gen:7", "ok:3", "proxy_forward timed out after 100ms"}));
  EXPECT_FALSE(slow.get_future().get().send(base::Bytes{1}));
}

TEST(NodeHandle, NetworkStatusWaitEndsAtItsTimeOut) {
  std::promise<network::Reply<network::NetworkStatusRecord>> held;
  FakeNode node([&](SwarmCommand c) {
    if (auto* n = std::get_if<cmd::NetworkStatus>(&c)) held.set_value(std::move(n->reply));
  });
  boost::asio::io_context io;
  std::string result;
  auto ex = io.get_executor();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto s = co_await network::async_node_network_status(node.handle().commands, ex, 50ms);
        result = s ? "answered" : s.error();
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(result, "network status timed out after 50ms");
  // The node's late answer finds nobody waiting.
  EXPECT_FALSE(held.get_future().get().send(network::NetworkStatusRecord{}));
}

TEST(NodeHandle, DurationsInErrorTexts) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {30s, "30s"}, {2s, "2s"}, {1500ms, "1500ms"}, {0ns, "0s"}, {1250us, "0.00125s"}, {120s, "120s"}};
  for (auto [d, text] : cases) EXPECT_EQ(network::format_duration(d), text);
  EXPECT_EQ(network::proxy_timeout_text(30s), "proxy_forward timed out after 30s");
}

// The wake-up of an async wait is posted to the wait's executor: on a
// strand of a pool it never runs beside the waiting coroutine.
TEST(OneShot, AsyncWaitOnAStrandOfAPool) {
  boost::asio::thread_pool pool(2);
  std::atomic<int> got{0};
  std::vector<network::OneShotSender<int>> senders;
  for (int i = 0; i < 20; ++i) {
    auto [tx, rx] = network::oneshot<int>();
    senders.push_back(std::move(tx));
    auto strand = boost::asio::make_strand(pool.get_executor());
    boost::asio::co_spawn(strand, [&got, rx = std::move(rx), strand]() mutable -> boost::asio::awaitable<void> {
      auto w = co_await rx.async_wait(strand, std::nullopt);
      if (w.status == network::WaitStatus::kValue) ++got;
    }, boost::asio::detached);
  }
  std::this_thread::sleep_for(20ms);
  for (auto& s : senders) s.send(1);
  pool.join();
  EXPECT_EQ(got.load(), 20);
}

// While a collect scope is open, an async waiter's wake-up is kept until the
// flush; a blocking waiter is woken at once; outside a scope nothing is kept.
TEST(OneShot, HeldWakeUpsWaitForTheFlush) {
  boost::asio::io_context caller;
  auto wait_on = [&](network::OneShotReceiver<int> rx, std::optional<int>& got) {
    boost::asio::co_spawn(
        caller,
        [&got, rx = std::move(rx), ex = caller.get_executor()]() mutable -> boost::asio::awaitable<void> {
          auto w = co_await rx.async_wait(ex, std::nullopt);
          if (w.value) got = *w.value;
        },
        boost::asio::detached);
  };
  // Runs what is ready; poll() stops the context once it runs out of work.
  auto run_ready = [&] {
    caller.restart();
    caller.poll();
  };
  network::HeldWakeups held;

  auto [tx, rx] = network::oneshot<int>();
  std::optional<int> got;
  wait_on(std::move(rx), got);
  run_ready();
  {
    auto collecting = held.collect();
    tx.send(7);
  }
  EXPECT_EQ(held.size(), 1u);
  run_ready();
  EXPECT_FALSE(got) << "woken before the flush";

  auto [btx, brx] = network::oneshot<int>();
  {
    auto collecting = held.collect();
    btx.send(8);
  }
  auto b = brx.wait_until(std::chrono::steady_clock::now());
  EXPECT_EQ(b.status, network::WaitStatus::kValue);
  EXPECT_EQ(held.size(), 1u) << "a blocking waiter's wake-up was held";

  held.flush();
  EXPECT_TRUE(held.empty());
  run_ready();
  EXPECT_EQ(got, 7);

  auto [ltx, lrx] = network::oneshot<int>();
  std::optional<int> late;
  wait_on(std::move(lrx), late);
  run_ready();
  ltx.send(9);  // no scope open
  EXPECT_TRUE(held.empty());
  run_ready();
  EXPECT_EQ(late, 9);
}

#ifndef NDEBUG
// Waiting on one thread while the wake-up runs on another that drives the
// wait's executor is the misuse debug builds stop at.
void wait_with_the_wake_up_on_another_thread() {
  boost::asio::io_context here, elsewhere;
  auto work = boost::asio::make_work_guard(elsewhere);
  std::thread other([&] { elsewhere.run(); });
  auto pair = network::oneshot<int>();
  auto rx = std::move(pair.second);
  boost::asio::co_spawn(
      here, [&]() -> boost::asio::awaitable<void> { (void)co_await rx.async_wait(elsewhere.get_executor(), std::nullopt); },
      boost::asio::detached);
  here.poll();
  pair.first.send(1);
  here.run_for(5s);
  work.reset();
  elsewhere.stop();
  other.join();
}

TEST(OneShotDeathTest, AsyncWaitWhoseWakeUpRunsOnAnotherThreadIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(wait_with_the_wake_up_on_another_thread(), "needs a strand or a one-thread executor");
}
#endif

network::InboundProxyRequest req(int n, std::size_t bytes) {
  return {"proxy-" + std::to_string(n), "peer", base::Bytes(bytes, 0)};
}

TEST(SharedProxyQueue, DropsTheOldestPastEitherBoundAndHandsThemBack) {
  network::SharedProxyQueue q({.max_entries = 3, .max_bytes = 100});
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(q.push(req(i, 10)).empty());
  auto over_entries = q.push(req(4, 10));
  ASSERT_EQ(over_entries.size(), 1u);
  EXPECT_EQ(over_entries[0].request_id, "proxy-1");
  auto over_bytes = q.push(req(5, 85));  // 30 queued + 85 > 100: two must go
  ASSERT_EQ(over_bytes.size(), 2u);
  EXPECT_EQ(over_bytes[0].request_id, "proxy-2");
  EXPECT_EQ(over_bytes[1].request_id, "proxy-3");
  EXPECT_EQ(q.bytes(), 95u);
  auto too_big = q.push(req(6, 101));
  ASSERT_EQ(too_big.size(), 1u);
  EXPECT_EQ(too_big[0].request_id, "proxy-6");
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.pop()->request_id, "proxy-4");
  EXPECT_EQ(q.pop()->request_id, "proxy-5");
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(SharedProxyQueue, PopWaitsOnceThenGivesUp) {
  network::SharedProxyQueue q;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.pop(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    q.push(req(1, 1));
  });
  auto r = q.pop(5s);
  producer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->request_id, "proxy-1");
}

// Several consumers waiting at once: each push wakes one of them.
TEST(SharedProxyQueue, EveryWaitingConsumerIsWokenByAPush) {
  network::SharedProxyQueue q;
  std::atomic<int> got{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 4; ++i) {
    consumers.emplace_back([&] {
      if (q.pop(60s)) ++got;
    });
  }
  std::this_thread::sleep_for(20ms);  // most of them inside the wait
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.push(req(i, 1)).empty());
  for (auto& c : consumers) c.join();
  EXPECT_EQ(got.load(), 4);
  EXPECT_EQ(q.size(), 0u);
}

// Requests close together make a consumer spin instead of sleeping, and a
// push then wakes nobody: no request may be left queued with every
// consumer asleep. Bursts of one to three requests at gaps around the spin
// time hit the spin's start and end; each burst must be taken long before
// the consumers' own waits (10 s) would end.
TEST(SharedProxyQueue, SpinningConsumersLeaveNoRequestBehind) {
  network::SharedProxyQueue q({.pop_spin = 200us});
  constexpr int kBursts = 1500;
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 2; ++i) {
    consumers.emplace_back([&] {
      while (!done) {
        if (q.pop(10s)) ++taken;
      }
    });
  }
  std::mt19937 rng(7);
  int pushed = 0;
  int stuck_burst = -1;
  for (int b = 0; b < kBursts && stuck_burst < 0; ++b) {
    const auto gap = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400)(rng));
    const auto until = std::chrono::steady_clock::now() + gap;
    while (std::chrono::steady_clock::now() < until) {
    }
    const int n = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int k = 0; k < n; ++k) q.push(req(++pushed, 1));
    const auto limit = std::chrono::steady_clock::now() + 3s;
    while (taken.load() < pushed && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    if (taken.load() < pushed) stuck_burst = b;
  }
  done = true;
  for (int i = 0; i < 2; ++i) q.push(req(0, 1));  // wake both to see `done`
  for (auto& c : consumers) c.join();
  EXPECT_EQ(stuck_burst, -1) << "a burst was left queued with the consumers asleep";
  EXPECT_GE(taken.load(), pushed);
}

// The spinner takes the first of two requests pushed back to back and is
// then busy with it; the second must wake the consumer that sleeps, not
// wait for the spinner's job to end.
TEST(SharedProxyQueue, ASecondRequestIsNotLeftToABusySpinner) {
  network::SharedProxyQueue q({.pop_spin = 5s});  // the spinner spins through the pushes
  std::atomic<bool> done{false}, slow_done{false}, fast_before_slow_done{false};
  std::atomic<int> taken{0};
  auto consume = [&] {
    while (!done) {
      auto r = q.pop(10s);
      if (!r) continue;
      ++taken;
      if (r->request_id == "slow") {
        std::this_thread::sleep_for(1s);
        slow_done = true;
      } else if (r->request_id == "fast") {
        fast_before_slow_done = !slow_done;
      }
    }
  };
  std::thread a(consume), b(consume);
  // Requests close together: from now on a consumer that finds the queue
  // empty spins, the other sleeps.
  for (int i = 0; i < 4; ++i) {
    q.push(req(i, 1));
    std::this_thread::sleep_for(1ms);
  }
  while (taken < 4) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  q.push({"slow", "peer", base::Bytes(1, 0)});
  q.push({"fast", "peer", base::Bytes(1, 0)});
  while (taken < 6) std::this_thread::yield();
  done = true;
  for (int i = 0; i < 2; ++i) q.push(req(0, 1));
  a.join();
  b.join();
  EXPECT_TRUE(fast_before_slow_done);
}

}  // namespace
