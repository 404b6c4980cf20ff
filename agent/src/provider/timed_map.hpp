#pragma once
// A map whose entries carry a time, with an index by that time, so that
// removing every entry older than some age, or the oldest entry, costs only
// the entries removed (the provider's tables are swept on every request).
//
// Not thread-safe: its owner locks it.
#include <cstdint>
#include <map>
#include <utility>

namespace agent::provider {

template <typename Key, typename Value>
class TimedMap {
 public:
  struct Entry {
    Value value;
    std::uint64_t time_ms = 0;
  };
  using Map = std::map<Key, Entry>;
  using iterator = typename Map::iterator;

  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  iterator find(const Key& k) { return map_.find(k); }
  std::size_t count(const Key& k) const { return map_.count(k); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  // Inserts or replaces the entry of `k`.
  iterator insert_or_assign(const Key& k, Value v, std::uint64_t time_ms) {
    auto it = map_.find(k);
    if (it != map_.end()) {
      unindex(k, it->second.time_ms);
      it->second = Entry{std::move(v), time_ms};
    } else {
      it = map_.emplace(k, Entry{std::move(v), time_ms}).first;
    }
    by_time_.emplace(time_ms, k);
    return it;
  }
  iterator erase(iterator it) {
    unindex(it->first, it->second.time_ms);
    return map_.erase(it);
  }
  std::size_t erase(const Key& k) {
    auto it = map_.find(k);
    if (it == map_.end()) return 0;
    erase(it);
    return 1;
  }
  // An entry with the smallest time (ties: any); end() when empty.
  iterator oldest() { return by_time_.empty() ? map_.end() : map_.find(by_time_.begin()->second); }
  // Removes every entry whose age at `now_ms` is above `max_age_ms` (a time
  // in the future counts as age 0); `on_remove` sees each one first.
  template <typename OnRemove>
  void sweep(std::uint64_t now_ms, std::uint64_t max_age_ms, OnRemove on_remove) {
    while (!by_time_.empty()) {
      const auto first = by_time_.begin();
      if (now_ms <= first->first || now_ms - first->first <= max_age_ms) return;
      auto it = map_.find(first->second);
      on_remove(it->second.value);
      map_.erase(it);
      by_time_.erase(first);
    }
  }
  void sweep(std::uint64_t now_ms, std::uint64_t max_age_ms) {
    sweep(now_ms, max_age_ms, [](const Value&) {});
  }

 private:
  void unindex(const Key& k, std::uint64_t time_ms) {
    auto [lo, hi] = by_time_.equal_range(time_ms);
    for (auto it = lo; it != hi; ++it) {
      if (it->second == k) {
        by_time_.erase(it);
        return;
      }
    }
  }

  Map map_;
  std::multimap<std::uint64_t, Key> by_time_;  // one entry per map entry
};

}  // namespace agent::provider
