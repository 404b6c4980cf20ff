#pragma once
// The desktop core's one shared state (AppState) and the records that report
// it to the page (AgentStatus, RoleStatus, DesktopState).
//
// Threading: AppState is shared by the IPC command threads, the main thread
// (tray, exit path), the tray refresh thread and the agents' reader threads.
// Each RoleSlot has its own lock, the role lock; the settings have theirs.
// No code holds two of these at once: a role lock is never taken while the
// settings lock is held, nor the reverse. The cards lock and the swarm lock
// serialise the read-modify-write of cards.json and of the swarm records.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/ipc.hpp"
#include "desktop/core/programs.hpp"
#include "desktop/core/settings.hpp"

namespace desktop {

enum class Role { kProvider, kGateway };
const char* role_name(Role r);  // "provider", "gateway"

struct AgentStatus {
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> peer_id;
  std::optional<std::string> engines;
  std::optional<std::uint64_t> announced;
  std::uint64_t relays = 0;
  std::optional<std::string> exited;
  bool operator==(const AgentStatus&) const = default;
};

struct RoleStatus {
  AgentStatus status;
  std::vector<std::string> logs;  // at most 200, oldest first
};

inline constexpr std::size_t kLogRingLines = 500;
inline constexpr std::size_t kStatusLogLines = 200;

struct RoleSlot {
  RoleSlot(Role r, std::atomic<std::uint32_t>& cell) : role(r), pid_cell(&cell) {}
  const Role role;
  std::mutex mu;  // the role lock: everything below
  AgentStatus status;
  std::deque<std::string> ring;  // oldest first
  std::atomic<std::uint32_t>* const pid_cell;
  std::optional<Child> child;  // a child not yet reaped
  // Bumped at every start: reader threads of an earlier child that are
  // still draining its pipes drop their lines instead of mixing them in.
  std::uint64_t generation = 0;
};

// How long the desktop waits for a program it runs to its end; past that
// the program is killed and the command fails saying so.
struct ChildLimits {
  using ms = std::chrono::milliseconds;
  ms card_export{std::chrono::seconds(60)};   // the agent's card export probes the engines
  ms remote_scope{std::chrono::seconds(90)};  // the agent's own round trip gives up after 30 s
  ms peer_id{std::chrono::seconds(15)};
  ms gui_launcher{std::chrono::seconds(30)};  // `code` hands over to the editor and exits
  ms desktop_database{std::chrono::seconds(30)};
  ms hostname{std::chrono::seconds(5)};
};

// Where the agent program is and which ports its roles use. The defaults are
// the packaged layout; tests and development setups change them through the
// environment (`from_environment`).
struct SupervisorConfig {
  std::string agent_program;  // empty: `velthorne-agent` beside the desktop executable
  std::uint16_t provider_listen_port = 4111;
  std::uint16_t provider_status_port = 9464;
  std::uint16_t gateway_listen_port = 4112;
  std::uint16_t gateway_status_port = 9465;
  ChildLimits limits;

  // VELTHORNE_DESKTOP_AGENT (program path), VELTHORNE_DESKTOP_PROVIDER_PORTS
  // and VELTHORNE_DESKTOP_GATEWAY_PORTS ("<listen>,<status>"). A value that
  // does not parse keeps the default and is reported through `log`.
  static SupervisorConfig from_environment(const LogLine& log = log_stderr);
};

struct AppState {
  explicit AppState(DesktopSettings s, SupervisorConfig c = {}, LogLine l = log_stderr);

  const SupervisorConfig config;
  const LogLine log;
  std::shared_ptr<RoleSlot> provider;
  std::shared_ptr<RoleSlot> gateway;

  std::mutex settings_mu;  // the settings lock
  DesktopSettings settings;

  std::atomic<bool> resumed_on_launch{false};
  // Set on the way out (quit, exit): no role starts after it, so a start
  // still waiting on the command lane cannot leave an agent behind.
  std::atomic<bool> closing{false};
  std::atomic<bool> share_policy_reset{false};

  std::mutex cards_mu;
  std::mutex swarm_mu;

  RoleSlot& slot(Role r) { return r == Role::kProvider ? *provider : *gateway; }
  DesktopSettings settings_copy();
  // Running flag under the role lock.
  bool running(Role r);
};

// The records' JSON forms: keys in the documented order, absent values as null.
Json agent_status_value(const AgentStatus& s);
Json role_status_value(const RoleStatus& r);

}  // namespace desktop
