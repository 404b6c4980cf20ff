#pragma once
// Opening a coding tool's graphical host, and where the `velthorne`
// command-line tool stands (found on PATH, the managed link, the agent it
// points at).
//
// Thread-safe (no shared state); both block while an outside program runs.
#include <chrono>
#include <string_view>

#include "base/result.hpp"
#include "desktop/core/ipc.hpp"

namespace desktop {

// `limit`: how long the editor's launcher may take to hand over and exit.
base::Result<Json, std::string> open_gui_cmd(std::string_view key,
                                             std::chrono::milliseconds limit = std::chrono::seconds(30));
// {on_path, resolved, source, target, managed_broken}
Json cli_status_cmd();

}  // namespace desktop
