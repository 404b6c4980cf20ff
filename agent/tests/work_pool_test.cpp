// Work pool: sizes, refusal under overload, faults, shut-down.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "agent/src/serve/formats.hpp"
#include "agent/src/serve/reply_once.hpp"
#include "agent/src/workpool/work_pool.hpp"
#include "base/log.hpp"

namespace agent::workpool {
namespace VELTHORNE_UNITY_ID {

// A gate the test opens once; jobs block on it.
class Gate {
 public:
  // Testing the flag rather than the notification lets a job that starts after the gate has opened
  // pass straight through, and makes spurious wakeups harmless.
  void wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts down to zero; wait() returns once it got there.
class Latch {
 public:
  explicit Latch(int n) : n_(n) {}
  void count_down() {
    std::lock_guard<std::mutex> l(mu_);
    // The notify happens under the lock, so a waiter cannot return from wait() while it is still
    // running. Counting below zero is harmless.
    if (--n_ <= 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return n_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
};

TEST(WorkPool, Sizes) {
  struct Case {
    std::size_t n, workers, capacity;
  };
  // The rows expect four queue places per worker with a floor of eight: one worker gets 8 rather
  // than 4, three get 12. Asking for zero workers yields one.
  for (const auto& c : std::vector<Case>{{0, 1, 8}, {1, 1, 8}, {2, 2, 8}, {3, 3, 12}, {8, 8, 32}}) {
    EXPECT_EQ(work_pool_workers(c.n), c.workers) << c.n;
    EXPECT_EQ(work_pool_capacity(c.workers), c.capacity) << c.n;
  }
  // Four times this count would wrap around, so the clamp has to come before the multiplication.
  EXPECT_EQ(work_pool_capacity(SIZE_MAX / 2), SIZE_MAX);  // saturates
  auto pool = WorkPool::create(0);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->workers(), 1u);
  EXPECT_EQ((*pool)->capacity(), 8u);
}

TEST(WorkPool, FullQueueRefusesAtOnceAndHandsTheJobBack) {
  auto created = WorkPool::create(1);
  ASSERT_TRUE(created.has_value());
  auto& pool = **created;
  Gate gate;
  Latch started(1);
  PoolJob busy([&] {
    started.count_down();
    gate.wait();
  });
  ASSERT_TRUE(pool.try_submit(busy));
  EXPECT_FALSE(busy);  // moved into the queue
  // Until the worker has taken the busy job, that job fills one of the eight queue places, and the
  // last submission of the loop below could be refused.
  started.wait();

  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) {
    PoolJob j([&] { ran.fetch_add(1); });
    ASSERT_TRUE(pool.try_submit(j)) << i;
  }
  // The refused job keeps what it captured until the caller drops it.
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> watch = captured;
  bool refused_ran = false;
  // Moving the pointer in leaves the job as its only owner, so `watch` expires exactly when the
  // closure is destroyed.
  PoolJob extra([c = std::move(captured), &refused_ran] { refused_ran = true; });
  EXPECT_FALSE(pool.try_submit(extra));
  EXPECT_TRUE(extra);
  EXPECT_FALSE(watch.expired());
  extra = PoolJob{};
  EXPECT_TRUE(watch.expired());

  // The gate has to open first: shutdown waits for the worker, which is still blocked in the busy
  // job.
  gate.open();
  pool.shutdown();
  EXPECT_EQ(ran.load(), 8);
  EXPECT_FALSE(refused_ran);
}

TEST(WorkPool, FaultingJobIsLoggedAnsweredAndTheWorkerContinues) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto log = base::logger("velthorne_agent::workpool");
  // The logger is looked up by name and outlives this test, so the sink is taken off again at the
  // end; that pop relies on it still being the last one.
  log->sinks().push_back(sink);
  log->set_level(spdlog::level::warn);

  auto created = WorkPool::create(1);
  ASSERT_TRUE(created.has_value());
  auto& pool = **created;

  std::vector<base::Bytes> replies;
  std::mutex replies_mu;
  auto reply = std::make_shared<serve::ReplyOnce>([&](base::Bytes b) {
    std::lock_guard<std::mutex> l(replies_mu);
    replies.push_back(std::move(b));
  });
  const base::Bytes payload{0x10, '{'};
  std::thread::id fault_thread, next_thread;
  Latch done(1);
  // The second callable is the fault handler: it runs when the first one throws, and here it sends
  // the only reply.
  PoolJob bad([&] {
    fault_thread = std::this_thread::get_id();
    throw std::runtime_error("boom");
  },
              [reply, payload] { reply->send(serve::fault_reply(payload)); });
  // With a single worker this job runs after the faulting one, so equal thread ids show that the
  // thread survived the exception rather than being replaced.
  PoolJob next([&] {
    next_thread = std::this_thread::get_id();
    done.count_down();
  });
  ASSERT_TRUE(pool.try_submit(bad));
  ASSERT_TRUE(pool.try_submit(next));
  done.wait();
  // Joining the workers here is what makes the plain thread ids and `replies` readable below
  // without a lock.
  pool.shutdown();

  EXPECT_EQ(fault_thread, next_thread);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], serve::error_body(serve::kGenerationFailed));
  const auto lines = sink->last_formatted();
  int hits = 0;
  for (const auto& l : lines) hits += l.find("workpool: job panicked (caught); worker continues") != std::string::npos;
  EXPECT_EQ(hits, 1);
  log->sinks().pop_back();
}

TEST(WorkPool, FaultAfterTheReplyDoesNotAnswerTwice) {
  auto created = WorkPool::create(1);
  ASSERT_TRUE(created.has_value());
  std::vector<base::Bytes> replies;
  auto reply = std::make_shared<serve::ReplyOnce>([&](base::Bytes b) { replies.push_back(std::move(b)); });
  const base::Bytes payload{0x13};
  // Both callables share one ReplyOnce, so the handler's send after the throw must be dropped.
  // Throwing an int also shows that faults not derived from std::exception are caught.
  PoolJob job([reply] {
    reply->send(serve::encode_stream_frame(serve::StreamChunks{}));  // the ack
    throw 1;
  },
              [reply, payload] { reply->send(serve::fault_reply(payload)); });
  ASSERT_TRUE((*created)->try_submit(job));
  (*created)->shutdown();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (base::Bytes{0xF1, 0, 0, 0, 0, 0}));
}

TEST(WorkPool, ShutdownRunsQueuedJobsThenRefuses) {
  auto created = WorkPool::create(2);
  ASSERT_TRUE(created.has_value());
  auto& pool = **created;
  Gate gate;
  std::atomic<int> ran{0};
  // Two workers still give a capacity of eight, so all the jobs fit even if neither worker has
  // picked one up yet.
  for (int i = 0; i < 8; ++i) {
    PoolJob j([&] {
      gate.wait();
      ran.fetch_add(1);
    });
    ASSERT_TRUE(pool.try_submit(j));
  }
  // Opened from another thread because shutdown blocks this one until the jobs finish. Either may
  // come first, since the gate stays open.
  std::thread opener([&] { gate.open(); });
  pool.shutdown();  // returns only after all eight ran
  opener.join();
  EXPECT_EQ(ran.load(), 8);
  PoolJob late([] {});
  EXPECT_FALSE(pool.try_submit(late));
  EXPECT_TRUE(late);
}

TEST(WorkPool, OverloadFromSeveralSubmittersNeverExceedsTheWorkers) {
  auto created = WorkPool::create(3);
  ASSERT_TRUE(created.has_value());
  auto& pool = **created;
  std::atomic<int> running{0}, peak{0}, ran{0}, refused{0}, accepted{0};
  std::mutex submit_mu;  // one submitter at a time, as the provider loop is
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        PoolJob j([&] {
          const int now = running.fetch_add(1) + 1;
          int p = peak.load();
          // Raises the peak to `now`. A failed exchange reloads `p`, so the loop also ends once
          // another job has stored a value at least as high.
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          // Gives other workers a chance to overlap with this job while it still counts as
          // running.
          std::this_thread::yield();
          running.fetch_sub(1);
          ran.fetch_add(1);
        });
        std::lock_guard<std::mutex> l(submit_mu);
        if (pool.try_submit(j)) {
          accepted.fetch_add(1);
        } else {
          refused.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : submitters) t.join();
  pool.shutdown();
  // Four submitters making 500 tries each. How many are refused depends on timing, so only the sum
  // is fixed, and each accepted job must have run.
  EXPECT_EQ(accepted.load() + refused.load(), 2000);
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_LE(peak.load(), 3);
}

}  // namespace
}  // namespace agent::workpool
