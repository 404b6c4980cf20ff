/*
 * Runs one outside program to its end and returns its wait status with whatever it wrote. The
 * order matters: pipes are made before the spawn, the parent's write ends are closed right after
 * it, both outputs are read until they end, and only then is the child reaped. There is no time
 * limit, so a call lasts as long as the child, or as any descendant that holds an output pipe
 * open.
 */
#include "desktop/core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os_error.hpp"

extern char** environ;

namespace desktop {

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::string ExitStatus::describe() const {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const int sig = WTERMSIG(raw);
    std::string s = "signal: " + std::to_string(sig);
    // Signals without a short name, such as the real-time ones, give null here and are shown by
    // number alone.
    if (const char* name = sigabbrev_np(sig)) s += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(raw)) s += " (core dumped)";
    return s;
  }
  return "unknown wait status " + std::to_string(raw);
}

// Inherited entries named in either list are dropped first and the `set` ones appended afterwards.
// A name in both lists therefore ends up set.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto changed = [&](std::string_view name) {
    for (const auto& u : changes.unset)
      if (u == name) return true;
    for (const auto& [k, v] : changes.set)
      if (k == name) return true;
    return false;
  };
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!changed(name_of(entry))) out.emplace_back(entry);
  }
  for (const auto& [k, v] : changes.set) out.push_back(k + "=" + v);
  return out;
}

base::Result<Captured, std::string> run_program(const std::vector<std::string>& argv, Output output,
                                                const EnvChanges& env) {
  if (argv.empty()) return base::err(std::string("no program given"));
  int out_fds[2] = {-1, -1}, err_fds[2] = {-1, -1};
  const bool collect = output == Output::kCollect;
  if (collect && (::pipe2(out_fds, O_CLOEXEC) != 0 || ::pipe2(err_fds, O_CLOEXEC) != 0)) {
    // Saved before the closes below, which may change errno. Descriptors still at -1 were never
    // opened and are skipped.
    const int e = errno;
    for (int fd : {out_fds[0], out_fds[1], err_fds[0], err_fds[1]})
      if (fd >= 0) ::close(fd);
    return base::err(base::os_error_text(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (collect) {
    posix_spawn_file_actions_adddup2(&fa, out_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err_fds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The child gets nothing else of ours (sockets, the agents' pipes).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // These arrays hold bare pointers into `argv` and `env_text`, so neither may change before the
  // spawn returns. Both end with the null pointer the spawn call requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = argv[0].find('/') == std::string::npos
                     ? posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data())
                     : posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // While the parent holds a write end, the read loop would never see the end of that pipe.
  if (collect) {
    ::close(out_fds[1]);
    ::close(err_fds[1]);
  }
  // The spawn calls return the error number themselves instead of setting errno. No child exists
  // here, so there is nothing to reap.
  if (rc != 0) {
    if (collect) {
      ::close(out_fds[0]);
      ::close(err_fds[0]);
    }
    return base::err(base::os_error_text(rc));
  }

  Captured c;
  if (collect) {
    // Both pipes at once: a child that fills one while we wait on the other
    // would never end.
    pollfd fds[2] = {{out_fds[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
    std::string* sinks[2] = {&c.out, &c.err};
    int open = 2;
    char buf[8192];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // poll() ignores an entry whose descriptor is -1, which is how a finished pipe drops out.
        // A hang-up also sets revents, so leftover bytes are still read until read() returns 0.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          continue;
        }
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
    for (auto& f : fds)
      if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  // A signal handled by this thread can interrupt the wait; giving up then would leave the child
  // unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::err(base::os_error_text(errno));
  }
  c.status.raw = status;
  return c;
}

}  // namespace desktop
