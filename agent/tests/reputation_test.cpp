// Reputation: outcome arithmetic, decay, clock steps, store write-through.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "agent/src/consumer/reputation.hpp"

namespace agent::consumer {
namespace VELTHORNE_UNITY_ID {

// Time is passed in by hand as milliseconds, so decay comes out exact and no test waits on a
// clock.
constexpr std::uint64_t kT0 = 1'700'000'000'000;
constexpr std::uint64_t kWeek = kReputationHalfLifeMs;

// An unknown provider has no score at all, yet its first outcome starts from 50: code 0 adds 3,
// code 1 multiplies by 0.6, and codes 2 and 7 both multiply by 0.4.
TEST(Reputation, FirstOutcomes) {
  struct Case {
    std::uint8_t code;
    double score;
  };
  for (const auto& c : std::vector<Case>{{0, 53.0}, {1, 30.0}, {2, 20.0}, {7, 20.0}}) {
    ReputationTable t;
    EXPECT_FALSE(t.provider_reputation("p", kT0).has_value());
    t.record_provider_outcome("p", c.code, kT0);
    EXPECT_DOUBLE_EQ(*t.provider_reputation("p", kT0), c.score) << int(c.code);
  }
}

TEST(Reputation, SuccessesSaturateAt100) {
  ReputationTable t;
  for (int i = 0; i < 10; ++i) t.record_provider_outcome("p", 0, kT0);
  EXPECT_DOUBLE_EQ(*t.provider_reputation("p", kT0), 80.0);
  for (int i = 0; i < 6; ++i) t.record_provider_outcome("p", 0, kT0);
  EXPECT_DOUBLE_EQ(*t.provider_reputation("p", kT0), 98.0);
  // 98 + 3 would be 101, so this step meets the cap and the next one shows that the score stays
  // there.
  t.record_provider_outcome("p", 0, kT0);
  EXPECT_DOUBLE_EQ(*t.provider_reputation("p", kT0), 100.0);
  t.record_provider_outcome("p", 0, kT0);
  EXPECT_DOUBLE_EQ(*t.provider_reputation("p", kT0), 100.0);
}

TEST(Reputation, FailuresNeverGoBelowZero) {
  ReputationTable t;
  t.rehydrate({{"p", {0.5, kT0, 0}}});
  t.record_provider_outcome("p", 1, kT0);
  EXPECT_NEAR(*t.provider_reputation("p", kT0), 0.3, 1e-12);
  for (int i = 0; i < 100; ++i) t.record_provider_outcome("p", 2, kT0);
  EXPECT_GE(*t.provider_reputation("p", kT0), 0.0);
}

TEST(Reputation, DecayTowardsNeutral) {
  ReputationTable t;
  // Each half-life closes half the gap to 50 from either side: 80 gives 65, then 57.5, and 20
  // gives 35. A half-life of 0 turns decay off.
  t.rehydrate({{"hi", {80.0, kT0, kWeek}}, {"lo", {20.0, kT0, kWeek}}, {"fixed", {80.0, kT0, 0}}});
  EXPECT_DOUBLE_EQ(*t.provider_reputation("hi", kT0 + kWeek), 65.0);
  EXPECT_DOUBLE_EQ(*t.provider_reputation("hi", kT0 + 2 * kWeek), 57.5);
  EXPECT_DOUBLE_EQ(*t.provider_reputation("lo", kT0 + kWeek), 35.0);
  EXPECT_DOUBLE_EQ(*t.provider_reputation("fixed", kT0 + kWeek), 80.0);
  // Reading does not advance the entry.
  const auto e = t.entries();
  // Entries come back in name order, so "fixed" is at index 0 and "hi" at index 1.
  EXPECT_EQ(e[1].first, "hi");
  EXPECT_EQ(e[1].second, (ReputationEntry{80.0, kT0, kWeek}));
}

TEST(Reputation, ClockSteppedBackDoesNotDecayOrRewind) {
  ReputationTable t;
  t.rehydrate({{"p", {80.0, kT0, kWeek}}, {"z", {80.0, kT0, 0}}});
  // The early-dated outcome still adds its 3 points, but the stored time stays at kT0. Moving it
  // back would make the next update decay over a stretch already counted.
  t.record_provider_outcome("p", 0, kT0 - 1000);
  t.record_provider_outcome("z", 0, kT0 - 1000);
  const auto e = t.entries();
  EXPECT_EQ(e[0].second, (ReputationEntry{83.0, kT0, kWeek}));
  EXPECT_EQ(e[1].second, (ReputationEntry{83.0, kT0, 0}));
  t.record_provider_outcome("z", 0, kT0 + 5);
  EXPECT_EQ(t.entries()[1].second.last_update_ms, kT0 + 5);  // half-life 0: max(last, now)
}

TEST(Reputation, WritesThroughToTheStore) {
  auto store = protocol::store_open_in_memory();
  ASSERT_TRUE(store.has_value());
  ReputationTable t(*store);
  t.record_provider_outcome("peer-a", 0, kT0);
  // Decay is applied before the outcome: 53 falls to 51.5 over one half-life, then times 0.6 gives
  // 30.9. The other order would give 40.9.
  t.record_provider_outcome("peer-a", 1, kT0 + kWeek);
  auto loaded = protocol::store_load_reputation(*store);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->reputation.count("peer-a"), 1u);
  const auto& s = loaded->reputation.at("peer-a");
  EXPECT_DOUBLE_EQ(s.score, (50.0 + 3.0 * 0.5) * 0.6);
  EXPECT_EQ(s.last_update_ms, kT0 + kWeek);
  EXPECT_EQ(s.half_life_ms, kWeek);
  // A fresh table rehydrated from the store answers the same.
  ReputationTable again;
  again.rehydrate(loaded->reputation);
  EXPECT_DOUBLE_EQ(*again.provider_reputation("peer-a", kT0 + kWeek), s.score);
}

TEST(Reputation, ConcurrentOutcomesAllCount) {
  ReputationTable t;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      // Sixteen successes at one timestamp give 50 + 48 = 98, just under the cap, so a single lost
      // update would show as 95.
      for (int k = 0; k < 4; ++k) t.record_provider_outcome("p", 0, kT0);
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_DOUBLE_EQ(*t.provider_reputation("p", kT0), 98.0);
}

}  // namespace
}  // namespace agent::consumer
