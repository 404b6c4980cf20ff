// Routing headers and the replies an endpoint sends without a connection.
#include <gtest/gtest.h>

#include "network/quic/config.hpp"
#include "network/quic/packet.hpp"
#include "p2p/tests/support/bytes.hpp"

namespace network::quic {
namespace VELTHORNE_UNITY_ID {

using p2p::test::pattern;

TEST(QuicPacket, HeadersAndEndpointReplies) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(2);
  const auto key = StatelessResetKey::derive(seed);
  // Version negotiation for another version's long header of Initial size.
  base::Bytes other(1200, 0);
  other[0] = 0xc0;
  other[1] = 0x0a;
  other[2] = 0x1a;
  other[3] = 0x2a;
  other[4] = 0x3a;
  other[5] = 8;
  for (int i = 0; i < 8; ++i) other[6 + i] = static_cast<std::uint8_t>(0x10 + i);
  other[14] = 4;
  for (int i = 0; i < 4; ++i) other[15 + i] = static_cast<std::uint8_t>(0x20 + i);
  auto h = inspect_datagram(other);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->long_header);
  EXPECT_EQ(h->version, 0x0a1a2a3au);
  EXPECT_EQ(h->dcid.size(), 8u);
  auto vn = version_negotiation_reply(other);
  ASSERT_FALSE(vn.empty());
  auto vh = inspect_datagram(vn);
  ASSERT_TRUE(vh);
  EXPECT_EQ(vh->version, 0u);  // version negotiation
  EXPECT_EQ(vh->dcid, h->scid);
  EXPECT_EQ(vh->scid, h->dcid);
  EXPECT_EQ(std::vector<std::uint8_t>(vn.end() - 4, vn.end()), (std::vector<std::uint8_t>{0, 0, 0, 1}));
  // Too small to have been an Initial, or already v1: no reply.
  EXPECT_TRUE(version_negotiation_reply(base::BytesView(other.data(), 100)).empty());
  other[1] = other[2] = other[3] = 0;
  other[4] = 1;
  EXPECT_TRUE(version_negotiation_reply(other).empty());

  // Stateless reset: smaller than the trigger, ends with the DCID's token.
  base::Bytes shorthdr = pattern(100, 4);
  shorthdr[0] = 0x41;
  auto sh = inspect_datagram(shorthdr);
  ASSERT_TRUE(sh);
  EXPECT_FALSE(sh->long_header);
  EXPECT_EQ(sh->dcid.size(), kCidLength);
  auto reset = stateless_reset_reply(shorthdr, key);
  ASSERT_FALSE(reset.empty());
  EXPECT_LT(reset.size(), shorthdr.size());
  EXPECT_EQ(reset[0] & 0xc0, 0x40);  // looks like a short-header packet
  auto token = key.token(sh->dcid);
  EXPECT_TRUE(std::equal(token.begin(), token.end(), reset.end() - 16));
  EXPECT_TRUE(stateless_reset_reply(base::BytesView(shorthdr.data(), 21), key).empty());
  // Garbage is no QUIC packet at all.
  EXPECT_FALSE(inspect_datagram(base::Bytes{}));
  EXPECT_FALSE(may_start_connection(base::Bytes(1200, 0xff)));
}

}  // namespace
}  // namespace network::quic
