#pragma once
// Command authority: which of the shell's own commands ("plugin:<module>|<cmd>")
// a page may call. Built once at start from the permission manifests and the
// interface capability; read-only afterwards, so any thread may consult it.
//
// Desktop commands (bare names) from our own pages need no grant; a page that
// is not ours can call nothing.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

enum class Origin { kLocal, kRemote };

struct CommandGrant {
  Origin origin = Origin::kLocal;
  std::vector<std::string> window_patterns;   // glob patterns of window labels
  std::vector<std::string> webview_patterns;  // glob patterns of webview labels
};

struct Permission {
  std::string identifier;             // "allow-<cmd>" / "deny-<cmd>"
  std::vector<std::string> commands;  // allowed (or denied) command names
  bool deny = false;
};

struct PermissionManifest {
  std::vector<std::string> commands;  // every command of the module
  std::vector<Permission> permissions;
  // Identifiers of the default set: local "allow-x" or "<manifest>:default".
  std::vector<std::string> default_set;
};

struct Capability {
  std::vector<std::string> windows;
  Origin origin = Origin::kLocal;
  // "core:window:default", "core:window:allow-start-dragging", "process:allow-restart"...
  std::vector<std::string> permissions;
};

struct CommandAuthority {
  std::map<std::string, PermissionManifest> permission_manifests;
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  bool app_commands_need_grant = false;
};

// The shell's modules and their commands, one manifest per module.
std::map<std::string, PermissionManifest> shell_permission_manifests();
// The single capability granted to the interface.
Capability interface_capability();
// Resolves a capability against the manifests into the authority table.
CommandAuthority resolve_authority(std::map<std::string, PermissionManifest> manifests,
                                   const Capability& cap);

// Who is calling, as the shell sees it.
struct Caller {
  std::string window_label;
  std::string webview_label;
  bool local = false;    // page served from our own embedded interface
  bool key_ok = false;   // carried this launch's invocation key
};

// Glob match with "*" and "?" (labels only; no character classes needed).
bool glob_match(std::string_view pattern, std::string_view text);

// nullopt: admitted. Otherwise the refusal text for the page.
std::optional<std::string> admit(const CommandAuthority& auth, std::string_view command,
                                 const Caller& caller);

std::string acl_refusal(std::string_view command);

}  // namespace desktop
