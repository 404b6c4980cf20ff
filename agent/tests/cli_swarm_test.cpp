// Private swarm store and membership actions.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "network/src/identity/identity.hpp"
#include "agent/src/swarms/membership.hpp"
#include "agent/src/swarms/store.hpp"
#include "agent/tests/fakes/files.hpp"
#include "protocol/src/credential.hpp"

namespace fs = std::filesystem;
namespace sw = agent::swarms;

namespace VELTHORNE_UNITY_ID {

// Gives the tests a default constructor, as several of them hold one directory per simulated node.
struct TempDir : fakes::TempDir {
  TempDir() : fakes::TempDir("cli-swarm") {}
};

// Creates the key on first use of the path. The check is a non-fatal one because fatal gtest
// assertions cannot be used in a function that returns a value.
network::IdentityPtr identity(const fs::path& p) {
  auto r = network::load_or_create_identity(p);
  EXPECT_TRUE(r);
  return *r;
}

// Parses the view properly, so it does not depend on spacing or field order. A view without the
// key makes get throw, which fails the calling test.
std::string key_of(const std::string& view_json) {
  return nlohmann::json::parse(view_json)["swarm_public_key"].get<std::string>();
}

// The membership calls take the time as an argument, so expiry can be compared exactly, as in kNow
// + 60'000 for a 60 s credential.
constexpr std::uint64_t kNow = 1'700'000'000'000;


TEST(SwarmStore, KeysPathsAndMissing) {
  TempDir t;
  // Neither "none" nor "swarms" exists. Looking up a path, loading and listing must all leave it
  // that way, which the last check of this test confirms.
  const fs::path dir = t.path / "none" / "swarms";
  // One digit short, one digit too many, and the right length with a character that is not
  // hexadecimal.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    auto p = sw::swarm_file_path(dir, bad);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "invalid swarm public key: " + bad);
  }
  // Upper-case digits are valid and go into the file name as given; the path function does not
  // fold case.
  EXPECT_EQ(*sw::swarm_file_path(dir, std::string(64, 'A')), dir / (std::string(64, 'A') + ".json"));
  // The result has two layers: a record that is absent is a success holding an empty optional,
  // while an error means that a record exists but could not be used. Callers must test both before
  // they dereference.
  auto none = sw::swarm_load(dir, std::string(64, 'a'));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto list = sw::swarm_list(dir);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, "[]");
  EXPECT_FALSE(fs::exists(dir));
}

TEST(SwarmStore, FileFormatAndPermissions) {
  TempDir t;
  const fs::path dir = t.path / "a" / "swarms";
  sw::SwarmRecord r;
  r.swarm_public_key = std::string(64, 'b');
  r.label = "L";
  r.role = sw::SwarmRole::Owner;
  r.group_secret_key = std::string(64, 'c');
  // Given out of order on purpose: revoked is a sorted set, so the file must list "a" before "z".
  r.revoked = {"z", "a"};
  r.created_at = 7;
  // Also creates the two missing directory levels. The record holds the group's secret key, which
  // is why the modes checked below leave access to the owner alone.
  ASSERT_TRUE(sw::swarm_save(dir, r));
  const fs::path file = dir / (std::string(64, 'b') + ".json");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = fakes::read_file(file);
  // Pins the exact bytes: two-space indent, fixed field order, empty lists written out and no
  // newline at the end. schema_version was not set above, so the 1 is the record's default.
  EXPECT_EQ(text,
            "{\n  \"schema_version\": 1,\n  \"swarm_public_key\": \"" + std::string(64, 'b') +
                "\",\n  \"label\": \"L\",\n  \"role\": \"owner\",\n  \"group_secret_key\": \"" + std::string(64, 'c') +
                "\",\n  \"members\": [],\n  \"revoked\": [\n    \"a\",\n    \"z\"\n  ],\n  \"created_at\": 7\n}");
  auto back = sw::swarm_load(dir, r.swarm_public_key);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, r);

  // Defaults, duplicates, missing fields, unknown role.
  struct Case {
    // An empty error means the text must load. The first two cases show that an unknown field is
    // ignored and that repeated revoked entries do no harm; a repeated field name, by contrast, is
    // an error.
    std::string text;
    std::string error;
  };
  const std::string key = "\"swarm_public_key\":\"" + std::string(64, 'd') + "\"";
  const std::vector<Case> cases = {
      {"{" + key + ",\"role\":\"member\",\"created_at\":1,\"x\":{}}", ""},
      {"{" + key + ",\"role\":\"member\",\"revoked\":[\"b\",\"a\",\"b\"],\"created_at\":1}", ""},
      {"{" + key + ",\"role\":\"member\"}", "missing field `created_at`"},
      {"{" + key + ",\"role\":\"boss\",\"created_at\":1}", "boss"},
      {"{" + key + ",\"label\":\"a\",\"label\":\"b\",\"role\":\"owner\",\"created_at\":1}", "duplicate field `label`"},
  };
  for (const auto& c : cases) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // swarm_load opens the file. Each round overwrites the previous text.
    std::ofstream(dir / (std::string(64, 'd') + ".json")) << c.text;
    auto l = sw::swarm_load(dir, std::string(64, 'd'));
    if (c.error.empty()) {
      // The first test is for the parse having succeeded, the second for a record being there.
      ASSERT_TRUE(l && *l) << c.text;
      EXPECT_EQ((*l)->schema_version, 1u);
      EXPECT_EQ((*l)->label, "");
      EXPECT_TRUE((*l)->members.empty());
    } else {
      ASSERT_FALSE(l) << c.text;
      EXPECT_EQ(l.error().message.rfind("parse swarm file: ", 0), 0u);
      EXPECT_NE(l.error().message.find(c.error), std::string::npos) << l.error().message;
    }
  }
  // A corrupt record and a left-over temp file do not spoil the listing or the next save.
  std::ofstream(dir / (std::string(64, 'e') + ".json")) << "{not json";
  // The name is that of the record plus ".tmp". The save below has to succeed despite the junk and
  // leave no such file behind.
  std::ofstream(dir / (std::string(64, 'b') + ".json.tmp")) << "junk";
  ASSERT_TRUE(sw::swarm_save(dir, r));
  EXPECT_FALSE(fs::exists(dir / (std::string(64, 'b') + ".json.tmp")));
  auto views = sw::list_swarm_views(dir);
  ASSERT_TRUE(views);
  // Three records lie in the directory, for 'b', 'd' and 'e'. One that cannot be parsed is left
  // out and does not turn the whole listing into an error.
  EXPECT_EQ(views->size(), 1u);  // the 'd' file holds the last (bad) case
}

TEST(SwarmMembership, CreateRequestApproveAcceptListAcrossThreeNodes) {
  TempDir owner_home, member_home, other_home;
  const fs::path owner_dir = owner_home.path / "swarms";
  const fs::path member_dir = member_home.path / "swarms";
  auto member = identity(member_home.path / "identity.key");
  auto other = identity(other_home.path / "identity.key");

  auto created = sw::swarm_create(owner_dir, "  Home rig ", kNow);
  ASSERT_TRUE(created) << created.error().message;
  const std::string swarm = key_of(*created);
  EXPECT_EQ(nlohmann::json::parse(*created)["label"], "Home rig");
  // The view is meant for display, so the group secret held in the owner's record must not appear
  // in it.
  EXPECT_EQ(created->find("group_secret"), std::string::npos);

  auto request = sw::swarm_request(*member, "laptop", swarm, kNow);
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->rfind("velthorne:enroll:", 0), 0u);

  auto approved = sw::approve_enrollment(owner_dir, swarm, *request, " m1 ", 60, protocol::CAP_SERVE, kNow);
  ASSERT_TRUE(approved) << approved.error().message;
  EXPECT_EQ(approved->second.rfind("velthorne:cred:", 0), 0u);
  // The lifetime is given in seconds and the expiry kept in milliseconds: 60 becomes 60'000.
  EXPECT_EQ(approved->first.expires_at, kNow + 60'000);
  // Approving again leaves one member with the new label.
  auto again = sw::approve_enrollment(owner_dir, swarm, *request, "m2", 60, protocol::CAP_SERVE, kNow + 1);
  ASSERT_TRUE(again);
  auto owner_rec = sw::swarm_load(owner_dir, swarm);
  ASSERT_TRUE(owner_rec && *owner_rec);
  // Members are told apart by public key, not by label, so the second approval replaces the entry
  // for "m1".
  ASSERT_EQ((*owner_rec)->members.size(), 1u);
  EXPECT_EQ((*owner_rec)->members[0].label, "m2");

  // A credential for someone else is refused at accept and writes nothing.
  auto foreign = sw::swarm_accept(other_home.path / "swarms", *other, approved->second, "", kNow);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message.rfind("credential not valid for this node: member key mismatch: expected=", 0), 0u)
      << foreign.error().message;
  EXPECT_FALSE(fs::exists(other_home.path / "swarms"));

  // Line breaks around a pasted credential are tolerated. The label argument is empty, so the
  // record takes the swarm's name, "Home rig", and not the member label "m2" that the owner chose.
  auto accepted = sw::swarm_accept(member_dir, *member, "\n" + again->second + "\n", "", kNow);
  ASSERT_TRUE(accepted) << accepted.error().message;
  auto view = nlohmann::json::parse(*accepted);
  EXPECT_EQ(view["role"], "member");
  EXPECT_EQ(view["label"], "Home rig");
  EXPECT_EQ(view["member_can_control"], false);

  // A control credential goes to its own slot.
  auto ctl = sw::approve_enrollment(owner_dir, swarm, *request, "ctl", 60, protocol::CAP_CONTROL, kNow);
  ASSERT_TRUE(ctl);
  // A control credential is issued under schema version 2, so a reader that accepts just version 1
  // cannot take it for a serve credential.
  EXPECT_EQ(ctl->first.schema_version, 2u);
  ASSERT_TRUE(sw::swarm_accept(member_dir, *member, ctl->second, "", kNow));
  auto list = sw::swarm_list(member_dir);
  ASSERT_TRUE(list);
  auto arr = nlohmann::json::parse(*list);
  // Accepting the second credential updates the existing record. Both expiry fields are set
  // afterwards, so neither credential has displaced the other.
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(arr[0]["member_can_control"], true);
  EXPECT_FALSE(arr[0]["credential_expires_at"].is_null());
  EXPECT_FALSE(arr[0]["control_credential_expires_at"].is_null());

  // The owner's list shows the owner record.
  auto olist = sw::swarm_list(owner_dir);
  ASSERT_TRUE(olist);
  // Three approvals, two for serving and one for control, still count as one member because they
  // share one key.
  EXPECT_EQ(nlohmann::json::parse(*olist)[0]["member_count"], 1);
}

TEST(SwarmMembership, RefusalsAndRevocation) {
  TempDir owner_home, member_home;
  const fs::path dir = owner_home.path / "swarms";
  auto member = identity(member_home.path / "identity.key");
  auto created = sw::swarm_create(dir, "S", kNow);
  ASSERT_TRUE(created);
  const std::string swarm = key_of(*created);
  // A second swarm in the same directory. The member is later revoked in the first one alone, so
  // this one can still approve it in the TTL cases.
  auto other_swarm = key_of(*sw::swarm_create(dir, "T", kNow));
  // The swarm key is left empty, so the request names no target and can be presented to either
  // swarm.
  auto request = *sw::swarm_request(*member, "dev", "", kNow);

  // Oversized request text.
  std::string big(65537, 'x');
  // One byte over the limit of 65536. The text is no valid request either, so getting the size
  // error shows that the length is checked before decoding.
  auto too_big = sw::approve_enrollment(dir, swarm, big, "", 1, 1, kNow);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "enrollment request too large (> 65536 bytes)");
  // A request naming another swarm.
  auto targeted = *sw::swarm_request(*member, "dev", other_swarm, kNow);
  auto wrong = sw::approve_enrollment(dir, swarm, targeted, "", 1, 1, kNow);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message.rfind("enrollment request targets a different swarm", 0), 0u);
  // Upper-case swarm key in the request is fine.
  std::string upper = swarm;
  // toupper is defined for unsigned char values and EOF; the cast keeps a negative char from
  // reaching it.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto up = *sw::swarm_request(*member, "dev", upper, kNow);
  EXPECT_TRUE(sw::approve_enrollment(dir, swarm, up, "", 1, 1, kNow));
  // Unknown swarm.
  auto unknown = sw::approve_enrollment(dir, std::string(64, '0'), request, "", 1, 1, kNow);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no swarm " + std::string(64, '0') + " on this node");

  // Revocation takes a key, is case-insensitive, and blocks approval.
  auto bad_member = sw::swarm_revoke(dir, swarm, "not-a-key");
  ASSERT_FALSE(bad_member);
  EXPECT_EQ(bad_member.error().message, "invalid member public key: not-a-key");
  std::string member_upper = member->public_key_hex();
  for (char& c : member_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto revoked = sw::swarm_revoke(dir, swarm, " " + member_upper + " ");
  ASSERT_TRUE(revoked);
  // The message repeats the key as typed, minus the blanks, while the record stores it in lower
  // case.
  EXPECT_EQ(*revoked, "revoked " + member_upper);
  // Revoking again in the other case succeeds and adds nothing: the set below still has one entry.
  ASSERT_TRUE(sw::swarm_revoke(dir, swarm, member->public_key_hex()));
  auto rec = *sw::swarm_load(dir, swarm);
  EXPECT_EQ(rec->revoked, (std::set<std::string>{member->public_key_hex()}));
  // Revocation also takes the key off the member list, so a key is not left both approved and
  // revoked.
  EXPECT_TRUE(rec->members.empty());
  auto refused = sw::approve_enrollment(dir, swarm, request, "", 1, 1, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "this member is revoked; un-revoke before re-approving");

  // TTL edge cases.
  auto zero = sw::approve_enrollment(dir, other_swarm, request, "", 0, 1, kNow);
  ASSERT_TRUE(zero);
  // A lifetime of zero is not refused; the credential simply expires at the moment it is issued.
  EXPECT_EQ(zero->first.expires_at, zero->first.issued_at);
  auto huge = sw::approve_enrollment(dir, other_swarm, request, "", UINT64_MAX, 1, kNow);
  ASSERT_TRUE(huge);
  // UINT64_MAX seconds do not fit in 64 bits once turned into milliseconds. The expiry must stop
  // at the maximum, since wrapping round would give an arbitrary, possibly early, time.
  EXPECT_EQ(huge->first.expires_at, UINT64_MAX);

  // Members cannot approve or revoke.
  TempDir mdir;
  auto cred = sw::approve_enrollment(dir, other_swarm, request, "", 100, 1, kNow);
  // Accepting gives this directory a member record of the swarm, so the two calls below fail on
  // the role and not with "no swarm".
  ASSERT_TRUE(sw::swarm_accept(mdir.path, *member, cred->second, "", kNow));
  EXPECT_EQ(sw::approve_enrollment(mdir.path, other_swarm, request, "", 1, 1, kNow).error().message,
            "only the swarm owner can approve members");
  // The key to revoke is well formed, so the role is the sole reason for the refusal.
  EXPECT_EQ(sw::swarm_revoke(mdir.path, other_swarm, std::string(64, 'a')).error().message,
            "only the swarm owner can revoke members");
}

TEST(SwarmMembership, Grants) {
  struct Case {
    const char* text;
    // A non-zero value is the capability the text must yield, and also selects which branch of the
    // loop checks the case.
    std::uint32_t caps;  // 0 = error
    const char* error;
  };
  const Case cases[] = {
      {"", 1, ""},
      {"serve", 1, ""},
      {"  Control ", 2, ""},
      {"BOTH", 0, "--grant both is two approvals"},
      {"read", 0, "invalid --grant 'read' (expected serve|control)"},
  };
  for (const auto& c : cases) {
    // Blanks and case are ignored, and empty text falls back to serve. "both" gets a message of
    // its own because a credential is issued for one grant at a time.
    auto g = sw::parse_grant(c.text);
    if (c.caps) {
      ASSERT_TRUE(g) << c.text;
      EXPECT_EQ(g->capabilities, c.caps);
    } else {
      ASSERT_FALSE(g) << c.text;
      EXPECT_EQ(g.error().message.rfind(c.error, 0), 0u) << g.error().message;
    }
  }
}

TEST(SwarmMembership, RequestDecodeErrors) {
  TempDir home;
  const fs::path dir = home.path / "swarms";
  // The swarm really exists, so the errors below come from the request text and not from a failed
  // lookup.
  const std::string swarm = key_of(*sw::swarm_create(dir, "S", kNow));
  struct Case {
    std::string text;
    std::string prefix;
  };
  // Text can be bare JSON or carry the enroll prefix, after which base64 is expected. The third
  // case has both a bad version and a worthless signature; the version is the one reported.
  const std::vector<Case> cases = {
      {R"({"member_velthorne_peer_id":"p","member_public_key":"k"})", "crypto error: json: missing field `requested_at`"},
      {R"({"member_velthorne_peer_id":"p","member_public_key":"k","requested_at":1})",
       "bad enrollment request: missing signature or public key"},
      {R"({"schema_version":3,"member_velthorne_peer_id":"p","member_public_key":"k","requested_at":1,"signature":"x"})",
       "bad enrollment request: unsupported schema version 3"},
      {"velthorne:enroll:!!!", "crypto error: base64 decode"},
  };
  for (const auto& c : cases) {
    auto r = sw::approve_enrollment(dir, swarm, c.text, "", 1, 1, kNow);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
  }
}

}  // namespace
