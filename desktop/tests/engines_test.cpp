// Which engines are installed, and starting one (the Run button).
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "agent/tests/fakes/fake_http.hpp"
#include "desktop/core/installer/engines.hpp"
#include "desktop/tests/support/sandbox.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;

using testing::Sandbox;
using testing::write_file;

TEST(InstalledEngines, ProgramsAndWhatOurInstallsLeave) {
  struct Case {
    std::string name;
    std::function<void(const Sandbox&)> setup;
    // Order counts here: comparing vectors compares positions too.
    std::vector<std::string> installed;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const Sandbox&) {}, {}},
      {"ollama on PATH", [](const Sandbox& sb) { sb.script("ollama", ""); }, {"ollama"}},
      {"comfyui from our install, in the fixed order",
       [](const Sandbox& sb) {
         sb.script("ollama", "");
         // The file alone makes comfyui count as installed; there is no `comfy` program in this
         // case.
         write_file(sb.engines_dir() + "/comfyui/main.py", "");
       },
       {"ollama", "comfyui"}},
      {"vllm from the metal script, exo from its venv, lms in HOME",
       [](const Sandbox& sb) {
         write_file(sb.home / ".venv-vllm-metal/bin/vllm", "");
         write_file(sb.engines_dir() + "/exo/venv/bin/exo", "");
         write_file(sb.home / ".lmstudio/bin/lms", "", 0755);
       },
       {"lm-studio", "vllm", "exo"}},
      {"every program",
       [](const Sandbox& sb) {
         // Created in the reverse of the expected order, so the result can't simply echo the order
         // of creation. Program and id differ for some: `comfy` stands for comfyui, `llama-server`
         // for llama.cpp.
         for (const char* p : {"exo", "vllm", "comfy", "llama-server", "lms", "ollama"}) sb.script(p, "");
       },
       {"ollama", "lm-studio", "llama.cpp", "comfyui", "vllm", "exo"}},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    c.setup(sb);
    EXPECT_EQ(list_installed_engines(sb.settings), c.installed) << c.name;
  }
  Sandbox sb;
  // A name that isn't an accepted spelling gives false, not an error.
  EXPECT_FALSE(engine_installed("llamaserver", sb.settings));
}

TEST(StartEngine, HintsForEnginesStartedByHand) {
  Sandbox sb;
  struct Case {
    const char* engine;
    const char* error;
  };
  // The first four get a hint whatever is installed by hand, the unknown name is echoed back, and
  // the last two fail because this sandbox holds neither program.
  for (const auto& c : std::vector<Case>{
           {"vllm", "vLLM needs a model — run `vllm serve <model>`."},
           {"exo", "Start Exo from its folder — run `exo` in the Exo venv."},
           {"comfy_ui", "Start ComfyUI from its folder — `comfy launch` (serves :8188)."},
           {"llama.cpp", "llama.cpp needs a model — run `llama-server -m <model.gguf>`; it appears here once it serves."},
           {"llamaserver", "Don't know how to start llamaserver automatically."},
           {"ollama",
            "Ollama isn't on this app's PATH. Open Ollama once from Applications, or install it from ollama.com, then "
            "try Run again."},
           {"lm-studio", "LM Studio CLI (lms) not found yet — open LM Studio once, then retry."}}) {
    auto r = start_engine(c.engine, sb.settings);
    ASSERT_FALSE(r) << c.engine;
    EXPECT_EQ(r.error(), c.error);
  }
}

// A started `ollama serve` counts only once it answers.
TEST(StartEngine, OllamaMustAnswerAfterItStarted) {
  Sandbox sb;
  sb.link_real("sleep");
  fakes::Server ollama;
  // The route exists from the start, but the settings point at this server's port only before the
  // last call.
  ollama.route("GET", "/api/version", [](const fakes::Request&, fakes::Conn& c) {
    c.respond(200, "application/json", R"({"version":"0.5.0"})");
  });

  sb.script("ollama", "echo broken >&2; exit 1\n");
  auto died = start_engine("ollama", sb.settings);
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error(), "ollama serve exited right away (exit status: 1) — run `ollama serve` in a terminal to see why.");

  // Runs, but nothing answers on the port.
  sb.script("ollama", "echo $$ > \"$HOME/ollama.pid\"; [ \"$1\" = serve ] && exec sleep 30\n");
  // The script records its shell's pid and then execs sleep, which keeps that pid, so the file
  // names the process to kill.
  auto silent = start_engine("ollama", sb.settings);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().rfind("Ollama started but didn't answer on :", 0), 0u) << silent.error();
  // Must come before the next start, which overwrites the pid file and would lose track of this
  // process.
  testing::kill_recorded(sb.home / "ollama.pid");

  sb.settings.engines.ollama = static_cast<std::uint16_t>(ollama.port());
  auto up = start_engine("ollama", sb.settings);
  EXPECT_TRUE(up) << up.error();
  testing::kill_recorded(sb.home / "ollama.pid");
}

TEST(StartEngine, LmStudioStartsItsServerThroughLms) {
  Sandbox sb;
  fakes::Server lms_server;
  lms_server.route("GET", "/v1/models", [](const fakes::Request&, fakes::Conn& c) {
    c.respond(200, "application/json", R"({"data":[]})");
  });
  // Found on the search path; the server does not answer: its stderr is the
  // reason. It leaves a process behind that holds its stderr open (as a
  // daemon it starts would): the start must not wait for that one.
  sb.link_real("sleep");
  sb.script("lms",
            "[ \"$1 $2\" = 'server start' ] || exit 9\necho 'server failed to bind' >&2\n"
            "sleep 30 & echo $! > \"$HOME/daemon.pid\"\n");
  auto down = start_engine("lmstudio", sb.settings);
  // Still running: the start did not wait for the pipe it holds.
  const std::string daemon = fakes::read_file(sb.home / "daemon.pid");
  // Checked before std::stoi, which throws on an empty string.
  ASSERT_FALSE(daemon.empty());
  // Signal 0 delivers nothing; a result of 0 means that the pid still exists.
  EXPECT_EQ(::kill(std::stoi(daemon), 0), 0);
  // Killed ahead of the assertions below, since a failing ASSERT leaves the test at once and the
  // process would stay.
  testing::kill_recorded(sb.home / "daemon.pid");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "LM Studio server didn't come up on :" + std::to_string(sb.settings.engines.lmstudio) +
                              " — is LM Studio installed? server failed to bind");
  // HOME's copy wins over the one on PATH.
  write_file(sb.home / ".lmstudio/bin/lms", "#!/bin/sh\necho home > \"$HOME/which-lms\"\n", 0755);
  // The new script starts no server, so success has to come from the fake one answering
  // /v1/models.
  sb.settings.engines.lmstudio = static_cast<std::uint16_t>(lms_server.port());
  auto up = start_engine("lm-studio", sb.settings);
  EXPECT_TRUE(up) << up.error();
  EXPECT_EQ(fakes::read_file(sb.home / "which-lms"), "home\n");

  // The app's first run is still writing HOME's copy (not runnable yet): it
  // is waited for, not run.
  fs::remove(sb.bin / "lms");
  const fs::path lms = sb.home / ".lmstudio/bin/lms";
  write_file(lms, "#!/bin/sh\necho late > \"$HOME/which-lms\"\n", 0644);
  // 200 tries in 4 s are 20 ms apart, so the 30 ms delay below ends after the first few tries.
  sb.settings.timing.lms_tries = 200;  // 4 s
  std::thread app([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    fs::permissions(lms, fs::perms::owner_exec, fs::perm_options::add);
  });
  auto late = start_engine("lm-studio", sb.settings);
  // The thread uses `lms` by reference and has to be joined before it is destroyed, or
  // std::terminate is called.
  app.join();
  EXPECT_TRUE(late) << late.error();
  EXPECT_EQ(fakes::read_file(sb.home / "which-lms"), "late\n");
}

}  // namespace
}  // namespace desktop
