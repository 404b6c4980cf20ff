/*
 * Supplies the desktop's fixed configuration and the small decisions around it: which navigations
 * the window allows, how version texts are parsed and ordered, and where the agent program lies.
 * One builder gathers the constants, the parsed version, a drawn icon and the command authority
 * into a single value. The version parser works on a view that shrinks from the left as each part
 * is accepted. The agent lookup starts from the executable's own folder and yields an empty string
 * when a step fails.
 */
#include "desktop/core/config.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "desktop/core/build_settings.hpp"

namespace desktop {
namespace {

// Takes a decimal number off the front of s. On failure both s and out are left as they were: no
// digit, a leading zero as in "01", or a value beyond 64 bits. A lone "0" passes.
bool parse_number(std::string_view& s, std::uint64_t& out) {
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  if (s.size() > 1 && s[0] == '0' && std::isdigit(static_cast<unsigned char>(s[1]))) return false;
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    auto d = static_cast<std::uint64_t>(s[i] - '0');
    // Tested before multiplying, so v never wraps. With v at 1844674407370955161 a next digit of 5
    // still fits exactly, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  s.remove_prefix(i);
  return true;
}

// The dot is included so that "rc.1" is taken as one piece; compare_semver splits it later.
bool is_ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

}  // namespace

Navigation decide_navigation(std::string_view uri, bool link_clicked, std::string_view shell_load) {
  // The closing slash is part of the prefix, so a host that merely begins with the same letters
  // does not match.
  const std::string own = std::string(kAssetScheme) + "://" + std::string(kAssetHost) + "/";
  if (uri.rfind(own, 0) == 0) return Navigation::kLoad;
  // The empty test keeps an empty address from matching the default argument.
  if (!shell_load.empty() && uri == shell_load) return Navigation::kLoad;
  // The chat's media download links: their download attribute saves the
  // data, it never becomes the page.
  if (link_clicked)
    for (std::string_view media : {"data:image/", "data:video/", "data:audio/"})
      if (uri.rfind(media, 0) == 0) return Navigation::kLoad;
  const bool web = uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0;
  // A web address reached without a click is refused, not opened in the browser.
  return web && link_clicked ? Navigation::kOpenInBrowser : Navigation::kRefuse;
}

// out is assigned only after the whole text is accepted. "v1.2.3-rc.1+b7" gives 1, 2, 3 and
// "rc.1"; the build part is checked and dropped.
bool parse_semver(std::string_view s, SemVer& out) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  SemVer v;
  if (!parse_number(s, v.major) || s.empty() || s[0] != '.') return false;
  s.remove_prefix(1);
  if (!parse_number(s, v.minor) || s.empty() || s[0] != '.') return false;
  s.remove_prefix(1);
  if (!parse_number(s, v.patch)) return false;
  if (!s.empty() && s[0] == '-') {
    s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && is_ident_char(s[n])) ++n;
    if (n == 0) return false;
    v.pre = std::string(s.substr(0, n));
    s.remove_prefix(n);
  }
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && is_ident_char(s[n])) ++n;
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  if (!s.empty()) return false;
  out = std::move(v);
  return true;
}

// Use this for precedence, not the struct's own operators: those compare pre as plain text, which
// would put a release below its pre-releases.
int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release outranks any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  std::string_view x = a.pre, y = b.pre;
  while (true) {
    auto dx = x.find('.'), dy = y.find('.');
    std::string_view px = x.substr(0, dx), py = y.substr(0, dy);
    auto numeric = [](std::string_view p) {
      if (p.empty()) return false;
      for (char c : p)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      return true;
    };
    int c = 0;
    // Digit-only parts are ordered by length first, then as text, which avoids conversion and
    // overflow: "10" beats "9" because it is longer. This relies on there being no leading zeros.
    // A numeric part ranks below a word.
    if (numeric(px) && numeric(py))
      c = px.size() != py.size() ? cmp(px.size(), py.size()) : cmp(px.compare(py), 0);
    else if (numeric(px) != numeric(py))
      c = numeric(px) ? -1 : 1;
    else
      c = cmp(px.compare(py), 0);
    if (c) return c;
    // All parts so far were equal, so the text with parts left ranks higher: "rc.1" beats "rc". If
    // both end here the result is 0.
    if (dx == std::string_view::npos || dy == std::string_view::npos)
      return cmp(dx != std::string_view::npos, dy != std::string_view::npos);
    x.remove_prefix(dx + 1);
    y.remove_prefix(dy + 1);
  }
}

WindowIcon default_window_icon() {
  WindowIcon icon;
  icon.width = icon.height = 32;
  // Starting from zero alpha makes the pixels skipped below transparent.
  icon.rgba.assign(32 * 32 * 4, 0);
  // Rounded square of radius 6 with a grey diagonal mark; transparent corners.
  const double r = 6.0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      double cx = x + 0.5, cy = y + 0.5;
      // qx and qy measure how far the pixel centre reaches into the 6-pixel border band, and are 0
      // in the middle. Pixel (0,0) has 5.5 on both axes, and 60.5 exceeds 36, so it stays outside;
      // pixel (2,2) gives 24.5 and is inside.
      double qx = std::max({r - cx, 0.0, cx - (32 - r)});
      double qy = std::max({r - cy, 0.0, cy - (32 - r)});
      bool inside = (qx == 0 || qy == 0) ? true : (qx * qx + qy * qy <= r * r);
      if (!inside) continue;
      auto* p = &icon.rgba[(y * 32 + x) * 4];
      p[0] = 0xF2, p[1] = 0xF1, p[2] = 0xEE, p[3] = 0xFF;
      // The mark: a thick stroke from lower left to upper right.
      double d = std::abs((cx - 16) + (cy - 16)) / std::sqrt(2.0);
      // d is the distance from the diagonal where cx + cy is 32, so the stroke is about 4.4 pixels
      // thick, cut off at the sides by the cx limits.
      if (d < 2.2 && cx > 8 && cx < 24) p[0] = p[1] = p[2] = 0x6B;
    }
  }
  return icon;
}

AppContext build_app_context() {
  AppContext ctx;
  auto& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  WindowSettings main;
  main.label = std::string(kMainWindowLabel);
  main.page = "index.html";
  main.title = "Velthorne";
  main.width = 1000, main.height = 720;
  main.min_width = 780, main.min_height = 560;
  c.windows.push_back(std::move(main));
  c.deep_link_schemes = {std::string(kDeepLinkScheme)};
  if (!std::string_view(kUpdaterEndpoint).empty())
    c.updater.endpoints.push_back(std::string(kUpdaterEndpoint));
  c.updater.pubkey = std::string(kUpdaterPubkey);
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
             "icons/icon.ico"};
  c.external_programs = {"binaries/velthorne-agent"};

  ctx.package.name = c.product_name;
  // The result is not checked, so kVersion must keep a form parse_semver accepts; otherwise the
  // package version would stay 0.0.0.
  parse_semver(kVersion, ctx.package.version);
  ctx.package.description = std::string(kPackageDescription);
  ctx.package.package_name = std::string(kPackageName);
  ctx.default_window_icon = default_window_icon();
  ctx.command_authority = resolve_authority(shell_permission_manifests(), interface_capability());
  return ctx;
}

std::string executable_dir() {
  std::error_code ec;
  // The link names the running program's file whatever the current directory or the name it was
  // started by.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  return exe.parent_path().string();
}

std::string find_agent_program() {
  auto dir = executable_dir();
  if (dir.empty()) return {};
  std::filesystem::path p = std::filesystem::path(dir) / kAgentProgram;
  std::error_code ec;
  // exists() follows links: a dangling link does not count.
  if (std::filesystem::exists(p, ec)) return p.string();
  return {};
}

}  // namespace desktop
