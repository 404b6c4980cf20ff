#pragma once
// The one Ed25519 key type of every module (libsodium underneath): the public
// key, the key pair holding its secret in locked memory, signing and checking,
// and the libp2p peer id of a key. The libp2p stack and the signed records
// both build on these. Values; thread-safe as values are.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace base {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;
using Ed25519Seed = std::array<std::uint8_t, 32>;  // callers zero it after use

// 32 bytes, read like an array (data, size, iteration, a BytesView) so code
// written for the raw bytes keeps working.
struct Ed25519PublicKey {
  std::array<std::uint8_t, kEd25519PublicKeySize> bytes{};

  Ed25519PublicKey() = default;
  Ed25519PublicKey(const std::array<std::uint8_t, kEd25519PublicKeySize>& b) : bytes(b) {}  // NOLINT: implicit

  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return kEd25519PublicKeySize; }
  std::uint8_t* begin() { return bytes.data(); }
  std::uint8_t* end() { return bytes.data() + bytes.size(); }
  const std::uint8_t* begin() const { return bytes.data(); }
  const std::uint8_t* end() const { return bytes.data() + bytes.size(); }
  std::uint8_t& operator[](std::size_t i) { return bytes[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes[i]; }
  operator BytesView() const { return BytesView(bytes.data(), bytes.size()); }  // NOLINT: implicit

  // False when `signature` is not exactly 64 bytes or does not verify.
  bool verify(BytesView message, BytesView signature) const;
  // Whether the bytes are a point of the prime-order group, not of small order.
  bool is_valid() const;

  auto operator<=>(const Ed25519PublicKey&) const = default;
  bool operator==(const Ed25519PublicKey&) const = default;
};

class Ed25519KeyPair {
 public:
  static Ed25519KeyPair generate();
  // Deterministic pair from a 32-byte seed (RFC 8032 key derivation).
  static Ed25519KeyPair from_seed(std::span<const std::uint8_t, 32> seed);

  const Ed25519PublicKey& public_key() const { return public_; }
  // Deterministic RFC 8032 signature (pure Ed25519).
  Ed25519Signature sign(BytesView message) const;
  Ed25519KeyPair clone() const;

 private:
  Ed25519KeyPair() = default;
  SecretArray<64> secret_;  // libsodium form: seed || public key
  Ed25519PublicKey public_;
};

// Public key of a seed.
Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);
// A fresh random seed (secure random source).
Ed25519Seed ed25519_random_seed();
// SHA-256 of `data`.
std::array<std::uint8_t, 32> sha256(BytesView data);

// The libp2p peer id of an Ed25519 key: the identity multihash of its
// protobuf PublicKey {Type: Ed25519 (1), Data: key}, and that in base58btc
// ("12D3KooW...").
Bytes libp2p_peer_id_multihash(const Ed25519PublicKey& key);
std::string libp2p_peer_id_text(const Ed25519PublicKey& key);

}  // namespace base
