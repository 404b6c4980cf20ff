#pragma once
// Small commands that give the page storage and facts about the machine:
// the chat sessions and usage statistics as opaque texts, the host name,
// the agents' recent output exported to a file, and, for an AppImage, the
// application-menu entry.
//
// Thread-safe: no lock of their own; each role's lock is held only while
// its lines are copied.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/core/app_state.hpp"

namespace desktop {

// The whole file as UTF-8 text; empty on any failure.
std::string load_text_file(const std::filesystem::path& path);
// Creates the data directory, then writes atomically.
base::Status<std::string> save_text_file(const std::filesystem::path& path, std::string_view data);

// The host name, asked twice, or "This machine".
std::string device_hostname_cmd(std::chrono::milliseconds limit);

// The `Exec` value that runs `program` with the launch's URLs, quoted and
// escaped for a desktop entry (quoting rules, then the string escapes).
std::string desktop_entry_exec(std::string_view program);
// The whole velthorne.desktop text for an AppImage at `appimage`.
std::string desktop_entry_text(std::string_view appimage, std::string_view icon_name);

Json appimage_status_cmd();
// `limit` bounds the desktop-database refresh at its end.
base::Status<std::string> integrate_appimage_cmd(std::chrono::milliseconds limit = std::chrono::seconds(30));

// The export's text at `seconds` (header, then both roles' status and lines).
std::string export_logs_text(AppState& state, std::uint64_t seconds);
base::Result<Json, std::string> export_logs_cmd(AppState& state);

}  // namespace desktop
