#include "network/src/event_loop/proxy_queue.hpp"

#include <sched.h>

#include <algorithm>

#include "base/log.hpp"

namespace network {

std::vector<InboundProxyRequest> SharedProxyQueue::push(InboundProxyRequest r) {
  std::vector<InboundProxyRequest> dropped;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (r.payload.size() > limits_.max_bytes) {
      dropped.push_back(std::move(r));
    } else {
      while (!q_.empty() &&
             (q_.size() >= limits_.max_entries || bytes_ + r.payload.size() > limits_.max_bytes)) {
        bytes_ -= q_.front().payload.size();
        dropped.push_back(std::move(q_.front()));
        q_.pop_front();
      }
      bytes_ += r.payload.size();
      q_.push_back(std::move(r));
      nonempty_.store(true);
      if (limits_.pop_spin.count() > 0) {
        gaps_.arrived(std::chrono::steady_clock::now());
        spin_pays_.store(gaps_.close_together(limits_.pop_spin), std::memory_order_relaxed);
      }
      // A spinning consumer takes the first request by itself: it takes the
      // lock after it stops spinning, so it sees this one either way.
      wake = waiting_ > 0 && !(q_.size() == 1 && spinning_.load());
    }
  }
  // Outside the lock: the woken consumer takes the lock at once instead of
  // blocking on it until we leave.
  if (wake) cv_.notify_one();
  if (!dropped.empty()) {
    base::logger("network.event_loop")
        ->warn("shared_proxy_queue_overflow: dropped oldest inbound request (dropped={})", dropped.size());
  }
  return dropped;
}

std::optional<InboundProxyRequest> SharedProxyQueue::pop(std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  bool expected = false;
  if (!nonempty_.load() && spin_pays_.load(std::memory_order_relaxed) &&
      Clock::now().time_since_epoch().count() >= spin_backed_off_until_.load(std::memory_order_relaxed) &&
      spinning_.compare_exchange_strong(expected, true)) {
    auto t = Clock::now();
    const auto spin_end = std::min(deadline, t + limits_.pop_spin);
    while (!nonempty_.load() && t < spin_end) {
      // A yield, not a bare loop: a thread this one just woke may have been
      // placed on this core and must not wait for the spin to end.
      sched_yield();
      const auto after = Clock::now();
      if (after - t >= SpinGate::kYieldedToAnother) {
        // Something else wanted this core: it gets it.
        spin_backed_off_until_.store((after + SpinGate::kBackOff).time_since_epoch().count(),
                                     std::memory_order_relaxed);
        break;
      }
      t = after;
    }
    spinning_.store(false);
  }
  std::unique_lock lk(mu_);
  if (q_.empty()) {
    ++waiting_;
    cv_.wait_until(lk, deadline);
    --waiting_;
  }
  if (q_.empty()) return std::nullopt;
  std::optional<InboundProxyRequest> r(std::move(q_.front()));
  q_.pop_front();
  bytes_ -= r->payload.size();
  if (q_.empty()) nonempty_.store(false);
  return r;
}

std::size_t SharedProxyQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

std::size_t SharedProxyQueue::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

}  // namespace network
