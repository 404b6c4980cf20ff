#pragma once
// The two-signature usage receipt: the consumer signs what it was served
// (signing bytes), the provider co-signs the consumer's statement and
// signature (co-signing bytes). Fixed little-endian layouts, no text forms.
//
// Plain values and pure functions; safe from any thread.

#include <array>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/src/sig.hpp"

namespace protocol {

using ReceiptNonce = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kReceiptFormatVersion = 2;
inline constexpr std::size_t kReceiptSigningFixedSize = 121;
inline constexpr std::size_t kReceiptCosignExtraSize = 91;
inline constexpr std::size_t kReceiptStorageFixedSize = 234;

struct Receipt {
  SigAlg sig_alg = SigAlg::Ed25519;
  Ed25519PublicKey provider_key{};  // always a valid curve point
  Ed25519PublicKey consumer_key{};
  std::string model;                // UTF-8
  std::uint64_t tokens = 0;
  ReceiptNonce nonce{};
  std::uint64_t timestamp_ms = 0;
  Ed25519Signature consumer_sig{};  // over receipt_signing_bytes
  Ed25519Signature provider_sig{};  // over receipt_cosigning_bytes

  bool operator==(const Receipt&) const = default;
};

// Why a receipt was refused. code(): 1-3 the unsupported algorithm's own
// byte, 4 bad consumer signature, 5 bad provider signature, 6 nonce already
// spent (0 is success and never an error).
struct ReceiptError {
  enum class Kind : std::uint8_t { UnsupportedAlg, BadConsumerSig, BadProviderSig, ReplayedNonce };
  Kind kind;
  SigAlg alg = SigAlg::Ed25519;  // for UnsupportedAlg

  static ReceiptError unsupported_alg(SigAlg a) { return {Kind::UnsupportedAlg, a}; }
  std::uint8_t code() const;
  // "unsupported_sig_alg", "bad_consumer_sig", "bad_provider_sig", "replayed_nonce":
  // what the consumer shows.
  std::string to_string() const;
  // "UnsupportedAlg(MlDsa65)", "BadConsumerSig", ...: what the provider sends back.
  std::string debug_string() const;
  bool operator==(const ReceiptError&) const = default;
};

// Checks both keys (length first, then curve point; provider first) and
// builds an unsigned receipt with sig_alg Ed25519. The model must be UTF-8.
base::Result<Receipt, base::Error> receipt_new(base::BytesView provider_key, base::BytesView consumer_key,
                                               std::string model, std::uint64_t tokens,
                                               const ReceiptNonce& nonce, std::uint64_t timestamp_ms);

// "velthorne/receipt/v2", sig_alg, provider key, consumer key, u32 model
// length, model, u64 tokens, nonce, u64 timestamp: 121 + model bytes.
base::Bytes receipt_signing_bytes(const Receipt& r);
// "velthorne/receipt-cosign/v2", the signing bytes, the consumer signature.
base::Bytes receipt_cosigning_bytes(const Receipt& r, const Ed25519Signature& consumer_sig);

// Storage form: version 2, sig_alg, keys, nonce, tokens, timestamp, the two
// signatures each after a u16 length 64, u32 model length, model: 234 + model bytes.
base::Bytes receipt_encode(const Receipt& r);
// Reads the storage form back, refusing any other length, version, algorithm
// byte, signature length, invalid key or non-UTF-8 model. Signatures are not
// checked here: call receipt_verify.
base::Result<Receipt, base::Error> receipt_decode(base::BytesView b);

// Algorithm, then the consumer signature, then the provider signature.
base::Status<ReceiptError> receipt_verify(const Receipt& r);

}  // namespace protocol
