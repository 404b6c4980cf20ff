/*
 * Turns an error value into its display text, choosing the wording by kind and filling it from the
 * shared text and number slots, whose meaning depends on that kind.
 */
#include "protocol/src/credential_error.hpp"

namespace protocol {

std::string CredentialError::to_string() const {
  switch (kind) {
    case Kind::kUnsupportedSchema: return "unsupported schema version " + std::to_string(a);
    case Kind::kMalformed: return "malformed: " + text;
    case Kind::kMissingSignature: return "missing signature or public key";
    case Kind::kBadSignature: return "signature verification failed";
    case Kind::kMemberKeyMismatch: return "member key mismatch: expected=" + text + " found=" + text2;
    case Kind::kRevoked: return "credential revoked for member " + text;
    case Kind::kExpired:
      return "credential expired (expires_at=" + std::to_string(a) + " now=" + std::to_string(b) + ")";
    case Kind::kCrypto: return "crypto error: " + text;
  }
  // Reached only if kind holds a value outside the enumerators, since each case returns.
  return {};
}

}  // namespace protocol
