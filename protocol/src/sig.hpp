#pragma once
// Signature algorithm tag, Ed25519 signing and verification, and the
// product-level peer id. Pure functions; callable from any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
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

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using Ed25519Seed = std::array<std::uint8_t, 32>;  // callers zero it after use

// Public key of a 32-byte seed (RFC 8032 key derivation).
Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);
// Deterministic RFC 8032 signature (pure Ed25519). Fails only if the signer
// reports a failure; the text is the signer's reason.
base::Result<Ed25519Signature, base::Error> ed25519_sign(const Ed25519Seed& seed, base::BytesView message);
// False when `signature` is not exactly 64 bytes or does not verify (the
// scalar half must be canonical).
bool ed25519_verify(const Ed25519PublicKey& key, base::BytesView message, base::BytesView signature);
// Whether 32 bytes are a usable Ed25519 public key (a valid point of the
// prime-order group, not of small order).
bool ed25519_key_is_valid(const Ed25519PublicKey& key);
// A fresh random seed (secure random source).
Ed25519Seed ed25519_random_seed();

// SHA-256 of `data`.
std::array<std::uint8_t, 32> sha256(base::BytesView data);
// Product-level peer id: the first 8 bytes of SHA-256 of the public key as 16
// lower-case hex digits.
std::string velthorne_peer_id(const Ed25519PublicKey& key);

}  // namespace protocol
