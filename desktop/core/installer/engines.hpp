#pragma once
// The six local engines the desktop installs and starts: their ids, health
// addresses and folders, whether one is installed or answering, and starting
// one where the desktop knows how.
//
// Every function blocks (outside programs, loopback HTTP) and keeps no
// state; call them from worker threads.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/core/installer/settings.hpp"

namespace desktop {

// "ollama", "lm-studio", "llama.cpp", "comfyui", "vllm", "exo", from the
// accepted spellings ("lmstudio", "llama_cpp", "comfy-ui", ...); exact and
// case-sensitive. Anything else gives "".
std::string canonical_engine_name(std::string_view engine);
// The address that answers when the engine serves ("http://127.0.0.1:11434/api/version"
// with the default ports); "" for an unknown engine.
std::string engine_health_url(std::string_view engine, const agent::DetectionSettings& at = {});
// <data dir>/engines/<id>. Creates nothing.
std::string engine_dir(std::string_view canonical_id);

// "https://ollama.com/install.sh" -> "ollama.com/install.sh".
std::string without_scheme(std::string_view url);

bool on_path(std::string_view program, const ProgramSearch& search);
// True when a GET of `url` gets an answer outside 400-599 whose body reads
// (5 s to connect, 30 s in all).
bool url_answers(const std::string& url);
// Already there: llama.cpp when `llama-server` is found, the others when
// their health address answers.
bool engine_ready(std::string_view engine, const InstallerSettings& settings);

// Installed, whether it runs or not (programs found, or what our own
// installs leave in the engine folders).
bool engine_installed(std::string_view engine, const InstallerSettings& settings);
// The installed ones in the order ollama, lm-studio, llama.cpp, comfyui, vllm, exo.
std::vector<std::string> list_installed_engines(const InstallerSettings& settings);

// Starts Ollama (`ollama serve`, then waits until it answers) or LM Studio
// (`lms server start`, then waits until it answers); for the other engines
// the error is a hint on how to start them by hand.
base::Result<void, std::string> start_engine(std::string_view engine, const InstallerSettings& settings);
// The LM Studio half of start_engine, looking for `lms` up to `tries` times.
base::Result<void, std::string> start_lm_studio(const InstallerSettings& settings, int tries);

}  // namespace desktop
