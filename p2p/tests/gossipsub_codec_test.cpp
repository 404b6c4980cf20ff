/*
 * Checks the gossipsub wire codec and message signing without any network. Messages are built by
 * hand or through signed_message, encoded, and decoded again or compared with known bytes. Strict
 * validation is tried on one good message and on copies with a single change each, and the decoder
 * is fed broken protobuf as hex. Keys come from fixed numbers, so the author of a message is known
 * in advance.
 */
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "p2p/gossipsub/codec.hpp"
#include "p2p/tests/support/ids.hpp"

namespace p2p::gossipsub {
namespace VELTHORNE_UNITY_ID {

Ed25519KeyPair key(std::uint8_t n) { return test::numbered_key(n); }

// Topic and data must be set before sign, because the signature covers them; sign also fills in
// the author and the sequence number, here 7.
Message signed_message(const Ed25519KeyPair& k, std::string_view data) {
  Message m;
  m.topic = "t";
  m.data = base::to_bytes(data);
  sign(m, k, 7);
  return m;
}

TEST(GossipsubCodec, RoundTripsAllParts) {
  Rpc rpc;
  rpc.subscriptions = {{true, "a"}, {false, "b"}};
  rpc.publish.push_back(signed_message(key(1), "hello"));
  Control c;
  c.ihave.push_back({"a", {base::to_bytes("id1"), base::to_bytes("id2")}});
  c.iwant.push_back({{base::to_bytes("id3")}});
  c.graft.push_back({"a"});
  c.prune.push_back({"b", {}, 60});
  rpc.control = c;
  auto d = decode(encode(rpc));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, rpc);
}

TEST(GossipsubCodec, SigningBytesArePrefixAndFieldsInOrder) {
  Message m;
  m.from = base::to_bytes("F");
  m.data = base::to_bytes("D");
  m.seqno = base::to_bytes("S");
  m.topic = "T";
  // Signature and key are set to show that they stay out of the signed bytes.
  m.signature = base::to_bytes("sig");
  m.key = base::to_bytes("key");
  // Each field is a tag, a length and the value: 0a 01 46 is field 1, one byte, 'F'. Data, seqno
  // and topic follow as fields 2, 3 and 4.
  EXPECT_EQ(base::hex_encode(signing_bytes(m)),
            base::hex_encode(base::to_bytes("libp2p-pubsub:")) + "0a0146" "120144" "1a0153" "220154");
}

TEST(GossipsubCodec, StrictValidation) {
  auto k = key(2);
  auto good = signed_message(k, "x");
  auto author = validate_strict(good);
  ASSERT_TRUE(author);
  EXPECT_EQ(*author, PeerId::from_public_key(k.public_key()));
  EXPECT_EQ(seqno_value(good), 7u);

  // The mutations are lambdas without captures, so they convert to plain function pointers.
  struct Case { const char* name; void (*mutate)(Message&); Errc want; };
  const Case cases[] = {
      {"no signature", [](Message& m) { m.signature.reset(); }, Errc::kMissingSignature},
      {"no author", [](Message& m) { m.from.reset(); }, Errc::kMissingAuthor},
      {"bad author", [](Message& m) { m.from = base::to_bytes("nope"); }, Errc::kMissingAuthor},
      {"no seqno", [](Message& m) { m.seqno.reset(); }, Errc::kMissingSeqno},
      {"short seqno", [](Message& m) { m.seqno = base::Bytes(4); }, Errc::kMissingSeqno},
      {"data changed", [](Message& m) { m.data[0] ^= 1; }, Errc::kBadSignature},
      {"topic changed", [](Message& m) { m.topic = "u"; }, Errc::kBadSignature},
      {"signature flipped", [](Message& m) { (*m.signature)[10] ^= 1; }, Errc::kBadSignature},
      {"key of someone else", [](Message& m) { m.key = key_to_protobuf(key(3).public_key()); }, Errc::kBadKey},
      {"key garbage", [](Message& m) { m.key = base::to_bytes("zz"); }, Errc::kBadKey},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that the error can come from this case's change alone.
    auto m = good;
    c.mutate(m);
    auto r = validate_strict(m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // The author's own key in `key` is fine.
  auto with_key = good;
  // Can be added after signing, because the signature does not cover this field.
  with_key.key = key_to_protobuf(k.public_key());
  EXPECT_TRUE(validate_strict(with_key));
}

TEST(GossipsubCodec, RefusesMalformed) {
  // In 0a0508, for example, field 1 claims five bytes and one follows. In 120208ff the lengths
  // fit, but 08 gives field 1 of the message as a varint where bytes belong.
  const char* cases[] = {
      "0a",          // truncated
      "0a0508",      // subopts length beyond end
      "1203",        // message length beyond end
      "120208ff",    // message field 1 as varint
      "1a021a",      // control: graft truncated
      "1a040a020800",// ihave topic as varint
      "08",          // subscriptions as varint
  };
  for (const char* h : cases) EXPECT_FALSE(decode(*base::hex_decode(h))) << h;
}

TEST(GossipsubCodec, SkipsUnknownFields) {
  // field 15 varint, then subscription {subscribe: true, topic: "a"}
  auto d = decode(*base::hex_decode("7801" "0a05" "0801" "1201" "61"));
  ASSERT_TRUE(d);
  // 0x78 is 15 << 3 with wire type 0, so the decoder must read past its value 01 to reach the
  // subscription.
  ASSERT_EQ(d->subscriptions.size(), 1u);
  EXPECT_EQ(d->subscriptions[0], (SubOpts{true, "a"}));
}

}  // namespace
}  // namespace p2p::gossipsub
