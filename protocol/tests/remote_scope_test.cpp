/*
 * Checks the signed command that sets a model's scope, and its Applied or Refused acknowledgement,
 * as JSON and, for the command, as a signature. signed_command() embeds a credential naming the
 * public key of seed 2 and signs with that seed, so check_text() needs nothing beyond the command
 * itself. The tests then alter the JSON or a copy of the command and compare error texts, often
 * down to the column. Reading and signature checking are separate steps: a command without a
 * signature can be read, and is refused when checked.
 */
#include "protocol/src/remote_scope.hpp"

#include <gtest/gtest.h>

#include "protocol/src/conventions.hpp"

namespace VELTHORNE_UNITY_ID {

using protocol::RemoteScopeSet;

protocol::Ed25519Seed seed_of(std::uint8_t b) {
  protocol::Ed25519Seed s;
  s.fill(b);
  return s;
}
std::string pub_hex(std::uint8_t b) { return protocol::public_key_hex(protocol::ed25519_public_key(seed_of(b))); }

// The swarm number picks the issuing key by repeating one digit 64 times, so 7 gives 64 sevens; it
// must stay within 0 to 9 to be a digit. The member key is the same whichever swarm is chosen.
protocol::MembershipCredential control_credential(std::uint8_t swarm = 1) {
  auto c = protocol::membership_credential_unsigned(pub_hex(2), "p", "team", 1, 1000000);
  c.schema_version = 2;
  c.capabilities = 3;
  return *protocol::issue_membership_credential(c, std::string(64, static_cast<char>('0' + swarm)));
}

RemoteScopeSet signed_command() {
  RemoteScopeSet c;
  c.model_id = "llama/8b/int4/abc";
  c.scope = "private";
  c.issued_at_ms = 123456;
  c.credential = control_credential();
  // The seed must belong to the member key in control_credential(), since that is the key the
  // signature is checked against.
  return *protocol::sign_remote_scope_set(c, seed_of(2));
}

// Folds both outcomes into one string, so a failed comparison prints the actual error.
std::string check_text(const RemoteScopeSet& c) {
  auto r = protocol::check_remote_scope_signature(c);
  return r ? "ok" : r.error();
}

TEST(RemoteScope, JsonFormAndSigningText) {
  const RemoteScopeSet c = signed_command();
  const base::Bytes json = protocol::remote_scope_set_to_json(c);
  EXPECT_EQ(base::as_chars(json), R"({"schema_version":1,"model_id":"llama/8b/int4/abc","scope":"private","issued_at_ms":123456,"credential":)" +
                                      protocol::membership_credential_to_json(c.credential) + R"(,"command_sig":")" +
                                      c.command_sig + "\"}");
  auto back = protocol::remote_scope_set_from_json(json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
  // The signed text has no newline at the end and stands for the credential by its swarm key
  // alone, while the JSON carries the whole credential.
  EXPECT_EQ(protocol::remote_scope_signing_text(c), "velthorne-remote-scope-set-v1\nschema_version=1\nswarm_public_key=" +
                                                        c.credential.swarm_public_key +
                                                        "\nmodel_id=llama/8b/int4/abc\nscope=private\nissued_at_ms=123456");
  EXPECT_EQ(check_text(c), "ok");
}

TEST(RemoteScope, Reading) {
  const std::string cred = protocol::membership_credential_to_json(control_credential());
  auto no_sig = protocol::remote_scope_set_from_json(base::as_bytes(R"({"model_id":"m","scope":"global","issued_at_ms":5,"credential":)" + cred + "}"));
  ASSERT_TRUE(no_sig);
  // The JSON left out schema_version, which reads as 1. The signing text carries the filled-in
  // value, so omitting it and writing 1 are signed alike.
  EXPECT_EQ(no_sig->schema_version, 1u);
  EXPECT_NE(protocol::remote_scope_signing_text(*no_sig).find("\nschema_version=1\n"), std::string::npos);
  EXPECT_EQ(check_text(*no_sig), "missing command signature");
  // Columns count from 1. A missing field is reported at the closing brace, so the 45-character
  // first case gives 45, and a duplicate at the colon after the repeated key, here 27. A record
  // may also be an array in field order: five elements pass because the sixth, the signature, may
  // be left out, but three are too few.
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"model_id":"m","scope":"s","issued_at_ms":5})", "decode remote-scope-set: missing field `credential` at line 1 column 45"},
      {R"({"model_id":"m","model_id":"m"})", "decode remote-scope-set: duplicate field `model_id` at line 1 column 27"},
      {R"([1,"m","s"])", "decode remote-scope-set: invalid length 3, expected struct RemoteScopeSet with 6 elements at line 1 column 11"},
      {R"([1,"m","s",5,)" + cred + "]", "ok"},
      {R"({"model_id":"m","scope":"s","issued_at_ms":5,"credential":{"swarm_public_key":"x"}})",
       "decode remote-scope-set: missing field `member_public_key` at line 1 column 82"},
      {R"({"model_id":"m","scope":"s","issued_at_ms":5,"credential":)" + cred + "} x",
       "decode remote-scope-set: trailing characters"},
  };
  for (const auto& k : cases) {
    auto r = protocol::remote_scope_set_from_json(base::as_bytes(k.json));
    const std::string got = r ? std::string("ok") : r.error();
    // Compares just the start of the result, so a case can leave off a column that depends on the
    // credential's length, as the trailing characters case does.
    EXPECT_EQ(got.substr(0, k.want.size()), k.want) << k.json;
  }
  // Deep nesting under a key the record does not know is skipped without recursion.
  std::string deep = R"({"model_id":"m","scope":"s","issued_at_ms":5,"x":)" + std::string(100000, '[') +
                     std::string(100000, ']') + R"(,"credential":)" + cred + "}";
  EXPECT_TRUE(protocol::remote_scope_set_from_json(base::as_bytes(deep)));
}

TEST(RemoteScope, SignatureCoversCommandNotCredentialDetails) {
  const RemoteScopeSet c = signed_command();
  for (auto edit : std::vector<std::function<void(RemoteScopeSet&)>>{
           [](auto& x) { x.model_id += "x"; }, [](auto& x) { x.scope = "global"; }, [](auto& x) { x.issued_at_ms += 1; },
           [](auto& x) { x.credential = control_credential(7); }}) {
    RemoteScopeSet x = c;
    edit(x);
    // Another swarm's credential names the same member key but a different swarm key.
    EXPECT_EQ(check_text(x), "command signature does not verify against the credential's member key");
  }
  // The label and expiry are not in the signing text, so changing them leaves the command
  // signature good. An "ok" here therefore says nothing about the credential's own details.
  RemoteScopeSet label = c;
  label.credential.swarm_label = "renamed";
  label.credential.expires_at += 1;
  EXPECT_EQ(check_text(label), "ok");
  RemoteScopeSet bad_key = c;
  // Three digits are not valid hex, while "abcd" decodes to two bytes, too few for a 32-byte key,
  // so the two values fail at different steps.
  bad_key.credential.member_public_key = "abc";
  EXPECT_EQ(check_text(bad_key).rfind("bad member key hex: ", 0), 0u);
  bad_key.credential.member_public_key = "abcd";
  EXPECT_EQ(check_text(bad_key).rfind("bad member ed25519 key: ", 0), 0u);
  RemoteScopeSet bad64 = c;
  // A 64-byte signature takes 88 base64 characters, the last two of them padding. Keeping 86
  // removes just the padding, which the decoder insists on.
  bad64.command_sig = c.command_sig.substr(0, 86);
  EXPECT_EQ(check_text(bad64).rfind("base64: ", 0), 0u);

  // The two times may differ by up to 300000 in either direction, limit included: 1300000 against
  // 1000000 passes, and one more fails.
  EXPECT_TRUE(protocol::remote_scope_timestamp_ok(1000000, 1300000));
  EXPECT_FALSE(protocol::remote_scope_timestamp_ok(1000000, 1300001));
  EXPECT_TRUE(protocol::remote_scope_timestamp_ok(1300000, 1000000));
  EXPECT_FALSE(protocol::remote_scope_timestamp_ok(1300001, 1000000));
}

TEST(RemoteScopeAck, Forms) {
  using protocol::RemoteScopeAck;
  const RemoteScopeAck applied = protocol::RemoteScopeApplied{"m", "device"};
  const RemoteScopeAck refused = protocol::RemoteScopeRefused{"no"};
  EXPECT_EQ(protocol::remote_scope_ack_to_json(applied), R"({"Applied":{"model_id":"m","scope":"device"}})");
  EXPECT_EQ(protocol::remote_scope_ack_to_json(refused), R"({"Refused":"no"})");
  for (const auto& a : {applied, refused}) {
    auto r = protocol::remote_scope_ack_from_json(base::as_bytes(protocol::remote_scope_ack_to_json(a)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, a);
  }
  // An ack is an object with exactly one key. A bare variant name is refused because its data is
  // missing, and a second key is refused even after a complete first entry. The fields of Applied
  // may also come as an array in order.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("Applied")", "decode ack: invalid type: unit variant, expected struct variant at line 1 column 9"},
      {R"("Refused")", "decode ack: invalid type: unit variant, expected newtype variant at line 1 column 9"},
      {R"({"Other":1})", "decode ack: unknown variant `Other`, expected `Applied` or `Refused` at line 1 column 9"},
      {R"({"Applied":{"model_id":"m"}})", "decode ack: missing field `scope` at line 1 column 27"},
      {R"({"Applied":{"model_id":"m","model_id":"m","scope":"s"}})", "decode ack: duplicate field `model_id` at line 1 column 38"},
      {R"({"Refused":"a","Applied":{}})", "decode ack: invalid value: map, expected map with a single key at line 1 column 25"},
      {R"({"Applied":["m","s"]})", "ok"},
  };
  for (const auto& k : cases) {
    auto r = protocol::remote_scope_ack_from_json(base::as_bytes(k.json));
    EXPECT_EQ(r ? std::string("ok") : r.error(), k.want) << k.json;
  }
}

}  // namespace
