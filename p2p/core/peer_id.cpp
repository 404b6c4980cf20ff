/*
 * Builds, checks, parses and prints peer ids, which are held as raw multihash bytes. Text enters
 * through parse, which strips the base58 or CIDv1 wrapping and leaves the multihash rules to
 * from_bytes. from_public_key skips those checks because it makes the multihash itself, and
 * public_key later unpacks the key from the stored bytes.
 */
#include "p2p/core/peer_id.hpp"

#include "base/base58.hpp"
#include "base/varint.hpp"

namespace p2p {
namespace {
constexpr std::uint64_t kIdentity = 0x00;
constexpr std::uint64_t kSha256 = 0x12;
constexpr std::uint64_t kLibp2pKeyCodec = 0x72;
constexpr std::size_t kMaxInlineKey = 42;
constexpr std::size_t kMaxPeerIdText = 256;

Error bad(std::string detail) { return Error{Errc::kInvalidPeerId, std::move(detail)}; }

// RFC 4648 base32, lower case, no padding (multibase "b").
std::optional<base::Bytes> base32_decode(std::string_view s) {
  // Each character adds 5 bits and a byte leaves once 8 are held. Lengths of 1, 3 or 6 characters
  // past a multiple of 8 end with 5 to 7 bits over, which no whole number of bytes produces, so
  // they are refused.
  base::Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero padding of the last byte.
  if (bits >= 5 || acc != 0) return std::nullopt;
  return out;
}
}  // namespace

PeerId PeerId::from_public_key(const Ed25519PublicKey& key) {
  PeerId id;
  id.mh_ = base::libp2p_peer_id_multihash(key);
  return id;
}

base::Result<PeerId, Error> PeerId::from_bytes(base::BytesView mh) {
  if (mh.empty()) return base::err(Error{Errc::kEmpty, {}});
  auto code = base::varint_decode(mh);
  if (!code) return base::err(bad("bad multihash code"));
  auto rest = mh.subspan(code->length);
  auto len = base::varint_decode(rest);
  if (!len) return base::err(bad("bad multihash length"));
  rest = rest.subspan(len->length);
  // An exact match refuses trailing bytes as well as a short digest.
  if (rest.size() != len->value) return base::err(bad("multihash length mismatch"));
  if (code->value == kIdentity) {
    if (rest.size() > kMaxInlineKey) return base::err(bad("identity multihash too long"));
    // Decoded only to prove that the key is readable; the id keeps the multihash, and public_key
    // decodes it again.
    auto key = key_from_protobuf(rest);
    if (!key) return base::err(key.error());
  } else if (code->value == kSha256) {
    if (rest.size() != 32) return base::err(bad("sha2-256 digest size"));
  } else {
    return base::err(bad("unsupported multihash"));
  }
  PeerId id;
  id.mh_.assign(mh.begin(), mh.end());
  return id;
}

base::Result<PeerId, Error> PeerId::parse(std::string_view text) {
  if (text.empty()) return base::err(Error{Errc::kEmpty, {}});
  if (text.size() > kMaxPeerIdText) return base::err(Error{Errc::kTooLong, {}});
  // Base58 writes a leading zero byte, the identity code, as "1", and a 32-byte sha2-256 multihash
  // starts with "Qm".
  if (text[0] == '1' || text.starts_with("Qm")) {
    auto mh = base::base58_decode(text);
    if (!mh) return base::err(bad("bad base58"));
    return from_bytes(*mh);
  }
  std::optional<base::Bytes> cid;
  if (text[0] == 'b') {
    cid = base32_decode(text.substr(1));
  } else if (text[0] == 'z') {
    auto b = base::base58_decode(text.substr(1));
    if (b) cid = std::move(*b);
  }
  if (!cid) return base::err(bad("unsupported text form"));
  base::BytesView v(*cid);
  auto version = base::varint_decode(v);
  if (!version || version->value != 1) return base::err(bad("not a CIDv1"));
  v = v.subspan(version->length);
  auto codec = base::varint_decode(v);
  if (!codec || codec->value != kLibp2pKeyCodec) return base::err(bad("CID codec is not libp2p-key"));
  // For bytes 01 72 00 24 ..., version and codec take one byte each, so from_bytes starts at 00.
  return from_bytes(v.subspan(codec->length));
}

std::string PeerId::to_string() const { return base::base58_encode(mh_); }

std::optional<Ed25519PublicKey> PeerId::public_key() const {
  // The size test also covers a default-constructed id, whose bytes are empty.
  if (mh_.size() < 2 || mh_[0] != kIdentity) return std::nullopt;
  auto len = base::varint_decode(base::BytesView(mh_).subspan(1));
  if (!len) return std::nullopt;
  auto key = key_from_protobuf(base::BytesView(mh_).subspan(1 + len->length));
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace p2p
