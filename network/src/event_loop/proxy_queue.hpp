#pragma once
// The queue of inbound proxy requests from the node thread (the only
// producer) to the provider's serve threads (the consumers).
//
// Bounded by entries and by payload bytes: a push that would exceed either
// drops the oldest requests and hands them back, so the node can release
// their response channels and answer their senders. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "network/src/handle/types.hpp"

namespace network {

struct ProxyQueueLimits {
  std::size_t max_entries = 4096;
  std::size_t max_bytes = std::size_t{512} << 20;
};

class SharedProxyQueue {
 public:
  static constexpr std::chrono::milliseconds kPopWait{500};

  explicit SharedProxyQueue(ProxyQueueLimits limits = {}) : limits_(limits) {}

  // Appends `r` and wakes one waiting consumer. Returns the requests dropped
  // (oldest first) to keep within the limits; a request larger than the whole
  // byte budget is itself returned and never queued.
  std::vector<InboundProxyRequest> push(InboundProxyRequest r);

  // The oldest request, waiting at most `wait` once for one to arrive.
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
};

}  // namespace network
