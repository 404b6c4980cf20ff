#pragma once
// The consumer's side of a receipt exchange, as a test peer sends it: the
// 163 + n byte kind-0x12 request signed with the consumer's node key.
#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "network/src/identity/identity.hpp"
#include "protocol/src/receipt.hpp"

namespace fakes {

struct ReceiptFields {
  protocol::Ed25519PublicKey provider_key{};
  std::string model = "m";
  std::uint64_t tokens = 0;
  protocol::ReceiptNonce nonce{};
  std::uint64_t timestamp_ms = 0;
};

inline void put_le(base::Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Signed by `consumer`; `corrupt_sig` flips one bit of the signature.
inline base::Bytes receipt_payload(const network::NodeIdentity& consumer, const ReceiptFields& f,
                                   bool corrupt_sig = false) {
  const auto& ck = consumer.keypair.public_key().bytes;
  protocol::Receipt r;
  r.provider_key = f.provider_key;
  std::copy(ck.begin(), ck.end(), r.consumer_key.begin());
  r.model = f.model;
  r.tokens = f.tokens;
  r.nonce = f.nonce;
  r.timestamp_ms = f.timestamp_ms;
  auto sig = consumer.keypair.sign(protocol::receipt_signing_bytes(r));
  if (corrupt_sig) sig[7] ^= 0x01;
  base::Bytes out{0x12};
  out.insert(out.end(), f.provider_key.begin(), f.provider_key.end());
  out.insert(out.end(), ck.begin(), ck.end());
  out.insert(out.end(), f.nonce.begin(), f.nonce.end());
  put_le(out, f.tokens, 8);
  put_le(out, f.timestamp_ms, 8);
  out.insert(out.end(), sig.begin(), sig.end());
  put_le(out, f.model.size(), 2);
  out.insert(out.end(), f.model.begin(), f.model.end());
  return out;
}

inline protocol::Ed25519PublicKey key_of(const network::NodeIdentity& id) {
  protocol::Ed25519PublicKey k{};
  const auto& b = id.keypair.public_key().bytes;
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

}  // namespace fakes
