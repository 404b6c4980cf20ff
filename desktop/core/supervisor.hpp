#pragma once
// Supervision of the `velthorne-agent` children: the provider role shares
// the local engines, the gateway role offers the local chat API. Starting a
// role builds its exact command line, ports and environment; two reader
// threads per child copy its output into the role's 500-line ring and its
// status record; stopping sends SIGKILL and reaps; the pid cells and the pid
// file follow every change so the signal handler and the next launch can
// kill what is left.
//
// Threading: every function may be called from any thread. A role's state is
// touched only under its role lock; the settings lock is never held at the
// same time.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/core/app_state.hpp"

namespace desktop {

inline constexpr std::string_view kAgentNotFound =
    "velthorne-agent binary not found (bundle is missing its sidecar, or no target/release build in dev)";
// The shorter wording of the one-shot commands.
inline constexpr std::string_view kAgentNotFoundShort =
    "velthorne-agent binary not found (bundle missing its sidecar, or no dev build)";

// The configured program, else `velthorne-agent` beside the desktop
// executable; empty when there is none.
std::string locate_agent(const AppState& state);

// Start a role. A start while the role's child is alive starts nothing and
// succeeds (the running child is the role's agent); a child that ended is
// recorded as exited first.
base::Status<std::string> start_provider(AppState& state);
base::Status<std::string> start_gateway(AppState& state);
void stop_provider(AppState& state);  // also clears `sharing_enabled`
void stop_gateway(AppState& state);
// Provider, then gateway; the settings are not touched.
void stop_all_agents(AppState& state);
// The way out (quit, exit): no role starts any more, then stop_all_agents.
void close_agents(AppState& state);

// Snapshot of one role with exit detection (a child that ended is reaped and
// reported as `exited`).
RoleStatus role_status(RoleSlot& slot);
// The `get_state` reply.
Json get_state(AppState& state);

// Under the settings lock; saved only when it changed (errors ignored).
void set_sharing_enabled(AppState& state, bool value);

// ---- pieces, exposed for tests ----

// The line with ANSI escape sequences removed.
std::string strip_ansi(std::string_view line);
// Which of the agent's outputs a line came from.
enum class AgentStream { kStdout, kStderr };
// Updates the status fields from one output line (first matching rule). The
// "node up" line counts only at the start of a line of standard output:
// standard error carries log lines, and those carry peers' text.
void parse_agent_line(AgentStatus& status, std::string_view line, AgentStream from = AgentStream::kStdout);
// Stores the pid (0 clears) and rewrites the pid file from both cells.
void record_agent_pid(std::atomic<std::uint32_t>& cell, std::uint32_t pid);
// The child's whole command line for a role (program first).
std::vector<std::string> agent_command(const std::string& program, const std::filesystem::path& key_file,
                                       std::uint16_t listen_port, std::uint16_t status_port,
                                       const std::vector<std::string>& bootstraps,
                                       const std::vector<std::string>& role_args);

}  // namespace desktop
