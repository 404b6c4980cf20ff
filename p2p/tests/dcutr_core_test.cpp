// DCUtR initiator and responder in memory over encoded messages, with an
// injected clock standing in for the relayed round trip.
#include <gtest/gtest.h>

#include "p2p/dcutr/core.hpp"

namespace p2p::dcutr {
namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;

HolePunch wire(const HolePunch& m) { return decode(encode(m)).value(); }

TEST(DcutrCore, ConnectSyncMeasuresRttAndSchedulesBothDials) {
  auto a_addr = *Multiaddr::parse("/ip4/203.0.113.7/tcp/4001");
  auto b_addr = *Multiaddr::parse("/ip4/198.51.100.9/tcp/4002");
  auto relayed = *Multiaddr::parse("/ip4/192.0.2.1/tcp/1/p2p-circuit");
  Initiator b({b_addr, relayed});
  Responder a({a_addr});
  const Instant t0 = Instant{} + 10s;

  auto connect = wire(b.start_attempt(t0).value());
  EXPECT_EQ(connect.obs_addrs, std::vector<Multiaddr>{b_addr});  // the circuit address is not offered
  auto reply = wire(a.on_connect(connect).value());
  EXPECT_EQ(reply.type, Type::kConnect);
  auto plan = b.on_message(reply, t0 + 80ms).value();
  EXPECT_EQ(plan.rtt, 80ms);
  EXPECT_EQ(plan.dial_at, t0 + 120ms);  // half the RTT after SYNC leaves
  EXPECT_EQ(plan.addrs, std::vector<Multiaddr>{a_addr});
  // SYNC reaches A half an RTT later, which is when both dial.
  auto a_plan = a.on_sync(wire(plan.sync), t0 + 120ms).value();
  EXPECT_EQ(a_plan.dial_at, plan.dial_at);
  EXPECT_EQ(a_plan.addrs, std::vector<Multiaddr>{b_addr});
}

TEST(DcutrCore, RetriesAndErrors) {
  auto a_addr = *Multiaddr::parse("/ip4/203.0.113.7/tcp/4001");
  Initiator b({});
  const Instant t0 = Instant{} + 10s;
  EXPECT_EQ(b.on_message(HolePunch{Type::kConnect, {a_addr}}, t0).error(), PunchErrc::kNotStarted);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(b.start_attempt(t0 + std::chrono::seconds(i)));
    // Each attempt measures its own RTT.
    auto plan = b.on_message(HolePunch{Type::kConnect, {a_addr}}, t0 + std::chrono::seconds(i) + (i + 1) * 10ms);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->rtt, (i + 1) * 10ms);
  }
  EXPECT_EQ(b.start_attempt(t0 + 5s).error(), PunchErrc::kAttemptsExhausted);

  Initiator c({});
  ASSERT_TRUE(c.start_attempt(t0));
  EXPECT_EQ(c.on_message(HolePunch{Type::kSync, {}}, t0).error(), PunchErrc::kUnexpectedMessage);
  ASSERT_TRUE(c.start_attempt(t0));
  auto only_relayed = *Multiaddr::parse("/ip4/192.0.2.1/tcp/1/p2p-circuit");
  EXPECT_EQ(c.on_message(HolePunch{Type::kConnect, {only_relayed}}, t0).error(), PunchErrc::kNoAddresses);

  Responder a({a_addr});
  EXPECT_EQ(a.on_sync(HolePunch{Type::kSync, {}}, t0).error(), PunchErrc::kNotStarted);
  EXPECT_EQ(a.on_connect(HolePunch{Type::kSync, {}}).error(), PunchErrc::kUnexpectedMessage);
  ASSERT_TRUE(a.on_connect(HolePunch{Type::kConnect, {}}));
  EXPECT_EQ(a.on_sync(HolePunch{Type::kConnect, {}}, t0).error(), PunchErrc::kUnexpectedMessage);
  EXPECT_EQ(a.on_sync(HolePunch{Type::kSync, {}}, t0).error(), PunchErrc::kNoAddresses);
}

}  // namespace
}  // namespace p2p::dcutr
