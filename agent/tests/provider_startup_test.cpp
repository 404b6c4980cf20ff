// The provide runner and the per-engine start-up, in-process against a
// stand-in node and fake engines: the start lines, auto mode with nothing
// listening, the listed-versus-announced warning, a policy file replaced by
// rename, one ledger per provider, what a restart restores, engine
// autostart with a fake launcher, and the ComfyUI workflow folder.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>

#include "agent/src/adapters/ollama.hpp"
#include "agent/src/provider/runner.hpp"
#include "agent/src/provider/watcher.hpp"
#include "agent/tests/fakes/fake_http.hpp"
#include "agent/tests/fakes/files.hpp"
#include "agent/tests/fakes/provider_node.hpp"

namespace agent::provider {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port nothing listens on.
std::uint16_t dead_port() {
  // The port comes from a server that has just been stopped, so it could be bound a moment ago and
  // connecting to it should now fail.
  fakes::Server s;
  const auto p = static_cast<std::uint16_t>(s.port());
  s.stop();
  return p;
}

// An Ollama that lists `names`; it answers only while `up()` says so.
struct FakeOllama {
  fakes::Server server;
  // Looked up at request time, so a test may replace it after construction, but should do so
  // before the provider starts asking. The route captures this, so the object must stay where it
  // was built.
  std::function<bool()> up = [] { return true; };
  explicit FakeOllama(std::vector<std::string> names) {
    server.route("GET", "/api/tags", [this, names](const fakes::Request&, fakes::Conn& c) {
      if (!up()) return;  // closes without an answer
      std::string body = R"({"models":[)";
      // The comma goes before each entry except the first: names a and b give
      // {"models":[{"name":"a"},{"name":"b"}]}, and no names give an empty array.
      for (std::size_t i = 0; i < names.size(); ++i) body += (i ? "," : "") + std::string(R"({"name":")") + names[i] + "\"}";
      c.respond(200, "application/json", body + "]}");
    });
    server.route("POST", "/api/show", [](const fakes::Request&, fakes::Conn& c) { c.respond(200, "application/json", "{}"); });
  }
  std::string url() const { return server.url(); }
};

// Runs run_provide on a thread of its own and collects what it reports through the env callbacks.
// Tests wait on cv for a printed line or for the final result instead of sleeping.
struct Startup {
  fakes::TempDir dir{"startup"};
  network::IdentityPtr id = fakes::make_identity(dir.path.string());
  fakes::RecordingNode node{id};
  // Guards lines, economy and result, which the runner's side writes while the test reads. Code
  // that changes one of them notifies cv.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<std::vector<CreditRow>> economy;
  // Empty until run_provide returns. The outer has_value() therefore means finished, and the inner
  // one means finished without an error.
  std::optional<base::Result<void, std::string>> result;
  std::stop_source stop;
  ProvideEnv env;
  std::thread runner;

  Startup() {
    env.metrics = std::make_shared<metrics::AgentMetrics>();
    env.say = [this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(l);
      cv.notify_all();
    };
    env.economy = [this](std::string_view role, std::vector<CreditRow> rows) {
      EXPECT_EQ(role, "provider");
      std::lock_guard<std::mutex> lock(mu);
      economy.push_back(std::move(rows));
      cv.notify_all();
    };
    env.stop = stop.get_token();
    // The engine ports are pointed at a dead one, so an engine really running on the machine
    // cannot be detected and change the outcome of the auto-mode tests.
    const auto dead = dead_port();
    env.engines.ollama = env.engines.llamacpp = env.engines.lmstudio = env.engines.vllm = env.engines.exo =
        env.engines.comfyui = dead;
    env.autostart = autostart::AutostartTiming{50ms, 3000ms};
  }
  // The runner uses the members through this, so it must be joined before they are destroyed.
  // Destroying a thread that is still joinable would also end the process, for example after an
  // ASSERT returns early.
  ~Startup() { end(); }

  // Call it once per object: assigning to a thread that is still joinable terminates the process.
  // The arguments are moved into the closure, so the caller's copy may be changed or go away.
  void start(cli::ProvideArgs args) {
    runner = std::thread([this, args = std::move(args)] {
      // Called without the lock, because say and economy take mu during the run and std::mutex is
      // not recursive.
      auto r = run_provide(node.handle(), env, args);
      std::lock_guard<std::mutex> lock(mu);
      result = std::move(r);
      cv.notify_all();
    });
  }
  // Waits for a line that starts with `prefix`.
  bool saw(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] {
      for (const auto& l : lines) {
        if (l.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  // Gives an empty optional if the provider is still running at the timeout. A provider that is
  // serving returns only once it is stopped, so call end() first in that case.
  std::optional<base::Result<void, std::string>> outcome(std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, timeout, [&] { return result.has_value(); });
    return result;
  }
  std::vector<std::string> all_lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  // May be called more than once: a second stop request does nothing, and after the join the
  // thread is no longer joinable. Do not call it while holding mu, because the runner needs mu to
  // store its result and the join would hang.
  void end() {
    stop.request_stop();
    if (runner.joinable()) runner.join();
  }
};

cli::ProvideArgs ollama_at(const std::string& url) {
  cli::ProvideArgs a;
  a.engine_kind = cli::EngineKind::Ollama;
  a.engine = url;
  return a;
}

// Last of the start lines, so once it is seen the earlier ones can be checked without waiting. The
// number of seconds is left off to let the prefix match any interval.
constexpr const char* kServing = "serving inbound requests, re-announcing every ";

TEST(ProvideStartup, ExplicitEnginePrintsItsStartLinesInOrder) {
  // Declared before Startup, here and in the tests below, so that the provider is stopped and
  // joined before the engine it talks to is torn down.
  FakeOllama engine({"qwen3:1.7b", "llama3:8b"});
  Startup s;
  const std::string url = engine.url() + "/";  // used unchanged in messages
  s.start(ollama_at(url));
  ASSERT_TRUE(s.saw(kServing));
  // Comparing the complete list checks the order and also that nothing else was printed.
  EXPECT_EQ(s.all_lines(), (std::vector<std::string>{
                               "receipt ledger in-memory (ephemeral; pass --db to persist)",
                               "announced 2 model(s) from " + url,
                               "serving inbound requests, re-announcing every 120s (Ctrl-C to stop)",
                           }));
  EXPECT_EQ(s.node.announces().size(), 2u);
  // Serving goes on until a stop is requested; a requested stop counts as success, not as an
  // error.
  s.end();
  EXPECT_TRUE(s.outcome()->has_value());
}

// Each case gets a fresh Startup. Errors are compared by prefix, since the end of the text can
// depend on the failed connection.
TEST(ProvideStartup, StartFailures) {
  struct Case {
    std::string what;
    cli::ProvideArgs args;
    std::string error_prefix;
  };
  const std::string no_engine =
      "no local engine detected on the standard ports (ollama :11434, llama.cpp :8080, LM Studio :1234, vLLM :8000, "
      "Exo :52415). Start your engine's server, or pass --engine-kind/--engine to target one";
  cli::ProvideArgs auto_mode;
  cli::ProvideArgs auto_with_engine;
  auto_with_engine.engine = "http://127.0.0.1:1";
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(dead_port());
  const std::vector<Case> cases{
      {"auto, nothing listening", auto_mode, no_engine + ". Tip: pass --engine-autostart to have Velthorne start Ollama / LM Studio for you"},
      {"auto ignores --engine", auto_with_engine, no_engine + ". Tip:"},
      {"engine not answering", ollama_at(unreachable), "announce models from " + unreachable + ": engine "},
  };
  for (const auto& c : cases) {
    Startup s;
    s.start(c.args);
    // No stop is requested here: a failed start must make run_provide return by itself.
    auto r = s.outcome();
    ASSERT_TRUE(r.has_value()) << c.what;
    ASSERT_FALSE(r->has_value()) << c.what;
    EXPECT_EQ(r->error().rfind(c.error_prefix, 0), 0u) << c.what << ": " << r->error();
    EXPECT_TRUE(s.node.announces().empty());
    if (c.what == "auto ignores --engine") {
      // 0ms is enough because the result is stored after run_provide has returned, and so after
      // its last line.
      EXPECT_TRUE(s.saw("--engine is ignored in auto mode (auto scans the standard ports); pass --engine-kind to "
                        "target one engine at a custom URL", 0ms));
    }
  }
}

// Nothing is announced in either half, but for different reasons: the first engine lists no
// models, while the second lists a and b and the selection of "other" filters both out. The
// warnings must tell these apart.
TEST(ProvideStartup, ZeroModelWarningTellsListedFromAnnounced) {
  {
    FakeOllama empty({});
    Startup s;
    s.start(ollama_at(empty.url()));
    ASSERT_TRUE(s.saw(kServing));
    EXPECT_TRUE(s.saw("WARNING — engine " + empty.url() + " reported 0 models; serving nothing until a model is "
                      "loaded — the node re-detects automatically every 120s (no restart needed)", 0ms));
  }
  FakeOllama two({"a", "b"});
  Startup s;
  auto args = ollama_at(two.url());
  args.share_models = {"other"};
  args.reannounce_secs = 30;
  s.start(args);
  ASSERT_TRUE(s.saw(kServing));
  const auto lines = s.all_lines();
  // This looks for an exact line, whereas saw() would accept any line that merely starts this way.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "sharing only 1 selected model(s): other"), lines.end());
  EXPECT_TRUE(s.saw("WARNING — engine " + two.url() + " listed 2 model(s) and announced 0", 0ms));
  // The wording for an empty engine must not appear when models were listed but filtered out.
  EXPECT_FALSE(s.saw("WARNING — engine " + two.url() + " reported 0 models", 0ms));
  EXPECT_TRUE(s.saw("serving inbound requests, re-announcing every 30s (Ctrl-C to stop)", 0ms));
}

TEST(ProvideStartup, PolicyReplacedByRenameIsAnnouncedWithinASecond) {
  FakeOllama engine({"a", "b"});
  Startup s;
  const fs::path policy = s.dir.path / "share-policy.json";
  // Sharing nothing at first keeps the node silent, so the first announcement can be put down to
  // the new policy.
  std::ofstream(policy) << share_policy_to_json(share_nothing_policy());
  auto args = ollama_at(engine.url());
  args.share_policy_file = policy;
  s.start(args);
  ASSERT_TRUE(s.saw(kServing));
  EXPECT_TRUE(s.saw("share policy from " + policy.string() + " (hot-reloaded on change)", 0ms));
  // Given the full default timeout, unlike the line above, so it may be printed after the serving
  // line.
  EXPECT_TRUE(s.saw("watching " + policy.string() + " for share-policy changes (event-driven reload)"));
  EXPECT_TRUE(s.node.announces().empty());

  const fs::path tmp = s.dir.path / "share-policy.json.tmp";
  // The new policy is written in full under another name in the same folder. The rename then swaps
  // it in as one step, so a reader of the policy path sees either the old file or the new one and
  // no half-written text.
  std::ofstream(tmp) << share_policy_to_json(share_policy_from_models({"b"}));
  const auto t0 = std::chrono::steady_clock::now();
  fs::rename(tmp, policy);
  // Periodic re-announcing runs at 120 s by default, so an announcement within 1.5 s must come
  // from the file change.
  ASSERT_TRUE(s.node.wait_announces(1, 1500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(s.node.announces()[0].model_id, "b");
}

// The watcher alone: a rename onto the name refreshes and announces at once;
// touching the file to the same content changes nothing.
TEST(ShareWatcher, RenameTriggersTouchDoesNot) {
  FakeOllama engine({"a"});
  fakes::TempDir dir("watcher");
  const fs::path policy = dir.path / "share-policy.json";
  std::ofstream(policy) << share_policy_to_json(share_nothing_policy());
  fakes::RecordingNode node;
  auto adapter = ollama_adapter_open(engine.url());
  ASSERT_TRUE(adapter.has_value());
  // Built by hand without the runner, so no periodic loop can announce and what the node records
  // comes from the watcher.
  auto ctx = std::make_shared<ProviderContext>(ProviderEngine(*adapter), node.handle());
  ctx->policy = share_policy_load(policy);
  std::mutex mu;
  std::vector<std::string> lines;
  ctx->say = [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(l);
  };
  // Declared after mu and lines, which say captures by reference. The jthread destructor requests
  // a stop and joins, so the watcher is gone before they are, even when an ASSERT returns early.
  std::jthread watcher([ctx](std::stop_token st) { share_policy_watcher(ctx, st); });
  std::this_thread::sleep_for(100ms);  // the watch is set up before the first event

  // Touched as touch(1) does: both times now, the same policy.
  ASSERT_EQ(::utimensat(AT_FDCWD, policy.c_str(), nullptr, 0), 0);
  // Time for the watcher to react to the touch, so that the checks below mean it saw nothing to do
  // rather than that it had not run yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(node.announces().empty());
  {
    // Held in an inner block, because the watcher needs mu to report the change that follows.
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(lines, (std::vector<std::string>{"watching " + policy.string() +
                                               " for share-policy changes (event-driven reload)"}));
  }

  // Unlike the first policy, the default one lets model a be announced, so this time the content
  // really differs.
  std::ofstream(dir.path / "x.tmp") << share_policy_to_json(share_policy_default());
  fs::rename(dir.path / "x.tmp", policy);
  ASSERT_TRUE(node.wait_announces(1, 1000ms));
  // Stopped and joined before lines is searched, so the message is there even if it is printed
  // after the announcement. Locking mu before the join could hang, as the watcher may still be
  // waiting to print.
  watcher.request_stop();
  watcher.join();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "share policy changed (watcher) — re-announcing"), lines.end());
}

TEST(ProvideStartup, ASecondProviderOnTheSameLedgerFails) {
  FakeOllama engine({"a"});
  Startup first;
  const fs::path db = first.dir.path / "ledger.db";
  auto args = ollama_at(engine.url());
  args.db = db;
  first.start(args);
  // The first provider must be serving before the second starts; by then it holds the ledger open,
  // and it keeps it until the end of the test.
  ASSERT_TRUE(first.saw(kServing));
  EXPECT_TRUE(first.saw("receipt ledger at " + db.string(), 0ms));

  Startup second;
  second.start(args);
  auto r = second.outcome();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), "open ledger " + db.string() + ": store error: Database already open. Cannot acquire lock.");
  // The ledger is opened before anything is announced, so the provider that fails has not offered
  // models it will not serve.
  EXPECT_TRUE(second.node.announces().empty());
}

TEST(ProvideStartup, RestartRestoresEventsAndCredit) {
  FakeOllama engine({"a"});
  fakes::TempDir dir("restart");
  const fs::path db = dir.path / "ledger.db";
  const std::uint64_t now = now_unix_ms();
  {
    // The store lives in this block so that it is closed before the runner opens the same file; a
    // second opener is refused, as the test above shows.
    auto store = protocol::open_ledger_store(db.string());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(protocol::store_ledger_append(*store, {"served", "a", "peerA", now - 10, 42}));
    auto debtor = protocol::credit_new(now);
    // The balance is the starting credit less what was spent: 5,000 - 30,000 = -25,000, the figure
    // expected in the economy row below.
    debtor.spent = 30'000;  // balance -25,000
    ASSERT_TRUE(protocol::store_put_peer_credit(*store, "peerA", *protocol::credit_encode(debtor)));
  }
  Startup s;
  auto args = ollama_at(engine.url());
  args.db = db;
  s.start(args);
  ASSERT_TRUE(s.saw(kServing));
  // Read as soon as serving begins and with no request made, so the 42 tokens and the one receipt
  // can only come from the stored event.
  const auto snap = s.env.metrics->metrics_snapshot();
  ASSERT_EQ(snap.recent.size(), 1u);
  EXPECT_EQ(snap.recent[0].tokens, 42u);
  EXPECT_EQ(snap.tokens_served, 42u);
  EXPECT_EQ(snap.receipts_ledgered, 1u);
  // Declared after s, so the lock is released before the destructor of s joins the runner, which
  // needs mu to finish. Do not call saw() or end() from here on.
  std::unique_lock<std::mutex> lock(s.mu);
  ASSERT_TRUE(s.cv.wait_for(lock, 5s, [&] { return !s.economy.empty(); }));
  ASSERT_EQ(s.economy.front().size(), 1u);
  EXPECT_EQ(s.economy.front()[0].libp2p_peer_id, "peerA");
  EXPECT_NEAR(s.economy.front()[0].balance, -25'000, 0.5);
  EXPECT_DOUBLE_EQ(s.economy.front()[0].rate_cap, 0.55);
}

// A fake `ollama` on a temp PATH that "starts" the engine: the fake server
// answers only once the launcher has run.
TEST(ProvideStartup, AutostartLaunchesTheEngine) {
  fakes::TempDir bin("bin");
  const fs::path marker = bin.path / "launched";
  FakeOllama engine({"a"});
  // The marker path is captured by value, and up is replaced before the provider starts. Until the
  // file exists, the engine closes connections without an answer.
  engine.up = [marker] { return fs::exists(marker); };
  // Creating the marker does two jobs: it makes the engine answer, and it records the launcher's
  // arguments for the check below. The script needs nothing from the reduced PATH, since /bin/sh
  // is absolute and echo is built into the shell.
  std::ofstream(bin.path / "ollama") << "#!/bin/sh\necho \"$@\" > '" << marker.string() << "'\n";
  ::chmod((bin.path / "ollama").c_str(), 0755);
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("PATH", bin.path.c_str(), 1);
  ::setenv("HOME", bin.path.c_str(), 1);

  Startup s;
  auto args = ollama_at(engine.url());
  args.engine_autostart = true;
  s.start(args);
  // Kept in a variable so that PATH and HOME are restored before the ASSERT. A failed ASSERT
  // returns at once and would leave the later tests with the temporary values.
  const bool serving = s.saw(kServing);
  ::setenv("PATH", old_path.c_str(), 1);
  ::setenv("HOME", old_home.c_str(), 1);
  ASSERT_TRUE(serving);
  const auto lines = s.all_lines();
  ASSERT_GE(lines.size(), 3u);
  // The first two lines belong to the autostart, so the engine is up before the ledger line and
  // the announcement. The launcher is named by the full path found through PATH.
  EXPECT_EQ(lines[0], "Ollama not reachable at " + engine.url() + " — launching `" + (bin.path / "ollama").string() + " serve`");
  EXPECT_EQ(lines[1], "Ollama is up");
  // echo adds the newline; the launcher was run with the single argument serve.
  EXPECT_EQ(fakes::read_file(marker), "serve\n");
  EXPECT_TRUE(s.saw("announced 1 model(s) from " + engine.url(), 0ms));
}

// PATH and HOME both point to an empty folder, so a launcher installed in the user's own places is
// not found.
TEST(ProvideStartup, AutostartWithoutLauncher) {
  fakes::TempDir empty("nobin");
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("PATH", empty.path.c_str(), 1);
  ::setenv("HOME", empty.path.c_str(), 1);
  struct Case {
    cli::ProvideArgs args;
    std::string error_prefix;
  };
  cli::ProvideArgs auto_mode;
  auto_mode.engine_autostart = true;
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(dead_port());
  auto explicit_ollama = ollama_at(unreachable);
  explicit_ollama.engine_autostart = true;
  // The message lists the places in search order: the PATH folder, then .local/bin under HOME,
  // then /usr/local/bin.
  const std::vector<Case> cases{
      {auto_mode, "no local engine detected on the standard ports"},
      {explicit_ollama, "--engine-autostart: cannot find the Ollama launcher (looked for: " + (empty.path / "ollama").string() +
                            ", " + (empty.path / ".local/bin/ollama").string() + ", /usr/local/bin/ollama"},
  };
  for (const auto& c : cases) {
    Startup s;
    s.start(c.args);
    auto r = s.outcome();
    ASSERT_TRUE(r.has_value() && !r->has_value());
    EXPECT_EQ(r->error().rfind(c.error_prefix, 0), 0u) << r->error();
    // Auto mode tries to start an engine and then falls back to its usual detection error with a
    // note added, while an explicit kind fails on the missing launcher itself.
    if (c.args.engine_kind == cli::EngineKind::Auto) {
      EXPECT_TRUE(s.saw("no engine detected — --engine-autostart: attempting to start one", 0ms));
      EXPECT_NE(r->error().find(". (--engine-autostart could not start one — is Ollama or LM Studio installed?)"),
                std::string::npos);
    }
  }
  ::setenv("PATH", old_path.c_str(), 1);
  ::setenv("HOME", old_home.c_str(), 1);
}

// Asking for autostart with a kind that has no launcher is a notice and not an error: the engine
// is already answering here, so serving must still begin.
TEST(ProvideStartup, KindsWithoutALauncherSayItAndStart) {
  fakes::Server exo;
  exo.route("GET", "/state", [](const fakes::Request&, fakes::Conn& c) { c.respond(200, "application/json", "{}"); });
  fakes::Server vllm;
  vllm.route("GET", "/v1/models", [](const fakes::Request&, fakes::Conn& c) {
    c.respond(200, "application/json", R"({"data":[{"id":"m"}]})");
  });
  struct Case {
    cli::EngineKind kind;
    std::string url, label;
  };
  // The vllm and openai kinds share one server, as both are satisfied by its /v1/models list.
  for (const auto& c : {Case{cli::EngineKind::Exo, exo.url(), "exo"}, Case{cli::EngineKind::Vllm, vllm.url(), "vllm"},
                        Case{cli::EngineKind::OpenAi, vllm.url(), "openai"}}) {
    Startup s;
    cli::ProvideArgs args;
    args.engine_kind = c.kind;
    args.engine = c.url;
    args.engine_autostart = true;
    s.start(args);
    ASSERT_TRUE(s.saw(kServing)) << c.label;
    // As the very first line, the notice comes before the ledger and announcement lines.
    EXPECT_EQ(s.all_lines().front(), "--engine-autostart has no launcher for " + c.label + " — start it yourself");
  }
}

// With default settings, the generic OpenAI kind shares port 8000 with vLLM.
TEST(ProvideRunner, StandardUrls) {
  DetectionSettings d;
  EXPECT_EQ(standard_engine_url(cli::EngineKind::Vllm, d), "http://127.0.0.1:8000");
  EXPECT_EQ(standard_engine_url(cli::EngineKind::OpenAi, d), "http://127.0.0.1:8000");
  EXPECT_EQ(standard_engine_url(cli::EngineKind::Ollama, d), "http://127.0.0.1:11434");
  EXPECT_EQ(standard_engine_url(cli::EngineKind::LmStudio, d), "http://127.0.0.1:1234");
  EXPECT_EQ(standard_engine_url(cli::EngineKind::LlamaCpp, d), "http://127.0.0.1:8080");
  EXPECT_EQ(standard_engine_url(cli::EngineKind::Exo, d), "http://127.0.0.1:52415");
  EXPECT_EQ(standard_engine_url(cli::EngineKind::ComfyUi, d), "http://127.0.0.1:8188");
}

// Goes through the loader's rules for a folder: which names count, how steps are found, the order
// of the result, and which problems fail the load.
TEST(WorkflowTemplates, FolderOfWorkflows) {
  fakes::TempDir dir("workflows");
  auto put = [&](const std::string& name, const std::string& text) { std::ofstream(dir.path / name) << text; };
  // Two nodes carry steps, and the first in key order decides. Keys compare as text, so "10" comes
  // before "3" and the result is 12, not 7.
  put("a.json", R"({"3":{"inputs":{"steps":7,"text":"%prompt%"}},"10":{"inputs":{"steps":12}}})");
  // No integer steps here, so the default of 20 applies. The marker sits outside any node's
  // inputs, and that is accepted.
  put("B.json", R"({"1":{"inputs":{"steps":30.5}},"t":"%prompt%"})");
  // The extension match is case-sensitive. Had this file been picked up, the load would have
  // failed for want of a marker.
  put("notes.JSON", "no marker here");
  put("readme.txt", "ignored");
  // std::filesystem treats a name that is just a leading dot and text as having no extension; the
  // loader leaves it out.
  put(".json", "ignored too");
  auto t = load_workflow_templates(dir.path);
  ASSERT_TRUE(t.has_value()) << t.error();
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].name, "B");  // upper case sorts first
  EXPECT_EQ((*t)[0].steps, 20u);  // 30.5 is no integer
  EXPECT_EQ((*t)[1].name, "a");
  EXPECT_EQ((*t)[1].steps, 12u);  // key "10" sorts before "3"
  // The workflow is kept as the exact text of the file, not as JSON written out again.
  EXPECT_EQ((*t)[1].workflow, fakes::read_file(dir.path / "a.json"));

  // One file without the marker fails the load as a whole, although a.json and B.json are still
  // good; the error names the file at fault.
  put("c.json", "{}");
  t = load_workflow_templates(dir.path);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "workflow " + (dir.path / "c.json").string() + " has no %prompt% marker");
  // Removed so that the next error can come only from d.json.
  fs::remove(dir.path / "c.json");
  // A folder whose name ends in .json is not skipped; trying to read it is an error.
  fs::create_directory(dir.path / "d.json");
  t = load_workflow_templates(dir.path);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().rfind("read " + (dir.path / "d.json").string() + ": ", 0), 0u) << t.error();

  fakes::TempDir empty("workflows-empty");
  // An empty folder is valid and gives an empty list, in contrast to a folder that does not exist.
  EXPECT_TRUE(load_workflow_templates(empty.path)->empty());
  auto missing = load_workflow_templates(empty.path / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().rfind("workflow dir " + (empty.path / "nope").string() + ": No such file", 0), 0u);

  // Through the runner, a bad folder stops the comfyui start-up.
  Startup s;
  cli::ProvideArgs args;
  args.engine_kind = cli::EngineKind::ComfyUi;
  // Nothing needs to answer at this address: the error reported below is the one about the folder,
  // wrapped in the engine's URL.
  args.engine = "http://127.0.0.1:9";
  args.comfyui_workflow_dir = empty.path / "nope";
  s.start(args);
  auto r = s.outcome();
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().rfind("engine http://127.0.0.1:9: engine http error: workflow dir ", 0), 0u) << r->error();
}

}  // namespace
}  // namespace agent::provider
