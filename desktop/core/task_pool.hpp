#pragma once
// The pool that runs the asynchronous commands' blocking work (status
// requests, chat through the gateway, installs). Threads are made when every
// existing one is busy, up to a cap, and end after a while without work, so
// the page's steady polling reuses a few threads and a long install does not
// hold up the polls. Jobs beyond the cap wait in order.
//
// Thread-safe. The pool lives for the process (the shell never tears down
// the table that hands it jobs).
#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

namespace desktop {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 64,
                        std::chrono::milliseconds idle = std::chrono::seconds(10))
      : max_threads_(max_threads), idle_(idle) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for the running jobs and ends the threads (tests).
  ~BlockingPool();

  void submit(std::function<void()> job);
  std::size_t threads() const;

 private:
  void worker();
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_threads_ = 0;
  bool stopping_ = false;
};

// Jobs run on a BlockingPool one at a time, in the order they were
// submitted: the lane of the commands that are synchronous in meaning but
// wait on something outside. Thread-safe; the pool must outlive the lane's
// last job (the desktop keeps both for the process).
class SerialLane {
 public:
  explicit SerialLane(BlockingPool& pool) : pool_(pool) {}
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;

  void submit(std::function<void()> job);

 private:
  void run_next();
  BlockingPool& pool_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
};

}  // namespace desktop
