// Serve commitments: sweep age, the 10,000 cap, replacement, zero tokens.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "agent/src/provider/commitments.hpp"
#include "agent/tests/fakes/provider_node.hpp"

namespace agent::provider {
namespace VELTHORNE_UNITY_ID {

constexpr std::uint64_t kT0 = 1'700'000'000'000;

using fakes::nonce_of;

TEST(Commitments, ZeroTokensRecordNothing) {
  CommitmentTable t;
  t.record(nonce_of(1), "peer", "m", 0, kT0);
  EXPECT_EQ(t.size(), 0u);
}

TEST(Commitments, SameNonceKeepsTheSecond) {
  CommitmentTable t;
  t.record(nonce_of(1), "peer", "a", 5, kT0);
  t.record(nonce_of(1), "peer", "b", 7, kT0 + 1);
  auto l = t.lock();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ(l->at(nonce_of(1)), (ServeCommitment{"b", 7, kT0 + 1, "peer"}));
}

TEST(Commitments, SweepBoundary) {
  CommitmentTable t;
  t.record(nonce_of(1), "peer", "old", 1, kT0);
  t.record(nonce_of(2), "peer", "older", 1, kT0 - 1);
  t.lock()->emplace(nonce_of(3), ServeCommitment{"future", 1, kT0 + 10'000'000, "peer"});
  t.record(nonce_of(4), "peer", "new", 1, kT0 + 300'000);  // sweeps at kT0 + 300000
  auto l = t.lock();
  EXPECT_EQ(l->count(nonce_of(1)), 1u);  // exactly 300000 ms: kept
  EXPECT_EQ(l->count(nonce_of(2)), 0u);  // 300001 ms: removed
  EXPECT_EQ(l->count(nonce_of(3)), 1u);  // future time counts as age 0
  sweep_commitments(*l, kT0 + 300'001);
  EXPECT_EQ(l->count(nonce_of(1)), 0u);
}

TEST(Commitments, FullTableDropsNewOnesUntilOneIsConsumed) {
  CommitmentTable t;
  for (std::uint32_t i = 0; i < kMaxCommitments; ++i) t.record(nonce_of(i), "peer", "m", 1, kT0);
  EXPECT_EQ(t.size(), kMaxCommitments);
  t.record(nonce_of(999'999), "peer", "m", 1, kT0 + 1);
  EXPECT_EQ(t.size(), kMaxCommitments);
  {
    auto l = t.lock();
    EXPECT_EQ(l->count(nonce_of(999'999)), 0u);
    EXPECT_EQ(l->count(nonce_of(0)), 1u);  // held ones are never pushed out
    l->erase(nonce_of(5));                 // a receipt consumed one
  }
  t.record(nonce_of(999'999), "peer", "m", 1, kT0 + 2);
  EXPECT_EQ(t.lock()->count(nonce_of(999'999)), 1u);
  // Once the old ones age out, there is room again.
  t.record(nonce_of(1'000'000), "peer", "m", 1, kT0 + 300'001);
  EXPECT_EQ(t.size(), 2u);  // 999999 (kT0+2) and 1000000; every kT0 one aged out
}

TEST(Commitments, ConcurrentRecordAndConsume) {
  CommitmentTable t;
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; ++w) {
    ts.emplace_back([&, w] {
      for (std::uint32_t i = 0; i < 1000; ++i) {
        const auto n = nonce_of(static_cast<std::uint32_t>(w) * 1000 + i);
        t.record(n, "peer", "m", 1, kT0);
        if (i % 2) t.lock()->erase(n);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(t.size(), 2000u);
}

}  // namespace
}  // namespace agent::provider
