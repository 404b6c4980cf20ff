/*
 * Manages swarm membership on top of the record store: an owner creates a swarm, a node signs an
 * enrollment request, the owner turns that request into a signed credential, and the node accepts
 * the credential into its own record. Each operation that changes a swarm loads or builds a whole
 * SwarmRecord, edits it in memory and saves it as its last step before returning, so a refused
 * input leaves the store as it was. Keys are compared in lower case throughout. Times are in
 * milliseconds and come from the caller, while lifetimes are given in seconds.
 */
#include "agent/src/swarms/membership.hpp"

#include <algorithm>
#include <limits>

#include "agent/src/swarms/store.hpp"
#include "base/hex.hpp"
#include "base/secret.hpp"
#include "protocol/src/conventions.hpp"
#include "protocol/src/sig.hpp"
#include "protocol/src/swarm_view.hpp"

namespace agent::swarms {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view s) { return std::string(protocol::trim_unicode(s)); }

// Saturates at the largest value instead of wrapping, since a wrapped sum would give a huge
// lifetime an expiry in the past. With now_ms 1000 and ttl_secs 60 the result is 61000. The first
// test guards the multiplication, the second the addition.
std::uint64_t expiry(std::uint64_t now_ms, std::uint64_t ttl_secs) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (ttl_secs > kMax / 1000) return kMax;
  const std::uint64_t add = ttl_secs * 1000;
  return now_ms > kMax - add ? kMax : now_ms + add;
}

// Scans and lower-cases every entry rather than looking the key up directly, so an entry stored in
// mixed case still matches: "AB" in the record is found by "ab".
bool revoked_has(const SwarmRecord& r, std::string_view key) {
  const std::string k = lower_ascii(key);
  return std::any_of(r.revoked.begin(), r.revoked.end(), [&](const std::string& x) { return lower_ascii(x) == k; });
}

}  // namespace

base::Result<std::string, base::Error> swarm_create(const fs::path& dir, std::string_view label, std::uint64_t now_ms) {
  auto seed = protocol::ed25519_random_seed();
  const auto pk = protocol::ed25519_public_key(seed);
  SwarmRecord r;
  r.schema_version = 1;
  r.swarm_public_key = base::hex_encode(base::BytesView(pk.data(), pk.size()));
  r.group_secret_key = base::hex_encode(base::BytesView(seed.data(), seed.size()));
  // The public key and the hex copy must both be taken before this wipe. The hex copy in the
  // record is what approve_enrollment later signs with.
  base::secure_zero(seed.data(), seed.size());
  r.label = trimmed(label);
  r.role = SwarmRole::Owner;
  r.created_at = now_ms;
  VEL_CHECK(swarm_save(dir, r));
  return protocol::swarm_view_text(build_swarm_view(r));
}

// The hint names the swarm the request is meant for and may be blank. It is trimmed to an empty
// string then, which approve_enrollment takes as a request for whichever swarm the owner picks.
base::Result<BuiltEnrollment, base::Error> sign_swarm_request(const network::NodeIdentity& id, std::string_view label,
                                                              std::string_view swarm_hint, std::uint64_t now_ms) {
  protocol::EnrollmentRequest e;
  e.schema_version = 1;
  e.swarm_public_key = trimmed(swarm_hint);
  e.member_velthorne_peer_id = id.velthorne_peer_id;
  e.member_public_key = id.public_key_hex();
  e.label = trimmed(label);
  e.requested_at = now_ms;
  e.sig_alg = 1;
  auto seed = id.seed_array();
  auto signed_req = protocol::sign_enrollment_request(std::move(e), seed);
  // Wiped before the result is looked at, so the failure path clears the local seed as well.
  base::secure_zero(seed.data(), seed.size());
  if (!signed_req) return base::err_text("sign request: " + signed_req.error().to_string());
  std::string magnet = protocol::enrollment_to_magnet(*signed_req);
  return BuiltEnrollment{std::move(*signed_req), std::move(magnet)};
}

base::Result<BuiltEnrollment, base::Error> build_enrollment_request(const fs::path& identity_file,
                                                                    std::string_view swarm_hint,
                                                                    std::string_view label, std::uint64_t now_ms) {
  auto id = network::load_or_create_identity(identity_file);
  if (!id) return base::err_text("load identity: " + id.error().message);
  return sign_swarm_request(**id, label, swarm_hint, now_ms);
}

base::Result<std::string, base::Error> swarm_request(const network::NodeIdentity& id, std::string_view label,
                                                     std::string_view swarm_hint, std::uint64_t now_ms) {
  auto built = sign_swarm_request(id, label, swarm_hint, now_ms);
  if (!built) return base::err(built.error());
  return std::move(built->magnet);
}

// Case and surrounding white space are ignored, so " Control " gives the control grant, and blank
// text means serve. The word "both" has its own error because one credential binds one member key.
base::Result<Grant, base::Error> parse_grant(std::string_view text) {
  const std::string g = lower_ascii(trimmed(text));
  if (g.empty() || g == "serve") return Grant{protocol::CAP_SERVE, "serve"};
  if (g == "control") return Grant{protocol::CAP_CONTROL, "control"};
  if (g == "both") {
    return base::err_text(
        "--grant both is two approvals: run `swarm approve --grant serve` on the member's consume request and "
        "`--grant control` on their control request (each binds a different key)");
  }
  return base::err_text("invalid --grant '" + g + "' (expected serve|control)");
}

// Works in order: the record must exist here and hold the group key, the request must parse and
// verify, and its member must not be revoked. Only then is a credential signed and the member row
// written.
base::Result<std::pair<protocol::MembershipCredential, std::string>, base::Error> approve_enrollment(
    const fs::path& dir, std::string_view swarm, std::string_view request_text, std::string_view label,
    std::uint64_t ttl_secs, std::uint32_t capabilities, std::uint64_t now_ms) {
  // Two layers of result: the outer one fails when loading fails, the inner one is empty when this
  // node has no such swarm.
  auto loaded = swarm_load(dir, swarm);
  if (!loaded) return base::err(loaded.error());
  if (!*loaded) return base::err_text("no swarm " + std::string(swarm) + " on this node");
  SwarmRecord rec = std::move(**loaded);
  if (rec.role == SwarmRole::Member) return base::err_text("only the swarm owner can approve members");
  if (!rec.group_secret_key) return base::err_text("owner record is missing its group key");

  if (auto too_big = protocol::magnet_size_error(request_text, true)) return base::err_text(*too_big);
  auto req = protocol::enrollment_request_from_text(request_text);
  if (!req) return base::err_text(req.error().to_string());
  if (req->schema_version > 2) {
    return base::err_text("bad enrollment request: " +
                          protocol::CredentialError::unsupported_schema(req->schema_version).to_string());
  }
  // The request's fields are relied on only after this check, as the member key read from it goes
  // into the credential and the member list.
  if (auto v = protocol::verify_enrollment_request(*req); !v) {
    return base::err_text("bad enrollment request: " + v.error().to_string());
  }
  // A request without a target passes; one that names a swarm must name this one, in either letter
  // case.
  if (!req->swarm_public_key.empty() && lower_ascii(req->swarm_public_key) != lower_ascii(swarm)) {
    return base::err_text("enrollment request targets a different swarm (" + req->swarm_public_key + ") than " +
                          std::string(swarm));
  }
  // Keys are compared in normalised form so a revoked key cannot come back
  // in another letter case.
  if (revoked_has(rec, req->member_public_key)) {
    return base::err_text("this member is revoked; un-revoke before re-approving");
  }
  // The credential carries the swarm's own label. The label argument goes only into the owner's
  // member row.
  auto cred = protocol::membership_credential_unsigned(req->member_public_key, req->member_velthorne_peer_id,
                                                       rec.label, now_ms, expiry(now_ms, ttl_secs));
  // Capabilities 1 or 0 give schema 1, while 2 or 3 give schema 2. swarm_accept honours the
  // control bit only from schema 2 on, so a control grant marked as schema 1 would be filed as an
  // ordinary credential.
  cred.schema_version = capabilities > 1 ? 2 : 1;
  cred.capabilities = capabilities;
  cred.sig_alg = 1;
  auto issued = protocol::issue_membership_credential(std::move(cred), *rec.group_secret_key);
  if (!issued) return base::err_text("sign credential: " + issued.error().to_string());
  std::string magnet = protocol::credential_to_magnet(*issued);

  // Approving the same key again replaces its row, so a renewal shows the new label and expiry
  // instead of adding a duplicate.
  const std::string member_key = lower_ascii(req->member_public_key);
  std::erase_if(rec.members, [&](const MemberRecord& m) { return lower_ascii(m.member_public_key) == member_key; });
  rec.members.push_back(MemberRecord{req->member_public_key, req->member_velthorne_peer_id, trimmed(label),
                                     issued->issued_at, issued->expires_at});
  VEL_CHECK(swarm_save(dir, rec));
  return std::make_pair(std::move(*issued), std::move(magnet));
}

// The prefix decides the format, and anything without it is read as JSON. Trimming comes first
// because pasted text with a leading space would otherwise miss the prefix.
base::Result<protocol::MembershipCredential, protocol::CredentialError> membership_credential_from_text(
    std::string_view text) {
  const std::string_view t = protocol::trim_unicode(text);
  if (protocol::starts_with(t, "velthorne:cred:")) return protocol::credential_from_magnet(t);
  auto j = protocol::membership_credential_from_json(t);
  if (!j) return base::err(protocol::CredentialError::crypto("json: " + j.error().to_string()));
  return std::move(*j);
}

base::Result<std::string, base::Error> swarm_accept(const fs::path& dir, const network::NodeIdentity& id,
                                                    std::string_view credential_text, std::string_view label,
                                                    std::uint64_t now_ms) {
  if (auto too_big = protocol::magnet_size_error(credential_text, false)) return base::err_text(*too_big);
  auto cred = membership_credential_from_text(credential_text);
  if (!cred) return base::err_text(cred.error().to_string());
  if (auto v = protocol::verify_membership_credential(*cred, now_ms, {}); !v) {
    return base::err_text("credential not valid for this node: " + v.error().to_string());
  }
  // A valid credential may still belong to someone else, so its member key is checked against this
  // node's own.
  if (auto m = protocol::check_credential_member(*cred, id.public_key_hex()); !m) {
    return base::err_text("credential not valid for this node: " + m.error().to_string());
  }
  // True only when control is granted without serve under schema 2 or later. A credential with
  // both bits counts as a serving one and goes into the ordinary slot.
  const bool control_only = (cred->capabilities & protocol::CAP_CONTROL) != 0 && cred->schema_version >= 2 &&
                            (cred->capabilities & protocol::CAP_SERVE) == 0;
  auto loaded = swarm_load(dir, cred->swarm_public_key);
  if (!loaded) return base::err(loaded.error());
  const std::string new_label = trimmed(label);
  SwarmRecord rec;
  if (*loaded) {
    rec = std::move(**loaded);
    // An existing record keeps its role and creation time, so an owner who accepts a credential
    // for their own swarm stays the owner. A blank label leaves the old one in place.
    if (!new_label.empty()) rec.label = new_label;
  } else {
    rec.schema_version = 1;
    rec.swarm_public_key = cred->swarm_public_key;
    rec.label = new_label.empty() ? cred->swarm_label : new_label;
    rec.role = SwarmRole::Member;
    rec.created_at = now_ms;
  }
  // The two slots are independent: accepting a control credential leaves a stored serving one
  // untouched, and the reverse. The credential is moved from here, so the swarm key and label had
  // to be copied out earlier.
  if (control_only) {
    rec.control_credential = std::move(*cred);
  } else {
    rec.credential = std::move(*cred);
  }
  VEL_CHECK(swarm_save(dir, rec));
  return protocol::swarm_view_text(build_swarm_view(rec));
}

base::Result<std::string, base::Error> swarm_list(const fs::path& dir) {
  auto views = list_swarm_views(dir);
  if (!views) return base::err(views.error());
  return protocol::swarm_views_text(*views);
}

// The key need not belong to a listed member. Revoking an unknown one is accepted and blocks its
// later approval through revoked_has.
base::Result<std::string, base::Error> swarm_revoke(const fs::path& dir, std::string_view swarm,
                                                    std::string_view member) {
  auto loaded = swarm_load(dir, swarm);
  if (!loaded) return base::err(loaded.error());
  if (!*loaded) return base::err_text("no swarm " + std::string(swarm) + " on this node");
  SwarmRecord rec = std::move(**loaded);
  if (rec.role == SwarmRole::Member) return base::err_text("only the swarm owner can revoke members");
  const std::string m = trimmed(member);
  // Only a key can be revoked; any other text would be a revocation that
  // never matches anything.
  if (!is_key_hex(m)) return base::err_text("invalid member public key: " + m);
  const std::string key = lower_ascii(m);
  // Stored in lower case, while the reply repeats the key as the caller typed it, apart from the
  // trimming.
  rec.revoked.insert(key);
  std::erase_if(rec.members, [&](const MemberRecord& x) { return lower_ascii(x.member_public_key) == key; });
  VEL_CHECK(swarm_save(dir, rec));
  return "revoked " + m;
}

}  // namespace agent::swarms
