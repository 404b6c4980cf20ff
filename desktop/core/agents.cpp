/*
 * Cleans up agent processes in two situations. At a later run, the pid file is parsed, each pid is
 * looked up by command name, and matching processes are killed. On a terminating signal, the
 * handler kills the children whose ids stand in the two atomic cells.
 */
#include "desktop/core/agents.hpp"

#include <signal.h>

#include <cstdio>
#include <fstream>

#include "base/utf8.hpp"
#include "desktop/core/programs.hpp"

namespace desktop {

std::atomic<std::uint32_t> g_provider_pid{0};
std::atomic<std::uint32_t> g_gateway_pid{0};

std::vector<std::uint32_t> parse_pid_file(std::string_view text) {
  std::vector<std::uint32_t> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (!line.empty() && ws(line.front())) line.remove_prefix(1);
    while (!line.empty() && ws(line.back())) line.remove_suffix(1);
    if (!line.empty() && line.front() == '+') line.remove_prefix(1);
    if (line.empty()) continue;
    std::uint64_t v = 0;
    bool ok = true;
    for (char c : line) {
      if (c < '0' || c > '9') { ok = false; break; }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after every digit, so v can't overflow its 64 bits however long the line is.
      if (v > UINT32_MAX) { ok = false; break; }
    }
    // Zero is dropped because kill() with pid 0 signals the caller's whole process group.
    if (ok && v != 0) out.push_back(static_cast<std::uint32_t>(v));
  }
  return out;
}

std::optional<std::string> run_ps_comm(std::uint32_t pid) {
  auto r = capture("ps", {"-p", std::to_string(pid), "-o", "comm="});
  if (!r) return std::nullopt;
  return r->out;  // exit status is not consulted: a gone process prints nothing
}

void reap_stale_agents(const std::string& pid_file, const PsLookup& ps, const Kill& kill,
                       const Log& log) {
  std::ifstream in(pid_file, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !base::utf8::valid(text)) return;
  in.close();
  for (std::uint32_t pid : parse_pid_file(text)) {
    auto out = ps(pid);
    // Without an answer from ps the process can't be identified, so it is not killed.
    if (!out) continue;
    // The system may have given the pid to another program since, so the name decides. lossy()
    // copes with output that isn't valid UTF-8.
    if (base::utf8::lossy(*out).find("velthorne-agent") == std::string::npos) continue;
    log("velthorne-desktop: reaping stale agent pid " + std::to_string(pid) + " from a previous run");
    kill(pid);
  }
  std::remove(pid_file.c_str());
}

namespace {
// The signal is blocked while its handler runs, so the raised one arrives on return and meets the
// default action set just before.
extern "C" void kill_agents_on_signal(int sig) {
  // Async-signal-safe only: atomic loads, kill, signal, raise.
  std::uint32_t pids[2] = {g_provider_pid.load(), g_gateway_pid.load()};
  for (std::uint32_t p : pids)
    if (p != 0) ::kill(static_cast<pid_t>(p), SIGKILL);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace

void install_agent_signal_handlers() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction sa {};
    sa.sa_handler = kill_agents_on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace desktop
