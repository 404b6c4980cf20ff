/*
 * Builds the shared state from settings and environment, gives locked access to it, and turns
 * status records into JSON. Ports from the environment pass through port_pair() and parse_port(),
 * which leave the defaults standing unless the whole value parses.
 */
#include "desktop/core/app_state.hpp"

#include <cstdlib>

#include "desktop/core/agents.hpp"
#include "desktop/core/reply_json.hpp"

namespace desktop {
namespace {

bool parse_port(std::string_view s, std::uint16_t& out) {
  // Five digits reach at most 99999, so the sum can't overflow before the range check. The output
  // is written only on success.
  if (s.empty() || s.size() > 5) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

void port_pair(const char* var, std::uint16_t& listen, std::uint16_t& status, const LogLine& log) {
  const char* v = std::getenv(var);
  if (!v) return;
  std::string_view s(v);
  // The split is at the first comma; a second one lands in the status part and fails the digit
  // test.
  const auto comma = s.find(',');
  // Parsed into locals first, so that both ports change or neither does.
  std::uint16_t l = 0, st = 0;
  if (comma == std::string_view::npos || !parse_port(s.substr(0, comma), l) || !parse_port(s.substr(comma + 1), st)) {
    log(std::string("velthorne-desktop: ignoring ") + var + "='" + v + "' (expected <listen port>,<status port>)");
    return;
  }
  listen = l;
  status = st;
}

}  // namespace

const char* role_name(Role r) { return r == Role::kProvider ? "provider" : "gateway"; }

SupervisorConfig SupervisorConfig::from_environment(const LogLine& log) {
  SupervisorConfig c;
  // An empty variable counts as unset.
  if (const char* p = std::getenv("VELTHORNE_DESKTOP_AGENT"); p && *p) c.agent_program = p;
  port_pair("VELTHORNE_DESKTOP_PROVIDER_PORTS", c.provider_listen_port, c.provider_status_port, log);
  port_pair("VELTHORNE_DESKTOP_GATEWAY_PORTS", c.gateway_listen_port, c.gateway_status_port, log);
  return c;
}

// Each slot is tied to the process-wide pid cell of its role, the same cell the signal handler
// reads.
AppState::AppState(DesktopSettings s, SupervisorConfig c, LogLine l)
    : config(std::move(c)),
      log(std::move(l)),
      provider(std::make_shared<RoleSlot>(Role::kProvider, g_provider_pid)),
      gateway(std::make_shared<RoleSlot>(Role::kGateway, g_gateway_pid)),
      settings(std::move(s)) {}

DesktopSettings AppState::settings_copy() {
  // The copy is made before the lock is released, so callers can use it without holding
  // settings_mu.
  std::lock_guard lock(settings_mu);
  return settings;
}

bool AppState::running(Role r) {
  RoleSlot& s = slot(r);
  // The mutex is not recursive, so a caller must not hold this role lock already. The answer may
  // be out of date once the lock is released.
  std::lock_guard lock(s.mu);
  return s.status.running;
}

Json agent_status_value(const AgentStatus& s) {
  Json j = Json::object();
  j["running"] = s.running;
  j["pid"] = value_or_null(s.pid);
  j["peer_id"] = value_or_null(s.peer_id);
  j["engines"] = value_or_null(s.engines);
  j["announced"] = value_or_null(s.announced);
  j["relays"] = s.relays;
  j["exited"] = value_or_null(s.exited);
  return j;
}

// Logs are passed on as they are; the limit on their number has to be kept by whoever fills the
// record.
Json role_status_value(const RoleStatus& r) {
  Json j = Json::object();
  j["status"] = agent_status_value(r.status);
  j["logs"] = r.logs;
  return j;
}

}  // namespace desktop
