/*
 * Checks the Kademlia message codec and the reader that cuts a byte stream into frames. Messages
 * are encoded and decoded again or compared with known hex, and broken input must give the exact
 * error code. FrameReader is fed bytes and then asked for complete frames with next, whose bodies
 * go to decode.
 */
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "base/varint.hpp"
#include "p2p/kad/codec.hpp"
#include "p2p/tests/support/ids.hpp"

namespace p2p::kad {
namespace VELTHORNE_UNITY_ID {

PeerId peer(std::uint8_t n) { return test::numbered_peer(n); }

TEST(KadCodec, RoundTripsEveryField) {
  Message m;
  m.type = MessageType::kGetValue;
  m.key = base::to_bytes("/test/k");
  m.record = Record{base::to_bytes("/test/k"), base::to_bytes("v"), "2026-01-01T00:00:00Z"};
  m.closer_peers.push_back({peer(1), {*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")}, ConnectionType::kConnected});
  // No addresses and not connected, so the empty list is covered as well.
  m.provider_peers.push_back({peer(2), {}, ConnectionType::kNotConnected});
  auto d = decode(encode(m));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, m);
}

TEST(KadCodec, KnownBytesOfFindNode) {
  // type=FIND_NODE (08 04), key "ab" (12 02 61 62)
  Message m;
  m.type = MessageType::kFindNode;
  m.key = base::to_bytes("ab");
  EXPECT_EQ(base::hex_encode(encode(m)), "080412026162");
}

TEST(KadCodec, MissingTypeIsPutValue) {
  // Peers leave out the zero value: a PUT_VALUE answer may carry no type field.
  auto d = decode(*base::hex_decode("12026162"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, MessageType::kPutValue);
  EXPECT_EQ(d->key, base::to_bytes("ab"));
}

TEST(KadCodec, RefusesBrokenInput) {
  struct Case { const char* hex; Errc want; };
  // In 1a03120561 the outer lengths fit: field 3 holds three bytes. Inside, 12 05 claims five
  // bytes and one is left, so the record's error must reach the caller.
  const Case cases[] = {
      {"0806", Errc::kUnknownType},        // type 6
      {"0a", Errc::kMalformed},            // truncated key
      {"120561", Errc::kMalformed},        // length beyond the end
      {"1a03120561", Errc::kMalformed},    // record body broken
      {"0d00000000", Errc::kMalformed},    // type as fixed32
  };
  for (const auto& c : cases) {
    auto d = decode(*base::hex_decode(c.hex));
    ASSERT_FALSE(d) << c.hex;
    EXPECT_EQ(d.error(), c.want) << c.hex;
  }
}

TEST(KadCodec, SkipsPeersWithBadIdsAndBadAddresses) {
  // closerPeers { id = "xx", addrs = garbage }
  auto d = decode(*base::hex_decode("080442070a027878120100"));
  // 42 07 opens field 8 with seven bytes: 0a 02 78 78 is the id "xx" and 12 01 00 a one-byte
  // address. The bad peer is left out, but the message still decodes.
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->closer_peers.empty());
}

TEST(KadCodec, FrameReaderRefusesOversizedLengthBeforeBody) {
  FrameReader fr(16384);
  // One byte over the reader's limit, with no body sent.
  auto len = base::varint_encode(16385);
  auto r = fr.feed(len);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Errc::kTooLarge);
  EXPECT_FALSE(fr.feed(base::to_bytes("x")));  // sticky
}

TEST(KadCodec, FrameReaderSplitsFramesAcrossFeeds) {
  Message a;
  a.type = MessageType::kPing;
  Message b;
  b.type = MessageType::kFindNode;
  b.key = base::to_bytes("key");
  auto bytes = encode_prefixed(a);
  auto more = encode_prefixed(b);
  bytes.insert(bytes.end(), more.begin(), more.end());
  FrameReader fr;
  std::vector<Message> got;
  // Single bytes put a feed boundary at every position, inside bodies as well as between prefix
  // and body.
  for (auto byte : bytes) {
    ASSERT_TRUE(fr.feed(base::BytesView(&byte, 1)));
    while (auto f = fr.next()) got.push_back(*decode(*f));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
}

TEST(KadCodec, FrameReaderRefusesOversizedSecondFrame) {
  Message a;
  auto bytes = encode_prefixed(a);
  auto len = base::varint_encode(100000);
  bytes.insert(bytes.end(), len.begin(), len.end());
  FrameReader fr;
  // The oversized second length does not fail this feed, because a complete frame stands before
  // it. Once next has taken that frame, even an empty feed reports the error.
  ASSERT_TRUE(fr.feed(bytes));
  ASSERT_TRUE(fr.next());
  EXPECT_FALSE(fr.feed({}));
}

}  // namespace
}  // namespace p2p::kad
