/*
 * Reads, writes, signs and verifies the two records used to join a swarm: an enrollment request
 * signed with the member's key, and a membership credential signed with the group secret. One
 * field table per record drives both its JSON and its CBOR reading, while the writers and the
 * signing text list the fields by hand and have to be kept in step with it. A magnet text is a
 * prefix followed by the base64url form of the CBOR bytes. Reading checks the form of a record,
 * not its signature, so the matching verify function has to run before the contents are relied on.
 */
#include "protocol/src/credential.hpp"

#include <cstdio>

#include "base/hex.hpp"
#include "base/secret.hpp"
#include "protocol/src/conventions.hpp"
#include "protocol/src/wire.hpp"

namespace protocol {

namespace bj = base::json;

namespace {

using CredField = bj::Field<MembershipCredential>;
using P = bj::Presence;

// Built on the first call and shared afterwards. The order of entries matters to
// credential_field_index, which returns positions in this table. A new field also needs a line in
// the JSON and CBOR writers, a higher CBOR map count and a decision on whether the signing text
// covers it.
const bj::StructSpec<MembershipCredential>& credential_spec() {
  static const bj::StructSpec<MembershipCredential> spec{
      "MembershipCredential",
      {
          CredField{"schema_version", P::kOptional, [](bj::Reader& r, MembershipCredential& c) { return bj::read_u32(r, c.schema_version); }},
          CredField{"swarm_public_key", P::kRequired, [](bj::Reader& r, MembershipCredential& c) { return bj::read_string(r, c.swarm_public_key); }},
          CredField{"member_public_key", P::kRequired, [](bj::Reader& r, MembershipCredential& c) { return bj::read_string(r, c.member_public_key); }},
          CredField{"member_velthorne_peer_id", P::kOptional, [](bj::Reader& r, MembershipCredential& c) { return bj::read_string(r, c.member_velthorne_peer_id); }},
          CredField{"swarm_label", P::kOptional, [](bj::Reader& r, MembershipCredential& c) { return bj::read_string(r, c.swarm_label); }},
          CredField{"issued_at", P::kRequired, [](bj::Reader& r, MembershipCredential& c) { return bj::read_u64(r, c.issued_at); }},
          CredField{"expires_at", P::kRequired, [](bj::Reader& r, MembershipCredential& c) { return bj::read_u64(r, c.expires_at); }},
          CredField{"capabilities", P::kOptional, [](bj::Reader& r, MembershipCredential& c) { return bj::read_u32(r, c.capabilities); }},
          CredField{"sig_alg", P::kOptional, [](bj::Reader& r, MembershipCredential& c) { return bj::read_u8(r, c.sig_alg); }},
          CredField{"signature", P::kOptional, [](bj::Reader& r, MembershipCredential& c) { return bj::read_string(r, c.signature); }},
      }};
  return spec;
}

using EnrField = bj::Field<EnrollmentRequest>;

const bj::StructSpec<EnrollmentRequest>& enrollment_spec() {
  static const bj::StructSpec<EnrollmentRequest> spec{
      "EnrollmentRequest",
      {
          EnrField{"schema_version", P::kOptional, [](bj::Reader& r, EnrollmentRequest& e) { return bj::read_u32(r, e.schema_version); }},
          EnrField{"swarm_public_key", P::kOptional, [](bj::Reader& r, EnrollmentRequest& e) { return bj::read_string(r, e.swarm_public_key); }},
          EnrField{"member_velthorne_peer_id", P::kRequired, [](bj::Reader& r, EnrollmentRequest& e) { return bj::read_string(r, e.member_velthorne_peer_id); }},
          EnrField{"member_public_key", P::kRequired, [](bj::Reader& r, EnrollmentRequest& e) { return bj::read_string(r, e.member_public_key); }},
          EnrField{"label", P::kOptional, [](bj::Reader& r, EnrollmentRequest& e) { return bj::read_string(r, e.label); }},
          EnrField{"requested_at", P::kRequired, [](bj::Reader& r, EnrollmentRequest& e) { return bj::read_u64(r, e.requested_at); }},
          EnrField{"sig_alg", P::kOptional, [](bj::Reader& r, EnrollmentRequest& e) { return bj::read_u8(r, e.sig_alg); }},
          EnrField{"signature", P::kOptional, [](bj::Reader& r, EnrollmentRequest& e) { return bj::read_string(r, e.signature); }},
      }};
  return spec;
}

constexpr bj::CborOptions kMagnetCbor{256, true};

// Only Ed25519 is implemented; the other known tags are refused by name.
base::Status<CredentialError> check_ed25519_alg(std::uint8_t sig_alg) {
  const SigAlg alg = VEL_TRY(sig_alg_from_u8(sig_alg));
  if (alg != SigAlg::Ed25519) {
    return base::err(CredentialError::crypto("unsupported signature algorithm: " + std::string(sig_alg_name(alg))));
  }
  return {};
}

// Turns the hex secret into a fixed-size seed. The decoded buffer is wiped on the wrong-length
// path as well as after the copy, so the secret does not stay behind in that buffer when it is
// released. The error gives the length and none of the bytes.
base::Result<Ed25519Seed, CredentialError> decode_seed(std::string_view hex) {
  auto bytes = base::hex_decode(hex);
  if (!bytes) return base::err(CredentialError::crypto("bad secret hex: " + bytes.error().to_string()));
  if (bytes->size() != 32) {
    const std::size_t n = bytes->size();
    base::secure_zero(bytes->data(), bytes->size());
    return base::err(CredentialError::crypto("secret must be 32 bytes, got " + std::to_string(n)));
  }
  Ed25519Seed seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  base::secure_zero(bytes->data(), bytes->size());
  return seed;
}

}  // namespace

// Below schema 2 the signature does not cover the capabilities field, so its value is ignored here
// and the credential counts as CAP_SERVE whatever it carries. Ask this function for the rights of
// a credential instead of reading the field.
std::uint32_t effective_capabilities(const MembershipCredential& c) {
  return c.schema_version >= 2 ? c.capabilities : CAP_SERVE;
}

// ---------------------------------------------------------------- forms ----

std::string membership_credential_to_json(const MembershipCredential& c) {
  std::string out;
  out.reserve(512);
  JsonObject o(out);
  o.u64("schema_version", c.schema_version)
      .str("swarm_public_key", c.swarm_public_key)
      .str("member_public_key", c.member_public_key)
      .str("member_velthorne_peer_id", c.member_velthorne_peer_id)
      .str("swarm_label", c.swarm_label)
      .u64("issued_at", c.issued_at)
      .u64("expires_at", c.expires_at)
      .u64("capabilities", c.capabilities)
      .sig_alg(c.sig_alg)
      .str("signature", c.signature);
  o.close();
  return out;
}

bj::St read_membership_credential(bj::Reader& r, MembershipCredential& out) {
  // Resets the target first, so that an optional field absent from the input cannot keep a value
  // from an earlier read into the same object.
  out = MembershipCredential{};
  return bj::read_struct(r, credential_spec(), out);
}

bj::Res<MembershipCredential> membership_credential_from_json(std::string_view text) {
  return bj::struct_from_json(text, credential_spec());
}

bj::Res<MembershipCredential> membership_credential_from_json_slice(base::BytesView bytes) {
  return membership_credential_from_json(base::as_chars(bytes));
}

// Gives the position of a key in the field table, from 0 for schema_version to 9 for signature. An
// unknown key gives the table size, 10, so callers compare against that and not against a negative
// value.
std::size_t credential_field_index(std::string_view key) {
  const auto& f = credential_spec().fields;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i].name == key) return i;
  }
  return f.size();
}

base::Bytes membership_credential_to_cbor(const MembershipCredential& c) {
  CborWriter w;
  // The count is written before the entries and has to equal the number of fields that follow; a
  // mismatch makes the CBOR unreadable or leaves stray bytes after the map.
  w.map(10);
  cbor_field_u32(w, "schema_version", c.schema_version);
  cbor_field_str(w, "swarm_public_key", c.swarm_public_key);
  cbor_field_str(w, "member_public_key", c.member_public_key);
  cbor_field_str(w, "member_velthorne_peer_id", c.member_velthorne_peer_id);
  cbor_field_str(w, "swarm_label", c.swarm_label);
  cbor_field_u64(w, "issued_at", c.issued_at);
  cbor_field_u64(w, "expires_at", c.expires_at);
  cbor_field_u32(w, "capabilities", c.capabilities);
  cbor_field_sig_alg(w, c.sig_alg);
  cbor_field_str(w, "signature", c.signature);
  return w.take();
}

bj::Res<MembershipCredential> membership_credential_from_cbor(base::BytesView bytes) {
  return cbor_map_record(bytes, credential_spec(), MembershipCredential{}, kMagnetCbor);
}

std::string credential_to_magnet(const MembershipCredential& c) {
  return std::string(kCredMagnetPrefix) + base64url_encode(membership_credential_to_cbor(c));
}

base::Result<MembershipCredential, CredentialError> credential_from_magnet(std::string_view text) {
  // White space picked up around a pasted text is dropped before the prefix test. The prefix is
  // required here, whereas an enrollment request may also arrive as plain JSON.
  const std::string_view t = trim_unicode(text);
  if (!starts_with(t, kCredMagnetPrefix)) return base::err(CredentialError::crypto("not an velthorne:cred: string"));
  const base::Bytes body = VEL_TRY(base64url_decode(t.substr(kCredMagnetPrefix.size())));
  auto c = membership_credential_from_cbor(body);
  if (!c) return base::err(CredentialError::crypto("cbor: " + c.error().to_string()));
  return std::move(c).value();
}

// Issuing and verifying both sign over exactly this text, so changing the tag, a key name or the
// order of lines invalidates existing credentials. The signature field is left out because it is
// computed from the result. The algorithm and schema version are included, so neither can be
// altered without breaking the signature.
std::string credential_signing_text(const MembershipCredential& c) {
  SigningText t("velthorne-swarm-credential-v1");
  t.num("sig_alg", c.sig_alg)
      .num("schema_version", c.schema_version)
      .text("swarm_public_key", c.swarm_public_key)
      .text("member_public_key", c.member_public_key)
      .text("member_velthorne_peer_id", c.member_velthorne_peer_id)
      .text("swarm_label", c.swarm_label)
      .num("issued_at", c.issued_at)
      .num("expires_at", c.expires_at);
  // A schema 1 text ends at the expires_at line, and adding capabilities there would break the
  // signatures of existing schema 1 credentials. That gap is why verification restricts what such
  // a credential may carry.
  if (c.schema_version > 1) t.num("capabilities", c.capabilities);
  return t.take();
}

// ---------------------------------------------------------------- issue ----

MembershipCredential membership_credential_unsigned(std::string member_public_key, std::string member_peer_id,
                                                    std::string swarm_label, std::uint64_t issued_at,
                                                    std::uint64_t expires_at) {
  // The swarm key and signature are filled in by issue_membership_credential. Capabilities and
  // schema version keep the struct's defaults; a caller who wants other values has to set them
  // before issuing, since a schema 2 signature covers both.
  MembershipCredential c;
  c.member_public_key = std::move(member_public_key);
  c.member_velthorne_peer_id = std::move(member_peer_id);
  c.swarm_label = std::move(swarm_label);
  c.issued_at = issued_at;
  c.expires_at = expires_at;
  return c;
}

base::Result<MembershipCredential, CredentialError> issue_membership_credential(MembershipCredential c,
                                                                                std::string_view group_secret_hex) {
  Ed25519Seed seed = VEL_TRY(decode_seed(group_secret_hex));
  // The destructor wipes the seed on each way out from here on, including the early returns hidden
  // in the VEL_CHECK and VEL_TRY macros. It holds a reference and is declared after seed, so it
  // runs while seed still exists.
  struct Wipe {
    Ed25519Seed& s;
    ~Wipe() { base::secure_zero(s.data(), s.size()); }
  } wipe{seed};
  // The swarm key is derived from the secret and replaces whatever the caller put there, so the
  // named key and the signing key cannot differ. This and sig_alg have to be set before the
  // signing text is built, because the text contains both.
  c.swarm_public_key = public_key_hex(ed25519_public_key(seed));
  c.sig_alg = 1;
  // These are the limits that verification applies, so a label or member text that would be
  // refused later is refused before a signature is made.
  VEL_CHECK(check_text_field_chars(c.swarm_label, "swarm_label"));
  VEL_CHECK(check_text_field_bytes(c.member_public_key, "member_public_key"));
  VEL_CHECK(check_text_field_bytes(c.member_velthorne_peer_id, "member_velthorne_peer_id"));
  // An empty member key is reported as a missing signature, the same error verification gives for
  // it.
  if (c.member_public_key.empty()) return base::err(CredentialError::missing_signature());
  const std::string text = credential_signing_text(c);
  const Ed25519Signature sig = VEL_TRY(wrap_sign_error(ed25519_sign(seed, base::as_bytes(text))));
  c.signature = base64url_encode(sig);
  return c;
}

// ---------------------------------------------------------------- verify ----

base::Result<MembershipCredential, CredentialError> verify_membership_credential(
    const MembershipCredential& c, std::uint64_t now_ms, const std::set<std::string>& revoked) {
  // Later schemas are turned away before anything else, since the signing text for them is not
  // known here. Versions 0 and 1 continue and meet the stricter capability rule below.
  if (c.schema_version > 2) return base::err(CredentialError::unsupported_schema(c.schema_version));
  // The checks run again on the reading side because the record may not have come from the issuing
  // function. The swarm key needs no such check: parsing it below demands 32 bytes of hex, which
  // leaves no room for a line feed.
  VEL_CHECK(check_text_field_chars(c.swarm_label, "swarm_label"));
  VEL_CHECK(check_text_field_bytes(c.member_public_key, "member_public_key"));
  VEL_CHECK(check_text_field_bytes(c.member_velthorne_peer_id, "member_velthorne_peer_id"));
  if (c.signature.empty() || c.swarm_public_key.empty() || c.member_public_key.empty()) {
    return base::err(CredentialError::missing_signature());
  }
  VEL_CHECK(check_ed25519_alg(c.sig_alg));
  const Ed25519PublicKey swarm_key = VEL_TRY(parse_ed25519_public_key_hex(c.swarm_public_key));
  const base::Bytes sig = VEL_TRY(base64url_decode(c.signature));
  // The text is rebuilt from the fields exactly as spelled. A swarm key rewritten in upper-case
  // hex still decodes to the same key, but the signature no longer matches.
  const std::string text = credential_signing_text(c);
  // The key comes from the credential itself, so a pass shows that the holder of that key signed
  // it; whether it is the swarm the caller means is for the caller to compare. The checks after
  // this point judge fields whose signature has already held, apart from capabilities below schema
  // 2.
  if (!ed25519_verify(swarm_key, base::as_bytes(text), sig)) return base::err(CredentialError::bad_signature());
  // Masks out the two known rights; anything left over is refused instead of ignored, so a new
  // capability bit has to be added here before credentials that carry it will verify.
  const std::uint32_t unknown = c.capabilities & ~(CAP_SERVE | CAP_CONTROL);
  if (unknown != 0) {
    char buf[16];
    // At most "0x", eight hex digits and the terminator are written, 11 bytes in all, so the
    // 16-byte buffer is large enough.
    std::snprintf(buf, sizeof buf, "0x%x", unknown);
    return base::err(CredentialError::malformed(std::string("credential grants unknown capability bits: ") + buf));
  }
  // Only versions 0 to 2 get this far, so this concerns 0 and 1. Without it, someone could add
  // CAP_CONTROL to such a credential and the signature would still match.
  if (c.schema_version != 2 && c.capabilities != CAP_SERVE) {
    return base::err(CredentialError::malformed(
        "schema-1 credential may only grant CAP_SERVE (capabilities are unsigned at schema 1)"));
  }
  const Ed25519PublicKey member_key = VEL_TRY(parse_ed25519_public_key_hex(c.member_public_key));
  // Revocation is by key, not by spelling: an upper-case entry revokes the
  // lower-case key too.
  for (const auto& entry : revoked) {
    // The set is scanned entry by entry because a lookup by string would miss other spellings of
    // the same key. The size test has to precede std::equal, which reads as many bytes from
    // member_key as the entry holds.
    auto k = base::hex_decode(entry);
    if ((k && k->size() == 32 && std::equal(k->begin(), k->end(), member_key.begin())) ||
        same_key_text(entry, c.member_public_key)) {
      return base::err(CredentialError::revoked(c.member_public_key));
    }
  }
  // The expiry instant itself is already too late: with expires_at 1000, a time of 999 passes and
  // 1000 fails. Because revocation is tested first, a credential that is both revoked and expired
  // is reported as revoked.
  if (now_ms >= c.expires_at) return base::err(CredentialError::expired(c.expires_at, now_ms));
  return c;
}

// Complements verify_membership_credential, which shows who issued a credential but not whom it is
// being used by. This ties it to the caller's own key, and hex spelling makes no difference to the
// match.
base::Status<CredentialError> check_credential_member(const MembershipCredential& c,
                                                      std::string_view own_public_key_hex) {
  if (!same_key_text(own_public_key_hex, c.member_public_key)) {
    return base::err(CredentialError::member_key_mismatch(std::string(own_public_key_hex), c.member_public_key));
  }
  return {};
}

// ---------------------------------------------------------------- enrollment ----

std::string enrollment_request_to_json(const EnrollmentRequest& e) {
  std::string out;
  JsonObject o(out);
  o.u64("schema_version", e.schema_version)
      .str("swarm_public_key", e.swarm_public_key)
      .str("member_velthorne_peer_id", e.member_velthorne_peer_id)
      .str("member_public_key", e.member_public_key)
      .str("label", e.label)
      .u64("requested_at", e.requested_at)
      .sig_alg(e.sig_alg)
      .str("signature", e.signature);
  o.close();
  return out;
}

bj::Res<EnrollmentRequest> enrollment_request_from_json(std::string_view text) {
  return bj::struct_from_json(text, enrollment_spec());
}

base::Bytes enrollment_request_to_cbor(const EnrollmentRequest& e) {
  CborWriter w;
  // Has to equal the number of fields written below, as in the credential writer.
  w.map(8);
  cbor_field_u32(w, "schema_version", e.schema_version);
  cbor_field_str(w, "swarm_public_key", e.swarm_public_key);
  cbor_field_str(w, "member_velthorne_peer_id", e.member_velthorne_peer_id);
  cbor_field_str(w, "member_public_key", e.member_public_key);
  cbor_field_str(w, "label", e.label);
  cbor_field_u64(w, "requested_at", e.requested_at);
  cbor_field_sig_alg(w, e.sig_alg);
  cbor_field_str(w, "signature", e.signature);
  return w.take();
}

bj::Res<EnrollmentRequest> enrollment_request_from_cbor(base::BytesView bytes) {
  return cbor_map_record(bytes, enrollment_spec(), EnrollmentRequest{}, kMagnetCbor);
}

std::string enrollment_to_magnet(const EnrollmentRequest& e) {
  return std::string(kEnrollMagnetPrefix) + base64url_encode(enrollment_request_to_cbor(e));
}

base::Result<EnrollmentRequest, CredentialError> enrollment_request_from_text(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  // Anything without the prefix is treated as JSON, so a magnet text with a mistyped prefix comes
  // back with a "json: " error and not a prefix error. Neither route checks the signature.
  if (!starts_with(t, kEnrollMagnetPrefix)) {
    auto j = enrollment_request_from_json(t);
    if (!j) return base::err(CredentialError::crypto("json: " + j.error().to_string()));
    return std::move(j).value();
  }
  const base::Bytes body = VEL_TRY(base64url_decode(t.substr(kEnrollMagnetPrefix.size())));
  auto e = enrollment_request_from_cbor(body);
  if (!e) return base::err(CredentialError::crypto("cbor: " + e.error().to_string()));
  return std::move(e).value();
}

// The separate domain tag keeps a signature over a request from passing as one over a credential.
// The order of lines is part of the signed form and differs from the JSON order, with sig_alg
// first.
std::string enrollment_signing_text(const EnrollmentRequest& e) {
  SigningText t("velthorne-swarm-enroll-request-v1");
  t.num("sig_alg", e.sig_alg)
      .num("schema_version", e.schema_version)
      .text("swarm_public_key", e.swarm_public_key)
      .text("member_velthorne_peer_id", e.member_velthorne_peer_id)
      .text("member_public_key", e.member_public_key)
      .text("label", e.label)
      .num("requested_at", e.requested_at);
  return t.take();
}

base::Result<EnrollmentRequest, CredentialError> sign_enrollment_request(EnrollmentRequest e, const Ed25519Seed& seed) {
  e.sig_alg = 1;
  // The member key always follows from the seed, replacing any value the caller set, and it has to
  // be in place before the signing text is built. swarm_public_key stays as given and may be
  // empty, since it is checked only for line feeds and length.
  e.member_public_key = public_key_hex(ed25519_public_key(seed));
  VEL_CHECK(check_text_field_chars(e.label, "label"));
  VEL_CHECK(check_text_field_bytes(e.member_velthorne_peer_id, "member_velthorne_peer_id"));
  VEL_CHECK(check_text_field_bytes(e.swarm_public_key, "swarm_public_key"));
  const std::string text = enrollment_signing_text(e);
  const Ed25519Signature sig = VEL_TRY(wrap_sign_error(ed25519_sign(seed, base::as_bytes(text))));
  e.signature = base64url_encode(sig);
  return e;
}

// Checks the request against the member key it names, so success shows that the sender holds the
// matching secret. It does not admit the member; that takes a credential signed with the group
// secret. The field checks come first, because the signing text is unambiguous only for values
// without line feeds.
base::Status<CredentialError> verify_enrollment_request(const EnrollmentRequest& e) {
  VEL_CHECK(check_text_field_chars(e.label, "label"));
  VEL_CHECK(check_text_field_bytes(e.member_velthorne_peer_id, "member_velthorne_peer_id"));
  VEL_CHECK(check_text_field_bytes(e.swarm_public_key, "swarm_public_key"));
  if (e.signature.empty() || e.member_public_key.empty()) return base::err(CredentialError::missing_signature());
  VEL_CHECK(check_ed25519_alg(e.sig_alg));
  const Ed25519PublicKey key = VEL_TRY(parse_ed25519_public_key_hex(e.member_public_key));
  const base::Bytes sig = VEL_TRY(base64url_decode(e.signature));
  const std::string text = enrollment_signing_text(e);
  if (!ed25519_verify(key, base::as_bytes(text), sig)) return base::err(CredentialError::bad_signature());
  return {};
}

std::optional<std::string> magnet_size_error(std::string_view text, bool enrollment) {
  // The size is measured in bytes after trimming, so surrounding white space does not count. A
  // text of exactly 65536 bytes is accepted, and an empty optional means there is nothing to
  // report.
  if (trim_unicode(text).size() <= kMaxMagnetBytes) return std::nullopt;
  return std::string(enrollment ? "enrollment request too large (> " : "credential too large (> ") +
         std::to_string(kMaxMagnetBytes) + " bytes)";
}

}  // namespace protocol
