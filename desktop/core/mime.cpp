/*
 * Chooses an asset's content type from the extension of its path, and tells whether a type's
 * format is already compressed. Both lookups scan small constant lists and keep no state. The
 * second compares whole strings as the first spells them, so a type renamed in one list must be
 * renamed in the other.
 */
#include <string_view>

#include "desktop/core/assets.hpp"

namespace desktop {
namespace {
// Folds only `a`, and only ASCII letters, so `b` must already be lower case: "PNG" equals "png",
// but not the other way round.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

std::string_view mime_for_path(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // The directory is cut off first, so "v1.2/readme" has no extension. A leading dot marks a
  // hidden name: ".html" gets the default type too.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string_view ext = name.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  for (const auto& [e, m] : kTable)
    if (iequals(ext, e)) return m;
  return "application/octet-stream";
}

bool already_compressed(std::string_view mime) {
  for (std::string_view m : {"image/png", "image/jpeg", "image/gif", "image/webp", "image/avif", "font/woff",
                             "font/woff2", "audio/mpeg", "video/mp4", "video/webm"})
    if (mime == m) return true;
  return false;
}

}  // namespace desktop
