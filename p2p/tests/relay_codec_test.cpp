// Hop/stop messages, framing and the reservation voucher against bytes
// derived by hand from the protobuf definitions.
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "p2p/relay/circuit_addr.hpp"
#include "p2p/relay/codec.hpp"
#include "p2p/relay/framing.hpp"
#include "p2p/relay/voucher.hpp"

namespace p2p::relay {
namespace VELTHORNE_UNITY_ID {

// Checks that relay messages, their length framing, reservation vouchers and circuit addresses
// convert to and from expected values. The message tests compare the encoder's output with fixed
// hex and decode that same hex, so an error made alike in both directions still shows. A fixed
// seed yields one key, whose peer id serves as relay, peer and signer, which makes the voucher
// bytes predictable up to the signature. Refusal tests run tables of altered input and, where the
// cause matters, compare the error code too.
base::Bytes unhex(std::string_view s) { return *base::hex_decode(s); }

// Ed25519 key from a fixed seed; its identity-multihash peer id is
// 00 24 || PublicKey protobuf (08 01 12 20 || key).
constexpr std::string_view kPubKey = "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
// These are 38 bytes (hex 26): two of multihash header, four of protobuf header and the 32-byte
// key. Longer expected strings therefore put "0a26" or "1226" in front of it.
const std::string kPeerIdHex = "0024080112" "20" + std::string(kPubKey);

// The seed must decode to at least 32 bytes, because a fixed-extent span does not check the length
// it is given.
Ed25519KeyPair key_from(std::string_view seed_hex) {
  auto seed = unhex(seed_hex);
  return Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}
Ed25519KeyPair fixed_key() { return key_from("7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d"); }
PeerId fixed_peer() { return PeerId::from_public_key(fixed_key().public_key()); }

TEST(RelayCodec, HopMessagesMatchHandEncodedBytes) {
  ASSERT_EQ(base::hex_encode(fixed_peer().to_bytes()), kPeerIdHex);
  auto addr = *Multiaddr::parse("/ip4/1.2.3.4/tcp/4001");  // 04 01020304 06 0fa1
  struct Case {
    const char* name;
    HopMessage msg;
    std::string hex;
  };
  std::vector<Case> cases;
  cases.push_back({"reserve", HopMessage{HopType::kReserve, {}, {}, {}, {}}, "0800"});
  // The peer field is 40 bytes long (hex 28): tag and length for the id, then the 38 id bytes.
  cases.push_back({"connect", HopMessage{HopType::kConnect, PeerInfo{fixed_peer(), {}}, {}, {}, {}},
                   "0801" "1228" "0a26" + kPeerIdHex});
  // duration 3600 = 90 1c; data 200 MiB = 80 80 80 64; status OK = 100 = 64.
  cases.push_back({"status with limit",
                   HopMessage{HopType::kStatus, {}, {}, Limit{3600, 209715200}, Status::kOk},
                   "0802" "2208" "08901c" "1080808064" "2864"});
  // The reservation is 15 bytes (0f): 2 for the expiry, 10 for the address (tag, length and 8
  // bytes) and 3 for the one-byte voucher.
  cases.push_back({"status with reservation",
                   HopMessage{HopType::kStatus, {}, Reservation{1, {addr}, base::Bytes{0xaa}}, {}, Status::kOk},
                   "0802" "1a0f" "0801" "1208" "0401020304060fa1" "1a01aa" "2864"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::hex_encode(encode(c.msg)), c.hex);
    auto back = decode_hop(unhex(c.hex));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.msg);
  }
}

TEST(RelayCodec, StopMessagesMatchHandEncodedBytes) {
  // Stop messages number things differently from hop messages: CONNECT is 0 here but 1 there, and
  // the limit is field 3 (1a) instead of field 4 (22). With no data limit set, the limit holds
  // just the duration, 08 3c for 60.
  StopMessage connect{StopType::kConnect, PeerInfo{fixed_peer(), {}}, Limit{60, {}}, {}};
  std::string hex = "0800" "1228" "0a26" + kPeerIdHex + "1a02" "083c";
  EXPECT_EQ(base::hex_encode(encode(connect)), hex);
  auto back = decode_stop(unhex(hex));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, connect);

  StopMessage ok{StopType::kStatus, {}, {}, Status::kOk};
  EXPECT_EQ(base::hex_encode(encode(ok)), "08012064");
  // Unknown fields are skipped; an unlisted status is kept as read.
  auto odd = decode_stop(unhex("0801" "2001" "3a0100" "4005"));
  // Field 7 (3a, one byte long) and field 8 (40, a varint) are the unknown ones here.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, static_cast<Status>(1));
}

TEST(RelayCodec, MalformedMessagesRefused) {
  struct Case {
    const char* name;
    std::string hex;
    bool hop;
  };
  // The length case announces 42 bytes (2a) and supplies one. The duration 80 80 80 80 10 is 16
  // shifted left by 28, or 2^32, one more than 32 bits hold. The tag 0f means field 1 with wire
  // type 7, which protobuf does not define.
  const Case cases[] = {
      {"empty: no type", "", true},
      {"unknown hop type", "0803", true},
      {"unknown stop type", "0802", false},
      {"truncated length", "0801122a0a", true},
      {"peer id not a multihash", "0801" "1203" "0a01ff", true},
      {"peer without id", "0801" "1200", true},
      {"broken limit", "0802" "220208ff", true},
      {"duration above 32 bits", "0802" "2206" "0880808080" "10", true},
      {"bad wire type", "0f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = unhex(c.hex);
    if (c.hop) {
      auto r = decode_hop(in);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Errc::kMalformed);
    } else {
      EXPECT_FALSE(decode_stop(in));
    }
  }
  // A peer address that does not parse is skipped, not fatal.
  auto m = decode_hop(unhex("0801" "122c" "0a26" + kPeerIdHex + "1202ffff"));
  // The outer length is 44 (2c): the usual 40 bytes for the id plus four for the address entry 12
  // 02 ff ff.
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->peer->addrs.empty());
}

TEST(RelayCodec, Framing) {
  auto framed = frame(unhex("0800"));
  EXPECT_EQ(base::hex_encode(framed), "020800");
  framed.push_back(0x07);  // the next frame's first byte
  auto r = unframe(framed, kMaxMessageSize);
  ASSERT_EQ(r.status, FrameStatus::kComplete);
  // One prefix byte and two body bytes are used up; the trailing 07 is left, so a reader can
  // continue from this offset.
  EXPECT_EQ(r.consumed, 3u);
  EXPECT_EQ(base::hex_encode(r.message), "0800");

  // Three ways to need more input: no prefix yet, a prefix of 3 with one body byte, and a length
  // varint whose continuation bit promises another byte.
  EXPECT_EQ(unframe(unhex(""), 10).status, FrameStatus::kIncomplete);
  EXPECT_EQ(unframe(unhex("0308"), 10).status, FrameStatus::kIncomplete);
  EXPECT_EQ(unframe(unhex("80"), 10).status, FrameStatus::kIncomplete);
  EXPECT_EQ(unframe(unhex("0b"), 10).status, FrameStatus::kTooLarge);  // checked before the body
  // 81 00 spells 1 in two bytes where 01 would do.
  EXPECT_EQ(unframe(unhex("8100"), 10).status, FrameStatus::kMalformed);  // overlong varint
}

TEST(RelayVoucher, PayloadAndEnvelopeBytes) {
  auto relay_key = fixed_key();
  Voucher v{fixed_peer(), fixed_peer(), 1};
  EXPECT_EQ(base::hex_encode(encode_voucher_payload(v)),
            "0a26" + kPeerIdHex + "1226" + kPeerIdHex + "1801");
  auto env = seal_voucher(v, relay_key);
  // public key, payload type 0x0302 (03 02), payload, signature.
  std::string hex = base::hex_encode(env);
  EXPECT_TRUE(hex.starts_with("0a24" "08011220" + std::string(kPubKey) + "120203021a52"));
  // The signature is the last 64 bytes, or 128 hex digits. The four digits before it are its tag
  // (field 5) and its length, 64.
  EXPECT_EQ(hex.substr(hex.size() - 64 * 2 - 4, 4), "2a40");
  auto opened = open_voucher(env);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, v);
  // The signature covers uvarint(17) "libp2p-relay-rsvp" uvarint(2) 03 02 uvarint(82) payload.
  base::Bytes buf = unhex("11");
  auto dom = base::as_bytes(kVoucherDomain);
  buf.insert(buf.end(), dom.begin(), dom.end());
  auto rest = unhex("02030252");
  buf.insert(buf.end(), rest.begin(), rest.end());
  auto payload = encode_voucher_payload(v);
  buf.insert(buf.end(), payload.begin(), payload.end());
  // The signed buffer is rebuilt here from its parts rather than taken from the sealing code, so
  // the domain string and the length prefixes are checked as well.
  auto sig = base::BytesView(env).last(64);
  EXPECT_TRUE(relay_key.public_key().verify(buf, sig));
}

// Sealed by js-libp2p (@libp2p/circuit-relay-v2 4.2.13) for relay
// 12D3KooWQwW9PdoEvJZyYfZV6Z2XcVXRjt5izFaUKemPbox8hz9C, peer
// 12D3KooWDLxjAKptrq7Tb3AvQeYFhgtLUsRqifcZJQ8d2DsRqfgd, expiring 1800000000.
TEST(RelayVoucher, OpensAJsLibp2pVoucher) {
  auto env = unhex(
      "0a2408011220e0b36388a1930bb9b5e6e7c1057bb319eddea893b2e5455635f49437d25e6c6f120203021a560a2600240801122"
      "0e0b36388a1930bb9b5e6e7c1057bb319eddea893b2e5455635f49437d25e6c6f122600240801122034698f99eb11da5b067532"
      "0426c2089bde8afe7d2d27eeab5df50a70d5f24a121880a4a7da062a40dd3da65aac70b9ff5f190c95fb7a3ad1e8a5f1348f583f"
      "0c07ba84c744c63835a485bd97b3abae2c2d4fcc5f7452c893f256a5b2fe60736e9c163a7c5c32a504");
  auto v = open_voucher(env);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->relay.to_string(), "12D3KooWQwW9PdoEvJZyYfZV6Z2XcVXRjt5izFaUKemPbox8hz9C");
  EXPECT_EQ(v->peer.to_string(), "12D3KooWDLxjAKptrq7Tb3AvQeYFhgtLUsRqifcZJQ8d2DsRqfgd");
  EXPECT_EQ(v->expiration, 1800000000u);
}

TEST(RelayVoucher, BadVouchersRefused) {
  auto relay_key = fixed_key();
  auto other_key = key_from("0101010101010101010101010101010101010101010101010101010101010101");
  Voucher v{fixed_peer(), PeerId::from_public_key(other_key.public_key()), 99};
  auto good = seal_voucher(v, relay_key);

  auto flipped = good;
  // The tail is 64 signature bytes, 2 for tag and length, then 2 for the expiration (18 63).
  // Offset 70 from the end is thus the next to last byte of the peer id, and the protobuf framing
  // stays intact.
  flipped[flipped.size() - 70] ^= 1;  // inside the payload's expiration / peer id
  auto bad_sig = good;
  bad_sig.back() ^= 1;
  auto wrong_type = good;
  // Skips tag and length of the key, the 36 key bytes, and tag and length of the type, landing on
  // index 40, the first type byte.
  wrong_type[2 + 36 + 2] = 0x04;  // payload type 04 02
  // Signed by another key but naming the fixed relay inside.
  auto impostor = seal_voucher(v, other_key);

  struct Case {
    const char* name;
    base::Bytes env;
    VoucherErrc want;
  };
  // Cutting 66 bytes removes the signature together with its tag and length, so the field is
  // absent rather than short. The impostor's signature does match its own key; it fails because
  // that key does not give the relay id named in the payload.
  const Case cases[] = {
      {"payload changed", flipped, VoucherErrc::kBadSignature},
      {"signature changed", bad_sig, VoucherErrc::kBadSignature},
      {"wrong payload type", wrong_type, VoucherErrc::kWrongPayloadType},
      {"signed by someone else", impostor, VoucherErrc::kWrongSigner},
      {"garbage", unhex("0aff"), VoucherErrc::kMalformed},
      {"no signature", base::Bytes(good.begin(), good.end() - 66), VoucherErrc::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_voucher(c.env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(RelayCircuitAddr, ParsesListenAndDialForms) {
  auto other = key_from("0101010101010101010101010101010101010101010101010101010101010101");
  const std::string r = fixed_peer().to_string();
  const std::string t = PeerId::from_public_key(other.public_key()).to_string();
  struct Case {
    std::string text;
    bool ok;
    std::string relay_addr;
    bool has_target;
  };
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + t, true, "/ip4/1.2.3.4/tcp/4001", true},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + r + "/p2p-circuit", true, "/ip4/1.2.3.4/tcp/4001", false},
      {"/p2p/" + r + "/p2p-circuit/p2p/" + t, true, "", true},
      {"/ip4/1.2.3.4/tcp/4001/p2p-circuit/p2p/" + t, false, "", false},            // no relay id
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + r, false, "", false},                        // not relayed
      {"/p2p/" + r + "/p2p-circuit/p2p/" + r, false, "", false},                   // relay to itself
      {"/p2p/" + r + "/p2p-circuit/p2p/" + t + "/p2p-circuit", false, "", false},  // two hops
      {"/p2p/" + r + "/p2p-circuit/ip4/1.2.3.4", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text must parse as a multiaddr, since the result is dereferenced unchecked. The
    // refusals below therefore come from the circuit rules and not from address syntax.
    auto parsed = parse_circuit_addr(*Multiaddr::parse(c.text));
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->relay, fixed_peer());
    // The relay's id is split off into its own field, so an address that starts with /p2p leaves
    // nothing here and gives an empty string.
    EXPECT_EQ(parsed->relay_addr.to_string(), c.relay_addr);
    EXPECT_EQ(parsed->target.has_value(), c.has_target);
  }
}

}  // namespace
}  // namespace p2p::relay
