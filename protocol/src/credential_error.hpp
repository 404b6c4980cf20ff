#pragma once
// The error value of the signed-record helpers and the membership checks.
// Display texts are fixed; other layers embed them in their own messages.
#include <cstdint>
#include <string>

namespace protocol {

struct CredentialError {
  enum class Kind : std::uint8_t {
    kUnsupportedSchema,  // schema
    kMalformed,          // text
    kMissingSignature,
    kBadSignature,
    kMemberKeyMismatch,  // text (expected), text2 (found)
    kRevoked,            // text (member public key)
    kExpired,            // a (expires_at), b (now)
    kCrypto,             // text
  };
  Kind kind;
  std::string text;
  std::string text2;
  std::uint64_t a = 0;
  std::uint64_t b = 0;

  static CredentialError unsupported_schema(std::uint32_t v) { return {Kind::kUnsupportedSchema, {}, {}, v, 0}; }
  static CredentialError malformed(std::string t) { return {Kind::kMalformed, std::move(t), {}, 0, 0}; }
  static CredentialError missing_signature() { return {Kind::kMissingSignature, {}, {}, 0, 0}; }
  static CredentialError bad_signature() { return {Kind::kBadSignature, {}, {}, 0, 0}; }
  static CredentialError member_key_mismatch(std::string expected, std::string found) {
    return {Kind::kMemberKeyMismatch, std::move(expected), std::move(found), 0, 0};
  }
  static CredentialError revoked(std::string key) { return {Kind::kRevoked, std::move(key), {}, 0, 0}; }
  static CredentialError expired(std::uint64_t expires_at, std::uint64_t now) {
    return {Kind::kExpired, {}, {}, expires_at, now};
  }
  static CredentialError crypto(std::string t) { return {Kind::kCrypto, std::move(t), {}, 0, 0}; }

  // e.g. "unsupported schema version 3", "crypto error: bad public_key hex: odd length".
  std::string to_string() const;
  bool operator==(const CredentialError&) const = default;
};

inline std::string credential_error_text(const CredentialError& e) { return e.to_string(); }

}  // namespace protocol
