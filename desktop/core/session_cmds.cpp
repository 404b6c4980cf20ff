/*
 * Serves the page's small requests: stored texts, the host name, the application-menu entry and an
 * export of the agents' recent lines. Saved texts and exported logs are written only after the
 * data directory has been ensured. The menu commands share no state in memory: one writes the
 * entry under HOME, and the other looks for that same file. The log export builds its whole text
 * first, holding one role's lock at a time, and opens its file only after that.
 */
#include "desktop/core/session_cmds.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/utf8.hpp"
#include "desktop/core/config.hpp"
#include "desktop/core/platform.hpp"
#include "desktop/core/programs.hpp"

namespace desktop {
namespace fs = std::filesystem;

namespace {

// Counts only when set, valid UTF-8 and not empty.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !base::utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home() {
  const char* h = std::getenv("HOME");
  if (!h || !base::utf8::valid(h)) return std::nullopt;
  return std::string(h);
}

fs::path applications_dir(const std::string& h) { return fs::path(h) / ".local/share/applications"; }

// The debug form of an optional text: None, or Some("...") with escapes.
std::string debug_text(const std::optional<std::string>& v) {
  // Without quotes, None cannot be confused with a peer id whose text happens to be "None", which
  // prints as Some("None").
  if (!v) return "None";
  std::string o = "Some(\"";
  // Iterating as unsigned char keeps bytes of 0x80 and above out of the control test below, so
  // multi-byte UTF-8 passes through unchanged.
  for (unsigned char c : *v) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          o += buf;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\")";
}

}  // namespace

// A missing file, a read error and invalid UTF-8 all give the same empty text as an empty file, so
// a caller cannot tell these cases apart.
std::string load_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  std::string text = ss.str();
  return base::utf8::valid(text) ? text : std::string();
}

// The directory comes first because write_atomic puts its temporary file beside the target.
base::Status<std::string> save_text_file(const fs::path& path, std::string_view data) {
  VEL_CHECK(ensure_data_dir());
  return write_atomic(path, data);
}

// Each try has its own limit, so a host name program that hangs twice holds the caller for about
// twice `limit` before the fixed text is used.
std::string device_hostname_cmd(std::chrono::milliseconds limit) {
  auto name = probe_hostname(limit);
  if (!name) name = probe_hostname(limit);
  return name.value_or("This machine");
}

// Two escaping passes run in the reverse of the order a reader undoes them. For /opt/a$b the first
// gives "/opt/a\$b" %U, and the second doubles the backslash, giving "/opt/a\\$b" %U. Swapping the
// passes would leave the quoting backslashes single, and the reader's string unescaping would
// consume them.
std::string desktop_entry_exec(std::string_view program) {
  // Inside a quoted argument ", `, $ and \ take a backslash; a literal %
  // is doubled so it is not a field code.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  // The field code stays outside the quotes and is added after the loop, so its percent sign is
  // not doubled like those in the program's path.
  quoted += "\" %U";
  // Then the string escapes of every value, applied before the quoting when
  // the entry is read.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string desktop_entry_text(std::string_view appimage, std::string_view icon_name) {
  std::string t = "[Desktop Entry]\nType=Application\nName=Velthorne\n";
  t += "Comment=Share your machine's inference engines and use the Velthorne network.\n";
  t += "Exec=" + desktop_entry_exec(appimage) + "\n";
  // Unlike the program's path, the icon name goes in unescaped, so it has to be plain text without
  // line breaks.
  t += "Icon=" + std::string(icon_name) + "\n";
  t += "Categories=Utility;Network;\nTerminal=false\nStartupWMClass=Velthorne\n";
  return t;
}

Json appimage_status_cmd() {
  const auto h = home();
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as not
  // integrated. The file name must stay the one integrate_appimage_cmd writes.
  const bool integrated = h && fs::exists(applications_dir(*h) / "velthorne.desktop", ec);
  Json j = Json::object();
  j["is_appimage"] = env_value("APPIMAGE").has_value();
  j["integrated"] = integrated;
  return j;
}

base::Status<std::string> integrate_appimage_cmd(std::chrono::milliseconds limit) {
  const auto appimage = env_value("APPIMAGE");
  if (!appimage) return base::err(std::string("not running as an AppImage"));
  const auto h = home();
  if (!h) return base::err(std::string("no HOME set"));
  const fs::path apps = applications_dir(*h);
  std::error_code ec;
  fs::create_directories(apps, ec);
  if (ec) return base::err(ec.message());

  // The icon is best effort: the name starts as kIdentifier and changes only after the AppImage's
  // own icon has been copied, so a failure on the way never stops the integration.
  std::string icon(kIdentifier);
  if (const char* appdir = std::getenv("APPDIR"); appdir && *appdir) {
    const fs::path dir_icon = fs::path(appdir) / ".DirIcon";
    const fs::path icons = fs::path(*h) / ".local/share/icons/hicolor/256x256/apps";
    std::error_code e1, e2, e3;
    if (fs::exists(dir_icon, e1)) {
      fs::create_directories(icons, e2);
      // The bare name "velthorne" refers to the velthorne.png copied here, so the two must change
      // together.
      if (!e2 && fs::copy_file(dir_icon, icons / "velthorne.png", fs::copy_options::overwrite_existing, e3) && !e3)
        icon = "velthorne";
    }
  }

  const fs::path entry = apps / "velthorne.desktop";
  {
    std::ofstream out(entry, std::ios::binary | std::ios::trunc);
    out << desktop_entry_text(*appimage, icon);
    // Closing before the test flushes the buffer, so a full disk shows up as a failed stream here
    // and not unnoticed in the destructor.
    out.close();
    if (!out) return base::err(std::error_code(errno ? errno : EIO, std::generic_category()).message());
  }
  // Its outcome is not ours to judge: the entry works without the cache (a
  // refresh that hangs is still stopped at the limit).
  (void)collect_within("update-desktop-database", {apps.string()}, limit);
  return {};
}

// The two roles are locked one after the other, never together, so their sections may describe
// slightly different moments. Within a section, the status and the lines belong together because
// both are read under one lock.
std::string export_logs_text(AppState& state, std::uint64_t seconds) {
  std::string t = "Velthorne desktop " + std::string(kVersion) + " \u00b7 " + std::string(kBuildOs) + " " +
                  std::string(kBuildArch) + " \u00b7 exported@" +
                  std::to_string(seconds) + "\n(agent network/status logs only \u2014 no prompt content)\n\n";
  for (Role r : {Role::kProvider, Role::kGateway}) {
    t += std::string("\u2500\u2500\u2500\u2500 ") + role_name(r) + " \u2500\u2500\u2500\u2500\n";
    RoleSlot& slot = state.slot(r);
    std::lock_guard lock(slot.mu);
    const AgentStatus& s = slot.status;
    t += std::string("running=") + (s.running ? "true" : "false") + " pid=" +
         (s.pid ? "Some(" + std::to_string(*s.pid) + ")" : std::string("None")) + " peer_id=" + debug_text(s.peer_id) +
         "\n";
    for (const auto& line : slot.ring) t += line + "\n";
    t += "\n";
  }
  return t;
}

base::Result<Json, std::string> export_logs_cmd(AppState& state) {
  // One reading of the clock serves both the header and the file name, so they agree. A second
  // export within the same second replaces the first, since the name is the same and the file is
  // truncated.
  const std::uint64_t seconds = now_ms() / 1000;
  const std::string text = export_logs_text(state, seconds);
  VEL_CHECK(ensure_data_dir());
  const fs::path file = data_dir() / ("velthorne-logs-" + std::to_string(seconds) + ".txt");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return base::err(std::error_code(errno ? errno : EIO, std::generic_category()).message());
  // The path is made absolute because data_dir() is relative when no home variable is usable, and
  // lossy decoding keeps the JSON string valid UTF-8 for unusual path bytes.
  return Json(base::utf8::lossy(fs::absolute(file).string()));
}

}  // namespace desktop
