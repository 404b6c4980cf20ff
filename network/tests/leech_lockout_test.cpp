// Relay leech lockouts: the end-time arithmetic, the admission filter at its
// boundary, and a poisoned table refusing everyone (and saying so once).
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "network/src/event_loop/leech_lockout.hpp"
#include "network/tests/support/log_capture.hpp"
#include "p2p/tests/support/ids.hpp"

namespace {

namespace el = network::event_loop;

const p2p::PeerId kA = p2p::test::numbered_peer(1);
const p2p::PeerId kB = p2p::test::numbered_peer(2);

TEST(LeechLockout, EndTimes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t now;
    double jitter;
    std::uint64_t want;
  };
  const Case cases[] = {
      {1000, 0.0, 1900},
      {1000, 0.999999, 2799},
      {1000, 1.0, 2800},
      {1000, 7.5, 2800},      // clamped to 1
      {1000, -3.0, 1900},     // clamped to 0
      {1000, std::nan(""), 1900},
      {1000, 0.5, 2350},
      {kMax - 10, 0.0, kMax},  // saturates
  };
  for (const auto& c : cases) {
    el::LockoutMap m;
    EXPECT_EQ(el::insert_leech_lockout(m, kA, c.now, c.jitter), c.want) << c.now << " " << c.jitter;
    EXPECT_EQ(m.at(kA), c.want);
  }
}

TEST(LeechLockout, ALaterEndIsNeverShortenedAndPruneDropsEnded) {
  el::LockoutMap m;
  EXPECT_EQ(el::insert_leech_lockout(m, kA, 1000, 0.9), 2710u);
  EXPECT_EQ(el::insert_leech_lockout(m, kA, 1001, 0.0), 2710u);  // 1901 would be earlier
  EXPECT_EQ(el::insert_leech_lockout(m, kB, 100, 0.0), 1000u);
  el::prune_leech_lockouts(m, 1000);  // ends at 1000 are over at 1000
  EXPECT_FALSE(m.contains(kB));
  EXPECT_TRUE(m.contains(kA));
}

TEST(LeechLockout, FilterRefusesUntilTheEndSecond) {
  el::LeechLockoutTable t;
  const auto until = t.lock_out(kA, 5000, 0.0);
  ASSERT_EQ(until, 5900u);
  EXPECT_FALSE(t.admits(kA, 5899));
  EXPECT_TRUE(t.admits(kA, 5900));
  EXPECT_TRUE(t.admits(kB, 5000));  // not locked out
  // The filter only reads: the entry stays until a later lockout prunes it.
  EXPECT_EQ(t.size(), 1u);
  t.lock_out(kB, 6000, 0.0);
  EXPECT_EQ(t.size(), 1u);
}

TEST(LeechLockout, PoisonedTableFailsClosedAndLogsOnce) {
  network::test::LogCapture logs("network.event_loop");
  auto t = std::make_shared<el::LeechLockoutTable>();
  el::LeechLockoutLimiter limiter(t);
  EXPECT_TRUE(limiter.admits(kA, {}, {}));
  t->mark_poisoned();
  // Nobody is admitted, also peers that were never locked out.
  EXPECT_FALSE(limiter.admits(kA, {}, {}));
  EXPECT_FALSE(t->admits(kB, 0));
  EXPECT_EQ(t->lock_out(kB, 10, 0.0), std::nullopt);
  std::vector<std::thread> many;
  for (int i = 0; i < 4; ++i) many.emplace_back([&] { (void)limiter.admits(kA, {}, {}); });
  for (auto& th : many) th.join();
  EXPECT_EQ(logs.count("peer-relay leech lockout table poisoned"), 1u);
}

TEST(LeechLockout, MaxCircuitBytesErrorText) {
  EXPECT_TRUE(el::is_max_circuit_bytes_error("circuit closed: Max circuit bytes reached (209715200)"));
  EXPECT_FALSE(el::is_max_circuit_bytes_error("max circuit bytes reached"));
  EXPECT_FALSE(el::is_max_circuit_bytes_error("connection reset"));
}

}  // namespace
