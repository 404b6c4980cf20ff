#pragma once
// The wall clock the provider reads: milliseconds since the Unix epoch, 0
// when the clock reads before it. Read once per request and passed down.
#include <chrono>
#include <cstdint>

namespace agent::provider {

inline std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace agent::provider
