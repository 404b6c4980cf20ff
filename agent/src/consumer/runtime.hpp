#pragma once
// Where the consumer's work runs and how long it waits.
//
// Every exchange, back-off and wait of the consumer is a coroutine step on
// the gateway's io_context; no thread is started per request, poll or
// attempt. Blocking work (ledger and reputation writes, reading the cards
// file and the swarm records) goes to a small fixed pool and is awaited.
//
// ConsumerTimings holds the waits of the inference channel. The defaults are
// the product's fixed values; tests shorten them. Two caps come from the
// environment when no override is set: the stream's total time
// (VELTHORNE_STREAM_MAX_TOTAL_SECS) and a buffered attempt's time-out
// (VELTHORNE_ATTEMPT_TIMEOUT_SECS), both read on every use.
//
// Thread-safety: a ConsumerRuntime is shared (std::shared_ptr) by every
// request, receipt exchange and audit; its timings never change after
// construction and its pool is thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include "agent/src/consumer/pacing.hpp"
#include "base/asio.hpp"

namespace agent::consumer {

struct ConsumerTimings {
  std::chrono::nanoseconds stream_exchange = std::chrono::seconds(30);  // a stream open, and each poll
  std::chrono::nanoseconds poll_backoff_first = std::chrono::milliseconds(50);  // after a poll that brought something
  std::chrono::nanoseconds poll_backoff_max = std::chrono::milliseconds(750);   // idle polling never waits longer
  std::chrono::nanoseconds stall_limit = std::chrono::seconds(120);     // this long without progress ends a stream
  std::chrono::nanoseconds poll_retry_pause = std::chrono::seconds(2);  // after a failed poll exchange
  std::chrono::nanoseconds fetch_exchange = std::chrono::seconds(15);   // one result fetch
  std::chrono::nanoseconds fetch_pause = std::chrono::seconds(8);       // between fetches while recovering
  std::chrono::nanoseconds recovery_grace = std::chrono::seconds(90);   // fetching goes on this long past the time-out
  std::chrono::nanoseconds receipt_exchange = std::chrono::seconds(10);
  std::chrono::nanoseconds receipt_retry_pause = std::chrono::milliseconds(500);  // then a rate-limited receipt again
  // When every provider turned a request away unserved: the first pause
  // before the candidates are tried again (doubling, jittered), its cap, and
  // how long a request waits so in all.
  std::chrono::nanoseconds shed_pause_first = std::chrono::milliseconds(100);
  std::chrono::nanoseconds shed_pause_max = std::chrono::seconds(2);
  std::chrono::nanoseconds shed_wait_max = std::chrono::seconds(60);
  PollBudget poll_budget = kProviderPollBudget;  // polls and fetches per provider
  // Replace the environment-derived caps (tests).
  std::optional<std::chrono::nanoseconds> attempt_timeout;
  std::optional<std::chrono::nanoseconds> stream_max_total;
};

// How many transport failures one poll may have; the next one ends the stream.
inline constexpr int kPollRetryBudget = 5;

// An unsigned 64-bit decimal: an optional leading "+", then digits only, no
// overflow. Anything else (empty, "+" alone, "-1", "600x") is nothing.
std::optional<std::uint64_t> parse_env_u64(std::string_view text);

// The stream's total-time cap in seconds: the variable when it is valid (at
// least 120; a smaller value is raised to 120 with a WARN), else from
// max_tokens: 300 + min(21300, max(1500, 2 x max_tokens)), or 2348 without.
// A value that is set but not valid is refused with a WARN.
std::uint64_t stream_max_total_secs(std::optional<std::uint32_t> max_tokens);

// A buffered attempt's time-out in seconds: the variable clamped to 45..240
// when it is valid, else min(max_tokens / 25, 195) + 45, or 85 without.
// A value that is set but not valid is refused with a WARN.
std::uint64_t attempt_timeout_secs(std::optional<std::uint32_t> max_tokens);

// Uniform in [0, 1) for the audit draw.
using UnitDraw = std::function<double()>;

class ConsumerRuntime {
 public:
  // `audit_draw` defaults to the cryptographic source (tests fix it).
  explicit ConsumerRuntime(ConsumerTimings timings = {}, std::size_t blocking_threads = 2, UnitDraw audit_draw = {});
  // Waits for blocking work already handed over.
  ~ConsumerRuntime() { pool_.join(); }
  ConsumerRuntime(const ConsumerRuntime&) = delete;
  ConsumerRuntime& operator=(const ConsumerRuntime&) = delete;

  const ConsumerTimings& timings() const { return timings_; }
  boost::asio::thread_pool& blocking() { return pool_; }
  double audit_draw() const { return audit_draw_(); }
  // Shared by every request: the budget is the provider's, per consumer.
  PollPacer* poll_pacer() const { return &pacer_; }

  std::chrono::nanoseconds attempt_timeout(std::optional<std::uint32_t> max_tokens) const;
  std::chrono::nanoseconds stream_max_total(std::optional<std::uint32_t> max_tokens) const;

 private:
  const ConsumerTimings timings_;
  const UnitDraw audit_draw_;
  mutable PollPacer pacer_;  // thread-safe on its own
  boost::asio::thread_pool pool_;
};

// Suspends the calling coroutine for `d` (a timer wait; saturates at the
// clock's end, so a huge wait is just a long one).
boost::asio::awaitable<void> wait_for(std::chrono::nanoseconds d);

// Runs `f` on the blocking pool and resumes the calling coroutine on its own
// executor with f's result. `f` must not throw.
//
// g++ 12 destroys a capturing lambda twice when it is built inside a
// co_await expression: name the lambda first, then
// `co_await run_blocking(rt, std::move(job))`.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(ConsumerRuntime& rt, F f) {
  return boost::asio::co_spawn(
      rt.blocking().get_executor(),
      [f = std::move(f)]() mutable -> boost::asio::awaitable<std::invoke_result_t<F&>> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace agent::consumer
