#pragma once
// The level for a condition that repeats: its own level the first time a key
// (a peer and a cause, say) is met, debug after that. The keys remembered are
// bounded; past the bound they are forgotten all at once, so a key may be
// logged at its level again. Not thread-safe: one owner, one thread.
#include <cstddef>
#include <string>
#include <unordered_set>

#include <spdlog/common.h>

namespace base {

class LogOnce {
 public:
  explicit LogOnce(std::size_t max_keys = 4096) : max_keys_(max_keys) {}

  // True the first time `key` is met (since the last forgetting).
  bool first(const std::string& key) {
    if (seen_.contains(key)) return false;
    if (seen_.size() >= max_keys_) seen_.clear();
    seen_.insert(key);
    return true;
  }
  spdlog::level::level_enum level(const std::string& key, spdlog::level::level_enum at) {
    return first(key) ? at : spdlog::level::debug;
  }
  // `key` is news again (the condition ended).
  void forget(const std::string& key) { seen_.erase(key); }

 private:
  std::size_t max_keys_;
  std::unordered_set<std::string> seen_;
};

}  // namespace base
