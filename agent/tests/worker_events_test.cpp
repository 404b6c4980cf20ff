// Worker event channel: the coroutine receive beside the blocking one —
// order, closing, a deadline that loses nothing, senders on other threads.
#include <gtest/gtest.h>

#include <thread>

#include "agent/src/adapter/worker_events.hpp"

namespace agent {
namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;

std::string text_of(const WorkerEvent& ev) {
  if (auto* t = std::get_if<WorkerText>(&ev)) return t->text;
  if (std::holds_alternative<WorkerDone>(ev)) return "<done>";
  return "<error:" + std::get<WorkerError>(ev).text + ">";
}

// Drains the channel in a coroutine while another thread sends, with gaps
// so that most receives park on an empty queue first.
TEST(WorkerEvents, CoroutineReceivesWhatAnotherThreadSendsInOrderThenTheClose) {
  boost::asio::io_context io;
  auto [tx, rx] = make_worker_channel();
  std::vector<std::string> got;
  bool closed = false;
  boost::asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
        while (auto ev = co_await rx.async_recv()) got.push_back(text_of(*ev));
        closed = true;
      },
      boost::asio::detached);
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 50; ++i) {
      tx.send(WorkerText{std::to_string(i)});
      if (i % 5 == 0) std::this_thread::sleep_for(1ms);
    }
    tx.send(WorkerDone{});
    tx.reset();
  });
  io.run();  // the parked receive keeps the context from running dry
  sender.join();
  ASSERT_TRUE(closed);
  ASSERT_EQ(got.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_EQ(got.back(), "<done>");
}

TEST(WorkerEvents, DeadlinePassesWithoutLosingTheNextEvent) {
  boost::asio::io_context io;
  auto [tx, rx] = make_worker_channel();
  std::vector<WorkerRecv::Status> statuses;
  std::optional<WorkerEvent> after;
  boost::asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
        auto a = co_await rx.async_recv_until(std::chrono::steady_clock::now() + 20ms);
        statuses.push_back(a.status);
        auto b = co_await rx.async_recv_until(std::chrono::steady_clock::now() + 5s);
        statuses.push_back(b.status);
        after = std::move(b.event);
        auto c = co_await rx.async_recv_until(std::chrono::steady_clock::now() + 5s);
        statuses.push_back(c.status);
      },
      boost::asio::detached);
  std::thread sender([&, tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(60ms);  // after the first deadline
    tx.send(WorkerError{"late"});
    tx.reset();
  });
  const auto t0 = std::chrono::steady_clock::now();
  io.run();
  sender.join();
  EXPECT_EQ(statuses, (std::vector<WorkerRecv::Status>{WorkerRecv::Status::kTimedOut, WorkerRecv::Status::kEvent,
                                                       WorkerRecv::Status::kClosed}));
  ASSERT_TRUE(after);
  EXPECT_EQ(text_of(*after), "<error:late>");
  // An event ends the wait at once, not at its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(WorkerEvents, BlockingReceiveStillWorksAndAGoneReceiverRefusesSends) {
  auto [tx, rx] = make_worker_channel();
  std::thread sender([tx = tx]() mutable {
    tx.send(WorkerText{"a"});
    tx.send(WorkerDone{});
  });
  sender.join();
  tx.reset();
  auto a = rx.recv();
  auto b = rx.recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(text_of(*a), "a");
  EXPECT_EQ(text_of(*b), "<done>");
  EXPECT_FALSE(rx.recv());

  auto [tx2, rx2] = make_worker_channel();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(WorkerText{"nobody"}));
}

}  // namespace
}  // namespace agent
