/*
 * Wraps libsodium's Ed25519 signing, random bytes and SHA-256, and derives the libp2p peer id from
 * a public key. Functions that can be a program's first use of libsodium call ensure_sodium()
 * before they touch it. sign() and clone() need no such call, because a key pair starts out in
 * generate() or from_seed(), which make it.
 */
#include "base/ed25519.hpp"

#include <sodium.h>

#include <cstdlib>

#include "base/base58.hpp"

namespace base {
namespace {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a function-local static makes
  // the first caller pay. Failure means no secure random source.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

}  // namespace

bool Ed25519PublicKey::verify(BytesView message, BytesView signature) const {
  // libsodium reads 64 bytes from the pointer whatever the view's size, so a shorter view must be
  // turned away first.
  if (signature.size() != kEd25519SignatureSize) return false;
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), bytes.data()) == 0;
}

bool Ed25519PublicKey::is_valid() const {
  ensure_sodium();
  return crypto_core_ed25519_is_valid_point(bytes.data()) == 1;
}

Ed25519KeyPair Ed25519KeyPair::generate() {
  ensure_sodium();
  Ed25519KeyPair kp;
  crypto_sign_keypair(kp.public_.bytes.data(), kp.secret_.data());
  return kp;
}

Ed25519KeyPair Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  Ed25519KeyPair kp;
  crypto_sign_seed_keypair(kp.public_.bytes.data(), kp.secret_.data(), seed.data());
  return kp;
}

Ed25519Signature Ed25519KeyPair::sign(BytesView message) const {
  Ed25519Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

Ed25519KeyPair Ed25519KeyPair::clone() const {
  Ed25519KeyPair kp;
  kp.secret_ = secret_.clone();
  kp.public_ = public_;
  return kp;
}

// The pair is a temporary; returning by value copies the key out before it is destroyed.
Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) { return Ed25519KeyPair::from_seed(seed).public_key(); }

Ed25519Seed ed25519_random_seed() {
  ensure_sodium();
  Ed25519Seed seed{};
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

std::array<std::uint8_t, 32> sha256(BytesView data) {
  ensure_sodium();
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Bytes libp2p_peer_id_multihash(const Ed25519PublicKey& key) {
  // identity multihash (code 0x00, length 36) of 08 01 12 20 <key>
  Bytes mh{0x00, 36, 0x08, 0x01, 0x12, 0x20};
  // Field 1 (08) is the key type, 1, and field 2 (12) has 0x20 = 32 bytes; 4 + 32 gives the 36
  // above, 38 bytes in all.
  mh.insert(mh.end(), key.begin(), key.end());
  return mh;
}

std::string libp2p_peer_id_text(const Ed25519PublicKey& key) { return base58_encode(libp2p_peer_id_multihash(key)); }

}  // namespace base
