#pragma once
// Finding and running outside programs (engine installers, probes, the
// engines themselves), never through a shell.
//
// Where programs are looked for is a value (ProgramSearch), so the desktop
// can be pointed at a folder of stand-ins; its defaults are the process's
// PATH, the usual system folders and two folders under HOME.
//
// Thread-safety: the functions keep no state; several threads may spawn and
// wait at once. A Child belongs to one thread at a time.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace desktop {

struct ProgramSearch {
  // The folders searched the way a shell searches PATH ("a:b:c"); children
  // get this PATH too. Unset: the process's PATH at the time of the call.
  std::optional<std::string> path;
  // Then these folders, in order (a program installed there may not be on
  // the PATH the desktop was started with).
  std::vector<std::string> fixed_dirs{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"};
  // Then <home>/.local/bin and <home>/.lmstudio/bin. Unset: $HOME; nothing
  // when HOME is not set either.
  std::optional<std::string> home;

  std::string path_value() const;
  std::optional<std::string> home_value() const;
};

// A regular file this process may run.
bool executable_file(const std::string& p);

// The executable regular file `name` in the first folder of `path` that has
// one, as a path; nothing otherwise. `name` holding a "/" is never searched.
std::optional<std::string> which(std::string_view name, std::string_view path);

// Where `name` can be run from: the bare name when it is on the search's
// PATH, else the first <folder>/<name> that exists in the fixed folders and
// then the HOME folders (a link counts when its target exists). Never fails.
std::optional<std::string> find_program(std::string_view name, const ProgramSearch& search = {});

// How a child ended.
struct ExitStatus {
  int raw = 0;  // as waitpid() reports it
  bool success() const;
  // "exit status: 2", "signal: 9 (SIGKILL)".
  std::string to_string() const;
};

enum class Io { kNull, kInherit, kPipe };

struct SpawnOptions {
  Io in = Io::kNull;  // kNull or kInherit
  Io out = Io::kPipe;
  Io err = Io::kPipe;
  // Its own session: a server we start must not die with our terminal.
  bool new_session = false;
  // Its own process group, so a time-out can stop it with whatever it
  // started (ignored with new_session, which makes a group too).
  bool new_group = false;
  // The child's environment is ours (PATH as the search says) without the
  // `unset` names and with `set` added or replaced.
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::string> unset_env;
};

// A started program. Destroying a Child that was not waited for hands it to
// a background reaper (it keeps running; no zombie is left).
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The read ends of the piped outputs, -1 when not piped. take_* hands the
  // descriptor over (the caller closes it).
  int take_out();
  int take_err();

  // Blocks until the program ends; an error text when waiting fails.
  base::Result<ExitStatus, std::string> wait();
  // Without blocking: the status once it ended, nothing while it runs.
  base::Result<std::optional<ExitStatus>, std::string> try_wait();
  // Stops watching it: it runs on and is reaped in the background.
  void detach();

 private:
  void close_fds();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// Starts `program` (looked up on the search's PATH unless it holds a "/")
// with `args`. The error is the operating system's text, e.g. "No such file
// or directory (os error 2)".
base::Result<Child, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                       const ProgramSearch& search = {}, const SpawnOptions& options = {});

// What a program printed on standard output, and how it ended.
struct Captured {
  ExitStatus status;
  std::string out;  // lossy UTF-8
};
// Runs a program with empty standard input and standard error discarded,
// and waits for it; nothing when it could not be started.
std::optional<Captured> capture(const std::string& program, const std::vector<std::string>& args,
                                const ProgramSearch& search = {});

// Both outputs as the program wrote them (bytes, not decoded; each cut at
// kCollectedMax, the rest read and dropped), and how it ended; the operating
// system's text when it could not be started.
inline constexpr std::size_t kCollectedMax = 4u << 20;
struct Collected {
  ExitStatus status;
  std::string out;
  std::string err;
};
base::Result<Collected, std::string> collect(const std::string& program, const std::vector<std::string>& args,
                                             const ProgramSearch& search = {});

// collect() for a program that may hang: once `limit` has passed, the
// program and everything in its process group are killed (SIGKILL) and the
// error is `timed_out_text`. Reading stops at the limit too, so a leftover
// process holding the pipes open cannot keep the caller waiting.
base::Result<Collected, std::string> collect_within(const std::string& program, const std::vector<std::string>& args,
                                                    std::chrono::milliseconds limit, const ProgramSearch& search = {});

// Waits at most `limit` for a child started with `new_group` (or
// `new_session`); past it kills its process group and fails with
// `timed_out_text` for `program`.
base::Result<ExitStatus, std::string> wait_within(Child& child, const std::string& program,
                                                  std::chrono::milliseconds limit);

// "<name> did not finish within <n> s and was stopped" (the program's file
// name; whole seconds, rounded up).
std::string timed_out_text(std::string_view program, std::chrono::milliseconds limit);

// Runs a program with empty standard input and waits for it: its standard
// output as text (bytes that are not UTF-8 become U+FFFD) when it started
// and exited with status 0; nothing otherwise. Standard error is discarded.
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args,
                                       const ProgramSearch& search = {});

// What a pipe holds now, without waiting for more (lossy UTF-8); closes it.
// For the output of a program that has ended but may have left a
// background process holding the pipe open.
std::string read_available(int fd);

// Reads two descriptors to their ends at once (so a child filling one pipe
// never blocks on it while the other is read), one call per line (lossy
// UTF-8, "\r\n" and "\n" ends). Closes both. -1 stands for no descriptor.
void drain_both(int out_fd, int err_fd, const std::function<void(const std::string&)>& on_out,
                const std::function<void(const std::string&)>& on_err);

}  // namespace desktop
