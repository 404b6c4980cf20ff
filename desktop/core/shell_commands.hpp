#pragma once
// The commands the application shell itself answers: the desktop commands of
// the shell (`take_pending_card`, `app_version`, `quit`) and the shell's own
// "plugin:" commands the interface uses. The toolkit side implements
// ShellServices; everything here is plain and testable.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "desktop/core/deeplink.hpp"
#include "desktop/core/events.hpp"
#include "desktop/core/ipc.hpp"
#include "desktop/core/updater.hpp"

namespace desktop {

class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // Stops the agent roles, then ends the event loop with status 0.
  virtual void quit() = 0;
  // Re-executes the program after the exit path ran.
  virtual void restart() = 0;
  virtual void start_dragging() = 0;
  virtual void toggle_maximize() = 0;
  virtual std::string window_title() = 0;
  virtual bool window_maximized() = 0;
  // Where a verified update package goes.
  virtual std::string update_target() = 0;
};

struct ShellCommandDeps {
  ShellServices* services = nullptr;
  PendingCard* pending_card = nullptr;
  EventListeners* listeners = nullptr;
  Updater* updater = nullptr;  // null: updater commands report no update
};

// Registers the shell's commands into `table`. The updater commands are
// asynchronous (network I/O); all others are synchronous.
void register_shell_commands(CommandTable& table, ShellCommandDeps deps);

}  // namespace desktop
