/*
 * Follows a membership credential from an unsigned draft through issuing, encoding and
 * verification, and an enrollment request through signing, reading and verification. The swarm's
 * secret signs credentials, while the member's own seed signs requests. Seed 1 mostly plays the
 * swarm and seed 2 the member. Many cases start from a valid signed object and change one field,
 * so the message shows which check answers first. Verification takes the time and the revoked keys
 * as arguments, which keeps the results independent of the clock.
 */
#include "protocol/src/credential.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "protocol/src/conventions.hpp"

namespace VELTHORNE_UNITY_ID {

using protocol::CredentialError;
using protocol::MembershipCredential;

// Used to write expected CBOR with readable names between hand-written heads.
std::string ascii_hex(std::string_view s) { return base::hex_encode(base::as_bytes(s)); }

protocol::Ed25519Seed seed_of(std::uint8_t b) {
  protocol::Ed25519Seed s;
  s.fill(b);
  return s;
}
// Issuing takes the secret as hex text, not as a seed.
std::string hex_of(const protocol::Ed25519Seed& s) { return base::hex_encode(s); }
// Matches hex_of(seed_of(b)): the first is the secret and this is the public key that belongs to
// it.
std::string pub_hex(std::uint8_t b) { return protocol::public_key_hex(protocol::ed25519_public_key(seed_of(b))); }

// Schema and capabilities are set before issuing, so the signature is made over them wherever the
// schema covers them. Issuing does not refuse bad capability values, and the verification table
// depends on that to obtain properly signed credentials with bits that must be turned down.
MembershipCredential issued(std::uint32_t schema, std::uint32_t caps) {
  // The last two arguments are issued_at and expires_at; the default time in verify_text lies
  // between them.
  auto c = protocol::membership_credential_unsigned(pub_hex(2), "peer-2", "team", 1000, 5000);
  c.schema_version = schema;
  c.capabilities = caps;
  auto r = protocol::issue_membership_credential(c, hex_of(seed_of(1)));
  EXPECT_TRUE(r) << r.error().to_string();
  return *r;
}

// Gives "ok" or the error text, with nothing revoked unless a test passes a set of member keys.
std::string verify_text(const MembershipCredential& c, std::uint64_t now = 2000, const std::set<std::string>& revoked = {}) {
  auto r = protocol::verify_membership_credential(c, now, revoked);
  return r ? "ok" : r.error().to_string();
}

// Hand-derived CBOR of a small credential: map(10), text heads 0x60+len
// (24 bytes needs 0x78 0x18), 1000 = 19 03e8, 70000 = 1a 00011170.
TEST(CredentialForms, GoldenCborAndSigningText) {
  MembershipCredential c;
  c.schema_version = 2;
  c.swarm_public_key = "aa";
  c.member_public_key = "bb";
  c.member_velthorne_peer_id = "p";
  c.swarm_label = "L";
  c.issued_at = 1000;
  c.expires_at = 70000;
  c.capabilities = 3;
  // The opening aa is the map head, a0 plus 10 entries, and is unrelated to the swarm key "aa",
  // which appears as 62 6161.
  const std::string want = "aa" "6e" + ascii_hex("schema_version") + "02" "70" + ascii_hex("swarm_public_key") + "62" +
                           ascii_hex("aa") + "71" + ascii_hex("member_public_key") + "62" + ascii_hex("bb") + "7818" +
                           ascii_hex("member_velthorne_peer_id") + "61" + ascii_hex("p") + "6b" + ascii_hex("swarm_label") +
                           "61" + ascii_hex("L") + "69" + ascii_hex("issued_at") + "1903e8" "6a" + ascii_hex("expires_at") +
                           "1a00011170" "6c" + ascii_hex("capabilities") + "03" "67" + ascii_hex("sig_alg") + "01" "69" +
                           ascii_hex("signature") + "60";
  const base::Bytes cbor = protocol::membership_credential_to_cbor(c);
  EXPECT_EQ(base::hex_encode(cbor), want);
  // A magnet is the fixed prefix followed by the padded base64url of the CBOR bytes.
  EXPECT_EQ(protocol::credential_to_magnet(c), "velthorne:cred:" + protocol::base64url_encode(cbor));
  // The algorithm comes right after the tag, so it is signed as well, and the signature itself is
  // left out.
  EXPECT_EQ(protocol::credential_signing_text(c),
            "velthorne-swarm-credential-v1\nsig_alg=1\nschema_version=2\nswarm_public_key=aa\nmember_public_key=bb\n"
            "member_velthorne_peer_id=p\nswarm_label=L\nissued_at=1000\nexpires_at=70000\ncapabilities=3");
  // Dropping to schema 1 removes the capabilities line from the signed text, while the JSON below
  // still carries the field. The value can then be changed without breaking the signature, hence
  // the extra schema 1 rule in verification.
  c.schema_version = 1;
  EXPECT_EQ(protocol::credential_signing_text(c).find("capabilities"), std::string::npos);
  EXPECT_EQ(protocol::membership_credential_to_json(c),
            R"({"schema_version":1,"swarm_public_key":"aa","member_public_key":"bb","member_velthorne_peer_id":"p",)"
            R"("swarm_label":"L","issued_at":1000,"expires_at":70000,"capabilities":3,"sig_alg":1,"signature":""})");
}

TEST(CredentialForms, RoundTripsAndMagnetText) {
  const auto c = issued(2, 3);
  auto j = protocol::membership_credential_from_json(protocol::membership_credential_to_json(c));
  ASSERT_TRUE(j) << j.error().to_string();
  EXPECT_EQ(*j, c);
  const std::string magnet = protocol::credential_to_magnet(c);
  EXPECT_EQ(magnet, protocol::credential_to_magnet(c));  // deterministic
  auto m = protocol::credential_from_magnet("  " + magnet + "\n");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(*m, c);
  // Verifying the decoded copy shows that no signed field was altered on the way.
  EXPECT_EQ(verify_text(*m), "ok");
  // The prefix must be in lower case; 15 is its length, so the body itself is unchanged.
  auto upper = protocol::credential_from_magnet("VELTHORNE:CRED:" + magnet.substr(15));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().to_string(), "crypto error: not an velthorne:cred: string");
  auto bad64 = protocol::credential_from_magnet("velthorne:cred:@@@@");
  ASSERT_FALSE(bad64);
  EXPECT_EQ(bad64.error().to_string().rfind("crypto error: base64 decode: ", 0), 0u);
  // A body that is not a map.
  auto arr = protocol::credential_from_magnet("velthorne:cred:" + protocol::base64url_encode(base::Bytes{0x80}));
  ASSERT_FALSE(arr);
  // The byte 80 is an empty CBOR array. CBOR input has to be a map, although the JSON reader also
  // takes an array of fields.
  EXPECT_EQ(arr.error().to_string(), "crypto error: cbor: invalid type: sequence, expected struct MembershipCredential");
  // The flag selects the wording, for an enrollment request or a credential.
  EXPECT_EQ(protocol::magnet_size_error(std::string(65537, 'a'), false), "credential too large (> 65536 bytes)");
  EXPECT_EQ(protocol::magnet_size_error(std::string(65537, 'a'), true), "enrollment request too large (> 65536 bytes)");
  // The limit applies after trimming: 65538 characters with a space at each end leave exactly
  // 65536, which is allowed.
  EXPECT_EQ(protocol::magnet_size_error(" " + std::string(65536, 'a') + " ", true), std::nullopt);
}

TEST(CredentialForms, JsonReadingRules) {
  // The unknown field is skipped together with its nested content. Left-out fields get defaults,
  // and an absent schema reads as 1 here, whereas a card's reads as 2.
  auto d = protocol::membership_credential_from_json(
      R"({"swarm_public_key":"s","member_public_key":"m","issued_at":1,"expires_at":2,"extra":{"x":[1]}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->schema_version, 1u);
  EXPECT_EQ(d->capabilities, protocol::CAP_SERVE);
  EXPECT_EQ(d->sig_alg, 1);
  // The expected text includes the path to the value where there is one, such as [0] or sig_alg.
  // An array is read by position and needs all 10 elements, so ["s","m"] already fails at element
  // 0, where a number belongs. A repeated key is refused instead of the last one winning, and a
  // second value after the object counts as trailing characters.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"member_public_key":"m","issued_at":1,"expires_at":2})", "missing field `swarm_public_key` at line 1 column 54"},
      {R"({"swarm_public_key":"s","swarm_public_key":"s"})", "duplicate field `swarm_public_key` at line 1 column 43"},
      {R"([1,"s"])", "invalid length 2, expected struct MembershipCredential with 10 elements at line 1 column 7"},
      {R"(["s","m"])", "[0]: invalid type: string \"s\", expected u32 at line 1 column 4"},
      {R"([1,"s","m","","",1,2,1,1,""])", "ok"},
      {R"({"swarm_public_key":"s","member_public_key":"m","issued_at":1,"expires_at":2,"sig_alg":256})",
       "sig_alg: invalid value: integer `256`, expected u8 at line 1 column 90"},
      {R"({"swarm_public_key":"s","member_public_key":"m","issued_at":1,"expires_at":2} [])",
       "trailing characters at line 1 column 79"},
  };
  for (const auto& c : cases) {
    auto r = protocol::membership_credential_from_json(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string_with_path(), c.want) << c.text;
  }
  // Indexes count from 0 in encoding order. An unknown name gives 10, the number of fields, which
  // is one past the last valid index.
  EXPECT_EQ(protocol::credential_field_index("expires_at"), 6u);
  EXPECT_EQ(protocol::credential_field_index("nope"), 10u);
}

TEST(CredentialIssue, SecretsAndKeys) {
  auto c = protocol::membership_credential_unsigned(pub_hex(2), "p", "l", 1, 2);
  c.swarm_public_key = pub_hex(9);  // wrong: replaced by the secret's key
  auto r = protocol::issue_membership_credential(c, hex_of(seed_of(1)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->swarm_public_key, pub_hex(1));
  // A 64-byte signature takes 88 characters of padded base64.
  EXPECT_EQ(r->signature.size(), 88u);
  // 62 digits decode to 31 bytes, so this gets past the hex step and fails on length, while "xy"
  // fails on the hex itself.
  auto short_secret = protocol::issue_membership_credential(c, std::string(62, 'a'));
  ASSERT_FALSE(short_secret);
  EXPECT_EQ(short_secret.error().to_string(), "crypto error: secret must be 32 bytes, got 31");
  auto bad_hex = protocol::issue_membership_credential(c, "xy");
  ASSERT_FALSE(bad_hex);
  EXPECT_EQ(bad_hex.error().to_string().rfind("crypto error: bad secret hex: ", 0), 0u);
  c.member_public_key.clear();
  auto no_member = protocol::issue_membership_credential(c, hex_of(seed_of(1)));
  ASSERT_FALSE(no_member);
  // An empty member key shares its error kind with a missing signature.
  EXPECT_EQ(no_member.error().kind, CredentialError::Kind::kMissingSignature);
  // The member key is still empty here, so the label message shows that field limits are checked
  // before missing keys.
  c.swarm_label = std::string(129, 'x');
  EXPECT_EQ(protocol::issue_membership_credential(c, hex_of(seed_of(1))).error().to_string(),
            "malformed: swarm_label exceeds 128 chars");
}

TEST(CredentialVerify, SchemaCapabilitiesAndTime) {
  // Bits 1 and 2 are the known ones, and the message shows what is left after masking them: 5
  // leaves 0x4 and 0xFFFFFFFF leaves 0xfffffffc. Schema 1 with 5 breaks two rules and reports the
  // unknown bits, so that check comes first. Granting nothing at all is valid, and schema 0 passes
  // with the serve bit.
  struct Case {
    std::uint32_t schema, caps;
    const char* want;
  } cases[] = {
      {2, 3, "ok"},
      {2, 0, "ok"},
      {1, 1, "ok"},
      {0, 1, "ok"},
      {1, 3, "malformed: schema-1 credential may only grant CAP_SERVE (capabilities are unsigned at schema 1)"},
      {2, 4, "malformed: credential grants unknown capability bits: 0x4"},
      {1, 5, "malformed: credential grants unknown capability bits: 0x4"},
      {2, 0xFFFFFFFF, "malformed: credential grants unknown capability bits: 0xfffffffc"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_text(issued(c.schema, c.caps)), c.want) << c.schema << "/" << c.caps;

  auto v3 = issued(2, 1);
  v3.schema_version = 3;
  // With the signature gone too, the schema message shows that the version is checked before
  // anything is said about the signature.
  v3.signature.clear();
  EXPECT_EQ(verify_text(v3), "unsupported schema version 3");

  const auto c = issued(2, 3);
  // The credential is expired from the second that equals expires_at; 4999 is the last valid one.
  EXPECT_EQ(verify_text(c, 5000), "credential expired (expires_at=5000 now=5000)");
  EXPECT_EQ(verify_text(c, 4999), "ok");
  EXPECT_EQ(verify_text(c, 0), "ok");  // issued_at is not compared with now

  // Schema 1 leaves the capabilities outside the signature: a change shows
  // up as the schema-1 refusal, not as a bad signature.
  auto s1 = issued(1, 1);
  s1.capabilities = 2;
  EXPECT_EQ(verify_text(s1), "malformed: schema-1 credential may only grant CAP_SERVE (capabilities are unsigned at schema 1)");
  auto s2 = c;
  // 1 is a permitted value at schema 2, so the signature is the check that notices the change.
  s2.capabilities = 1;
  EXPECT_EQ(verify_text(s2), "signature verification failed");
}

TEST(CredentialVerify, EverySignedFieldIsCovered) {
  const auto base_cred = issued(2, 3);
  // Each edit keeps the credential acceptable to the earlier checks, otherwise another message
  // would hide the signature result. That is why moving to schema 1 also lowers the capabilities
  // to 1, and why the replacement keys are real public keys. A new signed field should get an
  // entry here.
  std::vector<std::pair<const char*, std::function<void(MembershipCredential&)>>> edits = {
      {"schema_version", [](MembershipCredential& c) { c.schema_version = 1; c.capabilities = 1; }},
      {"member_public_key", [](MembershipCredential& c) { c.member_public_key = pub_hex(3); }},
      {"member_velthorne_peer_id", [](MembershipCredential& c) { c.member_velthorne_peer_id += "x"; }},
      {"swarm_label", [](MembershipCredential& c) { c.swarm_label = "other"; }},
      {"issued_at", [](MembershipCredential& c) { c.issued_at += 1; }},
      {"expires_at", [](MembershipCredential& c) { c.expires_at += 1; }},
      {"capabilities", [](MembershipCredential& c) { c.capabilities = 2; }},
      {"swarm_public_key", [](MembershipCredential& c) { c.swarm_public_key = pub_hex(4); }},
  };
  for (auto& [name, edit] : edits) {
    // Works on a copy, so edits do not pile up.
    auto c = base_cred;
    edit(c);
    EXPECT_EQ(verify_text(c), "signature verification failed") << name;
  }
}

TEST(CredentialVerify, AlgorithmSignatureAndKeyFailures) {
  const auto c = issued(2, 3);
  // 0 and 255 name no algorithm, while 2 and 3 are recognised but cannot be verified, and the two
  // groups get different messages.
  struct Case {
    std::uint8_t alg;
    const char* want;
  } algs[] = {{0, "crypto error: unknown signature algorithm discriminant: 0"},
              {2, "crypto error: unsupported signature algorithm: MlDsa65"},
              {3, "crypto error: unsupported signature algorithm: HybridEd25519MlDsa65"},
              {255, "crypto error: unknown signature algorithm discriminant: 255"}};
  for (const auto& a : algs) {
    auto x = c;
    x.sig_alg = a.alg;
    EXPECT_EQ(verify_text(x), a.want);
  }
  auto nosig = c;
  nosig.signature.clear();
  EXPECT_EQ(verify_text(nosig), "missing signature or public key");
  auto nokey = c;
  // An empty swarm key gives the same message as an empty signature.
  nokey.swarm_public_key.clear();
  EXPECT_EQ(verify_text(nokey), "missing signature or public key");
  // 63 and 65 decoded bytes verify as false, not as decoding errors.
  for (std::size_t n : {63u, 65u}) {
    auto x = c;
    x.signature = protocol::base64url_encode(base::Bytes(n, 1));
    EXPECT_EQ(verify_text(x), "signature verification failed") << n;
  }
  auto unpadded = c;
  // Drops the two padding characters, which makes the text undecodable, unlike the wrong lengths
  // above, which decode and then fail to verify.
  unpadded.signature = c.signature.substr(0, 86);
  EXPECT_EQ(verify_text(unpadded).rfind("crypto error: base64 decode: ", 0), 0u);
  auto upper = c;
  for (char& ch : upper.swarm_public_key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The signing text carries the key as stored, so a re-cased key no longer verifies.
  EXPECT_EQ(verify_text(upper), "signature verification failed");
  auto newline = c;
  // The message is about the newline and not the signature, so fields are checked first. Without
  // that rule, a value such as "a\nb" would run over into a further line of the signing text.
  newline.member_velthorne_peer_id = "a\nb";
  EXPECT_EQ(verify_text(newline), "malformed: member_velthorne_peer_id contains a newline: \"a\\nb\"");
}

TEST(CredentialVerify, RevocationComparesKeysNotSpelling) {
  const auto c = issued(2, 3);
  std::string upper = c.member_public_key;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The message shows the key as the credential spells it, whichever spelling the revocation set
  // used.
  EXPECT_EQ(verify_text(c, 2000, {c.member_public_key}), "credential revoked for member " + c.member_public_key);
  EXPECT_EQ(verify_text(c, 2000, {upper}), "credential revoked for member " + c.member_public_key);
  // An entry that is not hex matches nothing and does not make verification fail.
  EXPECT_EQ(verify_text(c, 2000, {pub_hex(7), "not hex"}), "ok");

  EXPECT_TRUE(protocol::check_credential_member(c, upper));
  // The second argument is the expected key, and it is compared by value, so the upper-case form
  // above is accepted.
  auto mismatch = protocol::check_credential_member(c, pub_hex(7));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "member key mismatch: expected=" + pub_hex(7) + " found=" + c.member_public_key);
  // Both results equal the bits that were granted when the credential was issued.
  EXPECT_EQ(protocol::effective_capabilities(issued(1, 1)), protocol::CAP_SERVE);
  EXPECT_EQ(protocol::effective_capabilities(issued(2, 2)), protocol::CAP_CONTROL);
}

TEST(Enrollment, SigningTextOrderAndChecks) {
  // The member key is left empty on purpose, since signing sets it from the seed.
  protocol::EnrollmentRequest e;
  e.swarm_public_key = pub_hex(1);
  e.member_velthorne_peer_id = "peer";
  e.label = "laptop";
  e.requested_at = 42;
  auto s = protocol::sign_enrollment_request(e, seed_of(2));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->member_public_key, pub_hex(2));
  // The peer id precedes the member key here, the reverse of the credential's signing text.
  // Swapping them would make existing requests fail to verify.
  EXPECT_EQ(protocol::enrollment_signing_text(*s), "velthorne-swarm-enroll-request-v1\nsig_alg=1\nschema_version=1\nswarm_public_key=" +
                                                       pub_hex(1) + "\nmember_velthorne_peer_id=peer\nmember_public_key=" +
                                                       pub_hex(2) + "\nlabel=laptop\nrequested_at=42");
  EXPECT_TRUE(protocol::verify_enrollment_request(*s));
  // The request's schema version is itself signed, so raising it to 2 fails on the signature. The
  // member key has no entry here.
  for (auto edit : std::vector<std::function<void(protocol::EnrollmentRequest&)>>{
           [](auto& r) { r.label = "x"; }, [](auto& r) { r.requested_at = 43; }, [](auto& r) { r.schema_version = 2; },
           [](auto& r) { r.member_velthorne_peer_id = "q"; }, [](auto& r) { r.swarm_public_key = pub_hex(3); }}) {
    auto x = *s;
    edit(x);
    EXPECT_EQ(protocol::verify_enrollment_request(x).error().to_string(), "signature verification failed");
  }
  auto nosig = *s;
  nosig.signature.clear();
  EXPECT_EQ(protocol::verify_enrollment_request(nosig).error().to_string(), "missing signature or public key");

  // Magnet and JSON texts.
  const std::string magnet = protocol::enrollment_to_magnet(*s);
  // One reader takes both forms, a magnet with white space around it and, below, plain JSON.
  auto m = protocol::enrollment_request_from_text("\n" + magnet + " ");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, *s);
  auto j = protocol::enrollment_request_from_text(protocol::enrollment_request_to_json(*s));
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, *s);
  auto missing = protocol::enrollment_request_from_text(R"({"member_velthorne_peer_id":"p","member_public_key":"k"})");
  ASSERT_FALSE(missing);
  // Column 56 is the closing brace, the point where the missing field becomes certain.
  EXPECT_EQ(missing.error().to_string(), "crypto error: json: missing field `requested_at` at line 1 column 56");
  auto unsigned_req = protocol::enrollment_request_from_text(R"({"member_velthorne_peer_id":"p","member_public_key":"k","requested_at":1})");
  ASSERT_TRUE(unsigned_req);
  // Reading succeeds without a swarm key, label or signature, so a parsed request proves nothing
  // until it has been verified.
  EXPECT_EQ(protocol::verify_enrollment_request(*unsigned_req).error().to_string(), "missing signature or public key");
  // The byte a1 announces a map with one entry and then the input ends, so the CBOR step is what
  // fails.
  auto bad_cbor = protocol::enrollment_request_from_text("velthorne:enroll:" + protocol::base64url_encode(base::Bytes{0xa1}));
  ASSERT_FALSE(bad_cbor);
  EXPECT_EQ(bad_cbor.error().to_string().rfind("crypto error: cbor: ", 0), 0u);
}

}  // namespace
