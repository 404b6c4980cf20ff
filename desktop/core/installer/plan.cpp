/*
 * Works out what installing an engine would take and describes it, without doing the installation.
 * build_install_plan picks the planner for the engine; the planner chooses by target system, in
 * some cases after probing for tools, and fills in a summary, the ordered steps and a finish that
 * says how success is judged or what the user does next. install_plan wraps the result into a
 * reply, adding readiness and a missing prerequisite. Planning can still be slow: it may run
 * outside tools to probe them, and the Exo app plan fetches a release document.
 */
#include "desktop/core/installer/plan.hpp"

#include <cctype>
#include <limits>

#include "agent/src/adapters/text_util.hpp"
#include "desktop/core/installer/engines.hpp"
#include "desktop/core/reply_json.hpp"

namespace desktop {
namespace {


// Gives nothing for text that is no plain number and for values past 32 bits, so 4294967296 is
// refused where a bare cast would wrap it to 0.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  auto v = agent::parse_plain_u64(s);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// "3.13", "3.13.1": yes; "3.12.4", "3.13rc1", "3": no.
bool is_python_313(std::string_view version) {
  // For "3.13.1" the dot is at 1, rest is "13.1" and the minor part "13". For "3.13rc1" the minor
  // part "13rc1" is no plain number, so minor is empty and the comparison fails.
  const auto dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view rest = version.substr(dot + 1);
  const auto major = parse_u32(version.substr(0, dot));
  const auto minor = parse_u32(rest.substr(0, rest.find('.')));
  return major == 3u && minor == 13u;
}

// Where a saved file ends up. The texts shown to the user and the arguments of the script steps
// use it, so it has to match the folder a DownloadStep writes to.
std::string step_path(std::string_view id, std::string_view file) { return engine_dir(id) + "/" + std::string(file); }

// What a summary says about a download's check.
std::string checksum_sentence(const std::string& vendor, bool published) {
  if (published) return "The download is checked against the SHA-256 digest " + vendor + " publishes for it.";
  return vendor + " publishes no checksum for it, so nothing beyond its HTTPS download vouches for the file.";
}

// The ".dmg" asset of a release document, with its published digest.
struct ReleaseAsset {
  std::string url;
  std::optional<std::string> sha256;
};

std::optional<ReleaseAsset> find_dmg_asset(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value, which is no object, so it ends in
  // the same empty result as a document of another shape.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto assets = doc.find("assets");
  if (assets == doc.end() || !assets->is_array()) return std::nullopt;
  // The first asset with a .dmg link wins; entries without a usable link are passed over, and
  // later .dmg files aren't looked at.
  for (const auto& a : *assets) {
    if (!a.is_object()) continue;
    auto u = a.find("browser_download_url");
    if (u == a.end() || !u->is_string()) continue;
    const std::string url = u->get<std::string>();
    if (url.size() <= 3 || !url.ends_with(".dmg")) continue;
    ReleaseAsset out{url, std::nullopt};
    if (auto d = a.find("digest"); d != a.end() && d->is_string()) {
      const std::string digest = d->get<std::string>();
      constexpr std::string_view kPrefix = "sha256:";
      // The length must be 7 + 64 = 71 characters, the prefix and 32 bytes in hex. A digest of
      // another form is ignored and the asset is still returned, without one.
      if (digest.rfind(kPrefix, 0) == 0 && digest.size() == kPrefix.size() + 64) {
        std::string hex = digest.substr(kPrefix.size());
        bool ok = true;
        for (char& c : hex) {
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          ok = ok && std::isxdigit(static_cast<unsigned char>(c));
        }
        if (ok) out.sha256 = hex;
      }
    }
    return out;
  }
  return std::nullopt;
}

// A vendor script saved into the engine folder, then run by `shell`.
std::vector<InstallStep> script_steps(std::string_view id, const std::string& url, const std::string& file,
                                      RunStep run) {
  // The script path goes last, after the arguments the caller set: sh gets just the path, and
  // PowerShell gets it right after -File, which takes the next argument as the script.
  run.args.push_back(step_path(id, file));
  return {DownloadStep{url, file, std::nullopt}, std::move(run)};
}

base::Result<InstallPlan, std::string> plan_ollama(TargetOs os, const InstallerSettings& s) {
  const auto& src = s.sources;
  InstallPlan p;
  p.engine = "ollama";
  // Engine, finish and starter model hold for all three systems; the switch below sets the summary
  // and steps. The health address follows the configured host and port.
  p.finish = WaitHealthy{engine_health_url("ollama", s.engines), 30};
  p.starter_model = "qwen2.5:7b";
  const std::string check = " " + checksum_sentence("Ollama", false);
  switch (os) {
    case TargetOs::MacOs:
      p.summary = "Install Ollama via the official installer (" + without_scheme(src.ollama_script) +
                  ", Metal auto; saved first, then run with sh) → serves on :11434." + check;
      p.steps = script_steps("ollama", src.ollama_script, "install.sh", RunStep{"sh", {}});
      break;
    case TargetOs::Linux:
      p.summary = "Install Ollama via the official script (" + without_scheme(src.ollama_script) +
                  "; saved first, then run with sh) → starts on :11434." + check;
      p.steps = script_steps("ollama", src.ollama_script, "install.sh", RunStep{"sh", {}});
      p.verified = true;
      break;
    case TargetOs::Windows:
      p.summary = "Install Ollama via the official PowerShell installer (" + without_scheme(src.ollama_windows_script) +
                  "; saved first, then run with PowerShell) → serves on :11434." + check;
      p.steps = script_steps("ollama", src.ollama_windows_script, "install.ps1",
                             RunStep{"powershell", {"-ExecutionPolicy", "Bypass", "-File"}});
      break;
  }
  return p;
}

base::Result<InstallPlan, std::string> plan_lm_studio(TargetOs os, const InstallerSettings& s) {
  // Holds what differs between systems, so the summary and the download step below are written
  // once. The initializers are positional: a new field must go into all three rows at the same
  // place.
  struct Row {
    const char *size, *then, *file, *path, *os_check;
  };
  // Linux is the last branch, so a system added to TargetOs would get the AppImage row until it
  // has its own.
  const Row row = os == TargetOs::MacOs
                      ? Row{"~570 MB .dmg, Apple Silicon", "installs it to /Applications and launches it",
                            "LM-Studio.dmg", "/download/latest/darwin/arm64",
                            " The .dmg is signed; macOS Gatekeeper checks that signature when it opens."}
                  : os == TargetOs::Windows
                      ? Row{"~617 MB .exe", "launches the installer", "LM-Studio-Setup.exe", "/download/latest/win32/x64",
                            " The installer is signed; Windows SmartScreen checks it when it runs."}
                      : Row{"~1.1 GB AppImage, x86-64", "launches the AppImage", "LM-Studio.AppImage",
                            "/download/latest/linux/x64", ""};
  InstallPlan p;
  p.engine = "lm-studio";
  p.verified = true;
  p.summary = std::string("Download the official LM Studio installer (") + row.size + ") and run it — the app fetches it, then " +
              row.then + ". " + checksum_sentence("LM Studio", false) + row.os_check +
              " LM Studio is a GUI app: complete its install, then enable Developer → Local Server (:1234) and it "
              "appears here.";
  p.steps.push_back(DownloadStep{s.sources.lmstudio_site + row.path, row.file, std::nullopt});
  if (os == TargetOs::Linux) {
    // The AppImage can be started directly, so on Linux the plan goes on to launch it and have the
    // local server started; that is why the finish here has a text for success and one for
    // failure. The {} in the second is left unfilled at this point.
    p.steps.push_back(LaunchStep{row.file, "LM Studio"});
    p.finish = StartServer{
        "LM Studio installed. Velthorne started its local server on :1234 (via the bundled `lms` CLI) and it answers.",
        "LM Studio installed and launched, but its local server isn't up yet ({}). Finish LM Studio's first-run "
        "setup, then press Run — or open LM Studio → Developer → Start Server."};
  } else {
    // Nothing here opens a .dmg or an installer: the user does.
    p.finish = Note{"LM Studio downloaded to " + step_path("lm-studio", row.file) +
                    ". Open it to install, then enable Developer → Local Server (:1234); this card flips to running "
                    "once it serves."};
  }
  return p;
}

base::Result<InstallPlan, std::string> plan_llama_cpp(TargetOs os, const InstallerSettings& s) {
  if (os == TargetOs::Windows) {
    return base::err("llama.cpp has no one-click Windows installer — use the Guided install (download a prebuilt "
                     "release from " +
                     without_scheme(s.sources.llamacpp_page) + ")");
  }
  InstallPlan p;
  p.engine = "llama.cpp";
  p.summary = "Install llama.cpp via Homebrew (brew install llama.cpp) — installs `llama-server`; then point it at a "
              "GGUF model to serve on :8080.";
  p.steps.push_back(RunStep{"brew", {"install", "llama.cpp"}});
  // Success is the program being found, the same test engine_ready uses for llama.cpp; without a
  // model there is no server to wait for.
  p.finish = OnPath{"llama-server"};
  return p;
}

base::Result<InstallPlan, std::string> plan_comfyui(TargetOs os, InstallVariant v, const InstallerSettings& s) {
  InstallPlan p;
  p.engine = "comfyui";
  // An unspecified variant counts as the desktop app on macOS; "cli" is what leads to comfy-cli
  // there. Other systems ignore the variant.
  if (os == TargetOs::MacOs && v != InstallVariant::CommandLine) {
    p.summary = "Download the official ComfyUI desktop app (signed .dmg, ~170 MB) to install to /Applications — like "
                "LM Studio. It bundles Python + the Metal PyTorch build, so no toolchain needed. Then launch ComfyUI "
                "and add a checkpoint model. " +
                checksum_sentence("ComfyUI", false);
    p.steps.push_back(DownloadStep{s.sources.comfyui_download_site + "/mac/dmg/arm64", "ComfyUI.dmg", std::nullopt});
    p.finish = Note{"ComfyUI desktop app downloaded to " + step_path("comfyui", "ComfyUI.dmg") +
                    ". Open it and move ComfyUI to /Applications, launch it and add a checkpoint model (Stable "
                    "Diffusion / Flux); this card flips to running once it serves."};
    return p;
  }
  const ToolProbe probe = probe_install_tools(s.programs);
  if (!probe.python_version && !probe.uv) {
    return base::err("ComfyUI's installer (comfy-cli) needs Python 3.9+ — install Python, or `uv` (" +
                     s.sources.uv_site + "), then retry.");
  }
  const std::string ws = engine_dir("comfyui");
  const std::string device = os == TargetOs::MacOs ? "--m-series" : "--cpu";
  std::string tool;
  if (probe.uv) {
    // uvx fetches comfy-cli and runs its comfy command in one go, so one step is enough. The
    // workspace is the engine folder, where engine_installed later looks for main.py.
    p.steps.push_back(RunStep{"uvx", {"--from", "comfy-cli", "comfy", "--skip-prompt", "--workspace", ws, "install", device}});
    tool = "uv";
  } else {
    // Without uv the order matters: pip has to put comfy in place before the second step can run
    // it.
    p.steps.push_back(RunStep{"pip", {"install", "--user", "comfy-cli"}});
    p.steps.push_back(RunStep{"comfy", {"--skip-prompt", "--workspace", ws, "install", device}});
    tool = "pip";
  }
  p.summary = "Install ComfyUI via the official comfy-cli (using " + tool +
              ") → clones ComfyUI + installs the GPU-correct PyTorch into " + ws +
              ". Big download. Then launch it (`comfy launch`, serves :8188) and add a checkpoint model.";
  p.finish = Note{"ComfyUI installed. Launch it (`comfy launch`, serves :8188) and add a checkpoint model (Stable "
                  "Diffusion / Flux); this card flips to running once it serves."};
  return p;
}

base::Result<InstallPlan, std::string> plan_vllm(TargetOs os, const InstallerSettings& s) {
  InstallPlan p;
  p.engine = "vllm";
  if (os == TargetOs::Windows) {
    return base::err(std::string(
        "vLLM has no native Windows build — run it under WSL2 (Linux), where Velthorne's Docker/uv path then applies."));
  }
  if (os == TargetOs::MacOs) {
    if (!on_path("curl", s.programs)) {
      return base::err(std::string("The vllm-metal installer is fetched with curl — install curl first, then retry."));
    }
    p.summary = "Install vLLM for Apple Silicon via the community vllm-metal plugin (MLX backend, PREBUILT wheels — no "
                "source compile, unlike the CPU build which doesn't compile on a Mac). Saves the official install.sh "
                "first, then runs it with bash into ~/.venv-vllm-metal. " +
                checksum_sentence("The vllm-metal project", false) +
                " Needs native arm64 Python 3.12. Then `source ~/.venv-vllm-metal/bin/activate` and `vllm serve "
                "<model>`.";
    p.steps = script_steps("vllm", s.sources.vllm_metal_script, "install.sh", RunStep{"bash", {}});
    p.finish = Note{"vLLM (Metal/MLX) installed into ~/.venv-vllm-metal. Activate it (`source "
                    "~/.venv-vllm-metal/bin/activate`) and run `vllm serve <hf-model> --port 8000`; this card flips to "
                    "running once it serves."};
    return p;
  }
  const ToolProbe probe = probe_install_tools(s.programs);
  // nvidia_driver is empty when the nvidia-smi query gives no result or prints nothing but blanks,
  // and either ends the plan. Below this point it holds a version, which makes the dereference
  // valid.
  if (!probe.nvidia_driver) {
    return base::err(std::string(
        "vLLM needs an NVIDIA GPU with drivers, but `nvidia-smi` isn't present. Install the NVIDIA driver + CUDA "
        "toolkit (a system step we can't do for you), then retry."));
  }
  const std::string& driver = *probe.nvidia_driver;
  // Docker wins when both tools are there, since the image brings CUDA and Python along; uv is the
  // fallback.
  if (probe.docker) {
    p.summary = "Docker path (recommended): pull `vllm/vllm-openai:latest` — bundles CUDA + Python + vLLM. NVIDIA driver " +
                driver + " + Docker detected.";
    p.steps.push_back(RunStep{"docker", {"pull", "vllm/vllm-openai:latest"}});
  } else if (probe.uv) {
    const std::string venv = engine_dir("vllm") + "/venv";
    p.summary = "uv path: create an isolated venv at " + venv + " and install vLLM. NVIDIA driver " + driver +
                " + uv detected. (A hash-pinned lockfile is the reliability follow-up — this is the guided \"may take "
                "minutes / may fail\" path.)";
    p.steps.push_back(RunStep{"uv", {"venv", venv}});
    // --python points at the venv made by the step before, so vllm lands there and not in another
    // environment; engine_installed looks for bin/vllm in this same venv.
    p.steps.push_back(RunStep{"uv", {"pip", "install", "--python", venv + "/bin/python", "vllm"}});
  } else {
    return base::err("vLLM needs either Docker (recommended) or `uv` (a fast Python installer). Install Docker, or `uv` "
                     "from " +
                     s.sources.uv_site + ", then retry.");
  }
  p.finish = Note{"vLLM installed (NVIDIA driver " + driver +
                  "). Launch it with a model to serve an OpenAI API on :8000, e.g. `vllm serve <hf-model> --port "
                  "8000`. On a Turing/T4 GPU add `--enforce-eager` and set `VLLM_ATTENTION_BACKEND=TRITON_ATTN`. "
                  "This card flips to running once it serves."};
  return p;
}

base::Result<InstallPlan, std::string> plan_exo(TargetOs os, InstallVariant v, const InstallerSettings& s) {
  InstallPlan p;
  p.engine = "exo";
  if (os == TargetOs::Windows) {
    return base::err(std::string("Exo targets macOS + Linux — on Windows, run it under WSL2 (a Linux environment)."));
  }
  if (os == TargetOs::MacOs && v != InstallVariant::CommandLine) {
    // Whatever curl's exit status: the answer decides.
    auto got = capture("curl",
                       {"-sL", "--proto", s.sources.protocols, "--proto-redir", s.sources.protocols, "-H",
                        "User-Agent: velthorne-desktop", "-H", "Accept: application/vnd.github+json",
                        s.sources.exo_release_api},
                       s.programs);
    // A curl that couldn't run, an answer that is no release document and a release without a .dmg
    // all end in the same error.
    auto asset = got ? find_dmg_asset(got->out) : std::nullopt;
    if (!asset) {
      return base::err(std::string("Couldn't reach GitHub to find the latest EXO release — check your connection and "
                                   "retry. (Or install Exo from source on Linux.)"));
    }
    p.summary = "Download the native EXO macOS app (its official signed .dmg) to install to /Applications — like LM "
                "Studio. Then launch EXO to expose an OpenAI API and join the P2P cluster. " +
                checksum_sentence("GitHub", asset->sha256.has_value());
    p.steps.push_back(DownloadStep{asset->url, "EXO.dmg", asset->sha256});
    p.finish = Note{"EXO downloaded to " + step_path("exo", "EXO.dmg") +
                    ". Open it and move EXO to /Applications, then launch it to serve an OpenAI API + join the "
                    "cluster; this card flips to running once it serves."};
    return p;
  }
  const ToolProbe probe = probe_install_tools(s.programs);
  if (!on_path("git", s.programs)) {
    return base::err(std::string("Exo installs from source — `git` is required. Install git, then retry."));
  }
  const std::string dir = engine_dir("exo");
  const std::string src = dir + "/src", venv = dir + "/venv", py = venv + "/bin/python";
  const RunStep clone{"git", {"clone", s.sources.exo_repo, src}};
  // uv comes first because it can fetch Python 3.13 by itself; the version of the installed Python
  // matters just in the second branch. In both, the clone and the venv must exist before the
  // install, which reads src and writes into venv.
  if (probe.uv) {
    p.summary = "Install Exo (shard models across your devices) from source into " + dir +
                ": git clone → uv venv (Python 3.13 — uv fetches it) → uv pip install. Then run `exo`.";
    p.steps = {clone, RunStep{"uv", {"venv", "--python", "3.13", venv}},
               RunStep{"uv", {"pip", "install", "--python", py, src}}};
  } else if (probe.python_version && is_python_313(*probe.python_version)) {
    p.summary = "Install Exo from source into " + dir + " with your Python " + *probe.python_version +
                " (git clone → venv → pip install). Then run `exo`.";
    // The install runs the venv's own python, not the system's python3, which is what puts the
    // package into venv.
    p.steps = {clone, RunStep{"python3", {"-m", "venv", venv}}, RunStep{py, {"-m", "pip", "install", src}}};
  } else {
    return base::err("Exo pins Python 3.13 (requires-python ==3.13.*). Install `uv` (" + s.sources.uv_site +
                     " — it fetches Python 3.13 for you) or Python 3.13, then retry.");
  }
  p.finish = Note{"Exo installed. Run its `exo` server to expose an OpenAI-compatible API and join the P2P cluster; "
                  "this card flips to running once it serves."};
  return p;
}

}  // namespace

// Absent text and unknown words both become Unspecified, which the macOS planners treat like
// "app". The match is exact: "CLI" is not "cli".
InstallVariant parse_install_variant(const std::optional<std::string>& text) {
  if (text && *text == "app") return InstallVariant::DesktopApp;
  if (text && *text == "cli") return InstallVariant::CommandLine;
  return InstallVariant::Unspecified;
}

// Runs each tool with a query that just prints something, instead of searching for its name, so a
// filled field says that the program really answered.
ToolProbe probe_install_tools(const ProgramSearch& search) {
  ToolProbe t;
  if (auto out = run_capture("nvidia-smi", {"--query-gpu=driver_version", "--format=csv,noheader"}, search)) {
    std::string_view rest(*out);
    // nvidia-smi prints one line per GPU; the first that isn't blank is taken. "550.54\n550.54\n"
    // gives "550.54" after one pass.
    while (!rest.empty() && !t.nvidia_driver) {
      const auto nl = rest.find('\n');
      std::string line(agent::trim_ascii(rest.substr(0, nl)));
      if (!line.empty()) t.nvidia_driver = line;
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }
  t.docker = run_capture("docker", {"--version"}, search).has_value();
  t.uv = run_capture("uv", {"--version"}, search).has_value();
  auto py = run_capture("python3", {"--version"}, search);
  if (!py) py = run_capture("python", {"--version"}, search);
  if (py) {
    // Takes the first word that starts with a digit: "Python 3.13.1" gives "3.13.1". Without such
    // a word the version stays empty, as if no Python were there.
    for (auto piece : agent::split_ascii_ws(*py)) {
      if (std::isdigit(static_cast<unsigned char>(piece.front()))) {
        t.python_version = std::string(piece);
        break;
      }
    }
  }
  return t;
}

// Covers the engines whose planners don't look for their tools themselves. ComfyUI, vLLM and Exo
// do so while planning and fail there, so they get no blocker from here.
std::optional<std::string> install_prerequisite_blocker(std::string_view engine, TargetOs os,
                                                        const InstallerSettings& settings) {
  const std::string id = canonical_engine_name(engine);
  const auto& ps = settings.programs;
  if (id == "ollama" && os != TargetOs::Windows && !on_path("curl", ps)) {
    return "curl is required for the Ollama installer — install curl first";
  }
  if (id == "lm-studio" && !on_path("curl", ps)) {
    return "curl is required to download the LM Studio installer — install curl first";
  }
  if (id == "llama.cpp" && os != TargetOs::Windows && !on_path("brew", ps)) {
    return "Homebrew (brew) is required for the llama.cpp install — get it from " + settings.sources.homebrew_site;
  }
  return std::nullopt;
}

base::Result<InstallPlan, std::string> build_install_plan(std::string_view engine, TargetOs os,
                                                          InstallVariant variant, const InstallerSettings& settings) {
  // The planners are chosen by the resolved id, but the closing error quotes the caller's text,
  // since id is empty for an unknown engine.
  const std::string id = canonical_engine_name(engine);
  if (id == "ollama") return plan_ollama(os, settings);
  if (id == "lm-studio") return plan_lm_studio(os, settings);
  if (id == "llama.cpp") return plan_llama_cpp(os, settings);
  if (id == "comfyui") return plan_comfyui(os, variant, settings);
  if (id == "vllm") return plan_vllm(os, settings);
  if (id == "exo") return plan_exo(os, variant, settings);
  return base::err("no installer for engine '" + std::string(engine) + "'");
}

InstallPlanReply install_plan(std::string_view engine, const std::optional<std::string>& /*accel*/,
                              const std::optional<std::string>& variant, const InstallerSettings& settings) {
  InstallPlanReply r;
  r.engine = std::string(engine);
  r.already_installed = engine_ready(engine, settings);
  // The target is fixed to Linux, so the planners' macOS and Windows branches are not reached from
  // here. The unnamed accel argument has no effect.
  auto plan = build_install_plan(engine, TargetOs::Linux, parse_install_variant(variant), settings);
  if (plan) {
    r.supported = true;
    r.summary = plan->summary;
    r.verified = plan->verified;
    // A blocker beside supported true means the plan stands but a tool is missing; in the else
    // branch it holds the reason there is no plan, and summary and supported keep their defaults.
    r.blocker = install_prerequisite_blocker(engine, TargetOs::Linux, settings);
  } else {
    r.blocker = plan.error();
  }
  return r;
}

// Builds the reply from fixed texts, without probing or planning, so it can stand in when
// install_plan itself broke down. Fields not set here keep their defaults.
InstallPlanReply install_plan_failed(std::string_view engine) {
  InstallPlanReply r;
  r.engine = std::string(engine);
  r.summary = "install planning failed";
  r.blocker = "internal error";
  return r;
}

nlohmann::ordered_json to_json(const InstallPlanReply& r) {
  nlohmann::ordered_json j;
  j["engine"] = r.engine;
  j["supported"] = r.supported;
  j["summary"] = r.summary;
  j["verified"] = r.verified;
  j["already_installed"] = r.already_installed;
  j["blocker"] = value_or_null(r.blocker);
  j["cli_available"] = r.cli_available;
  return j;
}

}  // namespace desktop
