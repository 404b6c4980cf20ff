/*
 * Decides which shell commands a page may call. A built-in list of modules is turned into
 * permission manifests, and resolve_authority expands the permission names of a capability through
 * them into a table keyed by "plugin:<module>|<command>". For each call, admit looks up that key
 * and compares the caller's origin and labels with the grants stored there. Names that resolve to
 * nothing add no grant, and a plugin command without a grant is refused, so a misspelled
 * permission shows up as a refusal at call time rather than as an error at start.
 */
#include "desktop/core/authority.hpp"

#include <algorithm>
#include <set>

namespace desktop {
namespace {

// Each entry of defaults must also appear in commands: permissions are generated from commands
// alone, so a default without a matching command would expand to nothing.
struct ModuleSpec {
  const char* key;
  std::vector<std::string> commands;
  std::vector<std::string> defaults;  // commands of the default set
};

// The shell's modules. Mutating window commands exist so that they can be
// named (and refused); the interface gets only what its capability lists.
std::vector<ModuleSpec> module_specs() {
  // The interface capability reaches this list through "core:default", so a name added here
  // becomes callable by the interface. A name added only to window_all can be named in a
  // capability but is granted to nobody by default.
  std::vector<std::string> window_default = {
      "activity_name",     "available_monitors", "current_monitor",   "cursor_position",
      "get_all_windows",   "inner_position",     "inner_size",        "internal_toggle_maximize",
      "is_always_on_top",  "is_closable",        "is_decorated",      "is_enabled",
      "is_focused",        "is_fullscreen",      "is_maximizable",    "is_maximized",
      "is_minimizable",    "is_minimized",       "is_resizable",      "is_visible",
      "monitor_from_point", "outer_position",    "outer_size",        "primary_monitor",
      "scale_factor",      "scene_identifier",   "theme",             "title"};
  // Starting from a copy of the defaults keeps them a subset of the full list.
  std::vector<std::string> window_all = window_default;
  for (const char* c :
       {"center", "close", "create", "destroy", "hide", "maximize", "minimize",
        "request_user_attention", "set_always_on_bottom", "set_always_on_top",
        "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
        "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
        "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
        "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
        "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
        "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
        "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces",
        "show", "start_dragging", "start_resize_dragging", "toggle_maximize", "unmaximize",
        "unminimize"})
    window_all.emplace_back(c);

  std::vector<std::string> app_default = {"bundle_type",       "identifier",
                                          "name",              "register_listener",
                                          "remove_listener",   "supports_multiple_windows",
                                          "toolkit_version",   "version"};
  std::vector<std::string> app_all = app_default;
  for (const char* c : {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                        "remove_data_store", "set_app_theme", "set_dock_visibility"})
    app_all.emplace_back(c);

  std::vector<std::string> webview_default = {"get_all_webviews", "internal_toggle_devtools",
                                              "webview_position", "webview_size"};
  std::vector<std::string> webview_all = webview_default;
  for (const char* c : {"clear_all_browsing_data", "create_webview", "create_webview_window",
                        "print", "reparent", "set_webview_auto_resize",
                        "set_webview_background_color", "set_webview_focus",
                        "set_webview_position", "set_webview_size", "set_webview_zoom",
                        "webview_close", "webview_hide", "webview_show"})
    webview_all.emplace_back(c);

  // From here to updater, one list serves as both the full and the default set, so each command
  // added to one of them joins that module's default set as well.
  std::vector<std::string> menu = {
      "append",          "create_default",     "get",
      "insert",          "is_checked",         "is_enabled",
      "items",           "new",                "popup",
      "prepend",         "remove",             "remove_at",
      "set_accelerator", "set_as_app_menu",    "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked",
      "set_enabled",     "set_icon",           "set_text",
      "text"};
  std::vector<std::string> tray = {"get_by_id",  "new",          "remove_by_id",
                                   "set_icon",   "set_icon_as_template",
                                   "set_icon_with_as_template", "set_menu",
                                   "set_show_menu_on_left_click", "set_temp_dir_path",
                                   "set_title",  "set_tooltip",  "set_visible"};
  std::vector<std::string> path = {"basename", "dirname", "extname",  "is_absolute",
                                   "join",     "normalize", "resolve", "resolve_directory"};
  std::vector<std::string> event = {"emit", "emit_to", "listen", "unlisten"};
  std::vector<std::string> image = {"from_bytes", "from_path", "new", "rgba", "size"};
  std::vector<std::string> updater = {"check", "download", "download_and_install", "install"};

  return {
      {"core:app", app_all, app_default},
      {"core:event", event, event},
      {"core:image", image, image},
      {"core:menu", menu, menu},
      {"core:path", path, path},
      {"core:resources", {"close"}, {"close"}},
      {"core:tray", tray, tray},
      {"core:webview", webview_all, webview_default},
      {"core:window", window_all, window_default},
      {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"get_current"}},
      {"process", {"exit", "restart"}, {"exit", "restart"}},
      {"updater", updater, updater},
  };
}

// Only the identifier is rewritten: start_dragging gives "allow-start-dragging". The command keeps
// its underscores in Permission::commands, which is where expand takes it from, so the change
// never has to be undone.
std::string permission_id(bool deny, const std::string& command) {
  std::string id = deny ? "deny-" : "allow-";
  for (char c : command) id += (c == '_') ? '-' : c;
  return id;
}

// "core:window" -> "window"; "process" -> "process".
std::string module_short_name(const std::string& manifest_key) {
  constexpr std::string_view core = "core:";
  if (manifest_key.rfind(core, 0) == 0) return manifest_key.substr(core.size());
  return manifest_key;
}

// Splits "core:window:allow-x" into manifest "core:window" and "allow-x".
bool split_permission(const std::string& full, std::string& manifest, std::string& local) {
  // The last colon separates the parts, because manifest keys may contain one themselves.
  // "process:allow-restart" gives "process" and "allow-restart"; "core:default" gives "core" and
  // "default".
  auto pos = full.rfind(':');
  if (pos == std::string::npos) return false;
  manifest = full.substr(0, pos);
  local = full.substr(pos + 1);
  return !manifest.empty() && !local.empty();
}

// Appends the commands that one permission name stands for, following default sets recursively.
// "core:default" leads to "core:path:default", then to "core:path:allow-basename", which appends
// the pair core:path and basename. A malformed name, an unknown manifest or an unknown identifier
// appends nothing.
void expand(const std::map<std::string, PermissionManifest>& manifests, const std::string& full,
            std::set<std::string>& visiting,
            std::vector<std::pair<std::string, std::string>>& out /* manifest, command */) {
  // Names are never taken out of visiting again, so besides stopping cycles this expands a name
  // reached by two routes only once.
  if (!visiting.insert(full).second) return;  // a default set naming itself
  std::string manifest_key, local;
  if (!split_permission(full, manifest_key, local)) return;
  auto m = manifests.find(manifest_key);
  if (m == manifests.end()) return;
  if (local == "default") {
    for (const auto& id : m->second.default_set) {
      if (id.find(':') != std::string::npos)
        expand(manifests, id, visiting, out);  // another manifest's set
      else
        expand(manifests, manifest_key + ":" + id, visiting, out);
    }
    return;
  }
  for (const auto& p : m->second.permissions) {
    // Skipping deny entries matters because they carry the same command as their allow twin;
    // without the test, naming "deny-close" would add close to the granted commands.
    if (p.identifier != local || p.deny) continue;
    for (const auto& c : p.commands) out.emplace_back(manifest_key, c);
  }
}

}  // namespace

// Builds one manifest per module plus an umbrella "core" manifest, which has no commands of its
// own and only points to the default sets of the core modules.
std::map<std::string, PermissionManifest> shell_permission_manifests() {
  std::map<std::string, PermissionManifest> out;
  PermissionManifest core;
  // Each name, prefixed with "core:", must equal a key in module_specs; otherwise expand finds no
  // manifest and that module's defaults silently drop out of "core:default".
  for (const char* m : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"})
    core.default_set.push_back(std::string("core:") + m + ":default");
  out.emplace("core", std::move(core));
  for (auto& spec : module_specs()) {
    PermissionManifest pm;
    pm.commands = spec.commands;
    for (const auto& c : spec.commands) {
      pm.permissions.push_back({permission_id(false, c), {c}, false});
      pm.permissions.push_back({permission_id(true, c), {c}, true});
    }
    for (const auto& c : spec.defaults) pm.default_set.push_back(permission_id(false, c));
    out.emplace(spec.key, std::move(pm));
  }
  return out;
}

// The two window permissions are listed singly because the window defaults leave them out. Of the
// process module only restart is named, so exit stays refused although it is in that module's
// default set. No deep-link permission is named, so none of its commands is granted.
Capability interface_capability() {
  return Capability{
      {"main"},
      Origin::kLocal,
      {"core:default", "core:window:allow-start-dragging", "core:window:allow-toggle-maximize",
       "process:allow-restart", "updater:default"},
  };
}

// Takes the manifests by value because the finished authority keeps them. They are moved in only
// after the loop, since expand reads them for each permission.
CommandAuthority resolve_authority(std::map<std::string, PermissionManifest> manifests,
                                   const Capability& cap) {
  CommandAuthority auth;
  for (const auto& perm : cap.permissions) {
    std::set<std::string> visiting;
    std::vector<std::pair<std::string, std::string>> cmds;
    expand(manifests, perm, visiting, cmds);
    for (const auto& [manifest, command] : cmds) {
      // Must have the same form as the command text admit receives: core:window and start_dragging
      // become "plugin:window|start_dragging".
      std::string key = "plugin:" + module_short_name(manifest) + "|" + command;
      auto& grants = auth.allowed[key];
      // Several permissions may lead to the same command. Each grant made here would carry the
      // same origin and windows, so the first one is enough.
      if (grants.empty()) grants.push_back(CommandGrant{cap.origin, cap.windows, {}});
    }
  }
  auth.permission_manifests = std::move(manifests);
  return auth;
}

// With pattern "m*n" and text "main", m matches, the star first takes nothing, n fails against a
// and then against i, and each failure hands the star one more character until n meets n. The
// whole text has to match, not just a part of it.
bool glob_match(std::string_view p, std::string_view t) {
  // Iterative match with single-star backtracking; linear in practice.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi, ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      // Remembers where the star stands and where its match begins. A later star overwrites both,
      // which loses nothing, as the earlier one has already reached a workable split.
      star = pi++, mark = ti;
    } else if (star != std::string_view::npos) {
      // Lets the star take one more character and retries the pattern just after it.
      pi = star + 1, ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Once the text is used up, only stars may remain in the pattern, since they can match nothing.
  return pi == p.size();
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

namespace {
// Origin must agree in both directions: a remote grant does not cover a local page either. After
// that, one matching webview or window label is enough, and a grant with no patterns applies to
// nobody.
bool grant_applies(const CommandGrant& g, const Caller& c) {
  if ((g.origin == Origin::kLocal) != c.local) return false;
  for (const auto& p : g.webview_patterns)
    if (glob_match(p, c.webview_label)) return true;
  for (const auto& p : g.window_patterns)
    if (glob_match(p, c.window_label)) return true;
  return false;
}
}  // namespace

// The order of the tests decides the outcome: launch key, then the free pass for desktop commands,
// then denials, then grants. Each refusal has the same wording, so the page cannot tell which test
// failed.
std::optional<std::string> admit(const CommandAuthority& auth, std::string_view command,
                                 const Caller& caller) {
  // A call without this launch's key did not come from a page we injected our
  // bridge into; it gets nothing, whatever it names.
  if (!caller.key_ok) return acl_refusal(command);
  const bool plugin = command.rfind("plugin:", 0) == 0;
  // Bare names from a remote page, or from a local one when app_commands_need_grant is set, go on
  // to the table lookup like plugin commands.
  if (!plugin && caller.local && !auth.app_commands_need_grant) return std::nullopt;
  std::string key(command);
  // Denials come before grants, so a denial wins when both exist. Only the origin is compared
  // here; the window and webview patterns of a denial are not consulted.
  if (auto d = auth.denied.find(key); d != auth.denied.end())
    for (const auto& g : d->second)
      if ((g.origin == Origin::kLocal) == caller.local) return acl_refusal(command);
  auto a = auth.allowed.find(key);
  if (a == auth.allowed.end()) return acl_refusal(command);
  for (const auto& g : a->second)
    if (grant_applies(g, caller)) return std::nullopt;
  return acl_refusal(command);
}

}  // namespace desktop
