/*
 * Keeps the desktop's settings and the data directory they live in, along with the file writing,
 * clock and host name helpers that other commands use. Loading reads the raw bytes, checks them as
 * UTF-8, parses them over a set of defaults, then raises old values and saves the result. A file
 * that does not parse is copied aside and defaults are returned, so loading always yields usable
 * settings. Saving ensures the directory and then replaces the file atomically. No path is cached:
 * each is worked out from the environment at every call.
 */
#include "desktop/core/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "desktop/core/programs.hpp"
#include "protocol/src/conventions.hpp"

namespace desktop {
namespace fs = std::filesystem;
namespace bj = base::json;

// The empty if body consumes write()'s result, so a line that cannot be written is dropped without
// disturbing the caller.
void log_stderr(const std::string& line) {
  std::string l = line + "\n";
  // One write per line, so lines of different threads do not interleave.
  if (::write(STDERR_FILENO, l.data(), l.size()) < 0) {
  }
}

namespace {

// An unset variable, or one that is not valid UTF-8, counts as absent.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !base::utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

// Every member is optional, so a file that lacks some still loads and those keep what
// read_settings put there beforehand. A new setting has to be added here, in settings_to_json and
// in settings_value, under the same key; if it is left out here, a saved value is not read back
// into the struct.
const bj::StructSpec<DesktopSettings>& settings_spec() {
  using P = bj::Presence;
  using S = DesktopSettings;
  // Built once, at the first call; the returned reference stays valid because the object is
  // static.
  static const bj::StructSpec<S> spec{
      "DesktopSettings",
      {
          {"bootstraps", P::kOptional, [](bj::Reader& r, S& s) { return bj::read_seq(r, s.bootstraps, bj::read_string); }},
          {"gateway_port", P::kOptional, [](bj::Reader& r, S& s) { return bj::read_u16(r, s.gateway_port); }},
          {"engine_autostart", P::kOptional, [](bj::Reader& r, S& s) { return bj::read_bool(r, s.engine_autostart); }},
          {"search_url", P::kOptional, [](bj::Reader& r, S& s) { return bj::read_string(r, s.search_url); }},
          {"verbose_logs", P::kOptional, [](bj::Reader& r, S& s) { return bj::read_bool(r, s.verbose_logs); }},
          {"device_name", P::kOptional, [](bj::Reader& r, S& s) { return bj::read_string(r, s.device_name); }},
          {"shared_models", P::kOptional,
           [](bj::Reader& r, S& s) { return bj::read_seq(r, s.shared_models, bj::read_string); }},
          {"sharing_enabled", P::kOptional, [](bj::Reader& r, S& s) { return bj::read_bool(r, s.sharing_enabled); }},
          {"resume_on_launch", P::kOptional, [](bj::Reader& r, S& s) { return bj::read_bool(r, s.resume_on_launch); }},
          {"schema_version", P::kOptional, [](bj::Reader& r, S& s) { return bj::read_u32(r, s.schema_version); }},
      }};
  return spec;
}

// The starting point for parsing, as opposed to DesktopSettings{}, which stands for having no
// usable file. Version 1 is set so that a file without "schema_version" counts as the oldest and
// goes through the upgrade in load_settings.
DesktopSettings field_defaults() {
  DesktopSettings s;
  s.schema_version = 1;
  return s;
}

enum class ReadOutcome { kText, kMissing, kUnreadable };

// `out` is assigned only when the outcome is kText; on the other outcomes it keeps its earlier
// content.
ReadOutcome read_bytes(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno == ENOENT ? ReadOutcome::kMissing : ReadOutcome::kUnreadable;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return ReadOutcome::kUnreadable;
  out = ss.str();
  return ReadOutcome::kText;
}

// Indentation is fixed for a list that is a direct member of the top object: items get four spaces
// and the closing bracket two. An empty list stays on one line as [].
void write_list(std::string& o, const std::vector<std::string>& v) {
  if (v.empty()) {
    o += "[]";
    return;
  }
  o += "[\n";
  for (std::size_t i = 0; i < v.size(); ++i) {
    o += "    ";
    bj::write_string(o, v[i]);
    // The comma is left off after the last item, since JSON allows no trailing one.
    o += i + 1 < v.size() ? ",\n" : "\n";
  }
  o += "  ]";
}

}  // namespace

// Without a usable HOME or USERPROFILE the directory is ./.velthorne, so it then depends on the
// process's working directory.
fs::path data_dir() {
  auto home = env_text("HOME");
  if (!home) home = env_text("USERPROFILE");
  return fs::path(home ? *home : std::string(".")) / ".velthorne";
}

base::Status<std::string> ensure_data_dir() {
  // Parents above the data directory are the user's; only ours is private.
  const fs::path dir = data_dir();
  std::error_code ec;
  if (dir.has_parent_path() && !dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return base::err(ec.message());
  // An existing directory counts as success, which makes repeated calls harmless. Its mode is not
  // changed here, as 0700 applies only to a directory made by this call; tighten_data_dir deals
  // with older ones.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::err(base::os_error_text(errno));
  return {};
}

// Does nothing when the directory is missing or already closed to group and others, so it can run
// at every start. Mode 0755 has 055 left under the 077 mask and is changed to 0700, while 0700
// leaves 0 and returns without a log line.
void tighten_data_dir(const LogLine& log) {
  const fs::path dir = data_dir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const unsigned mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return;
  // The mask 07777 limits the mode to four octal digits, so the text and its terminator fit.
  char was[8];
  std::snprintf(was, sizeof was, "%04o", mode);
  if (::chmod(dir.c_str(), 0700) != 0) {
    log("velthorne-desktop: could not make " + dir.string() + " private (mode " + was + "): " +
        base::os_error_text(errno));
    return;
  }
  log("velthorne-desktop: made " + dir.string() + " private (mode " + was + " -> 0700)");
}

fs::path settings_path() { return data_dir() / "desktop.json"; }
fs::path share_policy_path() { return data_dir() / "share-policy.json"; }
fs::path swarms_dir() { return data_dir() / "swarms"; }
fs::path cards_path() { return data_dir() / "cards.json"; }
fs::path sessions_path() { return data_dir() / "sessions.json"; }
fs::path stats_path() { return data_dir() / "stats.json"; }
fs::path agent_pid_file() { return data_dir() / "desktop-agents.pid"; }

// The defaults must be in place before read_struct runs, because it fills in only the members the
// text has.
bj::St read_settings(bj::Reader& r, DesktopSettings& out) {
  out = field_defaults();
  return bj::read_struct(r, settings_spec(), out);
}

bj::Res<DesktopSettings> settings_from_json(std::string_view text) {
  DesktopSettings s;
  auto st = bj::parse_json(text, [&](bj::Reader& r) { return read_settings(r, s); });
  if (!st) return base::err(std::move(st).error());
  return s;
}

// Written by hand to fix the layout and the order of the members. Free texts go through
// bj::write_string, which supplies the quotes and escapes; numbers and booleans need none.
std::string settings_to_json(const DesktopSettings& s) {
  std::string o = "{\n  \"bootstraps\": ";
  write_list(o, s.bootstraps);
  o += ",\n  \"gateway_port\": " + std::to_string(s.gateway_port);
  o += std::string(",\n  \"engine_autostart\": ") + (s.engine_autostart ? "true" : "false");
  o += ",\n  \"search_url\": ";
  bj::write_string(o, s.search_url);
  o += std::string(",\n  \"verbose_logs\": ") + (s.verbose_logs ? "true" : "false");
  o += ",\n  \"device_name\": ";
  bj::write_string(o, s.device_name);
  o += ",\n  \"shared_models\": ";
  write_list(o, s.shared_models);
  o += std::string(",\n  \"sharing_enabled\": ") + (s.sharing_enabled ? "true" : "false");
  o += std::string(",\n  \"resume_on_launch\": ") + (s.resume_on_launch ? "true" : "false");
  o += ",\n  \"schema_version\": " + std::to_string(s.schema_version) + "\n}";
  return o;
}

// The same members as settings_to_json, but as a JSON value instead of file text; the keys of the
// two must match.
Json settings_value(const DesktopSettings& s) {
  Json j = Json::object();
  j["bootstraps"] = s.bootstraps;
  j["gateway_port"] = s.gateway_port;
  j["engine_autostart"] = s.engine_autostart;
  j["search_url"] = s.search_url;
  j["verbose_logs"] = s.verbose_logs;
  j["device_name"] = s.device_name;
  j["shared_models"] = s.shared_models;
  j["sharing_enabled"] = s.sharing_enabled;
  j["resume_on_launch"] = s.resume_on_launch;
  j["schema_version"] = s.schema_version;
  return j;
}

DesktopSettings load_settings(const LogLine& log) {
  const fs::path path = settings_path();
  std::string text;
  // A missing file and an unreadable one are treated alike: defaults are returned, and nothing is
  // logged, backed up or written.
  if (read_bytes(path, text) != ReadOutcome::kText) return DesktopSettings{};
  // Starts out as the UTF-8 error and is replaced only if the bytes pass the check, so bad
  // encoding and bad JSON share the backup path below.
  base::Result<DesktopSettings, std::string> parsed = base::err(std::string("stream did not contain valid UTF-8"));
  if (base::utf8::valid(text)) {
    auto r = settings_from_json(text);
    if (r) parsed = std::move(*r);
    else parsed = base::err(r.error().to_string());
  }
  if (!parsed) {
    // The broken file stays until the next save replaces it; its copy keeps
    // what the user had, byte for byte.
    log("velthorne: " + path.string() + " failed to parse (" + parsed.error() +
        "); backing it up \u2192 .corrupt.bak, using defaults");
    const fs::path bak = base::temp_path_replace_extension(path, "json.corrupt.bak");
    std::ofstream(bak, std::ios::binary | std::ios::trunc) << text;
    return DesktopSettings{};
  }
  DesktopSettings s = std::move(*parsed);
  bool save = false;
  // Port 8080 is replaced whatever schema version the file has. The version is only ever raised,
  // so a file with a higher number than kSettingsSchemaVersion keeps it.
  if (s.gateway_port == 8080) {
    s.gateway_port = kDefaultGatewayPort;
    if (s.schema_version < kSettingsSchemaVersion) s.schema_version = kSettingsSchemaVersion;
    save = true;
  } else if (s.schema_version < kSettingsSchemaVersion) {
    s.schema_version = kSettingsSchemaVersion;
    save = true;
  }
  // A failed save is ignored: the caller still gets the upgraded values, and the next load finds
  // the old file and upgrades it again.
  if (save) (void)save_settings_file(s);
  return s;
}

base::Status<std::string> save_settings_file(const DesktopSettings& s) {
  VEL_CHECK(ensure_data_dir());
  return write_atomic(settings_path(), settings_to_json(s));
}

// The temporary name depends only on the target, so two writers of one path must not overlap.
// write_atomic_unique is the variant for writers that may.
base::Status<std::string> write_atomic(const fs::path& path, std::string_view bytes) {
  base::AtomicWriteOptions o;
  o.temp = base::temp_path_replace_extension(path, "tmp");
  auto w = base::write_file_atomic(path, base::as_bytes(bytes), o);
  if (!w) return base::err(w.error().to_string());
  return {};
}

// The process id separates processes and the counter separates calls within one, so no two live
// writers share a temporary file. In process 4242 the first two calls for a.json use
// a.json.4242.0.tmp and a.json.4242.1.tmp.
base::Status<std::string> write_atomic_unique(const fs::path& path, std::string_view bytes) {
  static std::atomic<std::uint64_t> serial{0};
  base::AtomicWriteOptions o;
  o.temp = path;
  *o.temp += "." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1)) + ".tmp";
  auto w = base::write_file_atomic(path, base::as_bytes(bytes), o);
  if (!w) return base::err(w.error().to_string());
  return {};
}

std::uint64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives a negative count, which would become a huge number when cast; it
  // is reported as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A program that cannot be started, runs past the limit or prints invalid UTF-8 gives nothing, as
// does a name that is empty after trimming.
std::optional<std::string> probe_hostname(std::chrono::milliseconds limit) {
  auto r = collect_within("hostname", {}, limit);
  if (!r || !base::utf8::valid(r->out)) return std::nullopt;
  // This is a view into r->out, so the result is copied into a string before r goes away. The loop
  // below removes the suffix repeatedly: "mac.local.local" becomes "mac".
  std::string_view name = protocol::trim_unicode(r->out);
  while (name.size() >= 6 && name.substr(name.size() - 6) == ".local") name.remove_suffix(6);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace desktop
