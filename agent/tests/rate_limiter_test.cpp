// Rate limiter: bursts, refill, in-flight cap, tracked-identity cap, odd
// settings, clocks that run backwards, concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "agent/src/ratelimit/rate_limiter.hpp"

namespace agent::ratelimit {
namespace VELTHORNE_UNITY_ID {

constexpr std::uint64_t kT0 = 1'700'000'000'000;

// Admissions of one identity at one instant, permits released at once.
int admit_count(const std::shared_ptr<RateLimiter>& l, std::string_view id, std::uint64_t now, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += l->acquire(id, now).has_value();
  return n;
}

TEST(RateLimiter, BurstThenRefill) {
  auto l = rate_limiter_new({2.0, 0.0, 16, 0});  // capacity max(2, 1) = 2
  EXPECT_EQ(admit_count(l, "a", kT0, 3), 2);
  EXPECT_FALSE(l->acquire("a", kT0 + 499).has_value());  // 0.998 tokens
  EXPECT_TRUE(l->acquire("a", kT0 + 500).has_value());
  EXPECT_FALSE(l->acquire("a", kT0 + 500).has_value());
  // A long pause refills to the capacity, not beyond.
  EXPECT_EQ(admit_count(l, "a", kT0 + 3'600'000, 5), 2);
  // Identities have their own buckets.
  EXPECT_EQ(admit_count(l, "b", kT0, 3), 2);
}

TEST(RateLimiter, SettingsTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    RateLimitConfig cfg;
    int tries;
    int admitted;
  };
  const std::vector<Case> cases = {
      {"burst below one token refuses all", {5.0, 0.5, 16, 0}, 3, 0},
      {"burst sets capacity", {1.0, 4.0, 16, 0}, 6, 4},
      {"rps 0: no bucket", {0.0, 0.0, 16, 0}, 50, 50},
      {"negative rps: no bucket", {-3.0, 2.0, 16, 0}, 50, 50},
      {"NaN rps: no bucket", {nan, 2.0, 16, 0}, 50, 50},
      {"NaN burst: fallback capacity", {3.0, nan, 16, 0}, 5, 3},
      {"negative burst: fallback capacity", {0.5, -1.0, 16, 0}, 3, 1},
      {"infinite rps: always", {std::numeric_limits<double>::infinity(), 0.0, 16, 0}, 20, 20},
  };
  for (const auto& c : cases) {
    auto l = rate_limiter_new(c.cfg);
    EXPECT_EQ(admit_count(l, "id", kT0, c.tries), c.admitted) << c.name;
  }
}

TEST(RateLimiter, InflightCap) {
  auto l = rate_limiter_new({0.0, 0.0, 16, 3});
  std::vector<RatePermit> held;
  for (int i = 0; i < 3; ++i) {
    auto p = l->acquire("a", kT0);
    ASSERT_TRUE(p.has_value());
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(l->acquire("a", kT0).has_value());
  EXPECT_TRUE(l->acquire("b", kT0).has_value());  // per identity
  held.pop_back();
  auto again = l->acquire("a", kT0);
  EXPECT_TRUE(again.has_value());
  EXPECT_FALSE(l->acquire("a", kT0).has_value());
}

TEST(RateLimiter, TokenRefusalDoesNotCountInflight) {
  auto l = rate_limiter_new({1.0, 1.0, 16, 1});
  {
    auto p = l->acquire("a", kT0);
    ASSERT_TRUE(p.has_value());
  }
  EXPECT_FALSE(l->acquire("a", kT0).has_value());  // no token
  // Had the refusal raised inflight, the cap of 1 would refuse this one.
  EXPECT_TRUE(l->acquire("a", kT0 + 1000).has_value());
}

TEST(RateLimiter, MaxTrackedZeroActsAsOne) {
  auto l = rate_limiter_new({1.0, 1.0, 0, 0});
  auto first = l->acquire("a", kT0);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(l->acquire("b", kT0 + 2000).has_value());  // a still in flight
  first.reset();
  EXPECT_FALSE(l->acquire("b", kT0 + 500).has_value());   // a idle but its bucket is not full
  EXPECT_FALSE(l->acquire("a", kT0 + 500).has_value());  // a itself: 0.5 tokens
  EXPECT_TRUE(l->acquire("b", kT0 + 2000).has_value());   // a full again: swept out
  EXPECT_EQ(l->tracked(), 1u);
}

TEST(RateLimiter, FullTableOfBusyIdentitiesKeepsServingThem) {
  auto l = rate_limiter_new({0.0, 0.0, 2, 0});
  auto a = l->acquire("a", kT0);
  auto b = l->acquire("b", kT0);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(l->acquire("c", kT0).has_value());
  EXPECT_TRUE(l->acquire("a", kT0).has_value());
  EXPECT_TRUE(l->acquire("b", kT0).has_value());
  a.reset();
  EXPECT_TRUE(l->acquire("c", kT0).has_value());  // the sweep removed idle a
  EXPECT_EQ(l->tracked(), 2u);
}

TEST(RateLimiter, BackwardsClockNeitherRefillsNorFails) {
  auto l = rate_limiter_new({1.0, 1.0, 16, 0});
  EXPECT_TRUE(l->acquire("a", kT0).has_value());
  EXPECT_FALSE(l->acquire("a", kT0 - 10'000).has_value());
  EXPECT_FALSE(l->acquire("a", kT0 + 999).has_value());  // refill counted from kT0, not the earlier time
  EXPECT_TRUE(l->acquire("a", kT0 + 1000).has_value());
  EXPECT_TRUE(rate_limiter_new({1.0, 1.0, 16, 0})->acquire("z", 0).has_value());
}

TEST(RateLimiter, PermitOutlivesOwnerAndMoves) {
  std::optional<RatePermit> p;
  {
    auto l = rate_limiter_new({0.0, 0.0, 4, 1});
    p = l->acquire("a", kT0);
    ASSERT_TRUE(p.has_value());
    RatePermit moved = std::move(*p);
    EXPECT_EQ(moved.identity(), "a");
    EXPECT_FALSE(l->acquire("a", kT0).has_value());
    *p = std::move(moved);
  }
  p.reset();  // releases into the limiter it still keeps alive
}

TEST(RateLimiter, ConcurrentAdmissionsNeverExceedTheBucket) {
  auto l = rate_limiter_new({1.0, 1000.0, 64, 0});
  std::atomic<int> admitted{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) admitted += l->acquire("shared", kT0).has_value();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(admitted.load(), 1000);
}

}  // namespace
}  // namespace agent::ratelimit
