#pragma once
// Private-swarm membership: the member's signed enrollment request and the
// owner's signed membership credential, with their JSON, CBOR and magnet
// forms, signing texts, issuing and verification. Pure functions; callable
// from any thread.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "protocol/src/credential_error.hpp"
#include "protocol/src/sig.hpp"

namespace protocol {

inline constexpr std::uint32_t CAP_SERVE = 1;
inline constexpr std::uint32_t CAP_CONTROL = 2;

struct MembershipCredential {
  std::uint32_t schema_version = 1;  // 2 signs the capabilities
  std::string swarm_public_key;      // group key, 64 hex
  std::string member_public_key;     // 64 hex
  std::string member_velthorne_peer_id;
  std::string swarm_label;  // at most 128 characters
  std::uint64_t issued_at = 0;   // ms since the Unix epoch
  std::uint64_t expires_at = 0;  // ms; valid while now < expires_at
  std::uint32_t capabilities = CAP_SERVE;
  std::uint8_t sig_alg = 1;
  std::string signature;  // URL-safe padded base64

  bool operator==(const MembershipCredential&) const = default;
};

struct EnrollmentRequest {
  std::uint32_t schema_version = 1;
  std::string swarm_public_key;
  std::string member_velthorne_peer_id;
  std::string member_public_key;
  std::string label;
  std::uint64_t requested_at = 0;
  std::uint8_t sig_alg = 1;
  std::string signature;

  bool operator==(const EnrollmentRequest&) const = default;
};

// Capabilities that count: the field at schema 2 and above, CAP_SERVE below.
std::uint32_t effective_capabilities(const MembershipCredential& c);

// ---- credential forms ----
std::string membership_credential_to_json(const MembershipCredential& c);
base::json::Res<MembershipCredential> membership_credential_from_json(std::string_view text);
base::json::Res<MembershipCredential> membership_credential_from_json_slice(base::BytesView bytes);
// Reads a credential at the reader's position (object or positional array).
base::json::St read_membership_credential(base::json::Reader& r, MembershipCredential& out);
// Position of a key in the form order; 10 for a key the reader skips.
std::size_t credential_field_index(std::string_view key);
base::Bytes membership_credential_to_cbor(const MembershipCredential& c);
base::json::Res<MembershipCredential> membership_credential_from_cbor(base::BytesView bytes);
std::string credential_to_magnet(const MembershipCredential& c);
// Trims, requires "velthorne:cred:", decodes. Crypto errors:
// "not an velthorne:cred: string", "base64 decode: {}", "cbor: {}".
base::Result<MembershipCredential, CredentialError> credential_from_magnet(std::string_view text);
std::string credential_signing_text(const MembershipCredential& c);

// Unsigned credential: schema 1, CAP_SERVE, Ed25519, no group key, no signature.
MembershipCredential membership_credential_unsigned(std::string member_public_key, std::string member_peer_id,
                                                    std::string swarm_label, std::uint64_t issued_at,
                                                    std::uint64_t expires_at);
// Signs with the group secret (32-byte seed as 64 hex digits); sets
// swarm_public_key and sig_alg.
base::Result<MembershipCredential, CredentialError> issue_membership_credential(MembershipCredential unsigned_cred,
                                                                                std::string_view group_secret_hex);
// Full check against the key the credential names; `revoked` holds member
// key texts (matched as keys, whatever their letter case).
base::Result<MembershipCredential, CredentialError> verify_membership_credential(
    const MembershipCredential& c, std::uint64_t now_ms, const std::set<std::string>& revoked);
// Member side: the credential must be for `own_public_key_hex` (compared as
// keys) else MemberKeyMismatch(expected = own key, found = credential's key).
base::Status<CredentialError> check_credential_member(const MembershipCredential& c,
                                                      std::string_view own_public_key_hex);

// ---- enrollment request forms ----
std::string enrollment_request_to_json(const EnrollmentRequest& r);
base::json::Res<EnrollmentRequest> enrollment_request_from_json(std::string_view text);
base::Bytes enrollment_request_to_cbor(const EnrollmentRequest& r);
base::json::Res<EnrollmentRequest> enrollment_request_from_cbor(base::BytesView bytes);
std::string enrollment_to_magnet(const EnrollmentRequest& r);
// Trimmed text with the "velthorne:enroll:" prefix as a magnet ("base64
// decode: {}", "cbor: {}"), otherwise as JSON ("json: {}"); Crypto errors.
base::Result<EnrollmentRequest, CredentialError> enrollment_request_from_text(std::string_view text);
std::string enrollment_signing_text(const EnrollmentRequest& r);
// Sets sig_alg 1 and member_public_key from the seed, and signs.
base::Result<EnrollmentRequest, CredentialError> sign_enrollment_request(EnrollmentRequest r, const Ed25519Seed& seed);
base::Status<CredentialError> verify_enrollment_request(const EnrollmentRequest& r);

// "credential too large (> 65536 bytes)" / "enrollment request too large
// (> 65536 bytes)" when the trimmed text is over the limit.
std::optional<std::string> magnet_size_error(std::string_view text, bool enrollment);

inline MembershipCredential membership_credential_clone(const MembershipCredential& c) { return c; }
inline EnrollmentRequest enrollment_request_clone(const EnrollmentRequest& r) { return r; }

}  // namespace protocol
