#pragma once
// What the engine installer, starter and probes depend on outside the
// program: where programs are found, where the engines listen, the vendors'
// addresses and the pauses of the polls. The defaults are the real ones;
// tests point every field at stand-ins on this machine.
#include <chrono>
#include <string>

#include "agent/src/adapter/detect.hpp"
#include "desktop/core/programs.hpp"

namespace desktop {

// The vendors' addresses. Only the plans and the runner use them.
struct InstallSources {
  std::string ollama_site = "https://ollama.com";
  std::string ollama_script = "https://ollama.com/install.sh";
  std::string ollama_windows_script = "https://ollama.com/install.ps1";
  std::string lmstudio_site = "https://lmstudio.ai";
  std::string comfyui_download_site = "https://download.comfy.org";
  std::string uv_site = "https://astral.sh/uv";
  std::string homebrew_site = "https://brew.sh";
  std::string llamacpp_page = "https://github.com/ggml-org/llama.cpp";
  std::string exo_repo = "https://github.com/exo-explore/exo.git";
  std::string exo_release_api = "https://api.github.com/repos/exo-explore/exo/releases/latest";
  std::string vllm_metal_script = "https://raw.githubusercontent.com/vllm-project/vllm-metal/main/install.sh";
  // The protocols curl may use for these and for every redirect it follows
  // (curl's --proto syntax): what is fetched may be run, so never plain
  // http. Tests serving over loopback widen it.
  std::string protocols = "=https";
};

struct InstallTiming {
  std::chrono::milliseconds download_poll{400};   // progress read-out of a running download
  std::chrono::milliseconds health_pause{750};    // between health requests
  std::chrono::milliseconds on_path_pause{500};   // between looks for an installed program
  int on_path_tries = 8;
  std::chrono::milliseconds lms_pause{1000};      // between looks for LM Studio's `lms`
  int lms_tries = 3;                              // Run button
  int lms_install_tries = 30;                     // after an install: the app's first run makes `lms`
  int server_polls = 12;                          // health requests after starting a server
  std::chrono::milliseconds pull_idle{120'000};   // a model pull may run for hours, but not stall
  std::chrono::milliseconds launch_grace{2000};   // a launched app that dies this soon failed
};

struct InstallerSettings {
  ProgramSearch programs;
  agent::DetectionSettings engines;  // loopback host and ports of the six engines
  InstallSources sources;
  InstallTiming timing;
};

}  // namespace desktop
