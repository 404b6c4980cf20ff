// Engine autostart: where launchers are looked for, which candidate counts,
// the probe-launch-wait routine, and how the launched engine is detached.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "agent/src/autostart/autostart.hpp"
#include "agent/tests/fakes/files.hpp"
#include "agent/tests/fakes/scripted_engine.hpp"

namespace agent::autostart {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

// Sets (or unsets, for nullptr) environment variables for one scope.
class Env {
 public:
  // Saves each old value before changing it, as a copy, because the pointer from getenv may stop
  // being valid after setenv. The environment belongs to the whole process, so no other thread
  // should be reading it meanwhile.
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k);
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v) {
        ::setenv(k, v, 1);
      } else {
        ::unsetenv(k);
      }
    }
  }
  // Restores in the order saved, so each name may be listed just once. With A given twice, the
  // second saved value would be the one set by the first entry, and A would end up with that.
  ~Env() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  // nullopt records that the variable was unset, which differs from being set to an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The temporary stream closes at the end of its statement, so the text is complete and no write
// handle is left when the script is run; Linux refuses to execute a file that is open for writing.
// The explicit chmod gives exactly `mode`, whatever the umask.
void write_script(const fs::path& p, const std::string& body, mode_t mode = 0755) {
  std::ofstream(p) << body;
  ::chmod(p.c_str(), mode);
}

TEST(LauncherCandidates, SearchOrderWithoutDuplicates) {
  {
    // The PATH holds an empty entry and a repeated /a. The empty entry yields the bare name, and
    // the second /a adds nothing.
    Env env{{"PATH", "/a::/usr/bin:/a"}, {"HOME", "/h"}, {"USERPROFILE", nullptr}};
    // PATH entries come first, then the home directory, then the fixed system directories.
    // /usr/bin is absent from the tail because PATH has already supplied it.
    EXPECT_EQ(launcher_candidates("ollama", {}),
              (Paths{"/a/ollama", "ollama", "/usr/bin/ollama", "/h/.local/bin/ollama", "/usr/local/bin/ollama",
                     "/bin/ollama", "/opt/homebrew/bin/ollama"}));
    // The launcher is called lms here, and its own two home directories are searched before the
    // general .local/bin.
    EXPECT_EQ(autostart_spec_for("lm-studio")->candidates,
              (Paths{"/a/lms", "lms", "/usr/bin/lms", "/h/.lmstudio/bin/lms", "/h/.cache/lm-studio/bin/lms",
                     "/h/.local/bin/lms", "/usr/local/bin/lms", "/bin/lms", "/opt/homebrew/bin/lms"}));
  }
  {
    // Without HOME, USERPROFILE supplies the home directory. With no PATH to claim it earlier,
    // /usr/bin now appears at its own place in the fixed list.
    Env env{{"PATH", nullptr}, {"HOME", nullptr}, {"USERPROFILE", "/u"}};
    EXPECT_EQ(launcher_candidates("ollama", {}), (Paths{"/u/.local/bin/ollama", "/usr/local/bin/ollama", "/usr/bin/ollama",
                                                       "/bin/ollama", "/opt/homebrew/bin/ollama"}));
  }
  {
    // With no PATH and no home, just the four fixed system directories remain.
    Env env{{"PATH", nullptr}, {"HOME", nullptr}, {"USERPROFILE", nullptr}};
    EXPECT_EQ(launcher_candidates("ollama", {}).size(), 4u);
  }
  // Kinds are matched exactly, including case, so "Ollama" has no spec although "ollama" does.
  for (const char* kind : {"llama.cpp", "vllm", "exo", "comfyui", "Ollama", "openai"}) {
    EXPECT_FALSE(autostart_spec_for(kind).has_value()) << kind;
  }
  const auto ollama = autostart_spec_for("ollama");
  EXPECT_EQ(ollama->args, Paths{"serve"});
  EXPECT_EQ(ollama->display_name, "Ollama");
  EXPECT_EQ(autostart_spec_for("lm-studio")->args, (Paths{"server", "start"}));
}

TEST(FirstExecutable, OnlyExecutableRegularFiles) {
  fakes::TempDir dir("launchers");
  write_script(dir.path / "plain", "x", 0644);
  // On a directory the execute bit means it can be entered, so a test of permissions alone would
  // accept this folder as a launcher.
  fs::create_directory(dir.path / "folder");
  ::chmod((dir.path / "folder").c_str(), 0755);
  write_script(dir.path / "real", "#!/bin/sh\n", 0700);
  fs::create_symlink(dir.path / "real", dir.path / "link");
  // The unusable entries come first and the link stands before its target, so the result shows
  // both what is skipped and that the earliest match wins.
  const Paths c{(dir.path / "missing").string(), (dir.path / "plain").string(), (dir.path / "folder").string(),
                (dir.path / "link").string(), (dir.path / "real").string()};
  // The link is followed to decide whether it counts, but the path returned is the link itself,
  // not its target.
  EXPECT_EQ(first_executable(c), (dir.path / "link").string());
  EXPECT_EQ(first_executable(Paths(c.begin(), c.begin() + 3)), std::nullopt);
  EXPECT_EQ(display_path_list({"a", "b", "c"}), "a, b, c");
}

// An engine whose reachability is decided by `up`: any model list, even an empty one, means
// reachable, and an error means not. `up` must be set before use, since calling an empty
// std::function throws.
struct Probe : fakes::ScriptedEngine {
  std::function<bool()> up;
  EngineResult<std::vector<EngineModel>> list_models() const override {
    if (up()) return std::vector<EngineModel>{};
    return base::err(EngineError::http("connection refused"));
  }
};

TEST(AutostartEngine, ProbeLaunchWait) {
  fakes::TempDir dir("autostart");
  // The launcher script writes its arguments here, so the file shows both that a launch happened
  // and what was passed.
  const fs::path marker = dir.path / "launched";
  write_script(dir.path / "ollama", "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n");
  AutostartSpec spec{{(dir.path / "ollama").string()}, {"serve", "--x"}, "Ollama"};
  std::vector<std::string> lines;
  const provider::Say say = [&](std::string_view l) { lines.emplace_back(l); };
  const std::string url = "http://127.0.0.1:1";

  Probe running;
  // An engine that already answers must yield one line of output and no launch, hence the check
  // that the marker is absent.
  running.up = [] { return true; };
  EXPECT_TRUE(autostart_engine(url, spec, running, say).has_value());
  EXPECT_EQ(lines, Paths{"Ollama already reachable at " + url});
  EXPECT_FALSE(fs::exists(marker));

  lines.clear();
  Probe later;
  // Becomes reachable when the launched script creates the marker, so success here depends on the
  // launch having really taken place.
  later.up = [&] { return fs::exists(marker); };
  EXPECT_TRUE(autostart_engine(url, spec, later, say, {20ms, 5000ms}).has_value());
  EXPECT_EQ(lines, (Paths{"Ollama not reachable at " + url + " — launching `" + spec.candidates[0] + " serve --x`",
                          "Ollama is up"}));
  EXPECT_EQ(fakes::read_file(marker), "serve --x\n");

  Probe never;
  never.up = [] { return false; };
  const auto t0 = std::chrono::steady_clock::now();
  // The second duration is the limit on the wait: 1000ms shows up in the error as "within 1s". The
  // clock is read before the call, so the elapsed time proves the wait was not cut short.
  auto r = autostart_engine(url, spec, never, say, {20ms, 1000ms});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "--engine-autostart: Ollama did not become reachable at " + url +
                           " within 1s of launch — check its logs, or start it yourself");

  // Neither path exists, so the search itself fails, and the error names both places in the order
  // they were tried.
  AutostartSpec none{{(dir.path / "a").string(), (dir.path / "b").string()}, {"serve"}, "Ollama"};
  r = autostart_engine(url, none, never, say);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "--engine-autostart: cannot find the Ollama launcher (looked for: " + none.candidates[0] + ", " +
                           none.candidates[1] + ") — install Ollama or start its server yourself");

  write_script(dir.path / "broken", "not a program\n");  // executable bit, no interpreter line
  // This file passes the search for an executable, so the failure comes from the launch and
  // carries the system's text for it.
  AutostartSpec broken{{(dir.path / "broken").string()}, {}, "LM Studio"};
  r = autostart_engine(url, broken, never, say);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "--engine-autostart: failed to launch LM Studio: Exec format error (os error 8)");
}

// The launched engine leads a session of its own, has /dev/null as its
// standard streams and none of our other descriptors, and is reaped.
TEST(SpawnDetached, NewSessionNullStreamsNoInheritedDescriptors) {
  fakes::TempDir dir("spawn");
  const fs::path out = dir.path / "report";
  const fs::path canary = dir.path / "canary";
  std::ofstream(canary) << "x";
  const int leak = ::open(canary.c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leak, 0);
  // `$$` stays the main shell's pid inside `$(...)`, so the listing covers the engine's own
  // descriptors and not the subshell's pipe. The list is taken before output is redirected, or
  // descriptor 1 would show the report file. Field 6 of stat is the session id. Writing to a .part
  // file and renaming it keeps the wait loop from seeing half a report.
  write_script(dir.path / "engine",
               "#!/bin/sh\n"
               "fds=$(for f in /proc/$$/fd/*; do echo \"fd $(basename $f) $(readlink $f)\"; done)\n"
               "{ echo \"pid $$\"; echo \"sid $(cut -d' ' -f6 /proc/$$/stat)\"; echo \"$fds\"; } > '" +
                   out.string() + ".part'\n"
               "mv '" + out.string() + ".part' '" + out.string() + "'\n");
  ASSERT_TRUE(spawn_engine_detached((dir.path / "engine").string(), {}).has_value());
  // Waits up to 5 seconds (500 times 10ms), because the launch does not wait for the script to
  // finish.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
  ::close(leak);
  const std::string report = fakes::read_file(out);
  ASSERT_FALSE(report.empty());
  std::istringstream in(report);
  std::string word, pid, sid;
  in >> word >> pid >> word >> sid;
  // A process leads its session exactly when its pid equals the session id.
  EXPECT_EQ(pid, sid) << report;
  // The descriptor links show full paths, so an inherited canary descriptor would put its path in
  // the report.
  EXPECT_EQ(report.find(canary.string()), std::string::npos) << report;
  for (const char* fd : {"fd 0 /dev/null", "fd 1 /dev/null", "fd 2 /dev/null"}) {
    EXPECT_NE(report.find(fd), std::string::npos) << report;
  }
  // Reaped by the waiter: no zombie child is left behind.
  const pid_t child = static_cast<pid_t>(std::stol(pid));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // Signal 0 delivers nothing and just tests whether the pid exists. It still succeeds for a
    // zombie, so a failure here means the child has been reaped. That happens in the background,
    // hence the polling.
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace agent::autostart
