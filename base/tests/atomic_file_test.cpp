/*
 * Checks the atomic file writer against a real file system: how temporary names are formed, that
 * new content fully replaces old, and what is left behind after success and after failure. Each
 * test that writes works in its own fresh directory, which is deleted when the test ends, and
 * content is read back as raw bytes for comparison.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"

namespace fs = std::filesystem;

namespace VELTHORNE_UNITY_ID {

// Scratch directory tied to scope, so it is also removed when a failed ASSERT returns early from
// the test. mkdtemp overwrites the X characters in place, which is why the template is a writable
// array.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vel-atomic-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


TEST(AtomicFile, TempNames) {
  EXPECT_EQ(base::temp_path_append("/a/swarm.json"), fs::path("/a/swarm.json.tmp"));
  EXPECT_EQ(base::temp_path_replace_extension("/a/desktop.json", "tmp"), fs::path("/a/desktop.tmp"));
  // Only the last extension is replaced, so keeping .json in the name means passing it again as
  // part of the new one.
  EXPECT_EQ(base::temp_path_replace_extension("/a/share-policy.json", "json.tmp"),
            fs::path("/a/share-policy.json.tmp"));
  EXPECT_EQ(base::temp_path_replace_extension("/a/noext", "tmp"), fs::path("/a/noext.tmp"));
}

TEST(AtomicFile, ReplacesContentAndLeavesNoTemp) {
  TempDir d;
  const fs::path target = d.path / "doc.json";
  // The second content is shorter than the first, so a tail left over from the old file would show
  // in the comparison.
  for (std::string content : {"first version, long", "second"}) {
    ASSERT_TRUE(base::write_file_atomic(target, base::as_bytes(content), {.sync = true}));
    EXPECT_EQ(slurp(target), content);
  }
  EXPECT_FALSE(fs::exists(d.path / "doc.json.tmp"));
  // Counting the directory entries also catches a leftover under an unexpected name.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator{}), 1);
}

TEST(AtomicFile, StaleTempIsOverwritten) {
  TempDir d;
  const fs::path target = d.path / "desktop.json";
  const fs::path tmp = d.path / "desktop.tmp";
  {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the writer reuses its path.
    std::ofstream(tmp) << "garbage left by a crash, longer than the new content";
  }
  base::AtomicWriteOptions opt{.temp = tmp};
  ASSERT_TRUE(base::write_file_atomic(target, base::as_bytes("{}"), opt));
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(AtomicFile, ModeAndParents) {
  TempDir d;
  const fs::path target = d.path / "x" / "y" / "identity.key";
  base::AtomicWriteOptions opt{.mode = 0600, .create_parent = true};
  ASSERT_TRUE(base::write_file_atomic(target, base::as_bytes("secret"), opt));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, FailureKeepsOldFileAndNamesStep) {
  TempDir d;
  const fs::path target = d.path / "keep.json";
  ASSERT_TRUE(base::write_file_atomic(target, base::as_bytes("old")));
  // Rename onto a non-empty directory fails after the temp was written.
  const fs::path dir_target = d.path / "adir";
  fs::create_directories(dir_target / "inner");
  auto r = base::write_file_atomic(dir_target, base::as_bytes("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, base::AtomicWriteError::Step::kRename);
  EXPECT_FALSE(fs::exists(d.path / "adir.tmp"));  // no half-written sibling left
  EXPECT_EQ(slurp(target), "old");
  // Missing parent without create_parent: the create step fails.
  auto r2 = base::write_file_atomic(d.path / "missing" / "f", base::as_bytes("x"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().step, base::AtomicWriteError::Step::kCreate);
  EXPECT_NE(r2.error().to_string().find("create " + (d.path / "missing" / "f.tmp").string() + ": "),
            std::string::npos);
}

}  // namespace
