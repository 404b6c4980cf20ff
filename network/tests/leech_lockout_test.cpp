// Relay leech lockouts as the event loop enters them: end times at their
// edges, and a poisoned map refusing everyone (and saying so once).
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "network/src/event_loop/core.hpp"
#include "network/src/swarm/leech_lockout.hpp"
#include "network/tests/support/log_capture.hpp"
#include "p2p/tests/support/ids.hpp"

namespace VELTHORNE_UNITY_ID {

const p2p::PeerId kA = p2p::test::numbered_peer(1);
const p2p::PeerId kB = p2p::test::numbered_peer(2);

// An end time is now + 900 plus the whole part of jitter * 900, with jitter held between 0 and 1:
// 0.999999 gives 899.9991, so 1000 + 900 + 899 = 2799. NaN counts as 0, and a sum past the 64-bit
// maximum stops there instead of wrapping to a time long past.
TEST(LeechLockout, EndTimesAtTheEdges) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t now;
    double jitter;
    std::uint64_t want;
  };
  const Case cases[] = {
      {1000, 0.999999, 2799},
      {1000, 1.0, 2800},
      {1000, 7.5, 2800},   // clamped to 1
      {1000, -3.0, 1900},  // clamped to 0
      {1000, std::nan(""), 1900},
      {kMax - 10, 0.0, kMax},  // saturates
      {kMax - 1000, 0.5, kMax},
  };
  for (const auto& c : cases) {
    // A fresh map for each case, since the later of two ends wins: a 2800 left over from one case
    // would hide the 1900 of the next.
    network::LeechLockoutMap m;
    EXPECT_EQ(network::lock_out_leech(m, kA, c.now, c.jitter), c.want) << c.now << " " << c.jitter;
  }
}

TEST(LeechLockout, LockingOutPrunesEndedEntries) {
  network::LeechLockoutMap m;
  network::insert_leech_lockout(m, kB, 100, 0.0);  // ends at 1000
  // An end equal to now counts as over, so kB's entry at 1000 goes while kA's is added, leaving
  // one.
  EXPECT_EQ(network::lock_out_leech(m, kA, 1000, 0.0), 1900u);
  EXPECT_EQ(m.ends.size(), 1u);
  EXPECT_EQ(network::lock_out_leech(m, kA, 999, 0.0), 1900u);  // the later end is kept
  // 1001 + 900 passes the stored 1900, so this time the end moves on.
  EXPECT_EQ(network::lock_out_leech(m, kA, 1001, 0.0), 1901u);
}

TEST(LeechLockout, PoisonedMapFailsClosedAndLogsOnce) {
  network::test::LogCapture logs("network.event_loop");
  auto m = std::make_shared<network::LeechLockoutMap>();
  network::LeechLockoutLimiter limiter(m, [] { return std::uint64_t{5000}; });
  EXPECT_TRUE(limiter.admits(kA, {}, {}));
  network::poison_leech_lockouts(*m);
  // Nobody is admitted, also peers that were never locked out.
  EXPECT_FALSE(limiter.admits(kA, {}, {}));
  EXPECT_FALSE(network::leech_lockout_admits(*m, kB, 0));
  EXPECT_EQ(network::lock_out_leech(*m, kB, 10, 0.0), std::nullopt);
  std::vector<std::thread> many;
  for (int i = 0; i < 4; ++i) many.emplace_back([&] { (void)limiter.admits(kA, {}, {}); });
  for (auto& th : many) th.join();
  // One line covers the refusals above, the four concurrent ones included; joining first makes
  // sure those have happened before the count.
  EXPECT_EQ(logs.count("peer-relay leech lockout table poisoned"), 1u);
}

TEST(LeechLockout, MaxCircuitBytesErrorText) {
  EXPECT_TRUE(network::event_loop::is_max_circuit_bytes_error("circuit closed: Max circuit bytes reached (209715200)"));
  EXPECT_FALSE(network::event_loop::is_max_circuit_bytes_error("max circuit bytes reached"));
  EXPECT_FALSE(network::event_loop::is_max_circuit_bytes_error("connection reset"));
}

}  // namespace
