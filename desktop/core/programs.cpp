/*
 * Finds outside programs, starts them and follows them to their end, with or without a time limit.
 * A search supplies PATH and home, spawn() turns a name into a running Child that owns the process
 * id and the read ends of its pipes, and the helpers built on it differ in what they collect and
 * when they give up. Output is read to its end before the child is waited for, since a child
 * blocked on a full pipe would never exit. Once a child is reaped its id is forgotten, because the
 * system may give the same number to another process.
 */
#include "desktop/core/programs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "desktop/core/install_progress.hpp"

extern char** environ;

namespace desktop {
namespace {

// Accepts anything stat() can reach, directories included; a link whose target is gone does not
// count.
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Marks the descriptor as gone, so closing it again does nothing and cannot hit a newer descriptor
// with the same number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The environment for a child: ours, with PATH replaced when the search sets
// one, and the options' changes.
std::vector<std::string> child_env(const ProgramSearch& search, const SpawnOptions& options) {
  auto named = [](const char* entry, std::string_view name) {
    // The "=" check keeps "PATH" from matching "PATHEXT=...". It is evaluated only after the
    // prefix matched, so the index stays within the entry.
    return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
  };
  auto replaced = [&](const char* entry) {
    if (search.path && named(entry, "PATH")) return true;
    for (const auto& u : options.unset_env)
      if (named(entry, u)) return true;
    for (const auto& [k, v] : options.set_env)
      if (named(entry, k)) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!replaced(*e)) env.emplace_back(*e);
  }
  if (search.path) env.push_back("PATH=" + *search.path);
  for (const auto& [k, v] : options.set_env) env.push_back(k + "=" + v);
  return env;
}

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline` for poll(): -1 without one, never below 0.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  // Rounds up so that a remaining 0.4 ms becomes 1; rounded down it would be 0, which callers take
  // as expired. The cap keeps the value within an int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Reads two descriptors to their ends at once (a child filling one pipe
// never blocks on it while the other is read); -1 stands for none. `on_end`
// runs once per descriptor at its end or read error. Closes both. False
// when `deadline` passed first.
bool read_both(int out_fd, int err_fd, const std::function<void(int, std::string_view)>& on_bytes,
               const std::function<void(int)>& on_end, std::optional<Clock::time_point> deadline = std::nullopt) {
  int fds[2] = {out_fd, err_fd};
  char buf[8192];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    nfds_t n = 0;
    // Maps a poll slot back to its output. Once standard output has ended, slot 0 holds standard
    // error and which_fd[0] is 1.
    int which_fd[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      p[n] = pollfd{fds[i], POLLIN, 0};
      which_fd[n++] = i;
    }
    // The deadline is checked at every wake: a child that never stops
    // writing keeps poll() from ever timing out.
    const int timeout = poll_timeout(deadline);
    const int ready = timeout == 0 ? 0 : ::poll(p, n, timeout);
    if (ready == 0) {
      // On a timeout the descriptors are closed without `on_end`, so a caller hears of no end that
      // did not happen. The child itself is left to the caller.
      for (int& fd : fds) close_fd(fd);
      return false;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      const int i = which_fd[k];
      const ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {  // end of that pipe, or a read error: stop reading it
        on_end(i);
        close_fd(fds[i]);
        continue;
      }
      on_bytes(i, std::string_view(buf, static_cast<std::size_t>(got)));
    }
  }
  for (int& fd : fds) close_fd(fd);
  return true;
}

// Kills the child's process group and reaps the child.
void kill_group(Child& child) {
  // Without this check an id of 0 would make kill() signal the desktop's own group. The id must
  // belong to a child not yet reaped, which holds as long as Child still stores it.
  if (child.pid() <= 0) return;
  ::kill(-child.pid(), SIGKILL);
  ::kill(child.pid(), SIGKILL);  // in case it left its group
  (void)child.wait();
}

// Appends what a child writes to `c`, each output up to kCollectedMax; the
// rest is read and dropped, so the child is never blocked on a full pipe.
std::function<void(int, std::string_view)> keep_bounded(Collected& c) {
  // Keeps a reference to `c`, which must outlive the returned function. The chunk that crosses the
  // limit is cut to the room left, so a sink never grows beyond kCollectedMax.
  return [&c](int i, std::string_view bytes) {
    std::string& sink = i == 0 ? c.out : c.err;
    if (sink.size() < kCollectedMax) sink.append(bytes.substr(0, kCollectedMax - sink.size()));
  };
}

// A dropped child would stay a zombie until someone waits for it. The detached thread does that,
// so the caller need not block, and the exit status is discarded.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

// The regular-file test is needed because directories usually carry the execute bit as well.
bool executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// A path set in the search wins even when it is empty; the environment is asked only when none was
// set.
std::string ProgramSearch::path_value() const {
  if (path) return *path;
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

std::optional<std::string> ProgramSearch::home_value() const {
  if (home) return *home;
  const char* h = std::getenv("HOME");
  if (h == nullptr) return std::nullopt;
  return std::string(h);
}

std::optional<std::string> which(std::string_view name, std::string_view path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  // The bound includes path.size() because start may land there: for "/bin:" the second round
  // begins at 5 and sees an empty entry. After the last entry start becomes size + 1 and the loop
  // ends.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view dir = path.substr(start, end - start);
    // An empty entry would mean the working directory: never searched.
    if (!dir.empty()) {
      std::string cand(dir);
      if (cand.back() != '/') cand += '/';
      cand += name;
      if (executable_file(cand)) return cand;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// A program found on PATH is returned as its bare name, to be looked up again at spawn; one found
// elsewhere comes back as a full path. The fixed directories are tried before the ones under home.
// These later places are checked for existence only, not for the execute permission.
std::optional<std::string> find_program(std::string_view name, const ProgramSearch& search) {
  if (name.empty()) return std::nullopt;
  if (which(name, search.path_value())) return std::string(name);
  for (const auto& dir : search.fixed_dirs) {
    std::string cand = dir + "/" + std::string(name);
    if (exists(cand)) return cand;
  }
  if (auto home = search.home_value()) {
    for (const char* sub : {"/.local/bin/", "/.lmstudio/bin/"}) {
      std::string cand = *home + sub + std::string(name);
      if (exists(cand)) return cand;
    }
  }
  return std::nullopt;
}

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::string ExitStatus::to_string() const {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const int sig = WTERMSIG(raw);
    const char* abbrev = sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (abbrev ? " (SIG" + std::string(abbrev) + ")" : "");
  }
  return "wait status: " + std::to_string(raw);
}

// Lets go of the child held so far, without killing it, before taking over the other's. The source
// is emptied so that its destructor neither closes the descriptors nor reaps the process.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    detach();
    pid_ = o.pid_;
    out_fd_ = o.out_fd_;
    err_fd_ = o.err_fd_;
    o.pid_ = -1;
    o.out_fd_ = o.err_fd_ = -1;
  }
  return *this;
}

// Destroying the handle does not stop the process; it closes our pipe ends and leaves the reaping
// to a background thread.
Child::~Child() { detach(); }

void Child::close_fds() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// The caller now owns the descriptor and must close it. A second call returns -1.
int Child::take_out() {
  int fd = out_fd_;
  out_fd_ = -1;
  return fd;
}

int Child::take_err() {
  int fd = err_fd_;
  err_fd_ = -1;
  return fd;
}

base::Result<ExitStatus, std::string> Child::wait() {
  if (pid_ <= 0) return base::err(std::string("no child process to wait for"));
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return base::err(base::os_error_text(errno));
  }
  // Forgetting the id makes a second wait() fail with a text instead of waiting on a number that
  // may have been reused. On an error the id is kept.
  pid_ = -1;
  return ExitStatus{st};
}

// Has three outcomes: an error, an empty optional while the child still runs, and the status once
// it has ended, which also reaps it.
base::Result<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (pid_ <= 0) return base::err(std::string("no child process to wait for"));
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return base::err(base::os_error_text(errno));
  }
  pid_ = -1;
  return std::optional<ExitStatus>(ExitStatus{st});
}

void Child::detach() {
  close_fds();
  if (pid_ > 0) reap_later(pid_);
  pid_ = -1;
}

// Takes over `fd` and closes it. Non-blocking mode makes the loop stop when the pipe is empty for
// now, even if a writer still holds it open. Decoding waits until all bytes are joined, so a
// character split between two reads stays whole.
std::string read_available(int fd) {
  std::string out;
  if (fd < 0) return out;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return base::utf8::lossy(out);
}

base::Result<Child, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                       const ProgramSearch& search, const SpawnOptions& options) {
  std::string exe = program;
  // The lookup uses the search's PATH, so the plain posix_spawn below gets a full path. A missing
  // program is reported before any pipe exists.
  if (program.find('/') == std::string::npos) {
    auto found = which(program, search.path_value());
    if (!found) return base::err(base::os_error_text(ENOENT));
    exe = *found;
  }
  std::vector<std::string> env = child_env(search, options);
  std::vector<char*> argv, envp;
  // The child sees the name as the caller gave it, while `exe` holds the file actually started.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Pipe ends are close-on-exec, so no other child inherits them; dup2 onto
  // 0/1/2 clears the flag for this one.
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  // Closes whichever pipe ends are open, the rest still being -1. The error arrives by value, so
  // the closes cannot overwrite it.
  auto fail = [&](int e) {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    return base::err(base::os_error_text(e));
  };
  if (options.out == Io::kPipe && ::pipe2(out, O_CLOEXEC) != 0) return fail(errno);
  if (options.err == Io::kPipe && ::pipe2(err, O_CLOEXEC) != 0) return fail(errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto route = [&](Io io, int target, int pipe_write, int flags) {
    switch (io) {
      case Io::kNull: posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0); break;
      case Io::kPipe: posix_spawn_file_actions_adddup2(&fa, pipe_write, target); break;
      case Io::kInherit: break;
    }
  };
  // A Child has no descriptor for writing to standard input, so a pipe asked for here becomes the
  // null device and the child reads an immediate end.
  route(options.in == Io::kPipe ? Io::kNull : options.in, STDIN_FILENO, -1, O_RDONLY);
  route(options.out, STDOUT_FILENO, out[1], O_WRONLY);
  route(options.err, STDERR_FILENO, err[1], O_WRONLY);
  // Nothing else of ours reaches the child (sockets, other children's pipes).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and nothing blocked,
  // whatever the desktop set for itself (SIGPIPE ignored, for one).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A new session also brings a new process group, so it takes precedence. In both cases the group
  // id equals the child's pid, which kill_group() relies on to reach the child's own children.
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(rc);
  // Only the child may hold the write ends now; a copy kept here would stop the readers from ever
  // seeing the end. For an output that was not piped both ends are -1, and Child receives -1.
  close_fd(out[1]);
  close_fd(err[1]);
  return Child(pid, out[0], err[0]);
}

std::optional<Captured> capture(const std::string& program, const std::vector<std::string>& args,
                                const ProgramSearch& search) {
  SpawnOptions o;
  // Only one pipe is left to read, so the simple loop below cannot stall on the other output.
  o.err = Io::kNull;
  auto child = spawn(program, args, search, o);
  if (!child) return std::nullopt;
  const int fd = child->take_out();
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A failing exit status still yields a result here; nothing is returned only when the spawn or
  // the wait fails.
  auto st = child->wait();
  if (!st) return std::nullopt;
  return Captured{*st, base::utf8::lossy(out)};
}

// Has no time limit: it returns once both outputs have ended and the child has exited. Output
// beyond the bound is lost without an error.
base::Result<Collected, std::string> collect(const std::string& program, const std::vector<std::string>& args,
                                             const ProgramSearch& search) {
  auto child = spawn(program, args, search);
  if (!child) return base::err(std::move(child).error());
  Collected c;
  read_both(child->take_out(), child->take_err(), keep_bounded(c), [](int) {});
  auto st = child->wait();
  if (!st) return base::err(std::move(st).error());
  c.status = *st;
  return c;
}

// Shows the last path part and rounds the limit up to whole seconds: "/usr/bin/foo" with 1500 ms
// reads "foo did not finish within 2 s and was stopped".
std::string timed_out_text(std::string_view program, std::chrono::milliseconds limit) {
  const std::string_view name = program.substr(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1);
  const auto secs = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return std::string(name) + " did not finish within " + std::to_string(secs) + " s and was stopped";
}

namespace {

// `limit` only names the time in the message.
base::Result<ExitStatus, std::string> wait_until(Child& child, const std::string& program, Clock::time_point deadline,
                                                 std::chrono::milliseconds limit) {
  // A pidfd becomes readable when the child ends: no polling loop.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  // The child is checked before the clock, so one that ended right at the deadline still returns
  // its status. When no pidfd could be opened, the loop checks again after at most 20 ms.
  for (;;) {
    auto st = child.try_wait();
    if (!st) {
      if (pidfd >= 0) ::close(pidfd);
      return base::err(std::move(st).error());
    }
    if (*st) {
      if (pidfd >= 0) ::close(pidfd);
      return **st;
    }
    const int left = poll_timeout(deadline);
    if (left == 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 20)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  kill_group(child);
  return base::err(timed_out_text(program, limit));
}

}  // namespace

// Reads no output, so a child with piped outputs needs someone else to empty them. At the limit
// its process group is killed, which reaches its descendants only if it was started with a group
// or session of its own.
base::Result<ExitStatus, std::string> wait_within(Child& child, const std::string& program,
                                                  std::chrono::milliseconds limit) {
  return wait_until(child, program, Clock::now() + limit, limit);
}

base::Result<Collected, std::string> collect_within(const std::string& program, const std::vector<std::string>& args,
                                                    std::chrono::milliseconds limit, const ProgramSearch& search) {
  // One deadline covers both reading and waiting: with a 5 s limit, 4 s spent on output leave 1 s
  // for the exit.
  const auto deadline = Clock::now() + limit;
  SpawnOptions o;
  // Gives the kill at the deadline a group to aim at, so helpers the program started are stopped
  // with it and the desktop's own group is untouched.
  o.new_group = true;
  auto child = spawn(program, args, search, o);
  if (!child) return base::err(std::move(child).error());
  Collected c;
  const bool drained = read_both(child->take_out(), child->take_err(), keep_bounded(c), [](int) {}, deadline);
  if (!drained) {
    kill_group(*child);
    return base::err(timed_out_text(program, limit));
  }
  // A child may close its outputs and keep running, so the end of both pipes does not prove that
  // it has exited.
  auto st = wait_until(*child, program, deadline, limit);
  if (!st) return base::err(std::move(st).error());
  c.status = *st;
  return c;
}

std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args,
                                       const ProgramSearch& search) {
  auto c = capture(program, args, search);
  // Any exit other than status 0 discards the output, even if some was written.
  if (!c || !c->status.success()) return std::nullopt;
  return std::move(c->out);
}

void drain_both(int out_fd, int err_fd, const std::function<void(const std::string&)>& on_out,
                const std::function<void(const std::string&)>& on_err) {
  // Each output has its own splitter, because chunks from the two arrive interleaved and half a
  // line from one must not be joined to the other. Both callbacks run on the calling thread, which
  // is held until both outputs end.
  LineSplitter split[2];
  const std::function<void(const std::string&)>* sinks[2] = {&on_out, &on_err};
  read_both(
      out_fd, err_fd, [&](int i, std::string_view bytes) { split[i].feed(bytes, *sinks[i]); },
      [&](int i) { split[i].end(*sinks[i]); });
}

}  // namespace desktop
