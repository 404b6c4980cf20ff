#pragma once
// Helpers shared by every text-signed record: field checks, key and signature
// texts, the canonical signing text, libp2p peer ids of Ed25519 keys, and
// Unicode white-space trimming. Pure functions; callable from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/src/credential_error.hpp"
#include "protocol/src/sig.hpp"

namespace protocol {

inline constexpr std::size_t kMaxFieldChars = 128;
inline constexpr std::size_t kMaxFieldBytes = 256;
// Magnet texts of credentials and enrollment requests longer than this are
// refused by the commands that accept them.
inline constexpr std::size_t kMaxMagnetBytes = 65536;

inline constexpr std::string_view kCredMagnetPrefix = "velthorne:cred:";
inline constexpr std::string_view kEnrollMagnetPrefix = "velthorne:enroll:";
inline constexpr std::string_view kCardMagnetPrefix = "velthorne:card:";

// Refuses a line feed ("{field} contains a newline: {quoted value}") or more
// than 128 Unicode scalar values ("{field} exceeds 128 chars").
base::Status<CredentialError> check_text_field_chars(std::string_view value, std::string_view field);
// Same newline test; more than 256 bytes: "{field} exceeds 256 bytes".
base::Status<CredentialError> check_text_field_bytes(std::string_view value, std::string_view field);
// The value between double quotes with \n \r \t \" \\ escaped and other
// control characters as \u{hex}.
std::string debug_quote(std::string_view value);

// 64 hex digits (either case) → a valid Ed25519 key, or Crypto
// "bad public_key hex: {}" / "bad ed25519 public_key: {}".
base::Result<Ed25519PublicKey, CredentialError> parse_ed25519_public_key_hex(std::string_view text);
// The same checks with the reason texts only (for records whose errors are plain texts).
base::Result<Ed25519PublicKey, std::string> parse_public_key_hex_text(std::string_view text);

// URL-safe base64 with canonical "=" padding.
std::string base64url_encode(base::BytesView bytes);
// Crypto "base64 decode: {}".
base::Result<base::Bytes, CredentialError> base64url_decode(std::string_view text);
// Plain text "base64 decode failed: {}".
base::Result<base::Bytes, std::string> magnet_base64_decode(std::string_view text);

// Crypto "sign failed: {}" around a signer failure.
base::Result<Ed25519Signature, CredentialError> wrap_sign_error(base::Result<Ed25519Signature, base::Error> r);

// Lower-case hex of a key.
std::string public_key_hex(const Ed25519PublicKey& key);
// Whether two key texts name the same key: compared as decoded bytes when
// both are hex, else as ASCII-case-insensitive text.
bool same_key_text(std::string_view a, std::string_view b);
// The base58 text of the libp2p peer id of an Ed25519 key (identity
// multihash of the protobuf-encoded public key, "12D3KooW...").
using base::libp2p_peer_id_text;

// Canonical signing text: the domain tag, then "\n" key "=" value per field,
// no final line break, values not escaped.
class SigningText {
 public:
  explicit SigningText(std::string_view tag) : text_(tag) {}
  SigningText& text(std::string_view key, std::string_view value);
  SigningText& num(std::string_view key, std::uint64_t value);
  SigningText& boolean(std::string_view key, bool value);
  // Shortest round-trip digits in positional notation (see float_positional_text).
  SigningText& f64(std::string_view key, double value);
  const std::string& str() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// 1.0 → "1", 12.25 → "12.25", 1e-7 → "0.0000001", 1e21 → "1" + 21 zeros,
// -0.0 → "-0", NaN → "NaN", ±inf → "inf" / "-inf".
std::string float_positional_text(double v);

// Formats a displayable value (anything with to_string()) into a new text.
template <typename T>
std::string display_to_string(const T& value) {
  return value.to_string();
}
inline base::Bytes bytes_to_owned(base::BytesView bytes) { return base::Bytes(bytes.begin(), bytes.end()); }

// Trims Unicode white space (the White_Space property) from both ends.
std::string_view trim_unicode(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);

}  // namespace protocol
