// The consumer's time caps from the environment: what counts as a number,
// the floors and clamps, and refusals that fall back to the default.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/src/consumer/runtime.hpp"
#include "agent/tests/fakes/log_capture.hpp"

namespace agent::consumer {
namespace VELTHORNE_UNITY_ID {

// Holds one environment variable for the length of a scope. An empty optional unsets the variable,
// so a value inherited from the shell can't leak into an "unset" case. The destructor unsets it
// too and restores no earlier value. The environment belongs to the whole process, so code reading
// these variables must not run in parallel with a case.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
};

TEST(ConsumerCaps, WhatParsesAsANumber) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"600", 600},       {"+600", 600},    {"0", 0},          {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // overflow
      {"600x", std::nullopt}, {"-1", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
      {"", std::nullopt},     {" 600", std::nullopt}, {"6 00", std::nullopt}, {"++6", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_u64(c.text), c.want) << "'" << c.text << "'";
}

TEST(ConsumerCaps, StreamTotalCap) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::uint32_t> max_tokens;
    std::uint64_t want;
    const char* warn;  // a WARN that must appear, or nullptr for none
  };
  // Without a usable override the rows fit 300 + 2 * max_tokens, at most 21600: 4096 gives 8492,
  // and 20000 would give 40300 but ends at 21600. No max_tokens gives the same 2348 as 1024 would.
  // An override is raised to at least 120 but not held to 21600, as the last row shows. A variable
  // set to empty text is refused with a warning, unlike an unset one.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 2348, nullptr},
      {std::nullopt, 750, 1800, nullptr},
      {std::nullopt, 4096, 8492, nullptr},
      {std::nullopt, 20000, 21600, nullptr},
      {"+600", 4096, 600, nullptr},
      {"120", std::nullopt, 120, nullptr},
      {"30", std::nullopt, 120, "requested_secs=30 floored_secs=120"},
      {"0", std::nullopt, 120, "requested_secs=0 floored_secs=120"},  // never a zero cap
      {"600x", 4096, 8492, "VELTHORNE_STREAM_MAX_TOTAL_SECS is not a whole number of seconds"},
      {"-1", std::nullopt, 2348, "value=\"-1\""},
      {"", std::nullopt, 2348, "not a whole number"},
      {"18446744073709551615", std::nullopt, 18446744073709551615ull, nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each row, in place before the call, so a warning from an earlier row can't
    // satisfy this one.
    fakes::LogCapture logs("velthorne_agent::consumer");
    EnvVar env("VELTHORNE_STREAM_MAX_TOTAL_SECS", c.env);
    EXPECT_EQ(stream_max_total_secs(c.max_tokens), c.want) << c.env.value_or("<unset>");
    if (c.warn) {
      EXPECT_TRUE(logs.contains(c.warn)) << c.env.value_or("<unset>");
    } else {
      EXPECT_FALSE(logs.contains("warning")) << c.env.value_or("<unset>");
    }
  }
}

TEST(ConsumerCaps, AttemptTimeout) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::uint32_t> max_tokens;
    std::uint64_t want;
  };
  // The derived rows fit 45 + max_tokens / 25 in whole numbers, at most 240: 64 gives 45 + 2 = 47,
  // and 4875 gives 45 + 195 = 240. Overrides are clamped to the same 45 to 240, while text that
  // doesn't parse falls back to the derived value, so "ninety" with 64 tokens gives 47.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 85}, {std::nullopt, 24, 45},   {std::nullopt, 64, 47},
      {std::nullopt, 1000, 85},         {std::nullopt, 4875, 240}, {std::nullopt, 100000, 240},
      {"10", 1000, 45},                 {"1000", 64, 240},         {"120", 64, 120},
      {"120", std::nullopt, 120},       {"+90", 64, 90},           {"0", 64, 45},
      {"ninety", 64, 47},               {"-5", 1000, 85},          {"90s", std::nullopt, 85},
  };
  for (const auto& c : cases) {
    EnvVar env("VELTHORNE_ATTEMPT_TIMEOUT_SECS", c.env);
    EXPECT_EQ(attempt_timeout_secs(c.max_tokens), c.want) << c.env.value_or("<unset>");
  }
}

TEST(ConsumerCaps, AHugeCapIsNoCapRatherThanAnOverflow) {
  EnvVar env("VELTHORNE_STREAM_MAX_TOTAL_SECS", "18446744073709551615");
  // With no timings given, the cap comes from the environment. That many seconds can't be
  // expressed in nanoseconds, so the result saturates at the maximum instead of wrapping to a
  // short or negative cap.
  ConsumerRuntime rt;
  EXPECT_EQ(rt.stream_max_total(std::nullopt), std::chrono::nanoseconds::max());
  ConsumerTimings t;
  t.stream_max_total = std::chrono::seconds(3);
  // A cap set in the timings wins over the variable, which is still set here, and the floor of 120
  // seconds doesn't raise it.
  EXPECT_EQ(ConsumerRuntime(t).stream_max_total(std::nullopt), std::chrono::seconds(3));
}

}  // namespace
}  // namespace agent::consumer
