/*
 * Pairs a steady-clock instant with wall time in nanoseconds, and reads a wall clock set before
 * the Unix epoch as 0.
 */
#include "network/src/event_loop/clock.hpp"

namespace network::event_loop {
namespace {
std::uint64_t wall_ns() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}
}  // namespace

Now Now::read() { return Now{Clock::now(), wall_ns()}; }
std::uint64_t now_unix_ms() { return wall_ns() / 1'000'000; }

}  // namespace network::event_loop
