// Install plans for the six engines: steps, finish checks, blockers and the
// `install_plan` reply, with the tool probe answered by stand-in programs.
#include <gtest/gtest.h>

#include "agent/tests/fakes/fake_http.hpp"
#include "desktop/core/installer/engines.hpp"
#include "desktop/core/installer/plan.hpp"
#include "desktop/tests/support/sandbox.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;

using testing::Sandbox;

TEST(EngineIds, SpellingsHealthAddressesAndFolders) {
  Sandbox sb;
  struct Case {
    const char* text;
    const char* id;
  };
  // Several spellings lead to one id, but the match is exact otherwise: a capital letter, a
  // leading space or a mere beginning such as "llama" gives an empty id.
  for (const auto& c : std::vector<Case>{{"ollama", "ollama"},
                                         {"lmstudio", "lm-studio"},
                                         {"lm_studio", "lm-studio"},
                                         {"llamacpp", "llama.cpp"},
                                         {"llama-cpp", "llama.cpp"},
                                         {"comfy-ui", "comfyui"},
                                         {"vllm", "vllm"},
                                         {"exo", "exo"},
                                         {"Ollama", ""},
                                         {" ollama", ""},
                                         {"llama", ""}}) {
    EXPECT_EQ(canonical_engine_name(c.text), c.id) << c.text;
  }
  // The lookup takes other spellings too, here "lmstudio", and gives an empty string for an
  // unknown engine.
  EXPECT_EQ(engine_health_url("lmstudio"), "http://127.0.0.1:1234/v1/models");
  EXPECT_EQ(engine_health_url("comfyui"), "http://127.0.0.1:8188/");
  EXPECT_EQ(engine_health_url("nope"), "");
  // No settings are passed, yet the folder lies under the sandbox's home, so this needs a live
  // Sandbox.
  EXPECT_EQ(engine_dir("exo"), (sb.home / ".velthorne/engines/exo").string());
  EXPECT_EQ(parse_install_variant(std::string("cli")), InstallVariant::CommandLine);
  EXPECT_EQ(parse_install_variant(std::string("app")), InstallVariant::DesktopApp);
  // Unknown text, even just in capitals, counts as no choice and is not an error.
  EXPECT_EQ(parse_install_variant(std::string("CLI")), InstallVariant::Unspecified);
  EXPECT_EQ(parse_install_variant(std::nullopt), InstallVariant::Unspecified);
}

// Stand-ins for the tools the probe asks about.
void give_tools(const Sandbox& sb, const std::vector<std::string>& tools) {
  // The entries are labels of this test, not program names: "nvidia" creates nvidia-smi, and
  // "py313" and "py312" differ in the program's name as well as in the version. An unknown label
  // creates nothing, so a typo here shows up only as a missing tool.
  for (const auto& t : tools) {
    // The blank line and the spaces around the version are there to be trimmed by the probe.
    if (t == "nvidia") sb.script("nvidia-smi", "printf '\\n  550.54.14  \\n'\n");
    if (t == "docker") sb.script("docker", "echo 'Docker version 27.0.1'\n");
    if (t == "uv") sb.script("uv", "echo 'uv 0.5.0'\n");
    if (t == "py313") sb.script("python3", "echo 'Python 3.13.1'\n");
    if (t == "py312") sb.script("python", "echo 'Python 3.12.4'\n");  // only as "python"
    // From here on the scripts print nothing, as no version is read from them in these tests.
    if (t == "git") sb.script("git", "exit 0\n");
    if (t == "curl") sb.script("curl", "exit 0\n");
    if (t == "brew") sb.script("brew", "exit 0\n");
  }
}

TEST(ToolProbe, ReadsWhatTheToolsPrint) {
  Sandbox sb;
  // With no Python at all the version is absent, not an empty string.
  EXPECT_EQ(probe_install_tools(sb.settings.programs).python_version, std::nullopt);
  give_tools(sb, {"nvidia", "uv", "py312"});
  const ToolProbe t = probe_install_tools(sb.settings.programs);
  // The probe keeps the bare version: blanks around the driver's are gone, and so is the word
  // "Python" in the next check.
  EXPECT_EQ(t.nvidia_driver, std::optional<std::string>("550.54.14"));
  EXPECT_EQ(t.python_version, std::optional<std::string>("3.12.4"));  // python3 absent: python answers
  EXPECT_TRUE(t.uv);
  EXPECT_FALSE(t.docker);
}

// `rest` is appended as it stands and needs its own leading slash: "vllm" with "/venv" gives
// <engines_dir>/vllm/venv, and an empty `rest` gives the engine's folder itself.
std::string in_dir(const Sandbox& sb, const std::string& id, const std::string& rest) {
  return sb.engines_dir() + "/" + id + rest;
}

// The target system is an argument, so the Windows and macOS plans are checked on whichever system
// runs the tests. Each case lists the tools present; whatever it doesn't list is missing from its
// sandbox, and that is what the blocker cases rely on.
TEST(BuildInstallPlan, StepsPerEngineSystemAndTools) {
  struct Case {
    std::string name;
    std::string engine;
    TargetOs os;
    InstallVariant variant;
    std::vector<std::string> tools;
    // Either the blocker, or the steps.
    std::string blocker;
    // A function, not a list, because the paths depend on the case's sandbox, which the loop below
    // creates later.
    std::function<std::vector<InstallStep>(const Sandbox&)> steps;
  };
  // Fills the field for blocker cases; it is not called, since the loop moves on before it
  // compares steps.
  const auto none = [](const Sandbox&) { return std::vector<InstallStep>{}; };
  const std::vector<Case> cases = {
      {"ollama linux: the script is saved, then run with sh", "ollama", TargetOs::Linux, InstallVariant::Unspecified,
       {}, "",
       [](const Sandbox& sb) {
         // The download step has a bare file name and the run step a full path, so the plan relies
         // on downloads landing in the engine's own folder. The nullopt means that there is no
         // checksum to compare with.
         return std::vector<InstallStep>{
             DownloadStep{sb.settings.sources.ollama_script, "install.sh", std::nullopt},
             RunStep{"sh", {in_dir(sb, "ollama", "/install.sh")}}};
       }},
      {"ollama windows", "ollama", TargetOs::Windows, InstallVariant::Unspecified, {}, "",
       [](const Sandbox& sb) {
         return std::vector<InstallStep>{
             DownloadStep{sb.settings.sources.ollama_windows_script, "install.ps1", std::nullopt},
             RunStep{"powershell", {"-ExecutionPolicy", "Bypass", "-File", in_dir(sb, "ollama", "/install.ps1")}}};
       }},
      {"lm studio linux: download, then start the app", "lmstudio", TargetOs::Linux, InstallVariant::Unspecified,
       {}, "",
       [](const Sandbox& sb) {
         // The launch step names the same file as the download step; renaming one without the
         // other would break the plan.
         return std::vector<InstallStep>{
             DownloadStep{sb.settings.sources.lmstudio_site + "/download/latest/linux/x64", "LM-Studio.AppImage",
                          std::nullopt},
             LaunchStep{"LM-Studio.AppImage", "LM Studio"}};
       }},
      {"lm studio mac", "lm-studio", TargetOs::MacOs, InstallVariant::Unspecified, {}, "",
       [](const Sandbox& sb) {
         // The plan ends with the download: unlike on Linux, no launch step follows.
         return std::vector<InstallStep>{DownloadStep{sb.settings.sources.lmstudio_site + "/download/latest/darwin/arm64",
                                                      "LM-Studio.dmg", std::nullopt}};
       }},
      {"llama.cpp", "llama_cpp", TargetOs::Linux, InstallVariant::Unspecified, {}, "",
       [](const Sandbox&) { return std::vector<InstallStep>{RunStep{"brew", {"install", "llama.cpp"}}}; }},
      {"llama.cpp windows", "llama.cpp", TargetOs::Windows, InstallVariant::Unspecified, {},
       "llama.cpp has no one-click Windows installer — use the Guided install (download a prebuilt release from "
       "github.com/ggml-org/llama.cpp)",
       none},
      {"comfyui with uv", "comfyui", TargetOs::Linux, InstallVariant::Unspecified, {"uv", "py313"}, "",
       [](const Sandbox& sb) {
         // Python is present as well, so this also shows that uv is preferred. uvx fetches and
         // runs comfy-cli in one go, which is why a single step is enough.
         return std::vector<InstallStep>{RunStep{
             "uvx",
             {"--from", "comfy-cli", "comfy", "--skip-prompt", "--workspace", in_dir(sb, "comfyui", ""), "install", "--cpu"}}};
       }},
      {"comfyui with python only", "comfyui", TargetOs::Linux, InstallVariant::Unspecified, {"py312"}, "",
       [](const Sandbox& sb) {
         // Order matters: pip first brings the `comfy` program that the second step runs.
         return std::vector<InstallStep>{
             RunStep{"pip", {"install", "--user", "comfy-cli"}},
             RunStep{"comfy", {"--skip-prompt", "--workspace", in_dir(sb, "comfyui", ""), "install", "--cpu"}}};
       }},
      {"comfyui without python", "comfyui", TargetOs::Linux, InstallVariant::Unspecified, {},
       "ComfyUI's installer (comfy-cli) needs Python 3.9+ — install Python, or `uv` (https://astral.sh/uv), then retry.",
       none},
      {"comfyui mac app", "comfyui", TargetOs::MacOs, InstallVariant::Unspecified, {}, "",
       [](const Sandbox& sb) {
         // With no variant chosen, macOS gets the app's disk image, and no Python or uv is needed.
         return std::vector<InstallStep>{
             DownloadStep{sb.settings.sources.comfyui_download_site + "/mac/dmg/arm64", "ComfyUI.dmg", std::nullopt}};
       }},
      {"vllm: docker wins over uv", "vllm", TargetOs::Linux, InstallVariant::Unspecified, {"nvidia", "docker", "uv"},
       "", [](const Sandbox&) { return std::vector<InstallStep>{RunStep{"docker", {"pull", "vllm/vllm-openai:latest"}}}; }},
      {"vllm with uv", "vllm", TargetOs::Linux, InstallVariant::Unspecified, {"nvidia", "uv"}, "",
       [](const Sandbox& sb) {
         // Both steps share this path: the first creates the environment, the second installs into
         // it by naming its interpreter. Without --python, uv would have to find the environment
         // by itself.
         const std::string venv = in_dir(sb, "vllm", "/venv");
         return std::vector<InstallStep>{RunStep{"uv", {"venv", venv}},
                                         RunStep{"uv", {"pip", "install", "--python", venv + "/bin/python", "vllm"}}};
       }},
      {"vllm without a driver, docker or not", "vllm", TargetOs::Linux, InstallVariant::Unspecified, {"docker"},
       "vLLM needs an NVIDIA GPU with drivers, but `nvidia-smi` isn't present. Install the NVIDIA driver + CUDA toolkit "
       "(a system step we can't do for you), then retry.",
       none},
      {"vllm with a driver only", "vllm", TargetOs::Linux, InstallVariant::Unspecified, {"nvidia"},
       "vLLM needs either Docker (recommended) or `uv` (a fast Python installer). Install Docker, or `uv` from "
       "https://astral.sh/uv, then retry.",
       none},
      {"vllm mac: script saved, then run with bash", "vllm", TargetOs::MacOs, InstallVariant::Unspecified, {"curl"}, "",
       [](const Sandbox& sb) {
         // Unlike the Ollama script, this one can't be planned without curl: the next case has the
         // same input minus curl and gets a blocker.
         return std::vector<InstallStep>{DownloadStep{sb.settings.sources.vllm_metal_script, "install.sh", std::nullopt},
                                         RunStep{"bash", {in_dir(sb, "vllm", "/install.sh")}}};
       }},
      {"vllm mac without curl", "vllm", TargetOs::MacOs, InstallVariant::Unspecified, {},
       "The vllm-metal installer is fetched with curl — install curl first, then retry.", none},
      {"exo with uv, any python", "exo", TargetOs::Linux, InstallVariant::Unspecified, {"git", "uv", "py312"}, "",
       [](const Sandbox& sb) {
         // The clone has to precede the last step, which installs from dir/src. The environment
         // asks uv for 3.13 by itself, so the 3.12 on the search path doesn't stop the plan, while
         // without uv it does, as a case below shows.
         const std::string dir = in_dir(sb, "exo", "");
         return std::vector<InstallStep>{
             RunStep{"git", {"clone", sb.settings.sources.exo_repo, dir + "/src"}},
             RunStep{"uv", {"venv", "--python", "3.13", dir + "/venv"}},
             RunStep{"uv", {"pip", "install", "--python", dir + "/venv/bin/python", dir + "/src"}}};
       }},
      {"exo with python 3.13", "exo", TargetOs::Linux, InstallVariant::Unspecified, {"git", "py313"}, "",
       [](const Sandbox& sb) {
         // Without uv, python3 creates the environment, and the environment's own interpreter then
         // runs pip, so that the packages land there and not in the user's Python.
         const std::string dir = in_dir(sb, "exo", "");
         return std::vector<InstallStep>{RunStep{"git", {"clone", sb.settings.sources.exo_repo, dir + "/src"}},
                                         RunStep{"python3", {"-m", "venv", dir + "/venv"}},
                                         RunStep{dir + "/venv/bin/python", {"-m", "pip", "install", dir + "/src"}}};
       }},
      {"exo with python 3.12", "exo", TargetOs::Linux, InstallVariant::Unspecified, {"git", "py312"},
       "Exo pins Python 3.13 (requires-python ==3.13.*). Install `uv` (https://astral.sh/uv — it fetches Python 3.13 "
       "for you) or Python 3.13, then retry.",
       none},
      {"exo without git", "exo", TargetOs::Linux, InstallVariant::Unspecified, {"uv"},
       "Exo installs from source — `git` is required. Install git, then retry.", none},
      {"exo windows", "exo", TargetOs::Windows, InstallVariant::Unspecified, {},
       "Exo targets macOS + Linux — on Windows, run it under WSL2 (a Linux environment).", none},
      {"capital O", "Ollama", TargetOs::Linux, InstallVariant::Unspecified, {}, "no installer for engine 'Ollama'", none},
  };
  for (const auto& c : cases) {
    // A new sandbox for each case, so that tools given to one case are not found by the next.
    Sandbox sb;
    give_tools(sb, c.tools);
    auto plan = build_install_plan(c.engine, c.os, c.variant, sb.settings);
    // An empty blocker marks a case that expects a plan.
    if (!c.blocker.empty()) {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error(), c.blocker) << c.name;
      continue;
    }
    ASSERT_TRUE(plan) << c.name << ": " << plan.error();
    EXPECT_EQ(plan->steps, c.steps(sb)) << c.name;
    // The plan carries the canonical id and not the spelling asked for: "llama_cpp" comes back as
    // "llama.cpp".
    EXPECT_EQ(plan->engine, canonical_engine_name(c.engine)) << c.name;
    // No step hands downloaded text to a shell through a pipe.
    for (const auto& step : plan->steps) {
      // Only run steps have arguments; download and launch steps are passed over.
      if (const auto* run = std::get_if<RunStep>(&step)) {
        for (const auto& a : run->args) EXPECT_EQ(a.find('|'), std::string::npos) << c.name << ": " << a;
      }
    }
  }
}

// Three engines, three ways to finish: Ollama waits for its health address to answer, LM Studio
// has its server started, and llama.cpp is done once its program is on the search path.
TEST(BuildInstallPlan, FinishChecksAndWhatSummariesClaim) {
  Sandbox sb;
  auto ollama = build_install_plan("ollama", TargetOs::Linux, InstallVariant::Unspecified, sb.settings);
  ASSERT_TRUE(ollama);
  // `verified` does not stand for a checksum: this plan has it set while its summary says that
  // none is published.
  EXPECT_TRUE(ollama->verified);
  EXPECT_EQ(ollama->starter_model, std::optional<std::string>("qwen2.5:7b"));
  // The address is built with the sandbox's ports, so a changed Ollama port has to reach the
  // finish check too.
  EXPECT_EQ(ollama->finish, FinishCheck(WaitHealthy{engine_health_url("ollama", sb.settings.engines), 30}));
  EXPECT_NE(ollama->summary.find("Ollama publishes no checksum"), std::string::npos) << ollama->summary;

  auto lms = build_install_plan("lm-studio", TargetOs::Linux, InstallVariant::Unspecified, sb.settings);
  ASSERT_TRUE(lms);
  EXPECT_TRUE(std::holds_alternative<StartServer>(lms->finish));
  // Nothing on Linux checks a signature: the summary must not say so.
  EXPECT_EQ(lms->summary.find("signed"), std::string::npos) << lms->summary;
  // The stem catches "verified", "verifies" and "verification" alike.
  EXPECT_EQ(lms->summary.find("verif"), std::string::npos) << lms->summary;
  EXPECT_NE(lms->summary.find("LM Studio publishes no checksum"), std::string::npos);

  // The steps don't depend on this: the table above gets the same plan without brew. Reporting a
  // missing brew is left to install_plan.
  give_tools(sb, {"brew"});
  auto llama = build_install_plan("llama.cpp", TargetOs::Linux, InstallVariant::Unspecified, sb.settings);
  ASSERT_TRUE(llama);
  EXPECT_EQ(llama->finish, FinishCheck(OnPath{"llama-server"}));
  EXPECT_FALSE(llama->verified);
  EXPECT_FALSE(llama->starter_model);
}

// The macOS Exo app comes from the project's latest release; its digest,
// when the release lists one, becomes the download's checksum.
TEST(BuildInstallPlan, ExoReleaseDigestBecomesTheChecksum) {
  // A SHA-256 digest has 256 bits, 4 to a hex digit, hence 64 digits. The release below lists it
  // in capitals and the plan is expected to hold it in lower case.
  const std::string digest(64, 'a');
  struct Case {
    std::string body;
    std::optional<std::string> sha256;
    std::string summary_part;
  };
  // In the first case a zip stands before the disk image, so taking the first asset would be
  // wrong. In the last one the digest has 2 digits instead of 64 and is treated like a missing
  // one: the plan still succeeds, with no checksum and a summary that says so.
  const std::vector<Case> cases = {
      {R"({"assets":[{"browser_download_url":"https://x/EXO.zip"},
                     {"browser_download_url":"https://x/EXO-1.0.dmg","digest":"sha256:)" +
           std::string(64, 'A') + R"("}]})",
       digest, "checked against the SHA-256 digest GitHub publishes"},
      {R"({"assets":[{"browser_download_url":"https://x/EXO-1.0.dmg"}]})", std::nullopt,
       "GitHub publishes no checksum"},
      {R"({"assets":[{"browser_download_url":"https://x/EXO-1.0.dmg","digest":"sha256:12"}]})", std::nullopt,
       "GitHub publishes no checksum"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    // Building this plan already asks the release address, and does so with the curl program, so
    // the real one has to be reachable from the sandbox.
    sb.link_real("curl");
    fakes::Server api;
    api.route("GET", "/repos/latest", [&](const fakes::Request&, fakes::Conn& conn) {
      conn.respond(200, "application/json", c.body);
    });
    // Has to be set before the plan is built, as the address is read during planning.
    sb.settings.sources.exo_release_api = api.url() + "/repos/latest";
    auto plan = build_install_plan("exo", TargetOs::MacOs, InstallVariant::Unspecified, sb.settings);
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->steps.size(), 1u);
    // The file is saved under a fixed name, without the version in the release's file name, so
    // later steps can rely on it.
    EXPECT_EQ(plan->steps[0], InstallStep(DownloadStep{"https://x/EXO-1.0.dmg", "EXO.dmg", c.sha256}));
    EXPECT_NE(plan->summary.find(c.summary_part), std::string::npos) << plan->summary;
    ASSERT_EQ(api.requests().size(), 1u);
    // GitHub's API turns down requests that carry no User-Agent.
    EXPECT_EQ(api.requests()[0].headers.at("user-agent"), "velthorne-desktop");
  }
  Sandbox sb;
  sb.link_real("curl");  // the address answers nothing
  auto plan = build_install_plan("exo", TargetOs::MacOs, InstallVariant::Unspecified, sb.settings);
  // A release that can't be looked up is a blocker: there is no fixed download address to fall
  // back on.
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(),
            "Couldn't reach GitHub to find the latest EXO release — check your connection and retry. (Or install Exo "
            "from source on Linux.)");
}

// Checks what install_plan adds to the bare plan: whether the engine already answers and which
// tool is missing. It also pins the order of the JSON members.
TEST(InstallPlanReply, FieldsBlockersAndKeyOrder) {
  Sandbox sb;
  fakes::Server ollama;
  ollama.route("GET", "/api/version", [](const fakes::Request&, fakes::Conn& c) {
    c.respond(200, "application/json", R"({"version":"0.5.0"})");
  });
  // The sandbox has no `ollama` program, so already_installed below can come only from this server
  // answering.
  sb.settings.engines.ollama = static_cast<std::uint16_t>(ollama.port());
  // Answering already, and curl missing: a full plan, flagged both ways.
  auto r = install_plan("ollama", std::string("CUDA"), std::nullopt, sb.settings);
  // A missing tool leaves `supported` true, so a blocker alone doesn't mean that the engine can't
  // be installed here. Compare the unknown name below, which has a blocker and is unsupported.
  EXPECT_TRUE(r.supported);
  EXPECT_TRUE(r.already_installed);
  EXPECT_TRUE(r.verified);
  EXPECT_EQ(r.blocker, std::optional<std::string>("curl is required for the Ollama installer — install curl first"));
  // The first 40 characters stop inside the key "summary": this fixes the order of the first three
  // members without tying the test to the summary's wording.
  EXPECT_EQ(to_json(r).dump().substr(0, 40), R"({"engine":"ollama","supported":true,"sum)");

  // The name is echoed as it came, with its leading space, in both the engine field and the
  // blocker.
  auto bad = install_plan(" ollama", std::nullopt, std::nullopt, sb.settings);
  EXPECT_EQ(to_json(bad).dump(),
            R"({"engine":" ollama","supported":false,"summary":"","verified":false,"already_installed":false,)"
            R"("blocker":"no installer for engine ' ollama'","cli_available":false})");
  // With curl in place, the next two calls show that each engine asks for its own tools: llama.cpp
  // still lacks brew, while LM Studio has no blocker left.
  give_tools(sb, {"curl"});
  EXPECT_EQ(install_plan("llamacpp", std::nullopt, std::nullopt, sb.settings).blocker,
            std::optional<std::string>("Homebrew (brew) is required for the llama.cpp install — get it from https://brew.sh"));
  EXPECT_EQ(install_plan("lm-studio", std::nullopt, std::nullopt, sb.settings).blocker, std::nullopt);
  // The reply for a planning failure has the same members in the same order as one for an unknown
  // engine, so a reader of the JSON needs no special case.
  EXPECT_EQ(to_json(install_plan_failed("x")).dump(),
            R"({"engine":"x","supported":false,"summary":"install planning failed","verified":false,)"
            R"("already_installed":false,"blocker":"internal error","cli_available":false})");
}

}  // namespace
}  // namespace desktop
