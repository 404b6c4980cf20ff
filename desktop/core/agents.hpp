#pragma once
// Agent children across runs and signals: the pid file left by an earlier
// run, reaping what it names, and the pid cells the signal handler reads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// Process ids of the running provider and gateway children, 0 for none.
// Process-wide and lock-free: the signal handler reads them.
extern std::atomic<std::uint32_t> g_provider_pid;
extern std::atomic<std::uint32_t> g_gateway_pid;
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Lines holding an unsigned 32-bit decimal other than 0 (optional "+",
// spaces around it, "\n" or "\r\n" ends); everything else is skipped.
std::vector<std::uint32_t> parse_pid_file(std::string_view text);

// Output of `ps -p <pid> -o comm=`, or nothing when ps cannot be run.
using PsLookup = std::function<std::optional<std::string>(std::uint32_t pid)>;
using Kill = std::function<void(std::uint32_t pid)>;
using Log = std::function<void(const std::string& line)>;

std::optional<std::string> run_ps_comm(std::uint32_t pid);

// Kills every process the pid file names whose command name is the agent's,
// then deletes the file. A file that cannot be read is left alone.
void reap_stale_agents(const std::string& pid_file, const PsLookup& ps, const Kill& kill,
                       const Log& log);

// SIGTERM, SIGINT, SIGHUP: SIGKILL both recorded children, then die by the
// signal's default action.
void install_agent_signal_handlers();

}  // namespace desktop
