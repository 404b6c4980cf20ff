// The install runner against a download server, an engine server and
// stand-in installers on this machine: the events it sends and in what
// order, checksums, failures, the finish checks and Ollama's starter model.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <thread>

#include "agent/tests/fakes/fake_http.hpp"
#include "base/hex.hpp"
#include "desktop/core/installer/engines.hpp"
#include "desktop/core/installer/runner.hpp"
#include "desktop/tests/support/sandbox.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;

using testing::Events;
using testing::Sandbox;

// The digest comes from libsodium's one-shot SHA-256 and is written as hex, the form DownloadStep
// takes as its expected checksum, so a test can work out the right value from the very bytes it
// serves.
std::string sha256_hex(const std::string& s) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return base::hex_encode(base::BytesView(d, sizeof d));
}

// Byte i is 'a' + i % 26, so byte 27 is 'b' again. The content depends on n alone, and because
// neighbouring bytes differ, a download that drops or repeats a byte no longer compares equal.
std::string blob(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A download server: files answer HEAD and GET with their length; a file
// may come in pieces with pauses, or stop short of its length.
struct DownloadServer {
  fakes::Server srv;
  // `send_only` caps what GET sends while the announced length stays that of the whole body, which
  // is how a broken transfer is staged; the default npos sends everything. The handlers hold
  // copies because they run after this call has returned.
  void file(const std::string& path, std::string body, int pieces = 1, int pause_ms = 0,
            std::size_t send_only = std::string::npos) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    srv.route("HEAD", path, [head](const fakes::Request&, fakes::Conn& c) { c.write(head); });
    srv.route("GET", path, [=](const fakes::Request&, fakes::Conn& c) {
      c.write(head);
      const std::string sent = body.substr(0, send_only);
      // Rounding up keeps the number of writes within `pieces`: 5 bytes in 2 pieces give a step of
      // 3, so writes of 3 and 2. An empty body gives a step of 0, but then the loop never starts.
      // `pieces` must be at least 1.
      const std::size_t step = (sent.size() + pieces - 1) / pieces;
      for (std::size_t off = 0; off < sent.size(); off += step) {
        c.write(sent.substr(off, step));
        if (pause_ms) c.pause_ms(pause_ms);
      }
    });
  }
  // A redirect whose answer carries a body (and its length) of its own.
  void redirect(const std::string& from, const std::string& to) {
    // This text is 15 bytes long, far from the size of the served files, so a total wrongly read
    // from the redirect would show in the progress messages.
    const std::string body = "moved elsewhere";
    const std::string msg = "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // The HEAD answer announces the body's length but ends after the headers, as HTTP requires;
    // only GET sends the body.
    srv.route("HEAD", from, [msg](const fakes::Request&, fakes::Conn& c) { c.write(msg); });
    srv.route("GET", from, [msg, body](const fakes::Request&, fakes::Conn& c) { c.write(msg + body); });
  }
  std::string url(const std::string& path) const { return srv.url() + path; }
};

// With the default finish a plan that succeeds ends in a "done" event reading "all done". The
// starter model is not set here; a test that wants one assigns it to the returned plan.
InstallPlan plan_of(std::string engine, std::vector<InstallStep> steps, FinishCheck finish = Note{"all done"}) {
  InstallPlan p;
  p.engine = std::move(engine);
  p.steps = std::move(steps);
  p.finish = std::move(finish);
  return p;
}

TEST(Formats, SizesRatesAndTimeLeft) {
  EXPECT_EQ(format_size(512), "512 B");
  EXPECT_EQ(format_size(1536), "1.5 KB");
  // Units step by 1024, not 1000: 12900000 / 1048576 is about 12.302, shown as 12.3 MB.
  EXPECT_EQ(format_size(12900000), "12.3 MB");
  // GB is the largest unit, so a size of 2048 GB keeps it instead of moving on to a bigger one.
  EXPECT_EQ(format_size(2048ull << 30), "2048.0 GB");
  // A negative rate is shown as zero.
  EXPECT_EQ(format_rate(-5), "0 B/s");
  EXPECT_EQ(format_rate(768000.9), "750.0 KB/s");
  // Zero seconds means that there is no estimate yet, not that the download is over.
  EXPECT_EQ(time_left_text(0), "estimating…");
  EXPECT_EQ(time_left_text(59), "~59s left");
  EXPECT_EQ(time_left_text(60), "~1m 0s left");
  EXPECT_EQ(time_left_text(125), "~2m 5s left");
}

TEST(Formats, TheLastResponseOfARedirectChainGivesTheLength) {
  struct Case {
    const char* headers;
    std::optional<std::uint64_t> total;
  };
  // Header names match in any case and a leading plus sign is accepted. A length of 0, or one too
  // large for 64 bits, counts as unknown. An unusable value does not end the search: after -3, the
  // 7 that follows is taken.
  for (const auto& c : std::vector<Case>{
           {"HTTP/1.1 302 Found\r\nContent-Length: 15\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n", 900},
           // A redirect carrying a length and a final answer without one: unknown.
           {"HTTP/1.1 302 Found\r\nContent-Length: 15\r\n\r\nHTTP/2 200\r\ncontent-type: x\r\n\r\n", std::nullopt},
           {"HTTP/1.1 302 Found\r\ncontent-length: 0\r\n\r\nHTTP/1.1 200 OK\r\nCONTENT-LENGTH: +42\r\n\r\n", 42},
           {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", std::nullopt},
           {"HTTP/1.1 200 OK\r\nContent-Length: -3\r\nContent-Length: 7\r\n\r\n", 7},
           {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", std::nullopt},
           {"", std::nullopt}}) {
    EXPECT_EQ(final_content_length(c.headers), c.total) << c.headers;
  }
}

// While a download runs, "download" events arrive in order with a rising
// percent below 100, then "download complete" at 100, then the check.
TEST(RunPlan, DownloadProgressInOrderWhileItRuns) {
  Sandbox sb;
  sb.link_real("curl");
  DownloadServer dl;
  const std::string body = blob(200 * 1024);
  // 204800 bytes in 10 pieces make writes of 20480 bytes, each followed by 60 ms of pause. The
  // transfer thus lasts about 600 ms, long enough for the runner to report progress more than
  // once, which the count of running events below relies on.
  dl.file("/file.bin", body, 10, 60);
  // The first hop uses a relative location and the second a full URL, so both forms must be
  // followed before the file is reached.
  dl.redirect("/start", "/hop");
  dl.redirect("/hop", dl.url("/file.bin"));
  Events ev;
  auto r = run_plan(ev.sink(), "exo",
                    plan_of("exo", {DownloadStep{dl.url("/start"), "app.bin", sha256_hex(body)}}), sb.settings);
  ASSERT_TRUE(r) << r.error();

  const auto all = ev.all();
  // This guards the indexing below; ASSERT ends the test here instead of reading past the end of a
  // short list.
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(all.front().kind, "phase");
  EXPECT_EQ(all.front().message, "downloading");
  // Starting at -1 lets a first percent of 0 pass the comparison.
  int last_pct = -1, running = 0;
  std::size_t i = 1;
  // The loop stops at "download complete" and leaves i on it, so the checks after the loop can
  // look at that event and the one behind it.
  for (; i < all.size() && all[i].kind == "download" && all[i].message != "download complete"; ++i) {
    ASSERT_TRUE(all[i].percent) << all[i].message;  // the total was known
    // Equal values are allowed, since two polls may fall within the same percent.
    EXPECT_GE(*all[i].percent, last_pct);
    EXPECT_LE(*all[i].percent, 99);
    last_pct = *all[i].percent;
    // The total is the file's, not the redirect body's 15 bytes.
    EXPECT_NE(all[i].message.find(" of " + format_size(body.size()) + " · "), std::string::npos) << all[i].message;
    EXPECT_EQ(all[i].engine, "exo");
    ++running;
  }
  EXPECT_GE(running, 2) << "the download ran for several polls";
  // This is i + 1 < size written without subtraction: with 6 events, i may be 4 at most, so that
  // both all[i] and all[i + 1] exist.
  ASSERT_LT(i + 2, all.size() + 1);
  EXPECT_EQ(all[i].message, "download complete");
  EXPECT_EQ(all[i].percent, std::optional<std::uint8_t>(100));
  EXPECT_EQ(all[i + 1].kind, "log");
  EXPECT_EQ(all[i + 1].message, "app.bin: SHA-256 matches the published checksum");
  EXPECT_EQ(all.back().kind, "done");
  EXPECT_EQ(all.back().message, "all done");
  EXPECT_EQ(fakes::read_file(sb.engines_dir() + "/exo/app.bin"), body);
  // The partial file must not be left beside the finished one.
  EXPECT_FALSE(fs::exists(sb.engines_dir() + "/exo/app.bin.part"));
}

TEST(RunPlan, DownloadsThatFail) {
  struct Case {
    std::string name;
    std::function<void(DownloadServer&)> serve;
    std::optional<std::string> sha256;
    std::string error_prefix;
    std::string protocols = "=http,https";
  };
  const std::string body = blob(64 * 1024);
  // Each case fails at a different point: after a whole download, in the middle of one (65536
  // bytes announced, 32768 sent, curl exit 18), at the HTTP answer (exit 22), and before any
  // transfer (exit 1).
  const std::vector<Case> cases = {
      {"wrong checksum", [&](DownloadServer& d) { d.file("/f", body); }, std::string(64, '0'),
       "checksum mismatch for f.bin: expected " + std::string(64, '0') + ", got " + sha256_hex(body) +
           " — the file was deleted and nothing was run"},
      {"cut off", [&](DownloadServer& d) { d.file("/f", body, 4, 0, body.size() / 2); }, std::nullopt,
       "download failed (exit status: 18) — curl: (18) "},
      {"not found", [](DownloadServer&) {}, std::nullopt, "download failed (exit status: 22) — curl: (22) "},
      // What is fetched may be run: by default nothing but https is fetched.
      {"plain http", [&](DownloadServer& d) { d.file("/f", body); }, std::nullopt,
       "download failed (exit status: 1) — curl: (1) Protocol \"http\" not supported", InstallSources{}.protocols},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    sb.link_real("curl");
    sb.settings.sources.protocols = c.protocols;
    DownloadServer dl;
    c.serve(dl);
    // The plan's second step leaves a marker file when it runs, so the missing marker proves that
    // the failed download stopped the plan.
    sb.script("after", "touch \"$HOME/after-ran\"\n");
    sb.link_real("touch");
    Events ev;
    auto r = run_plan(ev.sink(), "comfyui",
                      plan_of("comfyui", {DownloadStep{dl.url("/f"), "f.bin", c.sha256}, RunStep{"after", {}}}),
                      sb.settings);
    ASSERT_FALSE(r) << c.name;
    // rfind with position 0 tests for a prefix. Where the expected text ends in curl's error
    // number, the wording that follows is curl's own and is left open.
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error();
    const auto all = ev.all();
    EXPECT_EQ(all.back().kind, "error") << c.name;
    EXPECT_EQ(all.back().message, r.error()) << c.name;
    EXPECT_FALSE(fs::exists(sb.home / "after-ran")) << c.name << ": a later step ran";
    EXPECT_FALSE(fs::exists(sb.engines_dir() + "/comfyui/f.bin")) << c.name << ": a bad file lies where it would be used";
  }
}

// The first script succeeds, the second exits with 2, and the third must then never start.
TEST(RunPlan, RunStepsLogBothOutputsAndStopAtTheFirstFailure) {
  Sandbox sb;
  // Output with a byte that is not UTF-8, on both pipes, more than a pipe holds.
  sb.script("first",
            "printf 'one \\377\\r\\n'; echo 'two' >&2\n"
            "i=0; while [ $i -lt 2000 ]; do echo \"line $i ..................................................\" >&2; "
            "i=$((i+1)); done\n");
  sb.script("second", "echo failing; exit 2\n");
  sb.script("third", "echo never\n");
  Events ev;
  auto r = run_plan(ev.sink(), "llamacpp",
                    plan_of("llama.cpp", {RunStep{"first", {"a b"}}, RunStep{"second", {}}, RunStep{"third", {}}}),
                    sb.settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "step failed (exit status: 2): second");
  const auto logs = ev.of_kind("log");
  // The first script gives 1 line on stdout and 1 + 2000 on stderr, the second gives 1, so 2003 in
  // all. A lost line, or output from the third script, would change the count.
  ASSERT_EQ(logs.size(), 2003u);
  // The byte \377 (0xFF) cannot occur in UTF-8 and becomes U+FFFD; the carriage return before the
  // line end is dropped.
  EXPECT_EQ(logs[0], "one \xEF\xBF\xBD");
  EXPECT_EQ(logs.back(), "failing");
  // The program is followed by a space and then its arguments, so a step without arguments leaves
  // a trailing space. The argument "a b" is shown without quotes although it is a single one.
  EXPECT_EQ(ev.of_kind("phase"), (std::vector<std::string>{"running: first a b", "running: second "}));
  const auto all = ev.all();
  EXPECT_EQ(all.front().engine, "llama.cpp");  // steps carry the canonical id
  EXPECT_EQ(all.back().engine, "llamacpp");    // the end carries the caller's text
  EXPECT_EQ(all.back().kind, "error");

  // A program that cannot be started fails with the system's error text and number, unlike one
  // that runs and exits with a failing status.
  Events ev2;
  auto missing = run_plan(ev2.sink(), "exo", plan_of("exo", {RunStep{"no-such-installer", {}}}), sb.settings);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "spawn no-such-installer: No such file or directory (os error 2)");
}

TEST(RunInstall, EndsEarlyWhenThereIsNothingToDo) {
  Sandbox sb;
  fakes::Server engine;
  // An empty object is enough here: the engine counts as present because it answers, not because
  // it lists models.
  engine.route("GET", "/v1/models", [](const fakes::Request&, fakes::Conn& c) { c.respond(200, "application/json", "{}"); });
  struct Case {
    std::string engine;
    std::function<void()> setup;
    std::vector<std::pair<std::string, std::string>> events;
    bool ok;
  };
  // The sandbox is shared by the cases, so the port set for the first one stays in force for the
  // later ones. The second case depends on curl not having been linked into the sandbox.
  const std::vector<Case> cases = {
      {"lmstudio", [&] { sb.settings.engines.lmstudio = static_cast<std::uint16_t>(engine.port()); },
       {{"done", "lmstudio is already installed"}}, true},
      {"ollama", [] {}, {{"error", "curl is required for the Ollama installer — install curl first"}}, false},
      {"llama", [] {}, {{"error", "no installer for engine 'llama'"}}, false},
  };
  for (const auto& c : cases) {
    c.setup();
    Events ev;
    auto r = run_install(ev.sink(), c.engine, std::nullopt, std::nullopt, sb.settings);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.engine;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : ev.all()) {
      EXPECT_EQ(e.engine, c.engine);
      got.emplace_back(e.kind, e.message);
    }
    // The whole list is compared, so this also proves that no phase or log event came before the
    // single closing one.
    EXPECT_EQ(got, c.events) << c.engine;
  }
}

// Two installs of one engine would run the same installers into one folder.
TEST(RunInstall, OneInstallPerEngineAtATime) {
  // Two marker files steer the overlap: "brew-started" tells the test that the first install is
  // under way, and "go" lets that install end. Between the two, the second attempt is certain to
  // meet a running install.
  Sandbox sb;
  sb.link_real("sleep");
  // brew "installs" llama-server once the test lets it go on.
  sb.script("brew",
            "touch \"$HOME/brew-started\"\n"
            "while [ ! -e \"$HOME/go\" ]; do sleep 0.02; done\n"
            "printf '#!/bin/sh\\n' > \"" + (sb.bin / "llama-server").string() + "\"; chmod 755 \"" +
                (sb.bin / "llama-server").string() + "\"\n");
  sb.link_real("touch");
  sb.link_real("chmod");
  Events first;
  std::thread t([&] { EXPECT_TRUE(run_install(first.sink(), "llama.cpp", std::nullopt, std::nullopt, sb.settings)); });
  while (!fs::exists(sb.home / "brew-started")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Events second;
  // This is another spelling of the same engine, so the block must go by the resolved engine and
  // not by the caller's text. The error still quotes the caller's spelling.
  auto r = run_install(second.sink(), "llama-cpp", std::nullopt, std::nullopt, sb.settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "llama-cpp is already being installed — wait for that install to finish");
  EXPECT_EQ(second.of_kind("error"), std::vector<std::string>{r.error()});
  // The brew script loops until this file exists, so it has to be written before the join or the
  // test would hang.
  testing::write_file(sb.home / "go", "");
  t.join();
  EXPECT_TRUE(first.has("phase", "confirming llama-server is installed"));
  EXPECT_EQ(first.all().back().message, "llama.cpp installed — ready to configure");
  // Once it ended, the engine may be installed again (it is there now).
  Events third;
  // Success here shows two things: the first install gave up its claim on the engine, and the
  // llama-server file that the brew script wrote is now found.
  EXPECT_TRUE(run_install(third.sink(), "llama.cpp", std::nullopt, std::nullopt, sb.settings));
  EXPECT_TRUE(third.has("done", "llama.cpp is already installed"));
}

TEST(RunPlan, OnPathCheckGivesUp) {
  Sandbox sb;
  Events ev;
  // With no steps in the plan, the finish check alone decides, and nothing in this sandbox
  // provides llama-server.
  auto r = run_plan(ev.sink(), "llama.cpp", plan_of("llama.cpp", {}, OnPath{"llama-server"}), sb.settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "llama-server not found on PATH after install — open a new terminal, or check the install output above");
}

// LM Studio on Linux: the AppImage is started on its own (the install does
// not wait for the app), then its server is started and must answer.
TEST(RunPlan, LmStudioAppImageIsLaunchedThenItsServerChecked) {
  struct Case {
    std::string name;
    std::string appimage;  // the downloaded "app"
    bool server_answers;
    bool ok;
    std::string last;
  };
  // A server that stays down does not fail the install: the app is in place, so the run still ends
  // in "done" with this caution in its message.
  const std::string down_prefix = "LM Studio installed and launched, but its local server isn't up yet (";
  const std::vector<Case> cases = {
      {"server comes up",
       // The app's first run puts its CLI in place and keeps running.
       "mkdir -p \"$HOME/.lmstudio/bin\"; printf '#!/bin/sh\\necho started\\n' > \"$HOME/.lmstudio/bin/lms\"\n"
       "chmod 755 \"$HOME/.lmstudio/bin/lms\"; echo $$ > \"$HOME/app.pid\"; exec sleep 30\n",
       true, true, "LM Studio installed. Velthorne started its local server on :1234 (via the bundled `lms` CLI) and it answers."},
      {"server stays down",
       "mkdir -p \"$HOME/.lmstudio/bin\"; printf '#!/bin/sh\\necho no license >&2\\n' > \"$HOME/.lmstudio/bin/lms\"\n"
       "chmod 755 \"$HOME/.lmstudio/bin/lms\"; echo $$ > \"$HOME/app.pid\"; exec sleep 30\n",
       false, true, down_prefix + "LM Studio server didn't come up on :"},
      {"app dies at once", "exit 1\n", false, false, "AppImage exited with exit status: 1"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    for (const char* tool : {"curl", "mkdir", "chmod", "sleep"}) sb.link_real(tool);
    DownloadServer dl;
    dl.file("/download/latest/linux/x64", "#!/bin/sh\n" + c.appimage);
    // The site must be set before the plan is built, because the plan takes its download address
    // from the settings.
    sb.settings.sources.lmstudio_site = dl.srv.url();
    fakes::Server engine;
    engine.route("GET", "/v1/models", [](const fakes::Request&, fakes::Conn& conn) {
      conn.respond(200, "application/json", R"({"data":[]})");
    });
    // Without this the sandbox's own port stays in the settings, so the fake engine is running but
    // is not the one being asked.
    if (c.server_answers) sb.settings.engines.lmstudio = static_cast<std::uint16_t>(engine.port());
    auto plan = build_install_plan("lm-studio", TargetOs::Linux, InstallVariant::Unspecified, sb.settings);
    ASSERT_TRUE(plan);
    Events ev;
    auto r = run_plan(ev.sink(), "lm-studio", *plan, sb.settings);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
    EXPECT_EQ(ev.all().back().message.rfind(c.last, 0), 0u) << c.name << ": " << ev.all().back().message;
    if (c.ok) {
      EXPECT_TRUE(ev.has("log", "LM Studio launched")) << c.name;
      EXPECT_TRUE(ev.has("phase", "starting the lm-studio server")) << c.name;
      // The mask drops the file type bits from st_mode. A downloaded file is not executable by
      // itself, so mode 0755 shows that the install made it so before launching it.
      struct stat st {};
      ASSERT_EQ(::stat((sb.engines_dir() + "/lm-studio/LM-Studio.AppImage").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
    if (c.name == "server stays down") {
      // What the `lms` script printed on stderr must reach the user, as it holds the reason for
      // the failure.
      EXPECT_NE(ev.all().back().message.find("no license"), std::string::npos) << ev.all().back().message;
    }
    // The app was left running by the install; the test stops it by pid.
    if (c.ok) testing::kill_recorded(sb.home / "app.pid");
  }
}

// An Ollama engine: /api/version answers, /api/pull streams as scripted,
// /api/chat answers with `chat_status`.
struct FakeOllama {
  fakes::Server srv;
  std::vector<std::string> pull_lines;
  int pause_ms = 0;
  bool stall_after = false;
  int chat_status = 200;
  // The handlers capture `this` and read the fields when a request arrives. Tests can therefore
  // set the fields after construction, but the object must stay at its address while the server
  // runs.
  explicit FakeOllama(std::vector<std::string> lines) : pull_lines(std::move(lines)) {
    srv.route("GET", "/api/version", [](const fakes::Request&, fakes::Conn& c) {
      c.respond(200, "application/json", R"({"version":"0.5.0"})");
    });
    srv.route("POST", "/api/pull", [this](const fakes::Request&, fakes::Conn& c) {
      c.begin_chunked(200, "application/x-ndjson");
      for (const auto& l : pull_lines) {
        c.chunk(l + "\n");
        if (pause_ms) c.pause_ms(pause_ms);
      }
      // The connection is held open without data, which is different from a stream that ends
      // early; the runner must tell the two apart.
      if (stall_after) c.stall();
      c.end_chunked();
    });
    srv.route("POST", "/api/chat", [this](const fakes::Request&, fakes::Conn& c) {
      c.respond(chat_status, "application/json", R"({"message":{"content":"hello"}})");
    });
  }
};

TEST(RunPlan, OllamaStarterModelIsReportedOnlyAsFarAsItWent) {
  const std::string pulling = R"({"status":"pulling manifest"})";
  const std::string verifying = R"({"status":"verifying sha256 digest"})";
  const std::string success = R"({"status":"success"})";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    int pause_ms;
    bool stall;
    int chat_status;
    bool ok;
    std::string last;
  };
  // The idle limit is 1000 ms. In the long pull 7 lines with 200 ms after each take about 1400 ms
  // in all, yet no gap nears the limit. A failed warm-up still counts as success because the model
  // is there, while an error line ends the pull even if "success" follows.
  const std::vector<Case> cases = {
      {"pulled and warm", {pulling, pulling, "not json", R"([1])", verifying, success}, 0, false, 200, true,
       "ollama ready — m:1b pulled and warm"},
      // Longer in all than the idle limit, never silent for that long.
      {"a long pull is not cut off", {pulling, verifying, pulling, verifying, pulling, verifying, success}, 200, false,
       200, true, "ollama ready — m:1b pulled and warm"},
      {"warm-up fails", {success}, 0, false, 500, true, "ollama ready — m:1b pulled; warming it up failed ("},
      {"answer ends before success", {pulling, verifying}, 0, false, 200, false,
       "pull m:1b: the answer ended before Ollama reported success"},
      {"stalls", {pulling}, 0, true, 200, false, "pull m:1b: engine http error: no data for 1000 ms"},
      {"error line", {pulling, R"({"error":"pull model manifest: file does not exist"})", success}, 0, false, 200,
       false, "pull m:1b: pull model manifest: file does not exist"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    FakeOllama fake(c.lines);
    fake.pause_ms = c.pause_ms;
    fake.stall_after = c.stall;
    fake.chat_status = c.chat_status;
    sb.settings.engines.ollama = static_cast<std::uint16_t>(fake.srv.port());
    // The port must already be in the settings here, since the health address is built from them.
    InstallPlan plan = plan_of("ollama", {}, WaitHealthy{engine_health_url("ollama", sb.settings.engines), 5});
    // Setting a starter model makes the run go on after the health check: it pulls the model and
    // then warms it with a chat request.
    plan.starter_model = "m:1b";
    Events ev;
    const auto started = std::chrono::steady_clock::now();
    auto r = run_plan(ev.sink(), "ollama", plan, sb.settings);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name << (r ? "" : ": " + r.error());
    const auto last = ev.all().back();
    EXPECT_EQ(last.kind, c.ok ? "done" : "error") << c.name;
    EXPECT_EQ(last.message.rfind(c.last, 0), 0u) << c.name << ": " << last.message;
    if (c.name == "pulled and warm") {
      // Six lines were sent and three are logged: the repeated "pulling manifest" appears once,
      // and the line that is not JSON and the one that is an array are skipped.
      EXPECT_EQ(ev.of_kind("log"), (std::vector<std::string>{"pulling manifest", "verifying sha256 digest", "success"}));
      EXPECT_EQ(ev.of_kind("phase"),
                (std::vector<std::string>{"health-check " + engine_health_url("ollama", sb.settings.engines),
                                          "pulling m:1b (first time can take minutes)", "warming m:1b"}));
      // Warming is the last thing the run asks of the engine, so the newest recorded request is
      // the chat.
      const auto chat = nlohmann::json::parse(fake.srv.requests().back().body);
      // Ollama takes a negative keep_alive as an order to keep the model loaded with no time
      // limit.
      EXPECT_EQ(chat["keep_alive"], -1);
      EXPECT_EQ(chat["model"], "m:1b");
    }
    if (c.name == "a long pull is not cut off") {
      // This makes sure that the pull really outlasted the idle limit; a shorter one would pass
      // without proving anything.
      EXPECT_GT(std::chrono::steady_clock::now() - started, sb.settings.timing.pull_idle);
    }
    // In the remaining cases the pull did not succeed, so no chat request may have been sent.
    if (c.name != "pulled and warm" && c.name != "a long pull is not cut off" && c.name != "warm-up fails") {
      EXPECT_EQ(fake.srv.count("/api/chat"), 0u) << c.name << ": warmed a model that was not pulled";
    }
  }
}

TEST(InstallProgressSink, SendsThePageEvent) {
  std::vector<std::pair<std::string, std::string>> sent;
  // Every progress item goes out under one event name, and an item without a percent leaves that
  // member out instead of sending null.
  auto sink = install_progress_sink([&](const std::string& e, const nlohmann::json& p) { sent.emplace_back(e, p.dump()); });
  sink(InstallProgress{"ollama", "download", "5%", 5});
  sink(InstallProgress{"ollama", "log", "x", std::nullopt});
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"install://progress", R"({"engine":"ollama","kind":"download","message":"5%","percent":5})"},
                      {"install://progress", R"({"engine":"ollama","kind":"log","message":"x"})"}}));
}

}  // namespace
}  // namespace desktop
