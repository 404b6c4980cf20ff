/*
 * Names and range-checks algorithm tags, words their errors, and provides seed signing and the
 * short peer id.
 */
#include "protocol/src/sig.hpp"

#include "base/hex.hpp"

namespace protocol {

std::string_view sig_alg_name(SigAlg alg) {
  switch (alg) {
    case SigAlg::Ed25519: return "Ed25519";
    case SigAlg::MlDsa65: return "MlDsa65";
    case SigAlg::HybridEd25519MlDsa65: return "HybridEd25519MlDsa65";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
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
  // The range check comes before the cast, so the result is a declared enumerator: 3 converts, 0
  // and 4 do not. Success means a known tag, not an implemented algorithm.
  if (byte >= 1 && byte <= 3) return static_cast<SigAlg>(byte);
  return base::err(SigAlgError::unknown_sig_alg(byte));
}

base::Result<SigAlg, CredentialError> sig_alg_from_u8(std::uint8_t byte) {
  auto r = sig_alg_try_from_u8(byte);
  if (!r) return base::err(CredentialError::crypto(r.error().to_string()));
  return *r;
}

base::Result<Ed25519Signature, base::Error> ed25519_sign(const Ed25519Seed& seed, base::BytesView message) {
  // The key pair is derived afresh from the seed on each call.
  return base::Ed25519KeyPair::from_seed(seed).sign(message);
}

std::string velthorne_peer_id(const Ed25519PublicKey& key) {
  const auto digest = sha256(key);
  return base::hex_encode(base::BytesView(digest.data(), 8));
}

}  // namespace protocol
