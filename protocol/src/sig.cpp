#include "protocol/src/sig.hpp"

#include <sodium.h>

#include <cstdlib>

#include "base/hex.hpp"
#include "base/secret.hpp"

namespace protocol {

namespace {

// libsodium must be initialised once before use; sodium_init is thread-safe
// and idempotent, a function-local static makes the first caller pay.
void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no secure random source: nothing here can work
}

}  // namespace

std::string_view sig_alg_name(SigAlg alg) {
  switch (alg) {
    case SigAlg::Ed25519: return "Ed25519";
    case SigAlg::MlDsa65: return "MlDsa65";
    case SigAlg::HybridEd25519MlDsa65: return "HybridEd25519MlDsa65";
  }
  return "Ed25519";
}

std::string SigAlgError::to_string() const {
  switch (kind) {
    case Kind::kUnknownSigAlg: return "unknown signature algorithm discriminant: " + std::to_string(byte);
    case Kind::kUnknownKexAlg: return "unknown key-exchange algorithm discriminant: " + std::to_string(byte);
    case Kind::kNotImplemented:
      return "signature algorithm not implemented in this build: " + std::string(sig_alg_name(alg));
  }
  return {};
}

base::Result<SigAlg, SigAlgError> sig_alg_try_from_u8(std::uint8_t byte) {
  if (byte >= 1 && byte <= 3) return static_cast<SigAlg>(byte);
  return base::err(SigAlgError::unknown_sig_alg(byte));
}

base::Result<SigAlg, CredentialError> sig_alg_from_u8(std::uint8_t byte) {
  auto r = sig_alg_try_from_u8(byte);
  if (!r) return base::err(CredentialError::crypto(r.error().to_string()));
  return *r;
}

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) {
  ensure_sodium();
  Ed25519PublicKey pk{};
  base::SecretArray<crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return pk;
}

base::Result<Ed25519Signature, base::Error> ed25519_sign(const Ed25519Seed& seed, base::BytesView message) {
  ensure_sodium();
  Ed25519PublicKey pk{};
  base::SecretArray<crypto_sign_SECRETKEYBYTES> sk;
  if (crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()) != 0) {
    return base::err(base::Error{"key derivation failed"});
  }
  Ed25519Signature sig{};
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data()) != 0) {
    return base::err(base::Error{"signing failed"});
  }
  return sig;
}

bool ed25519_verify(const Ed25519PublicKey& key, base::BytesView message, base::BytesView signature) {
  ensure_sodium();
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

bool ed25519_key_is_valid(const Ed25519PublicKey& key) {
  ensure_sodium();
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

Ed25519Seed ed25519_random_seed() {
  ensure_sodium();
  Ed25519Seed seed{};
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

std::array<std::uint8_t, 32> sha256(base::BytesView data) {
  ensure_sodium();
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

std::string velthorne_peer_id(const Ed25519PublicKey& key) {
  const auto digest = sha256(key);
  return base::hex_encode(base::BytesView(digest.data(), 8));
}

}  // namespace protocol
