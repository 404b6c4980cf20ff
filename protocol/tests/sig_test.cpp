/*
 * Checks the algorithm numbers and names, the Ed25519 functions against a published vector, and
 * the peer id derived from a public key. The Ed25519 test is one sequence: it derives the key from
 * the seed, signs, and reuses that key and signature in the later checks. Altered signatures are
 * copies, so the good one stays usable throughout.
 */
#include "protocol/src/sig.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"

namespace VELTHORNE_UNITY_ID {

using protocol::SigAlg;

TEST(SigAlg, BytesNamesAndErrors) {
  for (std::uint8_t b : {1, 2, 3}) {
    auto r = protocol::sig_alg_from_u8(b);
    ASSERT_TRUE(r);
    EXPECT_EQ(protocol::sig_alg_to_u8(*r), b);
  }
  EXPECT_EQ(protocol::sig_alg_name(SigAlg::Ed25519), "Ed25519");
  EXPECT_EQ(protocol::sig_alg_name(SigAlg::MlDsa65), "MlDsa65");
  EXPECT_EQ(protocol::sig_alg_name(SigAlg::HybridEd25519MlDsa65), "HybridEd25519MlDsa65");
  // 0 and 4 sit just outside the known range of 1 to 3, so a bound that is off by one would show.
  for (int b : {0, 4, 7, 255}) {
    auto r = protocol::sig_alg_from_u8(static_cast<std::uint8_t>(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "crypto error: unknown signature algorithm discriminant: " + std::to_string(b));
  }
  EXPECT_EQ(protocol::SigAlgError::unknown_kex_alg(9).to_string(), "unknown key-exchange algorithm discriminant: 9");
  EXPECT_EQ(protocol::SigAlgError::not_implemented(SigAlg::MlDsa65).to_string(),
            "signature algorithm not implemented in this build: MlDsa65");
}

// RFC 8032 section 7.1, test 2 (one-byte message 0x72).
TEST(Ed25519, Rfc8032VectorAndTampering) {
  // Expects 64 hex digits. The decoded value is used unchecked, and more than 32 bytes would be
  // copied past the end of the array.
  auto hex32 = [](std::string_view h) {
    auto b = base::hex_decode(h);
    std::array<std::uint8_t, 32> a{};
    std::copy(b->begin(), b->end(), a.begin());
    return a;
  };
  const auto seed = hex32("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const auto pk = protocol::ed25519_public_key(seed);
  EXPECT_EQ(base::hex_encode(pk), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const base::Bytes msg{0x72};
  auto sig = protocol::ed25519_sign(seed, msg);
  ASSERT_TRUE(sig);
  EXPECT_EQ(base::hex_encode(*sig),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(protocol::ed25519_verify(pk, msg, *sig));
  EXPECT_FALSE(protocol::ed25519_verify(pk, base::Bytes{0x73}, *sig));
  auto bad = *sig;
  // Byte 10 lies in the first half of the signature, the R value; the S + L case further down
  // alters the second half.
  bad[10] ^= 1;
  EXPECT_FALSE(protocol::ed25519_verify(pk, msg, bad));
  // Wrong lengths verify as false, not as an error.
  EXPECT_FALSE(protocol::ed25519_verify(pk, msg, base::BytesView(sig->data(), 63)));
  base::Bytes longer(sig->begin(), sig->end());
  longer.push_back(0);
  EXPECT_FALSE(protocol::ed25519_verify(pk, msg, longer));
  // A non-canonical scalar half (S + L) is refused.
  auto s_plus_l = *sig;
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds L to the little-endian S in bytes 32 to 63. The second byte, for example, is 0x5a + 0xd3
  // = 0x12d, so 0x2d is stored and 1 carried. S + L leads to the same curve point as S, so the
  // signature equation alone would accept it; a range check on S has to refuse it.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned v = s_plus_l[32 + i] + kL[i] + carry;
    s_plus_l[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  EXPECT_FALSE(protocol::ed25519_verify(pk, msg, s_plus_l));
  EXPECT_TRUE(protocol::ed25519_key_is_valid(pk));
  EXPECT_FALSE(protocol::ed25519_key_is_valid(std::array<std::uint8_t, 32>{}));
}

TEST(PeerId, FirstEightBytesOfSha256) {
  // SHA-256 of 32 zero bytes is 66687aad f862bd77 6c8fc18b 8e9f8e20 ...
  EXPECT_EQ(protocol::velthorne_peer_id(std::array<std::uint8_t, 32>{}), "66687aadf862bd77");
}

}  // namespace
