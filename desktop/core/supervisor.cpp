#include "desktop/core/supervisor.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "desktop/core/agents.hpp"
#include "desktop/core/config.hpp"
#include "desktop/core/install_progress.hpp"
#include "desktop/core/programs.hpp"
#include "desktop/core/share_files.hpp"
#include "desktop/core/status_client.hpp"
#include "protocol/src/conventions.hpp"
#include "protocol/src/store.hpp"

namespace desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAgentPrefix = "velthorne-agent: ";
constexpr std::string_view kNodeUp = "node up \u2014 libp2p=";
constexpr const char* kVerboseFilter = "velthorne_network=info,debug";
constexpr const char* kQuietFilter = "warn";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The run of ASCII digits at the start of `s` as a u64; nothing when there
// is none or it overflows.
std::optional<std::uint64_t> leading_number(std::string_view s) {
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (i == 0) return std::nullopt;
  return v;
}

// Has the child ended? Looks without reaping, so its pid cannot be reused
// before the cell is cleared.
bool child_ended(pid_t pid) {
  siginfo_t si{};
  si.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return si.si_pid != 0;
}

// Reaps an ended child and records its end. Role lock held.
void record_exit(RoleSlot& slot) {
  record_agent_pid(*slot.pid_cell, 0);
  auto st = slot.child->wait();
  slot.status.running = false;
  slot.status.pid.reset();
  slot.status.exited = "exited: " + (st ? st->to_string() : std::string("unknown"));
  slot.child.reset();
}

// Role lock held by the caller.
void stop_role(RoleSlot& slot) {
  if (slot.child) {
    ::kill(slot.child->pid(), SIGKILL);
    // Cleared before the reap: until then the pid cannot name another process.
    slot.pid_cell->store(0);
    (void)slot.child->wait();
    slot.child.reset();
  }
  slot.status.running = false;
  slot.status.pid.reset();
  record_agent_pid(*slot.pid_cell, 0);
}

void read_agent_output(std::shared_ptr<RoleSlot> slot, std::uint64_t generation, int fd, AgentStream from) {
  // Lines are decoded lossily and reading goes on to the end: a reader that
  // stopped early would leave the agent blocked on a full pipe.
  drain_lines(fd, [&](const std::string& raw) {
    std::string line = strip_ansi(raw);
    if (protocol::trim_unicode(line).empty()) return;
    std::lock_guard lock(slot->mu);
    if (slot->generation != generation) return;
    parse_agent_line(slot->status, line, from);
    while (slot->ring.size() >= kLogRingLines) slot->ring.pop_front();
    slot->ring.push_back(std::move(line));
  });
}

struct RoleSpec {
  Role role;
  const char* key_file;
  std::uint16_t listen_port;
  std::uint16_t status_port;
};

base::Status<std::string> spawn_agent(AppState& state, const RoleSpec& spec, const std::vector<std::string>& bootstraps,
                                      const std::vector<std::string>& role_args) {
  const std::string program = locate_agent(state);
  if (program.empty()) return base::err(std::string(kAgentNotFound));
  VEL_CHECK(ensure_data_dir());
  const std::vector<std::string> argv =
      agent_command(program, data_dir() / spec.key_file, spec.listen_port, spec.status_port, bootstraps, role_args);

  // The file on disk decides, not the copy in memory.
  const bool verbose = load_settings(state.log).verbose_logs;
  SpawnOptions options;  // standard input from the null device, both outputs piped
  options.set_env = {{base::kLogEnvVar, verbose ? kVerboseFilter : kQuietFilter},
                     {"VELTHORNE_STATUS_TOKEN", status_token()}};
  // The gateway child serves the desktop itself on loopback and the desktop
  // sends no key: a key inherited from the user's shell would lock it out.
  if (spec.role == Role::kGateway) options.unset_env.push_back("VELTHORNE_API_KEY");

  std::shared_ptr<RoleSlot> slot = spec.role == Role::kProvider ? state.provider : state.gateway;
  std::unique_lock lock(slot->mu);
  // Checked under the role lock that stop_role takes: a quit that has
  // stopped this role has also set the flag.
  if (state.closing.load()) return base::err(std::string("the desktop is quitting; not starting the ") + role_name(spec.role));
  if (slot->child) {
    if (!child_ended(slot->child->pid())) {
      // A second start would leave the first child running with nobody
      // tracking it (and holding the role's ports).
      state.log(std::string("velthorne: the ") + role_name(spec.role) + " agent is already running (pid " +
                std::to_string(slot->child->pid()) + "); not starting another");
      return {};
    }
    record_exit(*slot);
  }

  auto child = spawn(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), {}, options);
  if (!child) return base::err("spawn " + program + ": " + child.error());
  const int out = child->take_out(), err = child->take_err();
  const pid_t pid = child->pid();

  record_agent_pid(*slot->pid_cell, static_cast<std::uint32_t>(pid));
  slot->status = AgentStatus{};
  slot->status.running = true;
  slot->status.pid = static_cast<std::uint32_t>(pid);
  slot->ring.clear();
  slot->child = std::move(*child);
  const std::uint64_t generation = ++slot->generation;
  lock.unlock();

  try {
    std::thread(read_agent_output, slot, generation, out, AgentStream::kStdout).detach();
    std::thread(read_agent_output, slot, generation, err, AgentStream::kStderr).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return {};
}

std::vector<std::string> trimmed_bootstraps(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& b : in) {
    auto t = protocol::trim_unicode(b);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string ledger_path(const char* stem) {
  return (data_dir() / (std::string(stem) + protocol::kLedgerFileExtension)).string();
}

}  // namespace

std::string strip_ansi(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b') {
      out += line[i];
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < line.size() && !((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z'))) ++j;
      i = j;  // the letter ends the sequence (or the line ended inside it)
    }
    // An ESC not followed by "[" is dropped alone.
  }
  return out;
}

void parse_agent_line(AgentStatus& st, std::string_view line, AgentStream from) {
  std::string_view start = line;
  if (start.starts_with(kAgentPrefix)) start.remove_prefix(kAgentPrefix.size());
  if (from == AgentStream::kStdout && start.starts_with(kNodeUp)) {
    std::string_view rest = start.substr(kNodeUp.size());
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && !is_space(rest[n])) ++n;
    st.peer_id = std::string(rest.substr(0, n));
    return;
  }
  if (auto p = line.find("auto-detected "); p != std::string_view::npos) {
    st.engines = std::string(protocol::trim_unicode(line.substr(p)));
    return;
  }
  constexpr std::string_view kRe = "re-announced ";
  if (auto p = line.find(kRe); p != std::string_view::npos) {
    if (auto n = leading_number(line.substr(p + kRe.size()))) st.announced = *n;
    return;
  }
  constexpr std::string_view kAnn = "announced ";
  if (auto p = line.find(kAnn); p != std::string_view::npos && line.find(" model") != std::string_view::npos) {
    if (auto n = leading_number(line.substr(p + kAnn.size()))) st.announced = *n;
    return;
  }
  if (line.find("relay reservation accepted") != std::string_view::npos) ++st.relays;
}

void record_agent_pid(std::atomic<std::uint32_t>& cell, std::uint32_t pid) {
  // The two roles change their cells from different threads: each rewrite
  // reads both cells and renames under this lock, so the file ends with the
  // latest pair and never with an older one renamed last.
  static std::mutex file_mu;
  std::lock_guard lock(file_mu);
  cell.store(pid);
  const std::uint32_t p = g_provider_pid.load(), g = g_gateway_pid.load();
  const fs::path file = agent_pid_file();
  if (p == 0 && g == 0) {
    std::error_code ec;
    fs::remove(file, ec);
    return;
  }
  if (!ensure_data_dir()) return;
  (void)write_atomic_unique(file, std::to_string(p) + "\n" + std::to_string(g) + "\n");
}

std::vector<std::string> agent_command(const std::string& program, const fs::path& key_file,
                                       std::uint16_t listen_port, std::uint16_t status_port,
                                       const std::vector<std::string>& bootstraps,
                                       const std::vector<std::string>& role_args) {
  std::vector<std::string> c = {program,
                                "--identity",
                                key_file.string(),
                                "--listen",
                                "/ip4/0.0.0.0/tcp/" + std::to_string(listen_port),
                                "--listen",
                                "/ip4/0.0.0.0/udp/" + std::to_string(listen_port) + "/quic-v1",
                                "--status-bind",
                                "127.0.0.1:" + std::to_string(status_port)};
  for (const auto& b : trimmed_bootstraps(bootstraps)) {
    c.push_back("--bootstrap");
    c.push_back(b);
  }
  c.insert(c.end(), role_args.begin(), role_args.end());
  return c;
}

std::string locate_agent(const AppState& state) {
  if (!state.config.agent_program.empty()) {
    std::error_code ec;
    return fs::exists(state.config.agent_program, ec) ? state.config.agent_program : std::string();
  }
  return find_agent_program();
}

void set_sharing_enabled(AppState& state, bool value) {
  std::lock_guard lock(state.settings_mu);
  if (state.settings.sharing_enabled == value) return;
  state.settings.sharing_enabled = value;
  (void)save_settings_file(state.settings);
}

base::Status<std::string> start_provider(AppState& state) {
  const DesktopSettings s = state.settings_copy();
  std::vector<std::string> args = {"provide", "--engine-kind", "auto"};
  if (s.engine_autostart) args.push_back("--engine-autostart");
  args.insert(args.end(), {"--db", ledger_path("provider-ledger")});
  const fs::path policy = ensure_share_policy(s.shared_models, state.share_policy_reset, state.log);
  args.insert(args.end(), {"--share-policy-file", policy.string(), "--swarms-dir", swarms_dir().string()});
  const RoleSpec spec{Role::kProvider, "desktop-provider.key", state.config.provider_listen_port,
                      state.config.provider_status_port};
  VEL_CHECK(spawn_agent(state, spec, s.bootstraps, args));
  set_sharing_enabled(state, true);
  return {};
}

base::Status<std::string> start_gateway(AppState& state) {
  const DesktopSettings s = state.settings_copy();
  std::vector<std::string> args = {"serve", "--bind", "127.0.0.1:" + std::to_string(s.gateway_port)};
  // The provider's peer id (creating its identity when missing), so the
  // gateway treats this desktop's own provider as the operator's. The data
  // folder is made first so the key lands in a private one.
  if (const std::string program = locate_agent(state); !program.empty() && ensure_data_dir()) {
    auto r = collect_within(program, {"--identity", (data_dir() / "desktop-provider.key").string(), "peer-id"},
                            state.config.limits.peer_id);
    // One that cannot answer in time leaves the gateway without the
    // option rather than unstarted.
    if (r && r->status.success()) {
      const std::string id(protocol::trim_unicode(base::utf8::lossy(r->out)));
      if (!id.empty()) args.insert(args.end(), {"--self-provider", id});
    }
  }
  args.insert(args.end(), {"--db", ledger_path("gateway-ledger"), "--cards-file", cards_path().string(),
                           "--swarms-dir", swarms_dir().string()});
  const RoleSpec spec{Role::kGateway, "desktop-consumer.key", state.config.gateway_listen_port,
                      state.config.gateway_status_port};
  return spawn_agent(state, spec, s.bootstraps, args);
}

void stop_provider(AppState& state) {
  {
    std::lock_guard lock(state.provider->mu);
    stop_role(*state.provider);
  }
  set_sharing_enabled(state, false);
}

void stop_gateway(AppState& state) {
  std::lock_guard lock(state.gateway->mu);
  stop_role(*state.gateway);
}

void close_agents(AppState& state) {
  state.closing.store(true);
  stop_all_agents(state);
}

void stop_all_agents(AppState& state) {
  {
    std::lock_guard lock(state.provider->mu);
    stop_role(*state.provider);
  }
  std::lock_guard lock(state.gateway->mu);
  stop_role(*state.gateway);
}

RoleStatus role_status(RoleSlot& slot) {
  std::lock_guard lock(slot.mu);
  if (slot.child && child_ended(slot.child->pid())) record_exit(slot);
  RoleStatus r;
  r.status = slot.status;
  const std::size_t skip = slot.ring.size() > kStatusLogLines ? slot.ring.size() - kStatusLogLines : 0;
  r.logs.assign(slot.ring.begin() + static_cast<std::ptrdiff_t>(skip), slot.ring.end());
  return r;
}

Json get_state(AppState& state) {
  const DesktopSettings s = state.settings_copy();
  const RoleStatus p = role_status(*state.provider);
  const RoleStatus g = role_status(*state.gateway);
  Json j = Json::object();
  j["provider"] = role_status_value(p);
  j["gateway"] = role_status_value(g);
  j["settings"] = settings_value(s);
  j["agent_found"] = !locate_agent(state).empty();
  j["gateway_url"] = "http://127.0.0.1:" + std::to_string(s.gateway_port) + "/v1";
  j["resumed_on_launch"] = state.resumed_on_launch.load();
  j["share_policy_reset"] = state.share_policy_reset.exchange(false);
  return j;
}

}  // namespace desktop
