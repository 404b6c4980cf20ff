#pragma once
// Makes sure one inbound request is answered exactly once.
//
// A request job and its fault handler share one ReplyOnce: the first `send`
// delivers, later ones are dropped. So a job that faults after it already
// answered (a stream open that sent its ack) is not answered twice, and one
// that faults before answering still gets `serve::fault_reply`.
//
// Thread-safe: `send` may race from several threads; one wins.
#include <atomic>
#include <functional>
#include <utility>

#include "base/bytes.hpp"

namespace agent::serve {

class ReplyOnce {
 public:
  using Send = std::function<void(base::Bytes)>;
  explicit ReplyOnce(Send send) : send_(std::move(send)) {}

  // true when this call delivered the reply.
  bool send(base::Bytes reply) {
    if (sent_.exchange(true, std::memory_order_acq_rel)) return false;
    if (send_) send_(std::move(reply));
    return true;
  }
  bool sent() const { return sent_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> sent_{false};
  Send send_;  // set once at construction, only called by the winning send
};

}  // namespace agent::serve
