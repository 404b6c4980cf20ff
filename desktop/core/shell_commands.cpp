/*
 * Fills the command table with handlers that pass page requests to the shell services, the pending
 * card, the event listeners or the updater, and turn the outcome into JSON. The handlers copy the
 * dependency pointers, so the objects behind them must live as long as the table can call them.
 * The updater commands share one remembered manifest: a check stores it and an install reads it,
 * so an install works only after a check that found an update.
 */
#include "desktop/core/shell_commands.hpp"

#include <mutex>

#include "desktop/core/config.hpp"

namespace desktop {
namespace {

// The manifest of the last successful check, so the page's
// download-and-install refers to what it was shown.
struct PendingUpdate {
  // Guards `manifest`, because the updater commands are asynchronous and may overlap.
  std::mutex mu;
  std::optional<UpdateManifest> manifest;
};

// `currentVersion` comes from the running program, the other members from the manifest.
Json update_json(const UpdateManifest& m) {
  return Json{{"version", m.version},
              {"currentVersion", std::string(kVersion)},
              {"date", m.pub_date},
              {"body", m.notes}};
}

}  // namespace

void register_shell_commands(CommandTable& t, ShellCommandDeps d) {
  // Shared ownership keeps this state alive in the handlers after registration returns.
  auto pending_update = std::make_shared<PendingUpdate>();

  t.add("take_pending_card", Mode::kSync, [d](const Args&) -> CommandResult {
    auto v = d.pending_card->take();
    return v ? Json(*v) : Json(nullptr);
  });
  t.add("app_version", Mode::kSync, [](const Args&) -> CommandResult { return Json(std::string(kVersion)); });
  t.add("quit", Mode::kSync, [d](const Args&) -> CommandResult {
    d.services->quit();
    return Json(nullptr);
  });

  t.add("plugin:event|listen", Mode::kSync, [d](const Args& a) -> CommandResult {
    auto event = VEL_TRY(a.text("event"));
    auto id = VEL_TRY(a.opt_u64("handler"));
    // An absent handler arrives here as an empty optional, not as an error, so the missing-key
    // message is built by hand.
    if (!id) return base::err(std::string("invalid args `handler` for command `plugin:event|listen`: "
                                          "command plugin:event|listen missing required key handler"));
    d.listeners->listen(event, *id);
    // The handler id doubles as the event id: listening with handler 7 returns 7, and unlisten
    // expects that 7 as `eventId`.
    return Json(*id);
  });
  t.add("plugin:event|unlisten", Mode::kSync, [d](const Args& a) -> CommandResult {
    auto event = VEL_TRY(a.text("event"));
    auto id = VEL_TRY(a.opt_u64("eventId"));
    // A missing `eventId` removes nothing and still succeeds.
    if (id) d.listeners->unlisten(event, *id);
    return Json(nullptr);
  });

  t.add("plugin:process|restart", Mode::kSync, [d](const Args&) -> CommandResult {
    d.services->restart();
    return Json(nullptr);
  });
  t.add("plugin:window|start_dragging", Mode::kSync, [d](const Args&) -> CommandResult {
    d.services->start_dragging();
    return Json(nullptr);
  });
  auto toggle = [d](const Args&) -> CommandResult {
    d.services->toggle_maximize();
    return Json(nullptr);
  };
  t.add("plugin:window|internal_toggle_maximize", Mode::kSync, toggle);
  t.add("plugin:window|toggle_maximize", Mode::kSync, toggle);
  t.add("plugin:window|title", Mode::kSync,
        [d](const Args&) -> CommandResult { return Json(d.services->window_title()); });
  t.add("plugin:window|is_maximized", Mode::kSync,
        [d](const Args&) -> CommandResult { return Json(d.services->window_maximized()); });

  t.add("plugin:updater|check", Mode::kAsync, [d, pending_update](const Args&) -> CommandResult {
    if (!d.updater) return Json(nullptr);
    auto r = d.updater->check();
    if (!r) return base::err(r.error());
    // Locked only after the network call, so a slow check does not block an install that needs the
    // manifest. A failed check has already returned and leaves the earlier manifest in place; a
    // successful one that finds nothing clears it.
    std::lock_guard lock(pending_update->mu);
    pending_update->manifest = *r;
    return *r ? update_json(**r) : Json(nullptr);
  });
  auto install = [d, pending_update](const Args&) -> CommandResult {
    std::optional<UpdateManifest> m;
    {
      std::lock_guard lock(pending_update->mu);
      // Copied out so that the lock is not held during the download, and a check finishing
      // meanwhile cannot change what is being installed.
      m = pending_update->manifest;
    }
    if (!d.updater || !m) return base::err(std::string("updater: no update was found by a check"));
    auto r = d.updater->download_and_install(*m, d.services->update_target());
    if (!r) return base::err(r.error());
    return Json(nullptr);
  };
  t.add("plugin:updater|download_and_install", Mode::kAsync, install);
}

}  // namespace desktop
