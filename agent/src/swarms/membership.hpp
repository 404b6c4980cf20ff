#pragma once
// The swarm membership actions of the command line (create, request,
// approve, accept, list, revoke). Each is one pass from arguments to one
// result text or one error text; the swarms directory is the only state.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "network/src/identity/identity.hpp"
#include "base/result.hpp"
#include "protocol/src/credential.hpp"

namespace agent::swarms {

// Compact JSON view of the new owner record.
base::Result<std::string, base::Error> swarm_create(const std::filesystem::path& dir, std::string_view label,
                                                    std::uint64_t now_ms);
struct BuiltEnrollment {
  protocol::EnrollmentRequest request;
  std::string magnet;  // "velthorne:enroll:" form
};
// A request signed by `id` for the swarm (trimmed; may be empty) with the
// trimmed label, requested at `now_ms` ("sign request: {}").
base::Result<BuiltEnrollment, base::Error> sign_swarm_request(const network::NodeIdentity& id, std::string_view label,
                                                              std::string_view swarm_hint, std::uint64_t now_ms);
// The same with the identity at `identity_file`, created when missing
// ("load identity: {}").
base::Result<BuiltEnrollment, base::Error> build_enrollment_request(const std::filesystem::path& identity_file,
                                                                    std::string_view swarm_hint,
                                                                    std::string_view label, std::uint64_t now_ms);
// The "velthorne:enroll:" magnet of a signed request from `id`.
base::Result<std::string, base::Error> swarm_request(const network::NodeIdentity& id, std::string_view label,
                                                     std::string_view swarm_hint, std::uint64_t now_ms);
struct Grant {
  std::uint32_t capabilities;
  const char* name;
};
// "serve"/"" → serve, "control" → control, after trimming and lower-casing.
base::Result<Grant, base::Error> parse_grant(std::string_view text);
base::Result<std::pair<protocol::MembershipCredential, std::string>, base::Error> approve_enrollment(
    const std::filesystem::path& dir, std::string_view swarm, std::string_view request_text, std::string_view label,
    std::uint64_t ttl_secs, std::uint32_t capabilities, std::uint64_t now_ms);
base::Result<protocol::MembershipCredential, protocol::CredentialError> membership_credential_from_text(
    std::string_view text);
// Compact JSON view of the stored record.
base::Result<std::string, base::Error> swarm_accept(const std::filesystem::path& dir, const network::NodeIdentity& id,
                                                    std::string_view credential_text, std::string_view label,
                                                    std::uint64_t now_ms);
base::Result<std::string, base::Error> swarm_list(const std::filesystem::path& dir);
// "revoked {}" text. The member must be a 64-hex key; it is stored lower-case.
base::Result<std::string, base::Error> swarm_revoke(const std::filesystem::path& dir, std::string_view swarm,
                                                    std::string_view member);

}  // namespace agent::swarms
