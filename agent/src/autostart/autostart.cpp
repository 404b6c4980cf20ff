/*
 * Brings up a local engine server when its adapter cannot reach it. The engine kind selects a
 * launcher and its arguments, the first candidate path that is executable is spawned as a separate
 * process, and the adapter is then polled until it answers or time runs out. Nothing here stops
 * the engine again, so it keeps running after the agent exits.
 */
#include "agent/src/autostart/autostart.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

extern char** environ;

namespace agent::autostart {
namespace {

namespace fs = std::filesystem;

std::string os_text(int e) {
  return std::error_code(e, std::generic_category()).message() + " (os error " + std::to_string(e) + ")";
}

// For messages only: the spawn gets the arguments as a list, so none of them needs quoting.
std::string join_args(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// Any successful reply counts, even an empty model list. Each call makes a full request through
// the adapter.
bool reachable(const EngineAdapter& adapter) { return adapter.list_models().has_value(); }

}  // namespace

// Nullopt means that this kind of engine cannot be launched from here.
std::optional<AutostartSpec> autostart_spec_for(std::string_view kind) {
  if (kind == "ollama") return AutostartSpec{launcher_candidates("ollama", {}), {"serve"}, "Ollama"};
  if (kind == "lm-studio") {
    return AutostartSpec{launcher_candidates("lms", {".lmstudio/bin", ".cache/lm-studio/bin"}), {"server", "start"},
                         "LM Studio"};
  }
  return std::nullopt;
}

// The order is the search order, since first_executable takes the first hit: PATH, then the home
// directories, then the fixed system ones. A path seen before keeps its earlier place.
std::vector<std::string> launcher_candidates(std::string_view program, const std::vector<std::string>& extra_home) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const fs::path& dir) {
    std::string p = (dir / fs::path(program)).string();
    if (seen.insert(p).second) out.push_back(std::move(p));
  };
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    for (;;) {
      const auto colon = rest.find(':');
      // For the last entry `colon` is npos, and substr then takes all that remains.
      add(fs::path(std::string(rest.substr(0, colon))));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home != nullptr) {
    for (const auto& extra : extra_home) add(fs::path(home) / extra);
    add(fs::path(home) / ".local/bin");
  }
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/opt/homebrew/bin"}) add(dir);
  return out;
}

std::optional<std::string> first_executable(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    struct stat st {};
    // stat follows symbolic links, so a linked launcher counts as the file it points to.
    if (::stat(c.c_str(), &st) != 0) continue;
    // Directories often carry execute bits too, hence the check for a regular file. Any execute
    // bit will do, even one that does not apply to this user; the spawn then reports the failure.
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return c;
  }
  return std::nullopt;
}

std::string display_path_list(const std::vector<std::string>& candidates) {
  std::string s;
  for (const auto& c : candidates) {
    if (!s.empty()) s += ", ";
    s += c;
  }
  return s;
}

base::Result<void, std::string> spawn_engine_detached(const std::string& path, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Gives the engine valid standard streams, so files it opens later do not land on descriptors 0
  // to 2.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The engine outlives us: it must not keep our sockets, locks or pipes.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // A new session detaches it from our terminal and process group. Where the
  // flag is refused the engine still starts, only not detached.
  (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(path);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in argv_text, so that vector must be complete before this
  // loop and must stay alive until the spawn returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error code directly, so errno is not consulted.
  if (rc != 0) return base::err(os_text(rc));
  try {
    // Waits for the engine only to reap it when it exits. The thread outlives this call, so it
    // holds the pid by value.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a waiter the exited engine lingers as a zombie until we exit;
    // the engine itself runs all the same.
  }
  return {};
}

base::Result<void, std::string> autostart_engine(const std::string& url, const AutostartSpec& spec,
                                                 const EngineAdapter& adapter, const provider::Say& say,
                                                 AutostartTiming timing) {
  const std::string& name = spec.display_name;
  if (reachable(adapter)) {
    say(name + " already reachable at " + url);
    return {};
  }
  const auto launcher = first_executable(spec.candidates);
  if (!launcher) {
    return base::err("--engine-autostart: cannot find the " + name + " launcher (looked for: " +
                     display_path_list(spec.candidates) + ") — install " + name + " or start its server yourself");
  }
  say(name + " not reachable at " + url + " — launching `" + *launcher + " " + join_args(spec.args) + "`");
  if (auto r = spawn_engine_detached(*launcher, spec.args); !r) {
    return base::err("--engine-autostart: failed to launch " + name + ": " + r.error());
  }
  // Counted from the launch, not from the first probe above.
  const auto deadline = std::chrono::steady_clock::now() + timing.wait;
  for (;;) {
    // Sleeping first and checking the deadline last guarantees at least one probe. If probes took
    // no time, a wait of 10 s with a 3 s interval would probe at 3, 6, 9 and 12 s.
    std::this_thread::sleep_for(timing.interval);
    if (reachable(adapter)) {
      say(name + " is up");
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // Truncates to whole seconds, so a wait of 1500 ms is reported as 1s.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timing.wait).count();
  return base::err("--engine-autostart: " + name + " did not become reachable at " + url + " within " +
                   std::to_string(secs) + "s of launch — check its logs, or start it yourself");
}

}  // namespace agent::autostart
