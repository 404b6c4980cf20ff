/*
 * Opens the editor that hosts a connector, and reports as JSON where the command-line tool is
 * found and whether its managed link still leads anywhere. open_gui_cmd looks the key up in the
 * connector table, starts the editor's launcher and waits for it within the caller's limit.
 * cli_status_cmd takes one snapshot of the process environment and builds its whole reply from
 * that.
 */
#include "desktop/core/gui_launch.hpp"

#include <filesystem>
#include <system_error>

#include "agent/src/connect/connect.hpp"
#include "base/utf8.hpp"
#include "desktop/core/cli_install.hpp"
#include "desktop/core/programs.hpp"

namespace desktop {
namespace fs = std::filesystem;

base::Result<Json, std::string> open_gui_cmd(std::string_view key, std::chrono::milliseconds limit) {
  const auto* row = agent::connect::connector_find(key);
  if (!row) return base::err("unknown connector '" + std::string(key) + "'");
  if (!row->application) return base::err(std::string(key) + " has no GUI to open");
  using K = agent::connect::ConnectorKind;
  // Claude Code and Continue live in Visual Studio Code, which has a launcher.
  if (row->kind == K::ClaudeCode || row->kind == K::Continue) {
    // When no launcher is found, control drops to the closing error, which names the application
    // to open by hand.
    if (auto code = find_program("code")) {
      SpawnOptions quiet;
      quiet.out = quiet.err = Io::kNull;
      quiet.new_group = true;
      auto child = spawn(*code, {}, {}, quiet);
      if (!child) return base::err("launch VS Code: " + child.error());
      auto st = wait_within(*child, *code, limit);
      if (!st) return base::err("launch VS Code: " + st.error());
      if (!st->success()) return base::err("launch VS Code failed (" + st->to_string() + ")");
      return Json(nullptr);
    }
  }
  return base::err("opening " + std::string(key) + "'s GUI is only wired for macOS so far; open " +
                   std::string(row->application) + " manually");
}

Json cli_status_cmd() {
  const CliEnvironment env = CliEnvironment::from_process();
  // "On PATH" the way install_cli judges it: a folder of $PATH holds the
  // command. The fallback below only says where it lies otherwise.
  const bool on_path = cli_on_path(env.path);
  std::optional<std::string> resolved = which("velthorne", env.path);
  if (!resolved) {
    // A bare name says nothing about where the program lies, so just an absolute path is taken
    // from this second search.
    if (auto p = find_program("velthorne"); p && !p->empty() && (*p)[0] == '/') resolved = *p;
  }
  const fs::path target = env.link_path();
  std::error_code ec;
  // symlink_status looks at the link itself and exists follows it: a link whose target was deleted
  // gives entry true and exists false, so broken is true.
  const bool entry = fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec;
  const bool broken = entry && !fs::exists(target, ec);
  Json j = Json::object();
  j["on_path"] = on_path;
  j["resolved"] = resolved ? Json(base::utf8::lossy(*resolved)) : Json(nullptr);
  j["source"] = env.agent_source ? Json(base::utf8::lossy(*env.agent_source)) : Json(nullptr);
  j["target"] = base::utf8::lossy(target.string());
  j["managed_broken"] = broken;
  return j;
}

}  // namespace desktop
