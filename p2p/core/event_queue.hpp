#pragma once
// The FIFO behind a sans-I/O core's take_output() / take_event(): the driver
// drains it after every call into the core.
#include <deque>
#include <optional>
#include <utility>

namespace p2p {

template <typename T>
class EventQueue {
 public:
  void push_back(T v) { q_.push_back(std::move(v)); }
  // The oldest entry, or nullopt when empty.
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 -O3 reports moving a std::variant holding a vector out of the deque
// as maybe-uninitialized; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  std::optional<T> take() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::in_place, std::move(q_.front()));
    q_.pop_front();
    return v;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  bool empty() const { return q_.empty(); }
  std::size_t size() const { return q_.size(); }
  T& back() { return q_.back(); }
  void clear() { q_.clear(); }

 private:
  std::deque<T> q_;
};

}  // namespace p2p
