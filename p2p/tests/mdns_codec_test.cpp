/*
 * Checks the mDNS packet codec in both directions. Built packets are compared with exact bytes or
 * parsed back, while packets written out in hex test what the parser accepts and with which error
 * it refuses the rest. The tests share no state.
 */
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "p2p/mdns/codec.hpp"

namespace p2p::mdns {
namespace VELTHORNE_UNITY_ID {

base::Bytes hex(std::string_view h) { return *base::hex_decode(h); }

TEST(MdnsCodec, QueryHasThePtrQuestion) {
  auto b = build(make_query());
  // The 12-byte header has only the question count set. Each label carries its length in front (04
  // for "_p2p", 05 for "local"), a zero byte ends the name, and type 12 (PTR) and class 1 (IN)
  // follow.
  EXPECT_EQ(base::hex_encode(b),
            "000000000001000000000000"
            "045f703270045f756470056c6f63616c00"
            "000c0001");
  auto p = parse(b);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->questions.size(), 1u);
  EXPECT_EQ(p->questions[0].name, "_p2p._udp.local");
  EXPECT_FALSE(p->response);
}

TEST(MdnsCodec, ResponseRoundTrips) {
  auto r = make_response("abcdef", {"/ip4/10.0.0.1/tcp/4001/p2p/12D3KooWtest"}, 360);
  auto p = parse(build(r));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, r);
  EXPECT_TRUE(p->response);
  EXPECT_EQ(p->answers[0].ptr, "abcdef._p2p._udp.local");
  EXPECT_EQ(p->additionals[0].txt[0], "dnsaddr=/ip4/10.0.0.1/tcp/4001/p2p/12D3KooWtest");
}

TEST(MdnsCodec, FollowsBackwardCompression) {
  // question "_p2p._udp.local" at offset 12, answer name = pointer to 12,
  // PTR rdata "x" + pointer to 12.
  auto p = parse(hex("000084000001000100000000"
                     "045f703270045f756470056c6f63616c00000c0001"
                     "c00c000c0001000001680004" "0178c00c"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->answers[0].name, "_p2p._udp.local");
  // 0x00000168 is 360. The data length of 4 covers only the bytes 01 78 c0 0c; the rest of the
  // name is read through the pointer.
  EXPECT_EQ(p->answers[0].ttl, 360u);
  EXPECT_EQ(p->answers[0].ptr, "x._p2p._udp.local");
}

TEST(MdnsCodec, RefusesBadPackets) {
  struct Case { const char* name; std::string hex; Errc want; };
  // 0x40 sets the bits that mark the label type, so a length of 64 cannot be told from type 01 and
  // gives the same error.
  std::string long_label = "40" + std::string(128, 'a');  // 64-byte label
  std::string long_name;
  // 0x3f is 63, the longest legal label. Five of them with their length bytes make 320 bytes, so
  // only the limit on the whole name is broken.
  for (int i = 0; i < 5; ++i) long_name += "3f" + std::string(126, 'a');  // 5 x 63 bytes
  // In "two-step loop" the pointer at offset 14 leads back to 12, where its own name began, so
  // pointing backwards is not enough. In "ptr leaves rdata" the missing byte exists in the packet
  // but lies outside the record's data length of 1.
  const Case cases[] = {
      {"header cut", "0000", Errc::kTruncated},
      {"self pointer", "000000000001000000000000" "c00c" "000c0001", Errc::kBadPointer},
      {"forward pointer", "000000000001000000000000" "c010" "000c0001" "0000", Errc::kBadPointer},
      {"two-step loop", "000000000002000000000000" "0161c00c" "000c0001" "c00e000c0001", Errc::kBadPointer},
      {"label type 01", "000000000001000000000000" "4100000c0001", Errc::kBadLabel},
      {"label over 63", "000000000001000000000000" + long_label + "00000c0001", Errc::kBadLabel},
      {"name over 255", "000000000001000000000000" + long_name + "00000c0001", Errc::kNameTooLong},
      {"label past end", "000000000001000000000000" "0a6162636465000c", Errc::kTruncated},
      {"counts beyond packet", "00000000ffffffff00000000" "00", Errc::kTooManyRecords},
      {"rdata past end", "000084000000000100000000" "00" "00100001" "00000168" "0010" "0161", Errc::kTruncated},
      {"txt string past end", "000084000000000100000000" "00" "00100001" "00000168" "0002" "0561", Errc::kTruncated},
      {"ptr leaves rdata", "000084000000000100000000" "00" "000c0001" "00000168" "0001" "0161" "00", Errc::kTruncated},
  };
  for (const auto& c : cases) {
    auto r = parse(hex(c.hex));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  EXPECT_EQ(parse(base::Bytes(kMaxPacketSize + 1)).error(), Errc::kTooLarge);
}

}  // namespace
}  // namespace p2p::mdns
