/*
 * Builds keys, nonces and signatures from fixed inputs so that tests can compare whole byte
 * strings.
 */
#pragma once
// Signed receipts for tests, with keys from fixed seeds.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>

#include "protocol/src/receipt.hpp"

namespace protocol::testing {

struct KeyPair {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
};

inline KeyPair key_from_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  KeyPair k;
  crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
  return k;
}

inline Ed25519Signature sign(const KeyPair& k, const base::Bytes& msg) {
  Ed25519Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), k.sk.data());
  return sig;
}

inline ReceiptNonce nonce_of(std::uint64_t n) {
  ReceiptNonce out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  // Keeps nonce_of(0) from being all zeros. The number itself fills bytes 0 to 7, low byte first,
  // so 7 gives 07 and then seven zeros.
  out[15] = 0xA5;
  return out;
}

// A receipt signed by the consumer and then co-signed by the provider.
inline Receipt signed_receipt(const KeyPair& provider, const KeyPair& consumer, std::string model,
                              std::uint64_t tokens, const ReceiptNonce& nonce, std::uint64_t ts) {
  // The result is used unchecked, so both keys must be valid and the model must be UTF-8.
  auto r = *receipt_new(provider.pk, consumer.pk, std::move(model), tokens, nonce, ts);
  r.consumer_sig = sign(consumer, receipt_signing_bytes(r));
  // Has to follow the consumer's signature, because the co-signed bytes contain it.
  r.provider_sig = sign(provider, receipt_cosigning_bytes(r, r.consumer_sig));
  return r;
}

}  // namespace protocol::testing
