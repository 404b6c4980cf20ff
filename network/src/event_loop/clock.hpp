#pragma once
// The two clocks of the event loop, read once per input by the driver and
// passed in: the monotonic instant (deadlines, debounces, due times) and the
// wall clock in nanoseconds since the Unix epoch (record ages, lockouts).
#include <chrono>
#include <cstdint>

namespace network::event_loop {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

struct Now {
  Instant mono{};
  std::uint64_t unix_ns = 0;  // 0 when the wall clock reads before the epoch

  std::uint64_t unix_ms() const { return unix_ns / 1'000'000; }
  std::uint64_t unix_secs() const { return unix_ns / 1'000'000'000; }
  // A cheap fraction in [0, 1) from the wall clock's sub-second digits.
  double jitter() const { return static_cast<double>((unix_ns % 1'000'000'000) % 1'000'000) / 1'000'000.0; }

  static Now read();
};

// Wall-clock milliseconds since the epoch; 0 before it.
std::uint64_t now_unix_ms();

// Whole seconds from `earlier` to `later`, 0 when `later` is not after it.
inline std::int64_t whole_secs_between(Instant earlier, Instant later) {
  if (later <= earlier) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count();
}

}  // namespace network::event_loop
