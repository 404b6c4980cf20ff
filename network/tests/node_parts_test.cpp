// Small pieces of the node: leech lockouts and the relay limiter over them,
// the inbound request budgets and the overload reply, and the connection
// limits taken from the open-file limit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "network/src/proxy/budget.hpp"
#include "network/src/swarm/build.hpp"
#include "network/src/swarm/leech_lockout.hpp"

namespace VELTHORNE_UNITY_ID {

p2p::PeerId peer(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return p2p::PeerId::from_public_key(p2p::Ed25519KeyPair::from_seed(seed).public_key());
}

TEST(LeechLockout, EndsAndAdmission) {
  constexpr std::uint64_t now = 1'700'000'000;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::tuple<double, std::uint64_t, std::uint64_t> cases[] = {
      {0.0, now, now + 900},
      {0.999999, now, now + 1799},
      {1.5, now, now + 1800},
      {-2.0, now, now + 900},
      {std::nan(""), now, now + 900},
      {0.5, kMax - 100, kMax},  // saturates
  };
  for (const auto& [jitter, at, want] : cases) {
    network::LeechLockoutMap m;
    EXPECT_EQ(network::insert_leech_lockout(m, peer(1), at, jitter), want) << jitter;
  }
  network::LeechLockoutMap m;
  const auto until = network::insert_leech_lockout(m, peer(1), now, 0.5);  // now + 1350
  // A second leech event with an earlier end keeps the later one.
  EXPECT_EQ(network::insert_leech_lockout(m, peer(1), now + 10, 0.0), until);
  EXPECT_FALSE(network::leech_lockout_admits(m, peer(1), until - 1));
  EXPECT_TRUE(network::leech_lockout_admits(m, peer(1), until));
  EXPECT_TRUE(network::leech_lockout_admits(m, peer(2), now));

  network::insert_leech_lockout(m, peer(2), now, 0.0);  // ends at now + 900
  network::prune_leech_lockouts(m, now + 900);
  EXPECT_EQ(m.ends.size(), 1u);
  EXPECT_TRUE(m.ends.contains(peer(1)));
}

TEST(LeechLockout, LimiterReadsTheSharedMapAndTheWallClock) {
  auto m = std::make_shared<network::LeechLockoutMap>();
  std::uint64_t clock = 1000;
  network::LeechLockoutLimiter limiter(m, [&] { return clock; });
  const auto addr = *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1");
  EXPECT_TRUE(limiter.admits(peer(3), addr, {}));
  network::insert_leech_lockout(*m, peer(3), 1000, 0.0);
  EXPECT_FALSE(limiter.admits(peer(3), addr, {}));
  EXPECT_TRUE(limiter.admits(peer(4), addr, {}));
  clock = 1899;
  EXPECT_FALSE(limiter.admits(peer(3), addr, {}));
  clock = 1900;
  EXPECT_TRUE(limiter.admits(peer(3), addr, {}));
  EXPECT_EQ(m->ends.size(), 1u);  // the check removes nothing
}

TEST(InboundBudget, PerPeerAndTotal) {
  network::proxy::InboundBudget b({100, 250});
  auto a1 = b.try_take(peer(1), 60);
  ASSERT_TRUE(a1);
  EXPECT_FALSE(b.try_take(peer(1), 41));  // 101 for peer 1
  auto a2 = b.try_take(peer(1), 40);
  ASSERT_TRUE(a2);
  auto b1 = b.try_take(peer(2), 100);
  ASSERT_TRUE(b1);
  EXPECT_FALSE(b.try_take(peer(3), 51));  // 251 in all
  auto c1 = b.try_take(peer(3), 50);
  ASSERT_TRUE(c1);
  EXPECT_EQ(b.in_flight(), 250u);
  EXPECT_FALSE(b.try_take(peer(4), 1));
  EXPECT_TRUE(b.try_take(peer(4), 0));  // an empty request holds nothing
  a1.reset();  // the exchange ended
  EXPECT_EQ(b.in_flight(peer(1)), 40u);
  EXPECT_TRUE(b.try_take(peer(4), 60));
  EXPECT_FALSE(b.try_take(peer(5), 101));  // larger than a peer's whole budget
  // A moved lease is given back once.
  network::proxy::InboundBudget::Lease moved = std::move(*a2);
  a2.reset();
  EXPECT_EQ(b.in_flight(peer(1)), 40u);
  moved.release();
  moved.release();
  EXPECT_EQ(b.in_flight(peer(1)), 0u);
  EXPECT_EQ(b.in_flight(), 150u);
}

TEST(InboundBudget, OverloadReplyFollowsTheRequestKind) {
  const base::Bytes stream{0xF4};
  EXPECT_EQ(network::proxy::overload_reply(0x13), stream);
  EXPECT_EQ(network::proxy::overload_reply(0x14), stream);
  auto buffered = network::proxy::overload_reply(0x10);
  base::Bytes want{0x1B, 0, 0, 0, 3};
  const std::string text = "provider overloaded, retry";
  want.insert(want.end(), text.begin(), text.end());
  EXPECT_EQ(buffered, want);
  EXPECT_EQ(buffered.size(), 31u);
  EXPECT_EQ(network::proxy::overload_reply(std::nullopt), want);
}

// Every limit is set (none is off, which would let a peer take every
// descriptor); the swarm's sockets stay within half the open-file limit
// from a few hundred descriptors on, so the rest is the gateway's and the
// other files'; a large limit does not make the node hold a million peers.
TEST(ConnectionLimits, TheSwarmKeepsToItsShareOfTheDescriptors) {
  for (const std::uint64_t fds : {256ull, 1024ull, 4096ull, 65536ull, 1ull << 20}) {
    SCOPED_TRACE(fds);
    const auto l = network::node_connection_limits(fds);
    ASSERT_TRUE(l.max_established && l.max_established_per_peer && l.max_pending_inbound && l.max_pending_outbound);
    EXPECT_LE(network::node_connection_descriptors(l), fds / 2);
    EXPECT_LE(*l.max_established_per_peer, *l.max_established);
    EXPECT_GE(*l.max_pending_outbound, 2u);  // the gateway can still dial its providers
    EXPECT_LE(*l.max_established, 4096u);
  }
  // The usual soft limit still leaves the node hundreds of peers.
  EXPECT_GE(*network::node_connection_limits(1024).max_established, 256u);
}

}  // namespace
