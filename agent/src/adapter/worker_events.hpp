#pragma once
// What a gateway worker hands the request handler waiting for it: an
// unbounded FIFO of WorkerEvents owned by one request, and the permit of the
// gateway's generation-capacity limit held while the worker runs.
//
// Thread-safety: the channel is shared by its senders (any threads or
// coroutines) and its one receiver behind one mutex; sending never blocks.
// The receiver either blocks a thread (recv) or suspends a coroutine
// (async_recv, async_recv_until) without holding any thread. GenerationLimit
// is a counting semaphore safe for any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/src/adapter/chat_message.hpp"
#include "agent/src/adapter/engine.hpp"
#include "base/asio.hpp"

namespace agent {

// The outcome of one completion as the handler consumes it.
struct CompletionResult {
  std::vector<ToolCall> tool_calls;
  std::uint64_t completion_tokens = 0;
  EngineMetrics engine;
  std::uint64_t provider_serve_ns = 0;
  std::uint64_t discover_ns = 0;         // finding and ranking the providers
  std::uint64_t proxy_roundtrip_ns = 0;  // first exchange of the answering attempt; 0 when not measured
  bool operator==(const CompletionResult&) const = default;
};

struct WorkerText {
  std::string text;
};
struct WorkerDone {
  CompletionResult result;
};
struct WorkerError {
  std::string text;  // display text of an EngineError
};
using WorkerEvent = std::variant<WorkerText, WorkerDone, WorkerError>;

// What an asynchronous receive ended with.
struct WorkerRecv {
  enum class Status { kEvent, kClosed, kTimedOut };
  Status status = Status::kClosed;
  std::optional<WorkerEvent> event;  // set for kEvent
};

namespace detail {
// A coroutine parked on an empty queue; completed once, from any thread.
struct RecvWaiter {
  virtual ~RecvWaiter() = default;
  virtual void complete(WorkerRecv outcome) = 0;
};

struct WorkerChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<WorkerEvent> queue;  // guarded by mu
  std::size_t senders = 0;        // guarded by mu
  bool receiver_alive = true;     // guarded by mu
  bool client_left = false;       // guarded by mu: senders are told nobody listens; events still queue
  // At most one parked receive; whoever takes it under mu completes it, and
  // it is always destroyed outside mu (its handler may own the receiver).
  std::unique_ptr<RecvWaiter> waiter;               // guarded by mu
  std::uint64_t waiter_seq = 0;                     // guarded by mu: which receive `waiter` is
  std::function<void()> cancel_waiter_timer;        // guarded by mu: stops the parked receive's deadline
};
}  // namespace detail

// The sending end; copies count as further senders. Dropping the last one
// closes the channel.
class WorkerEventSender {
 public:
  WorkerEventSender() = default;
  explicit WorkerEventSender(std::shared_ptr<detail::WorkerChannel> ch);
  WorkerEventSender(const WorkerEventSender& o);
  WorkerEventSender& operator=(const WorkerEventSender& o);
  WorkerEventSender(WorkerEventSender&& o) noexcept : ch_(std::move(o.ch_)) {}
  WorkerEventSender& operator=(WorkerEventSender&& o) noexcept;
  ~WorkerEventSender() { reset(); }

  // false when the receiver is gone (the event is discarded) or its client
  // left (the event is still queued for the receiver, which reads on).
  bool send(WorkerEvent ev) const;
  // false once the receiver is gone or its client left.
  bool receiver_alive() const;
  void reset();

 private:
  std::shared_ptr<detail::WorkerChannel> ch_;
};

// The receiving end, held by the request handler.
class WorkerEventReceiver {
 public:
  explicit WorkerEventReceiver(std::shared_ptr<detail::WorkerChannel> ch) : ch_(std::move(ch)) {}
  WorkerEventReceiver(WorkerEventReceiver&&) noexcept = default;
  WorkerEventReceiver& operator=(WorkerEventReceiver&&) noexcept = default;
  ~WorkerEventReceiver();
  // The next event; nothing once every sender is gone and the queue is empty.
  // Blocks the calling thread: never call it from a thread that runs an
  // io_context.
  std::optional<WorkerEvent> recv();
  // The same for a coroutine: suspends it on its own executor until an event
  // arrives or the last sender goes.
  boost::asio::awaitable<std::optional<WorkerEvent>> async_recv();
  // As async_recv, giving up at `deadline` (kTimedOut; nothing is lost, the
  // next receive sees the next event). For keep-alives between events.
  boost::asio::awaitable<WorkerRecv> async_recv_until(std::chrono::steady_clock::time_point deadline);
  // A callable, safe from any thread and any number of calls, that gives the
  // channel up as this receiver's destruction would (queued events dropped,
  // senders see receiver_alive() false at once) and ends a parked receive
  // with kClosed. For a handler whose client went away while it waits.
  std::function<void()> abandoner() const;
  // A callable, safe from any thread, for a handler whose client went away
  // but which reads on to the worker's outcome: senders see
  // receiver_alive() false at once (so no new work starts), while what they
  // send still reaches this receiver.
  std::function<void()> leaver() const;
  // The next event when one is already queued; never waits. For a reader
  // that writes what has arrived in one go.
  std::optional<WorkerEvent> try_recv();

 private:
  std::shared_ptr<detail::WorkerChannel> ch_;
};

std::pair<WorkerEventSender, WorkerEventReceiver> make_worker_channel();

// The gateway's generation-capacity limit.
class GenerationLimit;

// One permit; dropping it gives the permit back and wakes a waiter.
class GenerationPermit {
 public:
  GenerationPermit() = default;
  GenerationPermit(GenerationPermit&& o) noexcept : limit_(std::move(o.limit_)) {}
  GenerationPermit& operator=(GenerationPermit&& o) noexcept;
  ~GenerationPermit() { release(); }
  void release();
  bool held() const { return limit_ != nullptr; }

 private:
  friend class GenerationLimit;
  explicit GenerationPermit(std::shared_ptr<GenerationLimit> l) : limit_(std::move(l)) {}
  std::shared_ptr<GenerationLimit> limit_;
};

class GenerationLimit : public std::enable_shared_from_this<GenerationLimit> {
 public:
  static std::shared_ptr<GenerationLimit> create(std::size_t permits);
  GenerationPermit acquire();
  std::optional<GenerationPermit> try_acquire();
  std::size_t available() const;

  explicit GenerationLimit(std::size_t permits) : available_(permits) {}

 private:
  friend class GenerationPermit;
  void give_back();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t available_;  // guarded by mu_
};

}  // namespace agent
