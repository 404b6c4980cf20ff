/*
 * Turns waiting-time settings into durations and provides the timer that coroutines sleep on. A
 * request for a cap goes first to the override in ConsumerTimings, then to the environment
 * variable, then to a figure derived from max_tokens; the result in whole seconds is converted by
 * a saturating helper. The environment is consulted again on each such call, so a refused value is
 * logged each time it is met. The timings themselves are const after construction, which lets
 * concurrent requests read them without a lock.
 */
#include "agent/src/consumer/runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "agent/src/consumer/draw.hpp"
#include "base/log.hpp"
#include "agent/src/consumer/log.hpp"

namespace agent::consumer {
namespace {

constexpr std::uint64_t kStallFloorSecs = 120;


// The variable's value when it is set and valid; a set value that is not a
// number is refused with a WARN, so a typo does not pass unnoticed.
std::optional<std::uint64_t> env_secs(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  auto v = parse_env_u64(raw);
  if (!v) log()->warn("{} is not a whole number of seconds — using the default value=\"{}\"", name, raw);
  return v;
}

// Seconds as nanoseconds, saturating: a cap too large for the clock is no cap.
std::chrono::nanoseconds secs(std::uint64_t s) {
  // kMax is 9223372036, the most whole seconds that fit in a signed 64-bit nanosecond count; one
  // more would overflow in the conversion below.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000'000;
  if (s > kMax) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(s));
}

}  // namespace

std::optional<std::uint64_t> parse_env_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and is accepted,
    // while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t stream_max_total_secs(std::optional<std::uint32_t> max_tokens) {
  if (auto v = env_secs("VELTHORNE_STREAM_MAX_TOTAL_SECS")) {
    if (*v >= kStallFloorSecs) return *v;
    log()->warn(
        "VELTHORNE_STREAM_MAX_TOTAL_SECS below the idle-stall floor — raising it (a cap under the stall window would "
        "abort every stream) requested_secs={} floored_secs={}",
        *v, kStallFloorSecs);
    return kStallFloorSecs;
  }
  if (!max_tokens) return 2348;
  // The 2ull factor widens the product to 64 bits, so a large 32-bit max_tokens cannot wrap. 100
  // tokens give the lower bound, 300 + 1500 = 1800; 4096 give 300 + 8192 = 8492; the ceiling is
  // 21600.
  return 300 + std::min<std::uint64_t>(21300, std::max<std::uint64_t>(1500, 2ull * *max_tokens));
}

std::uint64_t attempt_timeout_secs(std::optional<std::uint32_t> max_tokens) {
  // Unlike the stream cap, an out-of-range value is pulled into range without a WARN: 10 becomes
  // 45 and 600 becomes 240.
  if (auto v = env_secs("VELTHORNE_ATTEMPT_TIMEOUT_SECS")) return std::clamp<std::uint64_t>(*v, 45, 240);
  if (!max_tokens) return 85;
  // Integer division: 4096 tokens give 163 + 45 = 208. The upper limit of 240 is reached from 4875
  // tokens on.
  return std::min<std::uint64_t>(*max_tokens / 25, 195) + 45;
}

ConsumerRuntime::ConsumerRuntime(ConsumerTimings timings, std::size_t blocking_threads, UnitDraw audit_draw)
    : timings_(timings),
      audit_draw_(audit_draw ? std::move(audit_draw) : UnitDraw(draw_unit)),
      pacer_(timings.poll_budget),
      pool_(blocking_threads) {}

boost::asio::awaitable<void> wait_for(std::chrono::nanoseconds d) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  // Comparing with the room left on the clock comes first, because adding a huge d to now would
  // overflow the time point.
  t.expires_at(d >= room ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(d));
  boost::system::error_code ec;
  // The wait's error code goes into ec instead of being thrown, and ec is not examined.
  co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

std::chrono::nanoseconds ConsumerRuntime::attempt_timeout(std::optional<std::uint32_t> max_tokens) const {
  if (timings_.attempt_timeout) return *timings_.attempt_timeout;
  return secs(attempt_timeout_secs(max_tokens));
}

std::chrono::nanoseconds ConsumerRuntime::stream_max_total(std::optional<std::uint32_t> max_tokens) const {
  if (timings_.stream_max_total) return *timings_.stream_max_total;
  return secs(stream_max_total_secs(max_tokens));
}

}  // namespace agent::consumer
