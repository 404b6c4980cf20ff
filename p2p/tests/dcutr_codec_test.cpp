// DCUtR HolePunch messages against hand-encoded bytes.
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "p2p/dcutr/codec.hpp"

namespace p2p::dcutr {
namespace VELTHORNE_UNITY_ID {

base::Bytes unhex(std::string_view s) { return *base::hex_decode(s); }

TEST(DcutrCodec, MessagesMatchHandEncodedBytes) {
  auto addr = *Multiaddr::parse("/ip4/1.2.3.4/tcp/4001");
  const HolePunch connect{Type::kConnect, {addr}};
  EXPECT_EQ(base::hex_encode(encode(connect)), "0864" "1208" "0401020304060fa1");
  EXPECT_EQ(decode(unhex("08641208" "0401020304060fa1")).value(), connect);
  const HolePunch sync{Type::kSync, {}};
  EXPECT_EQ(base::hex_encode(encode(sync)), "08ac02");  // 300
  EXPECT_EQ(decode(unhex("08ac02")).value(), sync);
  // An address that does not parse is skipped; unknown fields too.
  auto m = decode(unhex("0864" "1202ffff" "1801"));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->obs_addrs.empty());
}

TEST(DcutrCodec, MalformedRefused) {
  for (const char* hex : {"", "1200", "0865", "0800", "08", "0864120a00"}) {
    SCOPED_TRACE(hex);
    auto r = decode(unhex(hex));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Errc::kMalformed);
  }
}

}  // namespace
}  // namespace p2p::dcutr
