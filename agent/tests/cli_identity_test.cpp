// Identity file: creation, reading rules, permissions and concurrent creation.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "network/src/identity/identity.hpp"
#include "agent/tests/fakes/files.hpp"
#include "base/hex.hpp"
#include "protocol/src/sig.hpp"

namespace fs = std::filesystem;

namespace VELTHORNE_UNITY_ID {

// Passes a fixed label to the shared fake directory, so each test only has to declare a `TempDir`
// and build its paths from `path`.
struct TempDir : fakes::TempDir {
  TempDir() : fakes::TempDir("cli-identity") {}
};

// The stream is a temporary that closes at the end of its statement, so the bytes are on file
// before the mode is set. chmod then gives exactly `mode`, whatever the umask is. This name hides
// the system call inside the namespace, which is why the fork test below spells it `::write`.
void write(const fs::path& p, const std::string& s, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary) << s;
  ::chmod(p.c_str(), mode);
}

// 64 hex digits, so 32 bytes. The tests cut it to 62 digits for a 31-byte key and to 63 digits for
// an odd-length one.
const std::string kPriv = "4961d063e5e2eec02ff04219a2617d99a70e17736bfcd0408bee03b0258887c5";

// The peer_id the key of kPriv gives.
std::string key_peer_id() {
  // The expected id is worked out from the seed with the protocol functions alone, without the
  // identity loader, so the tests compare the loader against a separate derivation.
  protocol::Ed25519Seed seed{};
  auto raw = *base::hex_decode(kPriv);
  std::copy(raw.begin(), raw.end(), seed.begin());
  return protocol::velthorne_peer_id(protocol::ed25519_public_key(seed));
}


// Creates an identity, checks the file's mode and layout, then loads it twice: once through the
// process cache and once from disk.
TEST(Identity, CreateThenLoad) {
  TempDir t;
  // Neither `a` nor `b` exists yet, so creation has to make the parent directories too.
  const fs::path p = t.path / "a" / "b" / "identity.key";
  network::identity_cache_clear();
  auto created = network::load_or_create_identity(p);
  ASSERT_TRUE(created) << created.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = fakes::read_file(p);
  // Searching backwards from position 0 can only match at the start, so this is a "starts with"
  // test that pins peer_id as the first field.
  EXPECT_EQ(text.rfind("{\n  \"peer_id\": \"", 0), 0u);
  EXPECT_NE(text.find("\",\n  \"private_key\": \""), std::string::npos);
  EXPECT_NE(text.find("\",\n  \"public_key\": \""), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // The key pair and the protocol code use different key types, so the bytes are copied across
  // before the id is derived again.
  const auto& pk = (*created)->keypair.public_key().bytes;
  protocol::Ed25519PublicKey key{};
  std::copy(pk.begin(), pk.end(), key.begin());
  EXPECT_EQ((*created)->velthorne_peer_id, protocol::velthorne_peer_id(key));
  EXPECT_NE(text.find((*created)->velthorne_peer_id), std::string::npos);

  // Same process: the same identity object; fresh process state: same ids.
  auto again = network::load_or_create_identity(p);
  ASSERT_TRUE(again);
  // Compares pointers, not contents: the second call must hand out the cached object.
  EXPECT_EQ(again->get(), created->get());
  // Without this the next load would be answered from the cache and the file would not be read
  // back.
  network::identity_cache_clear();
  auto loaded = network::load_or_create_identity(p);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->peer_id, (*created)->peer_id);
  EXPECT_EQ((*loaded)->velthorne_peer_id, (*created)->velthorne_peer_id);
  // No temporary file is left behind.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(p.parent_path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
}

// Feeds text straight to the parser, with no file or cache involved. A row that fails gives a
// piece of the message to look for, so the rest of the wording may change.
TEST(Identity, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty = loads
  };
  // This is not the public key of kPriv, yet rows using it load: the field must be present, but
  // its value is not checked against the private key.
  const std::string pub = "\"public_key\":\"00\"";
  const std::string id = key_peer_id();
  // Unknown fields are ignored, and a plain array is read by position: public key, private key,
  // peer id. Several failing rows also carry the wrong id "x" but expect another error, so those
  // faults are reported ahead of the id mismatch. Whitespace after the closing brace is accepted,
  // other text is not.
  const std::vector<Case> cases = {
      {"{\"private_key\":\"" + kPriv + "\"," + pub + ",\"peer_id\":\"" + id + "\",\"extra\":[1]}", ""},
      {"[\"00\",\"" + kPriv + "\",\"" + id + "\"]", ""},
      {"{\"private_key\":\"" + kPriv + "\",\"peer_id\":\"x\"}", "missing field `public_key`"},
      {"{\"private_key\":\"" + kPriv + "\"," + pub + "," + pub + ",\"peer_id\":\"x\"}", "duplicate field `public_key`"},
      {"{\"private_key\":\"" + kPriv.substr(0, 62) + "\"," + pub + ",\"peer_id\":\"x\"}",
       "expected 32-byte private key, got 31 bytes"},
      {"{\"private_key\":\"" + kPriv.substr(0, 63) + "\"," + pub + ",\"peer_id\":\"x\"}", "dd"},
      {"{\"private_key\":\"" + kPriv + "\"," + pub + ",\"peer_id\":\"x\"} x", "trailing"},
      {"{\"private_key\":\"" + kPriv + "\"," + pub + ",\"peer_id\":5}", "invalid type"},
      {"{\"private_key\":\"" + kPriv + "\"," + pub + ",\"peer_id\":\"" + id + "\"}\n\t ", ""},
      // An id the key does not give is refused: the node would sign records it then refuses.
      {"{\"private_key\":\"" + kPriv + "\"," + pub + ",\"peer_id\":\"x\"}", "peer_id \"x\" does not match the key, whose peer_id is \"" + id + "\""},
  };
  for (const auto& c : cases) {
    auto r = network::identity_from_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ((*r)->velthorne_peer_id, id);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
  // Upper-case hex loads the same key.
  std::string upper = kPriv;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto a = network::identity_from_text("{\"private_key\":\"" + kPriv + "\"," + pub + ",\"peer_id\":\"" + id + "\"}");
  auto b = network::identity_from_text("{\"private_key\":\"" + upper + "\"," + pub + ",\"peer_id\":\"" + id + "\"}");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->peer_id, (*b)->peer_id);
}

// A file that the group can read is accepted as it is, and its text must stay the same byte for
// byte.
TEST(Identity, PermissiveFileStillLoadsAndIsNotRewritten) {
  TempDir t;
  const fs::path p = t.path / "identity.key";
  const std::string text = "{\"private_key\":\"" + kPriv + "\",\"public_key\":\"\",\"peer_id\":\"" + key_peer_id() + "\"}";
  write(p, text, 0640);
  network::identity_cache_clear();
  auto r = network::load_or_create_identity(p);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)->velthorne_peer_id, key_peer_id());
  EXPECT_EQ(fakes::read_file(p), text);
}

// Eight processes race to create the same file, and all must end up with the same id. Five rounds,
// each in a fresh directory, give the race more chances to show.
TEST(Identity, ConcurrentCreationEndsWithOneKey) {
  for (int round = 0; round < 5; ++round) {
    TempDir t;
    const fs::path p = t.path / "identity.key";
    int pipes[8][2];
    pid_t pids[8];
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(::pipe(pipes[i]), 0);
      // Processes are used because the cache lives in memory: each child has its own copy, so they
      // can agree only through the file system.
      pids[i] = ::fork();
      ASSERT_GE(pids[i], 0);
      // The child leaves through _exit, so it runs no destructors and does not carry on with the
      // parent's test.
      if (pids[i] == 0) {
        network::identity_cache_clear();
        auto r = network::load_or_create_identity(p);
        const std::string out = r ? (*r)->peer_id.to_string() : "error: " + r.error().message;
        (void)!::write(pipes[i][1], out.data(), out.size());
        ::_exit(0);
      }
      ::close(pipes[i][1]);
    }
    std::set<std::string> ids;
    for (int i = 0; i < 8; ++i) {
      char buf[256];
      // The parent has closed its write end before the next fork, so no later child holds it open.
      // A child that dies silently therefore gives end of file here instead of a hang.
      const ssize_t n = ::read(pipes[i][0], buf, sizeof buf);
      ::close(pipes[i][0]);
      int status = 0;
      ::waitpid(pids[i], &status, 0);
      // A failed or empty read adds an empty string. Seven equal ids and one empty string make two
      // entries, and the size check fails.
      ids.insert(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    ASSERT_EQ(ids.size(), 1u) << *ids.begin();
    network::identity_cache_clear();
    auto on_disk = network::load_or_create_identity(p);
    ASSERT_TRUE(on_disk);
    // Also catches the case where every child failed with the same message: the set would hold one
    // entry, but it would not equal the id on disk.
    EXPECT_EQ(on_disk->get()->peer_id.to_string(), *ids.begin());
  }
}

TEST(Identity, Errors) {
  network::identity_cache_clear();
  // The explicit length of 8 keeps the zero byte inside the string. C calls would stop there and
  // see `/tmp/a`, so such a path has to be refused.
  auto nul = network::load_or_create_identity(fs::path(std::string("/tmp/a\0b", 8)));
  ASSERT_FALSE(nul);
  TempDir t;
  // A directory where the file should be.
  fs::create_directories(t.path / "dir.key");
  network::identity_cache_clear();
  auto dir = network::load_or_create_identity(t.path / "dir.key");
  EXPECT_FALSE(dir);
}

}  // namespace
