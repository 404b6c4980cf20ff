#include "agent/src/workpool/work_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/log.hpp"

namespace agent::workpool {

std::size_t work_pool_workers(std::size_t n) { return n == 0 ? 1 : n; }

std::size_t work_pool_capacity(std::size_t workers) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t four = workers > kMax / 4 ? kMax : workers * 4;
  return four < 8 ? 8 : four;
}

namespace detail {

// Bounded FIFO of jobs. mu_ guards jobs_, closed_ and receivers_; rx_mu_ is
// the shared receiving end: a worker holds it only while waiting for and
// taking one job, so only one idle worker waits on cv_ at a time.
class JobQueue {
 public:
  explicit JobQueue(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }

  bool try_push(PoolJob& job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || receivers_ == 0 || jobs_.size() >= capacity_) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

  // Blocks until a job is there (returned) or the queue is closed and empty
  // (nothing).
  std::optional<PoolJob> receive() {
    std::lock_guard<std::mutex> rx(rx_mu_);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return std::nullopt;
    PoolJob job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  void add_receiver() {
    std::lock_guard<std::mutex> lock(mu_);
    ++receivers_;
  }
  void remove_receiver() {
    std::lock_guard<std::mutex> lock(mu_);
    --receivers_;
  }

 private:
  const std::size_t capacity_;
  std::mutex rx_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PoolJob> jobs_;
  bool closed_ = false;
  std::size_t receivers_ = 0;
};

}  // namespace detail

namespace {

void work_pool_worker(std::shared_ptr<detail::JobQueue> queue) {
  for (;;) {
    std::optional<PoolJob> job;
    try {
      job = queue->receive();
    } catch (...) {
      // The queue machinery itself failed: this worker cannot go on.
      break;
    }
    if (!job) break;
    try {
      job->run();
    } catch (...) {
      try {
        base::logger("velthorne_agent::workpool")->warn("workpool: job panicked (caught); worker continues");
      } catch (...) {
      }
      // The job's requester is still owed its reply.
      try {
        job->fault();
      } catch (...) {
      }
    }
    job.reset();
  }
  queue->remove_receiver();
}

}  // namespace

WorkPool::WorkPool(std::shared_ptr<detail::JobQueue> queue) : queue_(std::move(queue)) {}

base::Result<std::unique_ptr<WorkPool>, base::Error> WorkPool::create(std::size_t n, std::size_t capacity) {
  const std::size_t workers = work_pool_workers(n);
  auto queue = std::make_shared<detail::JobQueue>(capacity > 0 ? capacity : work_pool_capacity(workers));
  std::unique_ptr<WorkPool> pool(new WorkPool(queue));
  pool->workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    queue->add_receiver();
    try {
      pool->workers_.emplace_back(work_pool_worker, queue);
    } catch (const std::system_error& e) {
      queue->remove_receiver();
      return base::err_text(std::string("failed to spawn thread: ") + e.what());
    }
  }
  return pool;
}

WorkPool::~WorkPool() { shutdown(); }

void WorkPool::shutdown() {
  queue_->close();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

bool WorkPool::try_submit(PoolJob& job) {
  if (!job) return false;
  return queue_->try_push(job);
}

std::size_t WorkPool::capacity() const { return queue_->capacity(); }

}  // namespace agent::workpool
