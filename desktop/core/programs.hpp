#pragma once
// Outside programs the desktop looks for and runs: the lookup shared with
// the engine installer, the connectors and the probes, the command-line link
// paths, the coding tool's graphical host, and the command-line status.
//
// Thread-safe (no shared state).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/core/ipc.hpp"

namespace desktop {

// The bare name when `which` finds it on PATH; else the first existing
// <dir>/<name> of /opt/homebrew/bin, /usr/local/bin, /usr/bin, /bin, then
// $HOME/.local/bin and $HOME/.lmstudio/bin; else none.
std::optional<std::string> find_program(std::string_view name);
// $HOME/.local/bin (the relative ".local/bin" without a usable HOME).
std::filesystem::path local_bin_dir();
// local_bin_dir()/velthorne: the managed command-line link.
std::filesystem::path cli_link_path();
// velthorne-agent beside the running executable, when it exists.
std::optional<std::filesystem::path> sibling_agent_path();

// IPC bodies.
base::Result<Json, std::string> open_gui_cmd(std::string_view key);
Json cli_status_cmd();

}  // namespace desktop
