// Finding and running outside programs: the search order, captured output,
// and reading a child's two pipes to their ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop/core/programs.hpp"
#include "desktop/tests/support/sandbox.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;

using testing::Sandbox;
using testing::write_file;

TEST(FindProgram, SearchOrderAndWhatCounts) {
  Sandbox sb;
  const fs::path fixed1 = sb.root.path / "fixed1", fixed2 = sb.root.path / "fixed2";
  ProgramSearch s;
  s.path = sb.bin.string() + "::" + (sb.root.path / "missing").string();
  s.fixed_dirs = {fixed1.string(), fixed2.string()};
  s.home = sb.home.string();

  sb.script("onpath", "exit 0\n");
  write_file(sb.bin / "notexec", "x", 0644);       // on PATH but not runnable
  write_file(fixed1 / "notexec", "x", 0644);       // a fixed folder takes any entry
  write_file(fixed2 / "both", "x", 0755);
  write_file(sb.home / ".local/bin/both", "x", 0755);
  write_file(sb.home / ".lmstudio/bin/lms", "x", 0755);
  fs::create_directories(fixed1);
  fs::create_symlink(sb.root.path / "gone", fixed1 / "dangling");

  struct Case {
    const char* name;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"onpath", std::string("onpath")},  // the bare name, as `which` would have it
      {"notexec", (fixed1 / "notexec").string()},
      {"both", (fixed2 / "both").string()},  // fixed folders before HOME's
      {"lms", (sb.home / ".lmstudio/bin/lms").string()},
      {"dangling", std::nullopt},
      {"nothing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_program(c.name, s), c.found) << c.name;

  s.home = std::nullopt;
  ::unsetenv("HOME");
  EXPECT_EQ(find_program("lms", s), std::nullopt);
  EXPECT_EQ(which("onpath", ""), std::nullopt);
  EXPECT_EQ(which("bin/onpath", sb.root.path.string()), std::nullopt);  // a path is never searched
}

TEST(RunCapture, OutputOnlyOnSuccess) {
  Sandbox sb;
  sb.script("ok", "printf 'a\\377b\\n'; echo err >&2\n");
  sb.script("fails", "echo partial; exit 3\n");
  sb.script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  const auto& ps = sb.settings.programs;
  EXPECT_EQ(run_capture("ok", {}, ps), std::optional<std::string>("a\xEF\xBF\xBD" "b\n"));
  EXPECT_EQ(run_capture("fails", {}, ps), std::nullopt);
  EXPECT_EQ(run_capture("missing", {}, ps), std::nullopt);
  // Arguments reach the program as they are: no shell splits or expands them.
  EXPECT_EQ(run_capture("args", {"a b", "$HOME", "*"}, ps), std::optional<std::string>("[a b][$HOME][*]"));
  auto c = capture("fails", {}, ps);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status.to_string(), "exit status: 3");
  EXPECT_EQ(c->out, "partial\n");
}

TEST(Spawn, ChildSeesTheSearchPathAndDefaultSignals) {
  Sandbox sb;
  sb.script("env-path", "echo \"$PATH\"\n");
  EXPECT_EQ(run_capture("env-path", {}, sb.settings.programs), sb.bin.string() + "\n");
  auto missing = spawn("no-such-program", {}, sb.settings.programs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  sb.script("killed", "kill -9 $$\n");
  auto c = capture("killed", {}, sb.settings.programs);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status.to_string(), "signal: 9 (SIGKILL)");
}

// A child that writes far more than a pipe holds to both outputs, with bytes
// that are not UTF-8 among them, must run to its end: nothing stops reading.
TEST(DrainBoth, ReadsBothPipesToTheirEndsPastBadBytes) {
  Sandbox sb;
  // 4000 lines of 100 bytes on each pipe, a bad byte on the first line.
  sb.script("noisy",
            "printf 'bad \\377 line\\n'; printf 'err \\376\\n' >&2\n"
            "i=0; while [ $i -lt 4000 ]; do\n"
            "  echo \"out $i xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"\n"
            "  echo \"err $i xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\" >&2\n"
            "  i=$((i+1)); done\n"
            "printf 'no newline at the end'\n");
  auto child = spawn("noisy", {}, sb.settings.programs);
  ASSERT_TRUE(child);
  std::vector<std::string> out, err;
  drain_both(child->take_out(), child->take_err(), [&](const std::string& l) { out.push_back(l); },
             [&](const std::string& l) { err.push_back(l); });
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->to_string(), "exit status: 0");
  ASSERT_EQ(out.size(), 4002u);
  ASSERT_EQ(err.size(), 4001u);
  EXPECT_EQ(out.front(), "bad \xEF\xBF\xBD line");
  EXPECT_EQ(err.front(), "err \xEF\xBF\xBD");
  EXPECT_EQ(out[3000].substr(0, 9), "out 2999 ");
  EXPECT_EQ(out.back(), "no newline at the end");
}

}  // namespace
}  // namespace desktop
