#include "agent/src/gateway/blocking_pool.hpp"

namespace agent::gateway {

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void BlockingPool::submit(workpool::PoolJob job) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    // Idle threads cover the queue; grow only when they do not.
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
  }
  cv_.notify_one();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void BlockingPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job.run();  // consumes the job: what it captured is released here
    lk.lock();
  }
}

}  // namespace agent::gateway
