#pragma once
// The queue of inbound proxy requests from the node thread (the only
// producer) to the provider's serve threads (the consumers).
//
// Bounded by entries and by payload bytes: a push that would exceed either
// drops the oldest requests and hands them back, so the node can release
// their response channels and answer their senders. Thread-safe.
//
// While requests arrive close together (less than `pop_spin` apart), one
// consumer at a time that finds the queue empty spins for the next request
// before it sleeps on the condition variable (see idle_spin.hpp); a push
// then wakes nobody. Under a steady stream of polls this saves the producer
// a futex wake and the consumer a wake-up per request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "network/src/event_loop/idle_spin.hpp"
#include "network/src/handle/types.hpp"

namespace network {

struct ProxyQueueLimits {
  std::size_t max_entries = 4096;
  std::size_t max_bytes = std::size_t{512} << 20;
  // The longest a consumer spins for the next request; zero: never.
  std::chrono::microseconds pop_spin = idle_spin_budget(std::chrono::microseconds{400});
};

class SharedProxyQueue {
 public:
  static constexpr std::chrono::milliseconds kPopWait{500};

  explicit SharedProxyQueue(ProxyQueueLimits limits = {}) : limits_(limits) {}

  // Appends `r` and wakes one waiting consumer. Returns the requests dropped
  // (oldest first) to keep within the limits; a request larger than the whole
  // byte budget is itself returned and never queued.
  std::vector<InboundProxyRequest> push(InboundProxyRequest r);

  // The oldest request, waiting at most `wait` once for one to arrive (the
  // spin, when there is one, is part of that wait).
  std::optional<InboundProxyRequest> pop(std::chrono::milliseconds wait = kPopWait);

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  ProxyQueueLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<InboundProxyRequest> q_;
  std::size_t bytes_ = 0;
  std::size_t waiting_ = 0;  // consumers inside pop's wait
  ArrivalGaps gaps_;          // of pushes; under mu_
  // Read by consumers outside the lock: whether the queue may hold a
  // request, whether spinning pays now, and whether a consumer spins.
  std::atomic<bool> nonempty_{false};
  std::atomic<bool> spin_pays_{false};
  std::atomic<bool> spinning_{false};
  std::atomic<std::chrono::steady_clock::rep> spin_backed_off_until_{0};
};

}  // namespace network
