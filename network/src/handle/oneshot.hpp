#pragma once
// A one-shot reply channel between the node thread and its callers.
//
//   auto [tx, rx] = oneshot<T>();
//   tx.send(v);                 // node thread; false when the receiver is gone
//   rx.wait() / rx.wait_until(t) / co_await rx.async_wait(ex, deadline)
//
// Dropping the sender without sending wakes the receiver with kDropped;
// dropping the receiver (a caller past its deadline) makes a later send a
// no-op that drops the value. Sender and receiver may live on different
// threads; each end is used by one thread at a time. async_wait: a strand or
// a one-thread executor only (see there).
//
//   HeldWakeups held;            // the node thread, around a run of handlers
//   { auto in = held.collect(); ...sends... }   async waiters' wake-ups kept
//   held.flush();                // posted now, back to back
//
// A thread that answers many callers in a row wakes each caller's
// io_context once per burst instead of once per reply: the burst's
// wake-ups for one executor go in one posted handler. Blocking waiters
// (wait, wait_until) are never held.
#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/asio.hpp"

namespace network {

enum class WaitStatus { kValue, kDropped, kTimedOut };

template <typename T>
struct WaitOutcome {
  WaitStatus status = WaitStatus::kDropped;
  std::optional<T> value;  // set for kValue
};

namespace detail {

// Debug check that a handler posted to `ex` cannot run beside the coroutine
// that waits: `ex` is a strand, or the handler runs on the thread that
// started the wait (which, for an executor run by several threads, fails
// sooner or later). Nothing in release builds.
class SerialGuard {
 public:
#ifndef NDEBUG
  // (By the executor's type: Boost 1.74's target<T>() does not check it.)
  explicit SerialGuard(const boost::asio::any_io_executor& ex)
      : strand_(ex.target_type() == typeid(boost::asio::strand<boost::asio::io_context::executor_type>) ||
                ex.target_type() == typeid(boost::asio::strand<boost::asio::thread_pool::executor_type>) ||
                ex.target_type() == typeid(boost::asio::strand<boost::asio::any_io_executor>)),
        waiter_(std::this_thread::get_id()) {}
  void check() const {
    assert((strand_ || std::this_thread::get_id() == waiter_) &&
           "OneShotReceiver::async_wait needs a strand or a one-thread executor");
  }

 private:
  bool strand_;
  std::thread::id waiter_;
#else
  explicit SerialGuard(const boost::asio::any_io_executor&) {}
  void check() const {}
#endif
};

// An async waiter's wake-up: what to run on which executor.
struct Wakeup {
  boost::asio::any_io_executor ex;
  std::function<void()> run;
};

// The thread's active HeldWakeups while a collect() scope is open.
inline thread_local std::vector<Wakeup>* held_wakeups = nullptr;

template <typename T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_done = false;    // sent or dropped
  bool receiver_gone = false;
  std::optional<Wakeup> on_ready;  // posted once, outside the lock, when sender_done turns true
};
}  // namespace detail

class HeldWakeups {
 public:
  // While the returned scope lives, wake-ups of async waiters that this
  // thread's sends complete are kept here instead of posted. Open it only
  // around code that does not suspend, so nothing run meanwhile by the same
  // thread has its wake-ups held.
  class Scope {
   public:
    explicit Scope(std::vector<detail::Wakeup>& v) : prev_(detail::held_wakeups) { detail::held_wakeups = &v; }
    ~Scope() { detail::held_wakeups = prev_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::vector<detail::Wakeup>* prev_;
  };

  HeldWakeups() = default;
  HeldWakeups(const HeldWakeups&) = delete;
  HeldWakeups& operator=(const HeldWakeups&) = delete;
  ~HeldWakeups() { flush(); }

  [[nodiscard]] Scope collect() { return Scope(held_); }
  bool empty() const { return held_.empty(); }
  std::size_t size() const { return held_.size(); }
  // Posts every held wake-up, oldest first: one handler per executor that
  // runs its waiters' wake-ups in order, so each caller's thread is woken
  // and takes its scheduler's lock once for the whole burst.
  void flush() {
    while (!held_.empty()) {
      auto batch = std::move(held_);
      held_.clear();
      std::vector<std::pair<boost::asio::any_io_executor, std::vector<std::function<void()>>>> by_executor;
      for (auto& w : batch) {
        auto it = std::find_if(by_executor.begin(), by_executor.end(), [&](const auto& g) { return g.first == w.ex; });
        if (it == by_executor.end()) it = by_executor.insert(by_executor.end(), {w.ex, {}});
        it->second.push_back(std::move(w.run));
      }
      for (auto& [ex, runs] : by_executor) {
        boost::asio::post(ex, [runs = std::move(runs)] {
          for (const auto& r : runs) r();
        });
      }
    }
  }

 private:
  std::vector<detail::Wakeup> held_;
};

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      finish(std::nullopt);
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { finish(std::nullopt); }

  // Delivers `v`; false (and `v` dropped) when the receiver is gone or this
  // sender was already used.
  bool send(T v) { return finish(std::optional<T>(std::move(v))); }
  bool valid() const { return s_ != nullptr; }
  // True once the receiver has given up; the node may then forget the request.
  bool receiver_gone() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->receiver_gone;
  }

 private:
  bool finish(std::optional<T> v) {
    if (!s_) return false;
    auto s = std::move(s_);
    std::optional<detail::Wakeup> ready;
    bool delivered = false;
    {
      std::lock_guard lk(s->mu);
      if (!s->receiver_gone && v) {
        s->value = std::move(v);
        delivered = true;
      }
      s->sender_done = true;
      ready = std::move(s->on_ready);
      s->on_ready.reset();
      s->cv.notify_all();
    }
    if (ready) {
      if (detail::held_wakeups) {
        detail::held_wakeups->push_back(std::move(*ready));
      } else {
        boost::asio::post(ready->ex, std::move(ready->run));
      }
    }
    return delivered;
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      abandon();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { abandon(); }

  // Blocks until the value arrives or the sender is dropped.
  WaitOutcome<T> wait() { return wait_until(std::nullopt); }

  // Blocks until the value, the sender's drop, or `deadline` (none: no limit).
  // After kTimedOut the receiver is abandoned: a late value is dropped.
  WaitOutcome<T> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!s_) return {};
    std::unique_lock lk(s_->mu);
    auto ready = [&] { return s_->sender_done; };
    if (deadline) {
      if (!s_->cv.wait_until(lk, *deadline, ready)) {
        s_->receiver_gone = true;
        lk.unlock();
        s_.reset();
        return {WaitStatus::kTimedOut, std::nullopt};
      }
    } else {
      s_->cv.wait(lk, ready);
    }
    return take_locked();
  }

  // The same for a coroutine on `ex`: never blocks a thread.
  //
  // Only on a strand or on an executor run by one thread, and from a
  // coroutine that runs on `ex`: the sender's thread posts the wake-up (a
  // cancel of the wait's timer) to `ex`, and a timer must not be cancelled on
  // one thread while another starts its wait. Debug builds assert it when the
  // wake-up runs.
  boost::asio::awaitable<WaitOutcome<T>> async_wait(
      boost::asio::any_io_executor ex, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!s_) co_return WaitOutcome<T>{};
    auto timer = std::make_shared<boost::asio::steady_timer>(
        ex, deadline.value_or(std::chrono::steady_clock::time_point::max()));
    {
      std::unique_lock lk(s_->mu);
      if (!s_->sender_done) {
        // The sender's thread posts the wake-up; the timer outlives this frame.
        s_->on_ready = detail::Wakeup{ex, [weak = std::weak_ptr(timer), guard = detail::SerialGuard(ex)] {
                                        guard.check();
                                        if (auto t = weak.lock()) t->cancel();
                                      }};
        lk.unlock();
        boost::system::error_code ec;
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
    }
    std::unique_lock lk(s_->mu);
    s_->on_ready.reset();
    if (!s_->sender_done) {
      s_->receiver_gone = true;
      lk.unlock();
      s_.reset();
      co_return WaitOutcome<T>{WaitStatus::kTimedOut, std::nullopt};
    }
    co_return take_locked();
  }

 private:
  WaitOutcome<T> take_locked() {
    WaitOutcome<T> out;
    if (s_->value) {
      out.status = WaitStatus::kValue;
      out.value = std::move(s_->value);
      s_->value.reset();
    } else {
      out.status = WaitStatus::kDropped;
    }
    return out;
  }
  void abandon() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->receiver_gone = true;
    s_->value.reset();
    s_->on_ready.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace network
