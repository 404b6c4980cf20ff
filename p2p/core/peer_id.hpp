#pragma once
// PeerId: the multihash of a peer's protobuf-encoded public key. Keys of at
// most 42 encoded bytes (Ed25519) use the identity multihash, so the key can be
// read back from the id; longer keys use SHA-256 ids (parsed and compared, but
// their key cannot be recovered). Text form is base58btc of the multihash
// ("12D3KooW..."); the CIDv1 form (multibase base32 "b..." or base58 "z...",
// codec libp2p-key) is accepted on input. A value type; thread-safe as values are.
#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "p2p/core/error.hpp"
#include "p2p/core/keys.hpp"

namespace p2p {

class PeerId {
 public:
  static PeerId from_public_key(const Ed25519PublicKey& key);
  // Validates the multihash (identity with a decodable key, or sha2-256 of 32 bytes).
  static base::Result<PeerId, Error> from_bytes(base::BytesView multihash);
  // base58btc multihash text, or a CIDv1 in base32 ("b") or base58btc ("z").
  static base::Result<PeerId, Error> parse(std::string_view text);

  const base::Bytes& to_bytes() const { return mh_; }
  std::string to_string() const;
  // The Ed25519 key inside an identity multihash id; nullopt for hashed ids.
  std::optional<Ed25519PublicKey> public_key() const;

  auto operator<=>(const PeerId&) const = default;
  bool operator==(const PeerId&) const = default;

 private:
  base::Bytes mh_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId> {
  std::size_t operator()(const p2p::PeerId& p) const noexcept {
    const auto& b = p.to_bytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
