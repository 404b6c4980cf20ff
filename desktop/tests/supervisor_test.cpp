// Supervision of agent children, with a stand-in agent for the long-running
// roles (see stand_in_agent.cpp) and the real velthorne-agent for what it
// runs today. The whole program runs in a loopback-only network namespace
// when it can (root).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent/tests/fakes/fake_http.hpp"
#include "agent/tests/fakes/files.hpp"
#include "desktop/core/agents.hpp"
#include "desktop/core/core_commands.hpp"
#include "desktop/core/session_cmds.hpp"
#include "desktop/core/status_client.hpp"
#include "desktop/core/supervisor.hpp"
#include "desktop/core/task_pool.hpp"
#include "desktop/tests/support/home.hpp"
#include "desktop/tests/support/loopback_netns.hpp"
#include "desktop/tests/support/machine.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_file;

// Bounded wait for something the children do; polls, never a fixed sleep.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

bool alive(std::uint32_t pid) { return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

std::vector<Json> records(const fs::path& dir, const std::string& sub) {
  std::vector<Json> out;
  std::istringstream in(fakes::read_file(dir / (sub + ".jsonl")));
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

SupervisorConfig stand_in_config(const std::string& program = VT_STAND_IN) {
  SupervisorConfig c;
  c.agent_program = program;
  c.provider_listen_port = testing::closed_port();
  c.provider_status_port = testing::closed_port();
  c.gateway_listen_port = testing::closed_port();
  c.gateway_status_port = testing::closed_port();
  return c;
}

struct Fixture {
  TempHome home;
  fakes::TempDir rec{"vt-stand-in"};
  std::vector<std::string> lines;
  std::unique_ptr<Core> core;
  explicit Fixture(DesktopSettings s = {}, SupervisorConfig c = stand_in_config()) {
    ::setenv("VT_STAND_IN_DIR", rec.path.c_str(), 1);
    core = std::make_unique<Core>(std::move(s), std::move(c), [this](const std::string& l) { lines.push_back(l); });
  }
  ~Fixture() {
    stop_all_agents(core->state);
    ::unsetenv("VT_STAND_IN_DIR");
    ::unsetenv("VT_STAND_IN_MODE");
  }
  AppState& st() { return core->state; }
  Json state() { return get_state(st()); }
  bool has_peer(const char* role) { return state()[role]["status"]["peer_id"].is_string(); }
};

TEST(Supervise, LineRules) {
  struct Case { const char* line; AgentStatus want; };
  auto with = [](auto f) { AgentStatus s; f(s); return s; };
  for (const auto& c : std::vector<Case>{
           {"velthorne-agent: node up \u2014 libp2p=12D3KooWA velthorne=vt1x",
            with([](AgentStatus& s) { s.peer_id = "12D3KooWA"; })},
           {"velthorne-agent: node up \u2014 libp2p=", with([](AgentStatus& s) { s.peer_id = ""; })},
           {"x auto-detected 2 engine(s): ollama, vllm  ",
            with([](AgentStatus& s) { s.engines = "auto-detected 2 engine(s): ollama, vllm"; })},
           {"velthorne-agent: re-announced 3 model(s)", with([](AgentStatus& s) { s.announced = 3; })},
           {"velthorne-agent: announced 5 model(s) from ollama", with([](AgentStatus& s) { s.announced = 5; })},
           {"announced 5 things", AgentStatus{}},
           {"re-announced x model", AgentStatus{}},
           {"announced 99999999999999999999 model(s)", AgentStatus{}},  // overflows: unchanged
           {"node up \u2014 libp2p=P auto-detected 1 engine(s)", with([](AgentStatus& s) { s.peer_id = "P"; })},
           // Only at the start of a line: elsewhere it is text some log line carried.
           {"2026-01-01T00:00:00Z WARN  n: peer_id mismatch: record=x velthorne-agent: node up \u2014 libp2p=EVIL",
            AgentStatus{}},
           {" velthorne-agent: node up \u2014 libp2p=EVIL", AgentStatus{}},
           {"INFO relay reservation accepted", with([](AgentStatus& s) { s.relays = 1; })}}) {
    AgentStatus s;
    parse_agent_line(s, c.line);
    EXPECT_EQ(s, c.want) << c.line;
  }
  // From standard error the start line is only text.
  AgentStatus s;
  parse_agent_line(s, "velthorne-agent: node up \u2014 libp2p=12D3KooWA velthorne=vt1x", AgentStream::kStderr);
  EXPECT_EQ(s, AgentStatus{});
  parse_agent_line(s, "INFO relay reservation accepted", AgentStream::kStderr);
  EXPECT_EQ(s.relays, 1u);
}

TEST(Supervise, StripAnsi) {
  struct Case { const char* in; const char* out; };
  for (const auto& c : std::vector<Case>{{"\x1b[2mtime\x1b[0m \x1b[32m INFO\x1b[0m relay", "time  INFO relay"},
                                         {"a\x1bXb", "aXb"},
                                         {"end\x1b", "end"},
                                         {"open \x1b[12;3", "open "},
                                         {"plain", "plain"}}) {
    EXPECT_EQ(strip_ansi(c.in), c.out) << c.in;
  }
}

TEST(Supervise, CommandLine) {
  EXPECT_EQ(agent_command("/a/velthorne-agent", "/d/desktop-provider.key", 4111, 9464,
                          {"  /ip4/1.2.3.4/tcp/4001/p2p/X  ", "   ", ""}, {"provide", "--engine-kind", "auto"}),
            (std::vector<std::string>{"/a/velthorne-agent", "--identity", "/d/desktop-provider.key", "--listen",
                                      "/ip4/0.0.0.0/tcp/4111", "--listen", "/ip4/0.0.0.0/udp/4111/quic-v1",
                                      "--status-bind", "127.0.0.1:9464", "--bootstrap",
                                      "/ip4/1.2.3.4/tcp/4001/p2p/X", "provide", "--engine-kind", "auto"}));
  const SupervisorConfig defaults;
  EXPECT_EQ(defaults.provider_listen_port, 4111);
  EXPECT_EQ(defaults.provider_status_port, 9464);
  EXPECT_EQ(defaults.gateway_listen_port, 4112);
  EXPECT_EQ(defaults.gateway_status_port, 9465);
  ::setenv("VELTHORNE_DESKTOP_GATEWAY_PORTS", "5000,5001", 1);
  ::setenv("VELTHORNE_DESKTOP_PROVIDER_PORTS", "70000,1", 1);
  std::vector<std::string> said;
  auto c = SupervisorConfig::from_environment([&](const std::string& l) { said.push_back(l); });
  ::unsetenv("VELTHORNE_DESKTOP_GATEWAY_PORTS");
  ::unsetenv("VELTHORNE_DESKTOP_PROVIDER_PORTS");
  EXPECT_EQ(c.gateway_listen_port, 5000);
  EXPECT_EQ(c.gateway_status_port, 5001);
  EXPECT_EQ(c.provider_listen_port, 4111);  // the bad pair kept the defaults
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("VELTHORNE_DESKTOP_PROVIDER_PORTS"), std::string::npos);
}

// The main road: both roles start with their command lines and environment,
// report through their status endpoints, stop, restart; a second start adds
// no child; a child killed from outside is noticed; stopping all leaves no
// process and no pid file.
TEST(Supervise, StartStatusStopRestart) {
  ::setenv("VELTHORNE_API_KEY", "inherited-secret", 1);
  DesktopSettings settings;
  settings.bootstraps = {" /ip4/127.0.0.1/tcp/9/p2p/12D3KooWBoot "};
  settings.gateway_port = 20000;
  Fixture f(settings);
  AppState& st = f.st();
  ASSERT_TRUE(start_provider(st));
  ASSERT_TRUE(start_gateway(st));
  ::unsetenv("VELTHORNE_API_KEY");
  // The provider's last start line is the announcement.
  ASSERT_TRUE(eventually([&] { return f.state()["provider"]["status"]["announced"] == 2 && f.has_peer("gateway"); }));

  Json s = f.state();
  const auto ppid = s["provider"]["status"]["pid"].get<std::uint32_t>();
  const auto gpid = s["gateway"]["status"]["pid"].get<std::uint32_t>();
  EXPECT_EQ(s["provider"]["status"]["peer_id"], "12D3KooWStandInProvider");
  EXPECT_EQ(s["provider"]["status"]["engines"], "auto-detected 1 engine(s): ollama");
  EXPECT_EQ(s["provider"]["status"]["announced"], 2);
  EXPECT_TRUE(eventually([&] { return f.state()["provider"]["status"]["relays"] == 1; }));  // the coloured line
  EXPECT_EQ(s["gateway_url"], "http://127.0.0.1:20000/v1");
  EXPECT_TRUE(s["settings"]["sharing_enabled"].get<bool>());  // saved by the provider start
  EXPECT_EQ(g_provider_pid.load(), ppid);
  EXPECT_EQ(fakes::read_file(agent_pid_file()), std::to_string(ppid) + "\n" + std::to_string(gpid) + "\n");

  // The exact command lines and environment the children got.
  const fs::path data = f.home.data();
  auto provide = records(f.rec.path, "provide");
  ASSERT_EQ(provide.size(), 1u);
  const auto& pc = st.config;
  EXPECT_EQ(provide[0]["args"],
            Json({"--identity", (data / "desktop-provider.key").string(), "--listen",
                  "/ip4/0.0.0.0/tcp/" + std::to_string(pc.provider_listen_port), "--listen",
                  "/ip4/0.0.0.0/udp/" + std::to_string(pc.provider_listen_port) + "/quic-v1", "--status-bind",
                  "127.0.0.1:" + std::to_string(pc.provider_status_port), "--bootstrap",
                  "/ip4/127.0.0.1/tcp/9/p2p/12D3KooWBoot", "provide", "--engine-kind", "auto", "--engine-autostart",
                  "--db", (data / "provider-ledger.db").string(), "--share-policy-file",
                  (data / "share-policy.json").string(), "--swarms-dir", (data / "swarms").string()}));
  auto serve = records(f.rec.path, "serve");
  ASSERT_EQ(serve.size(), 1u);
  const auto& sa = serve[0]["args"];
  const std::vector<std::string> tail(sa.end() - 11, sa.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"serve", "--bind", "127.0.0.1:20000", "--self-provider",
                                            "12D3KooWStandInProvider", "--db", (data / "gateway-ledger.db").string(),
                                            "--cards-file", (data / "cards.json").string(), "--swarms-dir",
                                            (data / "swarms").string()}));
  for (const auto& r : {provide[0], serve[0]}) {
    EXPECT_EQ(r["log"], "warn");
    EXPECT_EQ(r["token"], status_token());
  }
  // The gateway serves the desktop itself: an inherited key must not reach it.
  EXPECT_TRUE(serve[0]["api_key"].is_null());
  EXPECT_EQ(provide[0]["api_key"], "inherited-secret");
  EXPECT_TRUE(fs::exists(data / "share-policy.json"));  // made before the first provider start

  // Status through the endpoints, with the token; the tray's merged rows.
  auto doc = agent_status_get(pc.provider_status_port, "/status");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["libp2p_peer_id"], "12D3KooWStandInProvider");
  EXPECT_EQ(poll_tray_status(st), (TrayStatus{"alpha", 1234567, 77, true}));
  EXPECT_EQ(tray_menu_entries(poll_tray_status(st))[5].text, "\u25b2 1.2M served");

  // A second start while the child lives: no second child.
  ASSERT_TRUE(start_provider(st));
  EXPECT_EQ(records(f.rec.path, "provide").size(), 1u);
  EXPECT_EQ(f.state()["provider"]["status"]["pid"], ppid);
  EXPECT_TRUE(alive(ppid));
  ASSERT_FALSE(f.lines.empty());
  EXPECT_EQ(f.lines.back(), "velthorne: the provider agent is already running (pid " + std::to_string(ppid) +
                                "); not starting another");

  // Stop keeps the last status fields and logs; sharing is off.
  stop_provider(st);
  EXPECT_FALSE(alive(ppid));
  s = f.state();
  EXPECT_FALSE(s["provider"]["status"]["running"].get<bool>());
  EXPECT_TRUE(s["provider"]["status"]["pid"].is_null());
  EXPECT_TRUE(s["provider"]["status"]["exited"].is_null());
  EXPECT_EQ(s["provider"]["status"]["peer_id"], "12D3KooWStandInProvider");
  EXPECT_FALSE(s["provider"]["logs"].empty());
  EXPECT_FALSE(s["settings"]["sharing_enabled"].get<bool>());
  EXPECT_FALSE(load_settings().sharing_enabled);
  EXPECT_EQ(fakes::read_file(agent_pid_file()), "0\n" + std::to_string(gpid) + "\n");
  EXPECT_EQ(poll_tray_status(st), (TrayStatus{"g1", 0, 77, false}));  // the gateway alone

  // Restart: a new child, fresh status.
  ASSERT_TRUE(start_provider(st));
  ASSERT_TRUE(eventually([&] { return f.has_peer("provider"); }));
  const auto ppid2 = f.state()["provider"]["status"]["pid"].get<std::uint32_t>();
  EXPECT_NE(ppid2, ppid);
  EXPECT_EQ(records(f.rec.path, "provide").size(), 2u);

  // Killed from outside: noticed at the next status read.
  ::kill(static_cast<pid_t>(gpid), SIGKILL);
  ASSERT_TRUE(eventually([&] { return !f.state()["gateway"]["status"]["running"].get<bool>(); }));
  s = f.state();
  EXPECT_EQ(s["gateway"]["status"]["exited"], "exited: signal: 9 (SIGKILL)");
  EXPECT_TRUE(s["gateway"]["status"]["pid"].is_null());
  EXPECT_EQ(g_gateway_pid.load(), 0u);
  EXPECT_EQ(fakes::read_file(agent_pid_file()), std::to_string(ppid2) + "\n0\n");

  // Quit: every child stopped, nothing left, no pid file.
  ASSERT_TRUE(start_gateway(st));
  ASSERT_TRUE(eventually([&] { return f.state()["gateway"]["status"]["running"].get<bool>(); }));
  const auto gpid2 = f.state()["gateway"]["status"]["pid"].get<std::uint32_t>();
  stop_all_agents(st);
  EXPECT_FALSE(alive(ppid2));
  EXPECT_FALSE(alive(gpid2));
  EXPECT_FALSE(fs::exists(agent_pid_file()));
  EXPECT_EQ(g_provider_pid.load() + g_gateway_pid.load(), 0u);
  EXPECT_TRUE(load_settings().sharing_enabled);  // quitting keeps it for resume on launch
}

TEST(Supervise, LogRingAndExitStatus) {
  ::setenv("VT_STAND_IN_MODE", "flood", 1);
  Fixture f;
  ASSERT_TRUE(start_provider(f.st()));
  // 600 numbered lines, the start lines and the relay line: the ring keeps 500.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(f.st().provider->mu);
    return f.st().provider->status.relays == 1 && f.st().provider->status.announced;
  }));
  auto has = [](const auto& lines, const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  {
    std::lock_guard lock(f.st().provider->mu);
    EXPECT_EQ(f.st().provider->ring.size(), kLogRingLines);
    EXPECT_FALSE(has(f.st().provider->ring, "line 1"));  // the oldest went first
    EXPECT_TRUE(has(f.st().provider->ring, "line 200"));
  }
  const RoleStatus r = role_status(*f.st().provider);
  ASSERT_EQ(r.logs.size(), kStatusLogLines);  // the newest 200, oldest first
  EXPECT_FALSE(has(r.logs, "line 200"));
  EXPECT_TRUE(has(r.logs, "line 600"));
  EXPECT_TRUE(has(r.logs, "velthorne-agent: announced 2 model(s) from ollama"));
  stop_provider(f.st());

  ::setenv("VT_STAND_IN_MODE", "exit3", 1);
  ASSERT_TRUE(start_gateway(f.st()));
  ASSERT_TRUE(eventually([&] { return !f.state()["gateway"]["status"]["running"].get<bool>(); }));
  EXPECT_EQ(f.state()["gateway"]["status"]["exited"], "exited: exit status: 3");
}

// The start line counts only from the agent's standard output: its
// standard error carries log lines, and those can carry a peer's text.
TEST(Supervise, TheStartLineComesOnlyFromStandardOutput) {
  ::setenv("VT_STAND_IN_MODE", "forged", 1);
  Fixture f;
  ASSERT_TRUE(start_gateway(f.st()));
  // The relay line comes after the forged ones on the same pipe.
  ASSERT_TRUE(eventually([&] { return f.state()["gateway"]["status"]["relays"] == 1; }));
  EXPECT_FALSE(f.has_peer("gateway")) << f.state()["gateway"]["status"].dump();
}

TEST(Supervise, VerboseLogsComeFromTheFile) {
  Fixture f;  // in memory: verbose off
  DesktopSettings on;
  on.verbose_logs = true;
  ASSERT_TRUE(save_settings_file(on));
  ASSERT_TRUE(start_gateway(f.st()));
  ASSERT_TRUE(eventually([&] { return !records(f.rec.path, "serve").empty(); }));
  EXPECT_EQ(records(f.rec.path, "serve")[0]["log"], "velthorne_network=info,debug");
}

TEST(Supervise, MissingAgentProgram) {
  SupervisorConfig c = stand_in_config("/nonexistent/velthorne-agent");
  Fixture f({}, c);
  for (auto start : {start_provider, start_gateway}) {
    auto r = start(f.st());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kAgentNotFound);
  }
  EXPECT_FALSE(f.state()["agent_found"].get<bool>());
  EXPECT_FALSE(load_settings().sharing_enabled);
}

TEST(Supervise, ResumeAndTraySwitch) {
  DesktopSettings s;
  s.sharing_enabled = true;
  {
    s.resume_on_launch = false;
    Fixture f(s);
    resume_sharing(f.st());
    EXPECT_FALSE(f.st().running(Role::kProvider));
    EXPECT_FALSE(f.st().resumed_on_launch);
  }
  s.resume_on_launch = true;
  Fixture f(s);
  resume_sharing(f.st());
  EXPECT_TRUE(f.st().running(Role::kProvider));
  EXPECT_TRUE(f.state()["resumed_on_launch"].get<bool>());
  EXPECT_EQ(f.lines.back(), "velthorne: resumed sharing on launch (was sharing at last quit)");
  EXPECT_EQ(toggle_sharing(f.st()), "");  // running: stops it
  EXPECT_FALSE(f.st().running(Role::kProvider));
  EXPECT_EQ(toggle_sharing(f.st()), "");  // stopped: starts it
  EXPECT_TRUE(f.st().running(Role::kProvider));

  Fixture missing(s, stand_in_config("/nonexistent/velthorne-agent"));
  resume_sharing(missing.st());
  EXPECT_EQ(missing.lines.back(), "velthorne: resume sharing on launch failed: " + std::string(kAgentNotFound));
  EXPECT_EQ(toggle_sharing(missing.st()), kAgentNotFound);
}

// The real agent: the gateway start asks it for the provider identity
// (peer-id), then both roles bring a node up and keep running until stopped.
// The provider finds an Ollama on its standard port (without an engine it
// ends at once, as it should).
TEST(Supervise, RealAgentRunsBothRoles) {
  if (!testing::LoopbackNetns::active()) GTEST_SKIP() << "needs root for a loopback-only network namespace";
  fakes::Server ollama(11434);
  ollama.route("GET", "/api/tags", [](const fakes::Request&, fakes::Conn& c) {
    c.respond(200, "application/json", R"({"models":[{"name":"m","details":{"family":"m"}}]})");
  });
  ollama.route("POST", "/api/show", [](const fakes::Request&, fakes::Conn& c) { c.respond(200, "application/json", "{}"); });
  Fixture f({}, stand_in_config(VT_AGENT_BIN));
  ASSERT_TRUE(start_gateway(f.st()));  // first: its peer-id run makes the data folder
  ASSERT_TRUE(start_provider(f.st()));
  ASSERT_TRUE(eventually([&] { return f.has_peer("provider") && f.has_peer("gateway"); })) << f.state().dump();
  Json s = f.state();
  EXPECT_TRUE(s["provider"]["status"]["running"].get<bool>()) << s.dump();
  EXPECT_TRUE(s["gateway"]["status"]["running"].get<bool>()) << s.dump();
  EXPECT_NE(s["provider"]["status"]["peer_id"], s["gateway"]["status"]["peer_id"]);
  stop_provider(f.st());
  stop_gateway(f.st());
  s = f.state();
  EXPECT_FALSE(s["provider"]["status"]["running"].get<bool>());
  EXPECT_FALSE(s["gateway"]["status"]["running"].get<bool>());
  EXPECT_FALSE(fs::exists(agent_pid_file()));
  // peer-id made the provider identity, private like every identity file.
  struct stat st {};
  ASSERT_EQ(::stat((f.home.data() / "desktop-provider.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.home.data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The page's calls as the shell delivers them: sync ones answered in place,
// serial ones on the lane of a real pool, async ones on the pool. While a
// card export's agent sleeps 5 s, a get_state and a stop of sharing sent
// after it are answered at once; the export's own reply follows. With a
// limit shorter than the sleep the agent is killed and the reply says so; a
// gateway whose peer-id run hangs starts without the self-provider option.
TEST(Supervise, WaitingCommandsLeaveTheCallerFree) {
  using Clock = std::chrono::steady_clock;
  SupervisorConfig c = stand_in_config();
  Fixture f({}, c);
  CommandTable table;
  register_core_commands(table, *f.core);
  auto pool = std::make_unique<BlockingPool>();
  SerialLane lane(*pool);
  Executor exec = [&](std::function<void()> j) { pool->submit(std::move(j)); };
  Executor serial = [&](std::function<void()> j) { lane.submit(std::move(j)); };
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> text;
    Clock::time_point at;
  };
  auto call = [&](const CommandTable& t, const std::string& cmd, Json args, Answer& a) {
    ASSERT_TRUE(dispatch(t, cmd, Payload{std::move(args), std::nullopt}, [&a](CommandResult r) {
      std::lock_guard lock(a.mu);
      a.text = r ? encode_ok(*r) : encode_err(r.error());
      a.at = Clock::now();
      a.cv.notify_all();
    }, exec, serial));
  };
  auto await = [](Answer& a) {
    std::unique_lock lock(a.mu);
    a.cv.wait_for(lock, std::chrono::seconds(60), [&] { return a.text.has_value(); });
    return a.text.value_or("no reply");
  };

  ::setenv("VT_STAND_IN_SLEEP_MS", "5000", 1);
  ::setenv("VT_STAND_IN_STDERR", "stand-in: model m is not shared\n", 1);
  ::setenv("VT_STAND_IN_STATUS", "1", 1);
  Answer exported, state, stopped;
  call(table, "export_card", {{"model", "m"}}, exported);
  call(table, "get_state", Json::object(), state);
  call(table, "stop_provider", Json::object(), stopped);
  EXPECT_EQ(await(stopped), R"({"ok":null})");
  {
    std::lock_guard lock(state.mu);
    ASSERT_TRUE(state.text) << "get_state waited";
    EXPECT_EQ(Json::parse(*state.text)["ok"]["agent_found"], true);
  }
  {
    std::lock_guard lock(exported.mu);
    EXPECT_FALSE(exported.text) << "the export was answered before its agent woke";
  }
  EXPECT_EQ(await(exported), R"({"err":"stand-in: model m is not shared"})");
  EXPECT_LT(state.at, exported.at);
  EXPECT_LT(stopped.at, exported.at) << "stopping sharing waited behind the export";
  ASSERT_EQ(records(f.rec.path, "card").size(), 1u);

  // Past its limit: killed, and the reply says so.
  c.limits.card_export = std::chrono::milliseconds(500);
  c.limits.peer_id = std::chrono::milliseconds(500);
  Fixture g({}, c);
  CommandTable short_table;
  register_core_commands(short_table, *g.core);
  const std::string agent = fs::path(VT_STAND_IN).filename().string();
  Answer cut, gateway;
  call(short_table, "export_card", {{"model", "m"}}, cut);
  call(short_table, "start_gateway", Json::object(), gateway);
  EXPECT_EQ(await(cut), Json({{"err", "run card export: " + agent + " did not finish within 1 s and was stopped"}}).dump());
  EXPECT_EQ(await(gateway), R"({"ok":null})");
  ::unsetenv("VT_STAND_IN_SLEEP_MS");
  ::unsetenv("VT_STAND_IN_STDERR");
  ::unsetenv("VT_STAND_IN_STATUS");
  for (const char* sub : {"card", "peer-id"}) {
    auto runs = records(g.rec.path, sub);
    ASSERT_EQ(runs.size(), 1u) << sub;
    EXPECT_FALSE(alive(runs[0]["pid"].get<std::uint32_t>())) << sub;
  }
  ASSERT_TRUE(eventually([&] { return records(g.rec.path, "serve").size() == 1u; }));
  auto serve = records(g.rec.path, "serve");
  for (const auto& a : serve[0]["args"]) EXPECT_NE(a, "--self-provider");
  stop_gateway(g.st());
  pool.reset();
}

// Once the desktop is on its way out no role starts: a start still queued on
// the lane behind the quit cannot leave an agent behind.
TEST(Supervise, NoStartAfterClosing) {
  Fixture f;
  ASSERT_TRUE(start_gateway(f.st()));
  ASSERT_TRUE(eventually([&] { return f.has_peer("gateway"); }));
  close_agents(f.st());
  EXPECT_FALSE(f.st().running(Role::kGateway));
  for (auto start : {start_provider, start_gateway}) {
    auto r = start(f.st());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("quitting"), std::string::npos) << r.error();
  }
  EXPECT_FALSE(f.st().running(Role::kProvider));
  EXPECT_EQ(records(f.rec.path, "provide").size(), 0u);
  EXPECT_EQ(records(f.rec.path, "serve").size(), 1u);
}

// The pid file as both roles' threads rewrite it at once, each its own cell:
// it always ends with the latest pair (an older pair renamed last would name
// an agent that is gone and miss one that runs), and with both at 0 it goes.
TEST(Supervise, PidFileFromBothRolesAtOnce) {
  Fixture f;
  AppState& st = f.st();
  const fs::path file = agent_pid_file();
  // Each round both roles record a new pid at the same moment: whichever
  // rewrite lands last must hold both, never one role's older view.
  constexpr std::uint32_t kRounds = 400;
  std::barrier both(2);
  std::atomic<std::uint32_t> stale_round{0};
  auto writer = [&](RoleSlot& slot, std::uint32_t base) {
    return std::thread([&, base] {
      for (std::uint32_t r = 1; r <= kRounds; ++r) {
        both.arrive_and_wait();
        record_agent_pid(*slot.pid_cell, base + r);
        both.arrive_and_wait();
        if (base == 100000 && fakes::read_file(file) != std::to_string(100000 + r) + "\n" +
                                                           std::to_string(200000 + r) + "\n" &&
            stale_round == 0)
          stale_round = r;
        both.arrive_and_wait();
      }
    });
  };
  std::thread a = writer(*st.provider, 100000), b = writer(*st.gateway, 200000);
  a.join();
  b.join();
  EXPECT_EQ(stale_round.load(), 0u) << "the pid file kept an older pair after round " << stale_round.load();
  record_agent_pid(*st.provider->pid_cell, 0);
  EXPECT_EQ(fakes::read_file(file), "0\n" + std::to_string(200000 + kRounds) + "\n");
  record_agent_pid(*st.gateway->pid_cell, 0);
  EXPECT_FALSE(fs::exists(file));
}

TEST(Supervise, ExportLogsText) {
  Fixture f;
  EXPECT_EQ(export_logs_text(f.st(), 42),
            "Velthorne desktop 0.3.20 \u00b7 " + testing::target_os() + " " + testing::target_arch() +
                " \u00b7 exported@42\n"
            "(agent network/status logs only \u2014 no prompt content)\n\n"
            "\u2500\u2500\u2500\u2500 provider \u2500\u2500\u2500\u2500\nrunning=false pid=None peer_id=None\n\n"
            "\u2500\u2500\u2500\u2500 gateway \u2500\u2500\u2500\u2500\nrunning=false pid=None peer_id=None\n\n");
  ASSERT_TRUE(start_gateway(f.st()));
  // Both start lines (one per pipe) are in.
  ASSERT_TRUE(eventually([&] { return f.has_peer("gateway") && f.state()["gateway"]["status"]["relays"] == 1; }));
  const auto pid = f.state()["gateway"]["status"]["pid"].get<std::uint32_t>();
  const std::string text = export_logs_text(f.st(), 1);
  const auto section = text.find("\u2500\u2500\u2500\u2500 gateway \u2500\u2500\u2500\u2500\nrunning=true pid=Some(" +
                                 std::to_string(pid) + ") peer_id=Some(\"12D3KooWStandInGateway\")\n");
  ASSERT_NE(section, std::string::npos) << text;
  // Its kept lines follow (standard output and error interleave freely).
  EXPECT_NE(text.find("\nvelthorne-agent: node up \u2014 libp2p=12D3KooWStandInGateway velthorne=vt1standin\n", section),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  INFO relay reservation accepted\n", section), std::string::npos) << text;
  auto path = export_logs_cmd(f.st());
  ASSERT_TRUE(path);
  const std::string p = path->get<std::string>();
  EXPECT_EQ(fs::path(p).parent_path(), f.home.data());
  EXPECT_EQ(fs::path(p).filename().string().rfind("velthorne-logs-", 0), 0u);
  EXPECT_NE(fakes::read_file(p).find("peer_id=Some(\"12D3KooWStandInGateway\")"), std::string::npos);
}

}  // namespace
}  // namespace desktop
