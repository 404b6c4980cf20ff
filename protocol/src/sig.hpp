#pragma once
// Signature algorithm tag, Ed25519 signing and verification, and the
// product-level peer id. Pure functions; callable from any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/ed25519.hpp"
#include "base/result.hpp"
#include "protocol/src/credential_error.hpp"

namespace protocol {

// The one-byte algorithm tag of a signed record (`sig_alg`). Only Ed25519 is
// implemented; the others are valid tags that every check refuses.
enum class SigAlg : std::uint8_t {
  Ed25519 = 1,
  MlDsa65 = 2,
  HybridEd25519MlDsa65 = 3,
};

// "Ed25519", "MlDsa65", "HybridEd25519MlDsa65".
std::string_view sig_alg_name(SigAlg alg);
inline std::uint8_t sig_alg_to_u8(SigAlg alg) { return static_cast<std::uint8_t>(alg); }

struct SigAlgError {
  enum class Kind : std::uint8_t {
    kUnknownSigAlg,   // byte
    kUnknownKexAlg,   // byte
    kNotImplemented,  // alg
  };
  Kind kind;
  std::uint8_t byte = 0;
  SigAlg alg = SigAlg::Ed25519;

  static SigAlgError unknown_sig_alg(std::uint8_t b) { return {Kind::kUnknownSigAlg, b, SigAlg::Ed25519}; }
  static SigAlgError unknown_kex_alg(std::uint8_t b) { return {Kind::kUnknownKexAlg, b, SigAlg::Ed25519}; }
  static SigAlgError not_implemented(SigAlg a) { return {Kind::kNotImplemented, 0, a}; }
  // "unknown signature algorithm discriminant: 7",
  // "unknown key-exchange algorithm discriminant: 7",
  // "signature algorithm not implemented in this build: MlDsa65".
  std::string to_string() const;
  bool operator==(const SigAlgError&) const = default;
};

// Bytes 1, 2, 3 convert; all others are kUnknownSigAlg.
base::Result<SigAlg, SigAlgError> sig_alg_try_from_u8(std::uint8_t byte);
// The records' form: the failure as a Crypto CredentialError carrying the
// SigAlgError text.
base::Result<SigAlg, CredentialError> sig_alg_from_u8(std::uint8_t byte);

// The one Ed25519 key type (base/ed25519.hpp); records sign from a seed.
using Ed25519PublicKey = base::Ed25519PublicKey;
using Ed25519Signature = base::Ed25519Signature;
using Ed25519Seed = base::Ed25519Seed;
using base::ed25519_public_key;
using base::ed25519_random_seed;
using base::sha256;

// Deterministic RFC 8032 signature (pure Ed25519). Fails only if the signer
// reports a failure; the text is the signer's reason.
base::Result<Ed25519Signature, base::Error> ed25519_sign(const Ed25519Seed& seed, base::BytesView message);
// False when `signature` is not exactly 64 bytes or does not verify (the
// scalar half must be canonical).
inline bool ed25519_verify(const Ed25519PublicKey& key, base::BytesView message, base::BytesView signature) {
  return key.verify(message, signature);
}
// Whether 32 bytes are a usable Ed25519 public key (a valid point of the
// prime-order group, not of small order).
inline bool ed25519_key_is_valid(const Ed25519PublicKey& key) { return key.is_valid(); }

// Product-level peer id: the first 8 bytes of SHA-256 of the public key as 16
// lower-case hex digits.
std::string velthorne_peer_id(const Ed25519PublicKey& key);

}  // namespace protocol
