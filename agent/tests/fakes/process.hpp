/*
 * Spawns a program with its output and error joined in one pipe, and collects the lines on a
 * reader thread. That thread appends to lines_ under mu_ and signals cv_, while wait_line and saw
 * sleep on it until a match, the end of output or the timeout. pid_ belongs to the calling side: a
 * positive value means a child not yet reaped, and wait_exit and stop set it back to -1.
 */
#pragma once
// A program run as a child process for tests: its standard output and error
// read line by line as they come, waited on by pattern, stopped by pid.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fakes {

class ChildProcess {
 public:
  // `env` entries replace or add variables of this process's environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}) {
    int out[2];
    // Close-on-exec keeps the two pipe descriptors out of the program, while the copies that dup2
    // makes on 1 and 2 stay open there.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      // Cut at the first '=', so X=a=b gives the name X and the value a=b.
      const auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // argv and envp point into these strings, so the vectors that hold them must not change until
    // the spawn is done.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // With the parent's write end closed, the pipe ends when the child side closes it. After a
    // failed spawn the reader sees that end at once.
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  ~ChildProcess() {
    // stop() comes first, since the child's exit is what lets the reader reach the end of the pipe
    // and finish.
    stop();
    if (reader_.joinable()) reader_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // The first line matching `re` (whole line), waiting up to `timeout`.
  std::optional<std::smatch> wait_line(const std::regex& re, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<std::smatch> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        std::smatch m;
        if (std::regex_match(l, m, re)) {
          found = m;
          return true;
        }
      }
      return eof_;
    });
    if (!found) {
      for (const auto& l : lines_) {
        std::smatch m;
        if (std::regex_match(l, m, re)) return m;
      }
    }
    return found;
  }
  bool saw(const std::string& line, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      // End of output also ends the wait, so the search is repeated afterwards to tell a match
      // from that.
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end() || eof_;
    }) && std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The exit status once the program has ended by itself (nothing after the timeout).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the number may be reused by the system, so it is dropped before signal() or
        // stop() could hit another process. A later wait_exit runs to its timeout and returns
        // nothing.
        pid_ = -1;
        // A child ended by SIGTERM, signal 15, gives 143, as in a shell.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  // Sends `sig` to the program while it runs.
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this wait has no time limit.
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  void read_lines(int fd) {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      // A read may hold several lines or part of one: from "ab\ncd", ab is stored and cd waits for
      // more.
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    // Text without a closing newline becomes the last line.
    if (!partial.empty()) lines_.push_back(partial);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace fakes
