// The gateway's economy status: rows from the reputation and credit tables,
// values to one decimal, published at once and then every period.
#include <gtest/gtest.h>

#include "agent/src/consumer/economy.hpp"
#include "agent/tests/fakes/consumer_rig.hpp"

namespace VELTHORNE_UNITY_ID {

TEST(ConsumerEconomy, RowsAndFigures) {
  fakes::ConsumerRig rig;
  auto empty = agent::consumer::consumer_economy_snapshot(*rig.state, 0);
  EXPECT_EQ(empty.role, "consumer");
  EXPECT_TRUE(empty.reputation.empty());
  EXPECT_TRUE(empty.credit.empty());
  // With no providers to average, the average is absent rather than zero.
  EXPECT_FALSE(empty.avg_reputation);

  // A stored score of 53.04 last updated a week ago: published as stored.
  const std::uint64_t now = 2'000'000'000'000;
  rig.state->reputation.rehydrate({{"vel-a", {53.04, now - 604'800'000, 604'800'000}},
                                   {"vel-b", {20.04, now, 604'800'000}}});
  {
    // The ledgers are changed under their mutex, and the block releases it before the snapshot is
    // taken, so a snapshot that locks the same mutex can't deadlock.
    std::lock_guard<std::mutex> lock(rig.state->credit.mu);
    auto l = protocol::credit_new(now);
    l.earned = 12.25;  // balance 5012.25
    rig.state->credit.ledgers.emplace("p2p-a", l);
  }
  auto s = agent::consumer::consumer_economy_snapshot(*rig.state, now);
  ASSERT_EQ(s.reputation.size(), 2u);
  EXPECT_EQ(s.reputation[0].velthorne_peer_id, "vel-a");
  EXPECT_DOUBLE_EQ(s.reputation[0].score, 53.0);
  EXPECT_DOUBLE_EQ(s.reputation[1].score, 20.0);
  ASSERT_EQ(s.credit.size(), 1u);
  EXPECT_EQ(s.credit[0].libp2p_peer_id, "p2p-a");
  // 5012.25 is exact in binary, so this is a true tie: rounding halves to even would give 5012.2.
  EXPECT_DOUBLE_EQ(s.credit[0].balance, 5012.3);  // a half goes away from zero
  EXPECT_FALSE(s.credit[0].rate_cap);
  // Averaging the stored scores gives 36.54 and averaging the published ones gives 36.5; both
  // publish as 36.5, so this figure doesn't tell the two orders apart.
  EXPECT_DOUBLE_EQ(*s.avg_reputation, 36.5);
  EXPECT_DOUBLE_EQ(s.total_credit, 5012.3);
}

TEST(ConsumerEconomy, TheTickPublishesAtOnceAndThenAgain) {
  fakes::ConsumerRig rig;
  auto cell = std::make_shared<agent::status::EconomyCell>();
  // Declared after the rig and the cell, so it is destroyed first, and the suspended tick goes
  // with it while the state it uses still exists.
  boost::asio::io_context io;
  boost::asio::co_spawn(io, agent::consumer::gateway_ledger_tick(rig.state, cell, std::chrono::milliseconds(5)),
                        boost::asio::detached);
  // The tick goes on publishing, so the loop is run in 5 ms slices until the condition holds or
  // five seconds pass, instead of waiting for the context to run out of work. The condition is
  // tested once more at the end, so a success in the last slice counts.
  auto run_until = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
    return done();
  };
  EXPECT_TRUE(run_until([&] { return cell->economy_snapshot_copy().role == "consumer"; }));
  // The context runs only inside run_until, so nothing is published between the two waits. The row
  // can therefore only come from a publication after the first.
  rig.state->reputation.record_provider_outcome("vel-x", agent::consumer::kOutcomeSuccess, 1);
  EXPECT_TRUE(run_until([&] { return !cell->economy_snapshot_copy().reputation.empty(); }));
  ASSERT_EQ(cell->economy_snapshot_copy().reputation.size(), 1u);
  EXPECT_DOUBLE_EQ(cell->economy_snapshot_copy().reputation[0].score, 53.0);
}

}  // namespace
