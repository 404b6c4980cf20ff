// Finding and running outside programs: the search order, captured output,
// and reading a child's two pipes to their ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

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

// A process that is gone, or a zombie waiting for its reaper.
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) != "Z";
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

// A program given a time limit: what ends in time is collected as usual; what
// does not is killed with everything it started, even a leftover holding its
// pipes, and the error says so.
TEST(RunWithin, EndsInTimeOrIsStopped) {
  using std::chrono::milliseconds;
  Sandbox sb;
  sb.script("quick", "echo out; echo err >&2; exit 4\n");
  sb.script("hangs", "sleep 30\n");
  // Leaves a process of its own behind on both pipes, then waits for it.
  const fs::path grandchild = sb.root.path / "grandchild.pid";
  sb.script("leaves", "sleep 30 & echo $! > '" + grandchild.string() + "'\nwait\n");
  // Never stops writing, and with several writers the pipes are never
  // empty: poll() always has something to read.
  sb.link_real("yes");
  sb.script("chatty", "yes & yes & yes & yes >&2 & wait\n");
  sb.link_real("head");
  sb.script("floods", "head -c 9000000 /dev/zero; head -c 9000000 /dev/zero >&2\n");
  sb.link_real("sleep");
  const auto& ps = sb.settings.programs;

  auto quick = collect_within("quick", {}, milliseconds(20000), ps);
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(quick->status.to_string(), "exit status: 4");
  EXPECT_EQ(quick->out, "out\n");
  EXPECT_EQ(quick->err, "err\n");

  // What is kept of a long output is bounded; the program still runs to its end.
  auto flood = collect_within("floods", {}, milliseconds(20000), ps);
  ASSERT_TRUE(flood) << flood.error();
  EXPECT_TRUE(flood->status.success()) << flood->status.to_string();
  EXPECT_EQ(flood->out.size(), kCollectedMax);
  EXPECT_EQ(flood->err.size(), kCollectedMax);

  for (const char* name : {"hangs", "leaves", "chatty"}) {
    auto r = collect_within(name, {}, milliseconds(300), ps);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), std::string(name) + " did not finish within 1 s and was stopped");
  }
  const pid_t left = std::stoi(fakes::read_file(grandchild));
  EXPECT_TRUE(eventually([&] { return !running(left); })) << "the process it left behind still runs";

  EXPECT_EQ(timed_out_text("/usr/bin/velthorne-agent", milliseconds(60000)),
            "velthorne-agent did not finish within 60 s and was stopped");
  EXPECT_FALSE(collect_within("missing", {}, milliseconds(1000), ps));

  SpawnOptions group;
  group.new_group = true;
  group.out = group.err = Io::kNull;
  auto hung = spawn("hangs", {}, ps, group);
  ASSERT_TRUE(hung);
  const pid_t pid = hung->pid();
  auto st = wait_within(*hung, "hangs", milliseconds(200));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "hangs did not finish within 1 s and was stopped");
  EXPECT_FALSE(running(pid));  // killed and reaped by the wait
  auto done = spawn("quick", {}, ps, group);
  ASSERT_TRUE(done);
  auto ok = wait_within(*done, "quick", milliseconds(20000));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->to_string(), "exit status: 4");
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
