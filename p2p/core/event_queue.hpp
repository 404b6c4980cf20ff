#pragma once
// The FIFO behind a sans-I/O core's take_output() / take_event(), a
// behaviour's commands and the swarm's events. Unbounded unless given a
// capacity: a core's queue is drained after every call into it, but a queue
// that waits for a slower reader (the application) needs a bound. A full
// queue drops what is pushed and counts it; take_dropped() tells the reader
// how many went missing just before the next entry it takes, so the gap is
// reported where it happened. Single-threaded.
#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

namespace p2p {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

template <typename T>
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity = kUnbounded) : capacity_(capacity) {}
  void set_capacity(std::size_t c) { capacity_ = c; }
  std::size_t capacity() const { return capacity_; }

  // Appends `v`; false (and counted) when the queue is full.
  bool push_back(T v) {
    if (q_.size() >= capacity_) {
      ++pending_drops_;
      ++total_drops_;
      return false;
    }
    q_.push_back(Entry{std::move(v), std::exchange(pending_drops_, 0)});
    return true;
  }
  // Entries dropped just before the oldest one (when empty: since the
  // newest); asking resets the count.
  std::size_t take_dropped() {
    if (q_.empty()) return std::exchange(pending_drops_, 0);
    return std::exchange(q_.front().dropped_before, 0);
  }
  // The oldest entry, or nullopt when empty.
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 -O3 reports moving a std::variant holding a vector out of the deque
// as maybe-uninitialized; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  std::optional<T> take() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::in_place, std::move(q_.front().value));
    q_.pop_front();
    return v;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  bool empty() const { return q_.empty(); }
  std::size_t size() const { return q_.size(); }
  // Every entry dropped so far.
  std::size_t total_dropped() const { return total_drops_; }
  T& back() { return q_.back().value; }
  void clear() { q_.clear(); }

 private:
  struct Entry {
    T value;
    std::size_t dropped_before;
  };
  std::deque<Entry> q_;
  std::size_t capacity_;
  std::size_t pending_drops_ = 0;
  std::size_t total_drops_ = 0;
};

}  // namespace p2p
