#pragma once
// The desktop's per-user data directory, the names of the files in it, and
// the one settings document `desktop.json` (DesktopSettings): its reader
// with the migration of old files and the repair of unparsable ones, its
// writer, and the whole-file writes every small document uses.
//
// Functions touch only the file system and are thread-compatible: callers
// serialise writers of one file (the settings lock in AppState).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/core/ipc.hpp"

namespace desktop {

// One operator line on standard error (the default), or a test's sink.
using LogLine = std::function<void(const std::string& line)>;
void log_stderr(const std::string& line);

inline constexpr std::uint16_t kDefaultGatewayPort = 16527;
inline constexpr std::uint32_t kSettingsSchemaVersion = 2;

struct DesktopSettings {
  std::vector<std::string> bootstraps;
  std::uint16_t gateway_port = kDefaultGatewayPort;
  bool engine_autostart = true;
  std::string search_url;
  bool verbose_logs = false;
  std::string device_name;
  std::vector<std::string> shared_models;
  bool sharing_enabled = false;
  bool resume_on_launch = true;
  std::uint32_t schema_version = kSettingsSchemaVersion;
  bool operator==(const DesktopSettings&) const = default;
};

// $HOME/.velthorne, else $USERPROFILE/.velthorne, else ./.velthorne (an
// empty HOME gives the relative ".velthorne"). Creates nothing.
std::filesystem::path data_dir();
// Creates the data directory and its parents. New directories are 0700: the
// folder holds identity keys, swarm group secrets and ledgers. The error is
// the operating system's text.
base::Status<std::string> ensure_data_dir();
// Start-up: an existing data folder that others may enter or read (an older
// install made it 0755) is set to 0700 and `log` says so. Only that folder:
// its parents are the user's. Nothing happens when it is missing.
void tighten_data_dir(const LogLine& log = log_stderr);

std::filesystem::path settings_path();      // desktop.json
std::filesystem::path share_policy_path();  // share-policy.json
std::filesystem::path swarms_dir();         // swarms
std::filesystem::path cards_path();         // cards.json
std::filesystem::path sessions_path();      // sessions.json
std::filesystem::path stats_path();         // stats.json
std::filesystem::path agent_pid_file();     // desktop-agents.pid

// Reads one document (object or positional array). Fields left out keep
// their field defaults, where `schema_version` is 1: a file without it is a
// version-1 file.
base::json::St read_settings(base::json::Reader& r, DesktopSettings& out);
base::json::Res<DesktopSettings> settings_from_json(std::string_view text);
// The file form: ten keys in declared order, two-space indent, no final line feed.
std::string settings_to_json(const DesktopSettings& s);
// The same members for replies.
Json settings_value(const DesktopSettings& s);

// Never fails. Missing or unreadable file: defaults, nothing written. A file
// that is there but does not parse (invalid UTF-8 included) is copied to
// desktop.json.corrupt.bak and the defaults are used. Old documents are
// migrated and saved.
DesktopSettings load_settings(const LogLine& log = log_stderr);
base::Status<std::string> save_settings_file(const DesktopSettings& s);

// Writes `bytes` to "<stem>.tmp" beside `path`, then renames it over `path`.
base::Status<std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes);
// The same through a temporary named for this write alone
// ("<name>.<pid>.<n>.tmp"), for a file that several writers may rewrite at
// once: none can rename another's half-written temporary.
base::Status<std::string> write_atomic_unique(const std::filesystem::path& path, std::string_view bytes);

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_ms();

// `hostname`, trimmed, every trailing ".local" removed; none when it cannot
// run, prints no valid UTF-8, or leaves nothing.
// `limit` bounds the run of `hostname` (then none).
std::optional<std::string> probe_hostname(std::chrono::milliseconds limit);

}  // namespace desktop
