#include "network/src/event_loop/proxy_queue.hpp"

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
      wake = waiting_ > 0;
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
  std::unique_lock lk(mu_);
  if (q_.empty()) {
    ++waiting_;
    cv_.wait_for(lk, wait);
    --waiting_;
  }
  if (q_.empty()) return std::nullopt;
  std::optional<InboundProxyRequest> r(std::move(q_.front()));
  q_.pop_front();
  bytes_ -= r->payload.size();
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
