#pragma once
// A bounded multi-producer, single-consumer channel into the node thread.
//
//   auto [tx, rx] = bounded_channel<T>(256);
//   tx.send(v)        any thread; blocks while full; kClosed once the receiver is gone
//   tx.send_until(std::move(v), t)  the same, giving up at `t` with kFull (v left intact)
//   tx.try_send(std::move(v))  never blocks; kFull when full (v left intact)
//   tx.try_send_or_wait(std::move(v), w)  never blocks; when full, `w->wake()`
//                     runs once room may have come (or the receiver left)
//   rx.try_receive()  the node thread; a value, kEmpty, or kClosed (every sender gone, queue drained)
//   rx.set_notify(f)  f() runs on the producer's thread after a value arrives or the
//                     last sender leaves; the node posts a wake-up into its io_context
//
// Senders are copyable; each copy counts as a producer. The notify hook runs
// outside the lock and at most once per burst (until the receiver drains).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace network {

enum class ChannelStatus { kEmpty, kClosed, kFull };

// A sender that waits for room without a thread of its own: `wake` runs
// once, on the thread that took a value out (or closed the channel), outside
// the channel's lock, and must not block. The waiter then tries again.
struct RoomWaiter {
  std::function<void()> wake;
  bool queued = false;  // guarded by the channel's lock
};

namespace detail {
template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable not_full;
  std::deque<T> q;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_gone = false;
  bool notify_armed = true;  // the receiver waits for the next wake-up
  std::function<void()> notify;
  std::list<std::shared_ptr<RoomWaiter>> room_waiters;  // oldest first

  // The oldest waiting sender, taken off the list; null when none waits.
  // Caller holds `mu`.
  std::shared_ptr<RoomWaiter> take_room_waiter() {
    if (room_waiters.empty()) return nullptr;
    auto w = std::move(room_waiters.front());
    room_waiters.pop_front();
    w->queued = false;
    return w;
  }
};
}  // namespace detail

template <typename T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { join(); }
  ChannelSender(const ChannelSender& o) : s_(o.s_) { join(); }
  ChannelSender(ChannelSender&& o) noexcept : s_(std::move(o.s_)) {}
  ChannelSender& operator=(ChannelSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~ChannelSender() { leave(); }

  // Waits for room. kClosed (value dropped) when the receiver is gone.
  std::optional<ChannelStatus> send(T v) const {
    if (!s_) return ChannelStatus::kClosed;
    std::unique_lock lk(s_->mu);
    s_->not_full.wait(lk, [&] { return s_->receiver_gone || s_->q.size() < s_->capacity; });
    if (s_->receiver_gone) return ChannelStatus::kClosed;
    s_->q.push_back(std::move(v));
    wake(lk);
    return std::nullopt;
  }

  // Waits for room until `deadline`: kFull when it passes first (`v` is
  // then left as it was), kClosed when the receiver is gone.
  std::optional<ChannelStatus> send_until(T&& v, std::chrono::steady_clock::time_point deadline) const {
    if (!s_) return ChannelStatus::kClosed;
    std::unique_lock lk(s_->mu);
    const bool room =
        s_->not_full.wait_until(lk, deadline, [&] { return s_->receiver_gone || s_->q.size() < s_->capacity; });
    if (s_->receiver_gone) return ChannelStatus::kClosed;
    if (!room) return ChannelStatus::kFull;
    s_->q.push_back(std::move(v));
    wake(lk);
    return std::nullopt;
  }

  // Never waits: kFull or kClosed when the value could not be queued, and
  // then `v` is left as it was, so the caller may try again.
  std::optional<ChannelStatus> try_send(T&& v) const { return try_send_or_wait(std::move(v), nullptr); }

  // try_send that, on kFull, also puts `w` (when given) in line for room:
  // its wake() runs once a value is taken out or the receiver leaves. Until
  // then, or until stop_waiting, `w` stays in line (one place per waiter).
  std::optional<ChannelStatus> try_send_or_wait(T&& v, const std::shared_ptr<RoomWaiter>& w) const {
    if (!s_) return ChannelStatus::kClosed;
    std::unique_lock lk(s_->mu);
    if (s_->receiver_gone) return ChannelStatus::kClosed;
    if (s_->q.size() >= s_->capacity) {
      if (w && !w->queued) {
        w->queued = true;
        s_->room_waiters.push_back(w);
      }
      return ChannelStatus::kFull;
    }
    if (w && w->queued) {
      s_->room_waiters.remove(w);
      w->queued = false;
    }
    s_->q.push_back(std::move(v));
    wake(lk);
    return std::nullopt;
  }

  // Takes `w` out of line. With `give_up` (the caller will not try again),
  // room it was woken for but did not use goes to the next waiter.
  void stop_waiting(const std::shared_ptr<RoomWaiter>& w, bool give_up) const {
    if (!s_ || !w) return;
    std::unique_lock lk(s_->mu);
    if (w->queued) {
      s_->room_waiters.remove(w);
      w->queued = false;
      return;
    }
    if (!give_up || s_->receiver_gone || s_->q.size() >= s_->capacity) return;
    auto next = s_->take_room_waiter();
    lk.unlock();
    if (next) next->wake();
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->receiver_gone;
  }

 private:
  void join() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  void leave() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_lock lk(s->mu);
    if (--s->senders == 0) {
      s->notify_armed = false;
      auto f = s->notify;
      lk.unlock();
      if (f) f();
    }
  }
  void wake(std::unique_lock<std::mutex>& lk) const {
    if (!s_->notify_armed || !s_->notify) return;
    s_->notify_armed = false;
    auto f = s_->notify;
    lk.unlock();
    f();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The oldest value, or kEmpty (arms the notify hook for the next value), or
  // kClosed when no sender is left and nothing is queued.
  std::variant<T, ChannelStatus> try_receive() {
    if (!s_) return ChannelStatus::kClosed;
    std::unique_lock lk(s_->mu);
    if (s_->q.empty()) {
      if (s_->senders == 0) return ChannelStatus::kClosed;
      s_->notify_armed = true;
      return ChannelStatus::kEmpty;
    }
    std::variant<T, ChannelStatus> v(std::in_place_index<0>, std::move(s_->q.front()));
    s_->q.pop_front();
    auto waiter = s_->take_room_waiter();
    lk.unlock();
    s_->not_full.notify_one();
    if (waiter) waiter->wake();
    return v;
  }

  void set_notify(std::function<void()> f) {
    std::lock_guard lk(s_->mu);
    s_->notify = std::move(f);
    s_->notify_armed = true;
  }

  std::size_t size() const {
    std::lock_guard lk(s_->mu);
    return s_->q.size();
  }

  // Refuses further values and drops the queued ones (their reply senders
  // wake their callers). Waiting senders return kClosed.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    std::list<std::shared_ptr<RoomWaiter>> waiters;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_gone = true;
      s_->notify = nullptr;
      dropped.swap(s_->q);
      waiters.swap(s_->room_waiters);
      for (auto& w : waiters) w->queued = false;
    }
    s_->not_full.notify_all();
    for (auto& w : waiters) w->wake();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

}  // namespace network
