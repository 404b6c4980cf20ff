#pragma once
// Ed25519 identity keys (libsodium) and their libp2p protobuf `PublicKey` form:
//   message PublicKey { required KeyType Type = 1; required bytes Data = 2; }
// with KeyType Ed25519 = 1. Values; thread-safe as values are.
#include <array>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "p2p/core/error.hpp"

namespace p2p {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

struct Ed25519PublicKey {
  std::array<std::uint8_t, kEd25519PublicKeySize> bytes{};
  bool operator==(const Ed25519PublicKey&) const = default;

  // The canonical protobuf encoding (08 01 12 20 <key>).
  base::Bytes to_protobuf() const;
  // Accepts the fields in any order; refuses other key types and wrong sizes.
  static base::Result<Ed25519PublicKey, Error> from_protobuf(base::BytesView pb);

  bool verify(base::BytesView message, base::BytesView signature) const;
};

class Ed25519KeyPair {
 public:
  static Ed25519KeyPair generate();
  // Deterministic pair from a 32-byte seed (tests, identity files).
  static Ed25519KeyPair from_seed(std::span<const std::uint8_t, 32> seed);

  const Ed25519PublicKey& public_key() const { return public_; }
  std::array<std::uint8_t, kEd25519SignatureSize> sign(base::BytesView message) const;
  Ed25519KeyPair clone() const;

 private:
  Ed25519KeyPair() = default;
  base::SecretArray<64> secret_;  // libsodium form: seed || public key
  Ed25519PublicKey public_;
};

}  // namespace p2p
