#pragma once
// The desktop program's compiled-in configuration. Everything here is a
// constant of the build: no file and no environment variable changes it at
// run time. Build settings (CMake cache variables) pick the updater endpoint
// and its minisign public key.
//
// Thread-safety: read-only after construction; share freely.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/authority.hpp"

namespace desktop {

inline constexpr std::string_view kProductName = "Velthorne";
inline constexpr std::string_view kVersion = "0.3.20";
inline constexpr std::string_view kIdentifier = "org.velthorne.desktop";
inline constexpr std::string_view kPackageName = "velthorne-desktop";
inline constexpr std::string_view kPackageDescription =
    "Velthorne desktop app \u2014 share your machine's inference engines and use the network";
inline constexpr std::string_view kAgentProgram = "velthorne-agent";
inline constexpr std::string_view kDeepLinkScheme = "velthorne";
// Scheme under which the embedded interface is served; pages of this scheme
// are "local" for the command authority.
inline constexpr std::string_view kAssetScheme = "velthorne-ui";
inline constexpr std::string_view kAssetHost = "app";
inline constexpr std::string_view kMainWindowLabel = "main";

// What the window does with a navigation of its top-level page: the app's
// own pages load; a link the user clicked to a web address opens in the
// system browser; anything else (a script sending the window to another
// site, a file, a data URL) is refused. `shell_load` is the address the shell
// itself asked for, which loads whatever it is.
enum class Navigation { kLoad, kOpenInBrowser, kRefuse };
Navigation decide_navigation(std::string_view uri, bool link_clicked, std::string_view shell_load = {});

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // pre-release text without the "-", empty for a release
  auto operator<=>(const SemVer&) const = default;
};

// Parses "1.2.3", "v1.2.3", "1.2.3-rc.1", "1.2.3+build"; nothing else.
bool parse_semver(std::string_view text, SemVer& out);
// Precedence as semantic versioning orders it (build metadata ignored).
int compare_semver(const SemVer& a, const SemVer& b);

struct WindowSettings {
  std::string label;
  std::string page;  // resolved against the embedded assets
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focus = true, decorations = true;
  bool hide_on_close = true;
  bool file_drop = true;
  bool zoom_hotkeys = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // empty: no update check
  std::string pubkey;                  // base64 of a minisign public-key file
};

struct WindowIcon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes per pixel
};

struct DesktopConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::vector<std::string> deep_link_schemes;
  UpdaterSettings updater;
  std::vector<std::string> icons;
  std::vector<std::string> external_programs;
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The whole application context, built once at start.
struct AppContext {
  DesktopConfig config;
  PackageIdentity package;
  WindowIcon default_window_icon;
  CommandAuthority command_authority;
};

AppContext build_app_context();

// The 32 x 32 default window icon: a light rounded square with a grey mark.
WindowIcon default_window_icon();

// Directory of the running executable, or empty when it cannot be had.
std::string executable_dir();

// `velthorne-agent` beside the desktop executable. Only there: looking in
// ancestor directories would run whatever program of that name a parent
// folder happens to hold.
std::string find_agent_program();

}  // namespace desktop
