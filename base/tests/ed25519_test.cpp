// The one Ed25519 key type: RFC 8032's first vector, what verification
// refuses, the group check, and the libp2p peer id of a key.
#include "base/ed25519.hpp"

#include <gtest/gtest.h>

#include "base/base58.hpp"
#include "base/hex.hpp"

namespace base {
namespace VELTHORNE_UNITY_ID {

// The decoded text must not be longer than a seed, since std::copy does not check the destination.
// A shorter one would leave the remaining bytes zero.
Ed25519Seed seed_of(std::string_view hex) {
  auto b = *hex_decode(hex);
  Ed25519Seed s{};
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

// Ed25519 signing is deterministic, so the signature can be compared byte for byte. The message of
// this vector is empty.
TEST(Ed25519, Rfc8032FirstVector) {
  const auto seed = seed_of("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto kp = Ed25519KeyPair::from_seed(seed);
  EXPECT_EQ(hex_encode(kp.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(ed25519_public_key(seed), kp.public_key());
  const auto sig = kp.sign({});
  EXPECT_EQ(hex_encode(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
            "5bbe24655141438e7a100b");
  EXPECT_TRUE(kp.public_key().verify({}, sig));
  EXPECT_TRUE(kp.clone().public_key().verify({}, kp.clone().sign({})));
}

TEST(Ed25519, VerificationRefusals) {
  const auto kp = Ed25519KeyPair::generate();
  const auto msg = as_bytes("message");
  auto sig = kp.sign(msg);
  EXPECT_TRUE(kp.public_key().verify(msg, sig));
  EXPECT_FALSE(kp.public_key().verify(as_bytes("messagE"), sig));
  EXPECT_FALSE(kp.public_key().verify(msg, BytesView(sig).first(63)));
  EXPECT_FALSE(Ed25519KeyPair::generate().public_key().verify(msg, sig));
  // Flips one bit in the first half of the signature, which encodes the point R; the 63-byte case
  // above covers a wrong length instead.
  sig[10] ^= 1;
  EXPECT_FALSE(kp.public_key().verify(msg, sig));
}

TEST(Ed25519, GroupCheck) {
  EXPECT_TRUE(Ed25519KeyPair::generate().public_key().is_valid());
  EXPECT_FALSE(Ed25519PublicKey{}.is_valid());  // y = 0: a point of small order
  Ed25519PublicKey identity{};
  identity[0] = 1;  // the neutral element
  EXPECT_FALSE(identity.is_valid());
}

// The multihash is 00 for the identity hash, 24 for a length of 36, then the four-byte key header
// 08 01 12 20 and the 32 key bytes. These constant leading bytes are what give the Base58 text its
// constant prefix.
TEST(Ed25519, Libp2pPeerIdOfAKey) {
  const auto kp = Ed25519KeyPair::from_seed(seed_of("7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d"));
  const auto mh = libp2p_peer_id_multihash(kp.public_key());
  EXPECT_EQ(hex_encode(mh), "002408011220" + hex_encode(kp.public_key()));
  const auto text = libp2p_peer_id_text(kp.public_key());
  EXPECT_TRUE(text.starts_with("12D3KooW")) << text;
  EXPECT_EQ(*base58_decode(text), mh);
}

}  // namespace
}  // namespace base
