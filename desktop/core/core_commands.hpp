#pragma once
// The desktop core's side of the page's command table: every command the
// core answers (the shell answers take_pending_card, app_version and quit),
// with its argument keys and kinds in row order, its mode, and the body it
// runs; and the hooks the shell calls (tray status, the tray's sharing
// switch, resume on launch).
//
// Threading: synchronous bodies run on the thread that delivers the call;
// serial ones (starting and stopping agents) one at a time on the shell's
// serial lane; asynchronous ones, and every command that waits on another
// program, on the blocking pool the shell's executor feeds.
#include <functional>
#include <string>

#include "desktop/core/app_state.hpp"
#include "desktop/core/installer_ops.hpp"
#include "desktop/core/ipc.hpp"
#include "desktop/core/tray_model.hpp"

namespace desktop {

struct Core {
  explicit Core(DesktopSettings settings, SupervisorConfig config = {}, LogLine log = log_stderr)
      : state(std::move(settings), std::move(config), std::move(log)) {}
  AppState state;
  InstallerOps ops;
  // Sends an event to the page (install progress); any thread.
  std::function<void(const std::string& event, const Json& payload)> emit = [](const std::string&, const Json&) {};
};

void register_core_commands(CommandTable& table, Core& core);

// Tray rows from the running agents' status endpoints; never fails.
TrayStatus poll_tray_status(AppState& state);
// The tray's "Sharing": stops the provider when it runs, else starts it.
// The error text of a failed start, else empty.
std::string toggle_sharing(AppState& state);
// Start-up: restarts the provider when the user was sharing at the last
// quit and wants that resumed.
void resume_sharing(AppState& state);

}  // namespace desktop
