#include "desktop/core/task_pool.hpp"

#include <thread>

namespace desktop {

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // Idle threads not yet woken take the queued jobs one each.
  if (jobs_.size() <= idle_threads_) {
    work_cv_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  }
  // Otherwise the job waits for the next free thread.
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();  // the dispatcher's jobs answer their call and never throw
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_threads_;
    const bool woken = work_cv_.wait_for(lock, idle_, [&] { return !jobs_.empty() || stopping_; });
    --idle_threads_;
    if (!woken) break;  // idle long enough
  }
  --threads_;
  done_cv_.notify_all();
}

void SerialLane::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (running_) return;  // the running job's end starts the next
    running_ = true;
  }
  pool_.submit([this] { run_next(); });
}

void SerialLane::run_next() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) {
        running_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace desktop
