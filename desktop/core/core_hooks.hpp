#pragma once
// The seam between the application shell and the desktop core. The shell
// owns the window, the bridge, the tray and the event loop; the core (agent
// supervision, settings, the page's commands) plugs in here. Every hook has a
// harmless default so the shell runs on its own.
#include <functional>
#include <string>
#include <thread>

#include "desktop/core/deeplink.hpp"
#include "desktop/core/ipc.hpp"
#include "desktop/core/tray_model.hpp"

namespace desktop {

struct CoreEnv {
  // Emits an event to the page; callable from any thread.
  std::function<void(const std::string& event, const Json& payload)> emit;
  PendingCard* pending_card = nullptr;
};

struct CoreHooks {
  // Blocking (loopback status requests); runs on the tray refresh thread and,
  // after a sharing switch, on the main thread.
  std::function<TrayStatus()> poll_tray_status = [] { return TrayStatus{}; };
  // Tray "Sharing": stop the provider when it runs, else start it; an error
  // text when starting failed.
  std::function<std::string()> toggle_sharing = [] { return std::string(); };
  // Both agent roles, provider first; none starts afterwards. Runs on the
  // exit path.
  std::function<void()> stop_all_agents = [] {};
  // setup step "resume sharing"; runs once on the main thread.
  std::function<void()> resume_sharing = [] {};
  // Runs an asynchronous command's work off the main thread.
  Executor run_async = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  // Runs serial commands' work off the main thread, one job at a time in
  // submission order (the default runs it in place).
  Executor run_serial = [](std::function<void()> job) { job(); };
};

// Registers the core's commands and hooks. Defined in core_install.cpp; the
// shell calls it once before the window is built.
void install_core(CommandTable& table, CoreHooks& hooks, const CoreEnv& env);

}  // namespace desktop
