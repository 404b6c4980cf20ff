// Swarm credential authorisation: each refusal, capabilities by schema, and
// the owned-swarm cache following the directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agent/src/provider/swarm_auth.hpp"
#include "agent/src/swarms/store.hpp"
#include "base/hex.hpp"
#include "protocol/src/conventions.hpp"
#include "protocol/src/sig.hpp"

namespace agent::provider {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;
// Fixed "now" handed to authorize() and used to date the credentials, so expiry results never
// depend on the real clock.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Stands in for the swarm record reader: the three fields the cache keeps.
std::optional<OwnedSwarmRecord> test_reader(base::BytesView b) {
  // at() throws when role or swarm_public_key is missing, and parse() throws on bad JSON. Either
  // way the result is nullopt, so no exception reaches the caller.
  try {
    auto j = nlohmann::json::parse(base::as_chars(b));
    OwnedSwarmRecord r;
    // A role other than "owner" still gives a record, with owner false; the file is not dropped
    // here.
    r.owner = j.at("role") == "owner";
    r.swarm_public_key = j.at("swarm_public_key");
    // revoked is optional: value() falls back to an empty array when the key is absent.
    for (const auto& k : j.value("revoked", nlohmann::json::array())) r.revoked.insert(k.get<std::string>());
    return r;
  } catch (...) {
    return std::nullopt;
  }
}

// One random key pair per object. The three text forms derive from the same seed, so two Keys
// objects stand for two different identities.
struct Keys {
  protocol::Ed25519Seed seed = protocol::ed25519_random_seed();
  std::string pk_hex() const { return protocol::public_key_hex(protocol::ed25519_public_key(seed)); }
  std::string seed_hex() const { return base::hex_encode(seed); }
  std::string peer_id() const { return protocol::libp2p_peer_id_text(protocol::ed25519_public_key(seed)); }
};

// GoogleTest builds a new fixture object for each test, so each gets its own directory and fresh
// swarm_ and member_ keys. The directory starts with one record, owned.json, for swarm_ as owner.
class SwarmAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array: mkdtemp fills in the X characters in place and returns a pointer
    // to that same buffer.
    char tmpl[] = "/tmp/swarms-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    write_record("owned", swarm_.pk_hex(), "owner", {});
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_record(const std::string& stem, const std::string& key, const std::string& role,
                    std::vector<std::string> revoked) {
    nlohmann::json j{{"swarm_public_key", key}, {"role", role}, {"revoked", revoked}};
    // Opening truncates, so reusing a stem replaces that record. The temporary stream closes at
    // the end of the statement, so the text is written out before the next authorize() call.
    std::ofstream(dir_ / (stem + ".json")) << j.dump();
  }

  // Issues a credential in which swarm is the signer and member the holder. It is dated 1000
  // before kNow and by default expires 60000 after it. If issuing fails, the expectation records
  // it and an empty credential is returned, so the optional-like result is never dereferenced
  // without a value.
  protocol::MembershipCredential credential(const Keys& swarm, const Keys& member, std::uint32_t schema,
                                            std::uint32_t caps, std::uint64_t expires = kNow + 60'000) {
    auto u = protocol::membership_credential_unsigned(member.pk_hex(), "0123456789abcdef", "team", kNow - 1000, expires);
    // Schema and capabilities are set before issuing, so that the credential is signed with them
    // in place.
    u.schema_version = schema;
    u.capabilities = caps;
    auto c = protocol::issue_membership_credential(u, swarm.seed_hex());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
    return c ? *c : protocol::MembershipCredential{};
  }

  fs::path dir_;
  Keys swarm_, member_;
};

TEST_F(SwarmAuth, Refusals) {
  SwarmsDir d(dir_, test_reader);
  auto r = d.authorize(std::nullopt, member_.peer_id(), protocol::CAP_SERVE, kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "this model is private — a swarm membership credential is required");

  // A swarm this provider is only a member of.
  Keys other;
  // Written after the directory object has already answered a call, so this case also relies on
  // the new file being noticed. The credential is properly signed; the record's role is what
  // causes the refusal.
  write_record("member-of", other.pk_hex(), "member", {});
  r = d.authorize(credential(other, member_, 1, 1), member_.peer_id(), protocol::CAP_SERVE, kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "not authorised: credential is for a swarm this provider does not own (" + other.pk_hex() + ")");

  // Another peer presenting the member's credential.
  Keys stranger;
  // The credential itself is good; only the presenting peer id differs from the member it names.
  r = d.authorize(credential(swarm_, member_, 1, 1), stranger.peer_id(), protocol::CAP_SERVE, kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "credential authorises " + member_.peer_id() + " but the request came from " + stranger.peer_id());

  // Expired.
  r = d.authorize(credential(swarm_, member_, 1, 1, kNow - 1), member_.peer_id(), protocol::CAP_SERVE, kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SwarmAuthError::Kind::kInvalid);
  // rfind with position 0 can match only at the start, so this is a prefix test; the reason that
  // follows the prefix is left open.
  EXPECT_EQ(r.error().to_string().rfind("not authorised for this swarm: ", 0), 0u) << r.error().to_string();

  // Tampered signature.
  auto bad = credential(swarm_, member_, 1, 1);
  // Changed after signing, so the signature no longer matches the content.
  bad.swarm_label = "other";
  r = d.authorize(bad, member_.peer_id(), protocol::CAP_SERVE, kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SwarmAuthError::Kind::kInvalid);
}

// Capabilities are matched as bits, not ranked: 0x1 does not satisfy a need for 0x2, and a schema
// 2 credential holding only 0x2 is refused for 0x1.
TEST_F(SwarmAuth, CapabilitiesBySchema) {
  SwarmsDir d(dir_, test_reader);
  const auto v1 = credential(swarm_, member_, 1, 1);
  auto r = d.authorize(v1, member_.peer_id(), protocol::CAP_CONTROL, kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "credential lacks the required capability (need 0x2, have 0x1)");
  r = d.authorize(v1, member_.peer_id(), protocol::CAP_SERVE, kNow);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, (AuthorisedMember{swarm_.pk_hex(), member_.pk_hex()}));

  const auto v2 = credential(swarm_, member_, 2, protocol::CAP_CONTROL);
  EXPECT_TRUE(authorize_control_credential(d, v2, member_.peer_id(), kNow).has_value());
  r = d.authorize(v2, member_.peer_id(), protocol::CAP_SERVE, kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "credential lacks the required capability (need 0x1, have 0x2)");
}

// The owned swarm is found by its key, not by the spelling of its hex: the
// record file or the credential may write it in upper case.
TEST_F(SwarmAuth, SwarmKeyInUpperCaseIsTheSameSwarm) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  auto upper = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  SwarmsDir d(dir_, test_reader);
  write_record("owned", upper(swarm_.pk_hex()), "owner", {});
  auto r = d.authorize(credential(swarm_, member_, 1, 1), member_.peer_id(), protocol::CAP_SERVE, kNow);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();

  // A credential that names the swarm in upper case, signed as written.
  write_record("owned", swarm_.pk_hex(), "owner", {member_.pk_hex()});
  auto cred = credential(swarm_, member_, 1, 1);
  cred.swarm_public_key = upper(cred.swarm_public_key);
  // The signing text is built after the key is rewritten, so the signature covers the upper-case
  // spelling.
  auto sig = protocol::ed25519_sign(swarm_.seed, base::as_bytes(protocol::credential_signing_text(cred)));
  ASSERT_TRUE(sig.has_value());
  cred.signature = protocol::base64url_encode(*sig);
  r = d.authorize(cred, member_.peer_id(), protocol::CAP_SERVE, kNow);
  ASSERT_FALSE(r.has_value());
  // Found, and so refused for the revocation its record holds.
  EXPECT_EQ(r.error().kind, SwarmAuthError::Kind::kInvalid) << r.error().to_string();
  // With the revocation cleared, the same credential passes, which shows the refusal above came
  // from the revocation and not from the signature.
  write_record("owned", swarm_.pk_hex(), "owner", {});
  r = d.authorize(cred, member_.peer_id(), protocol::CAP_SERVE, kNow);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
}

TEST_F(SwarmAuth, CacheFollowsTheDirectory) {
  SwarmsDir d(dir_, test_reader);
  Keys second;
  const auto cred = credential(second, member_, 1, 1);
  // The credential is sound but no record names its swarm yet. This miss must not stick, since the
  // same object has to accept it once the file appears.
  EXPECT_EQ(d.authorize(cred, member_.peer_id(), 1, kNow).error().kind, SwarmAuthError::Kind::kNotOwned);
  write_record("second", second.pk_hex(), "owner", {});  // a new file: no restart needed
  EXPECT_TRUE(d.authorize(cred, member_.peer_id(), 1, kNow).has_value());
  // Rewriting it (size changes) with the member revoked.
  write_record("second", second.pk_hex(), "owner", {member_.pk_hex()});
  // The revoked list went from empty to one key, so the file grew; the change can be noticed even
  // if both writes share a modification time.
  auto r = d.authorize(cred, member_.peer_id(), 1, kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SwarmAuthError::Kind::kInvalid);
  // Unparsable files are left out silently.
  std::ofstream(dir_ / "junk.json") << "{";
  std::ofstream(dir_ / "notes.txt") << "x";
  // The junk file must not disturb the good records beside it.
  EXPECT_EQ(d.authorize(credential(swarm_, member_, 1, 1), member_.peer_id(), 1, kNow).has_value(), true);
}

TEST_F(SwarmAuth, RealSwarmRecordFiles) {
  // Removes the fixture's cut-down record for the same swarm key, leaving only files written by
  // the store's serialiser.
  fs::remove(dir_ / "owned.json");
  swarms::SwarmRecord owner;
  owner.swarm_public_key = swarm_.pk_hex();
  owner.label = "team";
  owner.role = protocol::SwarmRole::Owner;
  owner.group_secret_key = swarm_.seed_hex();
  std::ofstream(dir_ / (swarm_.pk_hex() + ".json")) << swarms::swarm_record_to_json(owner);
  Keys joined;
  swarms::SwarmRecord member;
  member.swarm_public_key = joined.pk_hex();
  member.role = protocol::SwarmRole::Member;
  std::ofstream(dir_ / (joined.pk_hex() + ".json")) << swarms::swarm_record_to_json(member);

  SwarmsDir d(dir_);  // the store's own record reader
  EXPECT_TRUE(d.authorize(credential(swarm_, member_, 1, 1), member_.peer_id(), 1, kNow).has_value());
  // Signed with the joined swarm's real key, so the refusal comes from the Member role in its
  // record.
  EXPECT_EQ(d.authorize(credential(joined, member_, 1, 1), member_.peer_id(), 1, kNow).error().kind,
            SwarmAuthError::Kind::kNotOwned);
  owner.revoked = {member_.pk_hex()};
  std::ofstream(dir_ / (swarm_.pk_hex() + ".json")) << swarms::swarm_record_to_json(owner);
  EXPECT_EQ(d.authorize(credential(swarm_, member_, 1, 1), member_.peer_id(), 1, kNow).error().kind,
            SwarmAuthError::Kind::kInvalid);
}

TEST_F(SwarmAuth, ListFilesByExtension) {
  // Created in reverse name order and with different sizes, so that the sorting and the size field
  // are both checked below.
  std::ofstream(dir_ / "b.json") << "12";
  std::ofstream(dir_ / "a.json") << "1";
  std::ofstream(dir_ / "c.JSON") << "";
  std::ofstream(dir_ / "d.json.bak") << "";
  // The byte 0xff never occurs in valid UTF-8; a file with such a name is expected to be left out
  // of the list.
  std::ofstream(dir_ / "\xff.json") << "";
  const auto l = list_files_by_extension(dir_);
  std::vector<std::string> stems;
  for (const auto& f : l) stems.push_back(f.stem);
  // owned comes from SetUp. The absence of c shows the extension match is case-sensitive, and
  // d.json.bak fails because only the last extension counts.
  EXPECT_EQ(stems, (std::vector<std::string>{"a", "b", "owned"}));
  EXPECT_EQ(l[1].size, 2u);
  EXPECT_TRUE(l[0].modified.has_value());
  // A missing directory gives an empty list rather than an exception.
  EXPECT_TRUE(list_files_by_extension(dir_ / "missing").empty());
}

}  // namespace
}  // namespace agent::provider
