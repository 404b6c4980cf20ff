#pragma once
// Putting the bundled `velthorne-agent` on the user's command line as
// `velthorne` (a link, or a copy when the desktop runs from an AppImage that
// is unmounted when it quits), with a marked PATH block in the shell's
// start-up files when the user's PATH does not reach it.
//
// File-system work only; no state; two installs race on the link path and
// the later one wins.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace desktop {

// The marker line of the block added to start-up files.
inline constexpr std::string_view kPathBlockMarker = "# added by Velthorne — put the velthorne CLI on PATH";

// What the install depends on; from_process() reads it from this process.
struct CliEnvironment {
  std::optional<std::string> agent_source;  // velthorne-agent beside the desktop program
  std::optional<std::string> home;          // HOME
  std::string path;                         // PATH: the folders a new shell searches
  bool appimage = false;                    // APPIMAGE is set (to anything)
  std::optional<std::string> shell;         // SHELL

  static CliEnvironment from_process();
  // <home>/.local/bin, or ".local/bin" without a home.
  std::string bin_dir() const;
  std::string link_path() const;
};

struct CliInstallResult {
  std::string path;
  std::string method;  // "symlink" or "copy"
  bool on_path = false;
  std::optional<std::string> note;
};

// The start-up files (names in the home folder) the PATH block goes to:
// zsh ".zshrc"; bash ".bashrc", ".bash_profile"; anything else ".profile".
std::vector<std::string> startup_files_for_shell(const std::optional<std::string>& shell);

// True when a folder of `path` holds an executable `velthorne`: what a new
// terminal would find. ~/.local/bin counts only when PATH names it.
bool cli_on_path(const std::string& path);

base::Result<CliInstallResult, std::string> install_cli(const CliEnvironment& env);
// Removes the link; "couldn't remove {}: {}" when there is none.
base::Result<void, std::string> uninstall_cli(const CliEnvironment& env);
// Keys path, method, on_path, note (null when none).
nlohmann::ordered_json to_json(const CliInstallResult& r);

}  // namespace desktop
