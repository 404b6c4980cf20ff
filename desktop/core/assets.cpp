/*
 * Looks up and unpacks interface files held in a table compiled into the program. find_asset turns
 * a request path into one decoded, absolute key and searches the table for it; asset_contents then
 * yields the bytes of the entry found. The table is only read, and find_asset returns a pointer
 * into it, so there is nothing to free.
 */
#include "desktop/core/assets.hpp"

#include <zlib.h>

#include <algorithm>
#include <string>

namespace desktop {
namespace detail {
// Defined by the generated table.
extern const Asset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
extern const bool kEmbeddedPlaceholder;
}  // namespace detail

std::span<const Asset> embedded_assets() {
  return {detail::kEmbeddedAssets, detail::kEmbeddedAssetCount};
}

bool assets_are_placeholder() { return detail::kEmbeddedPlaceholder; }

std::string asset_contents(const Asset& a) {
  if (!a.compressed) return std::string(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
  std::string out(a.size, '\0');
  // uncompress takes len as the room available and writes back the count produced. Data longer
  // than a.size fails for lack of room; shorter data is caught by the comparison with len.
  uLongf len = static_cast<uLongf>(out.size());
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len, a.bytes.data(), static_cast<uLong>(a.bytes.size())) !=
          Z_OK ||
      len != a.size)
    return {};
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

const Asset* find_asset(std::string_view request_path) {
  // Cut before decoding, so an escaped %3F or %23 stays part of the file name.
  auto cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  std::string path;
  path.reserve(request_path.size() + 1);
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    char c = request_path[i];
    if (c == '%' && i + 2 < request_path.size()) {
      int hi = hex_value(request_path[i + 1]), lo = hex_value(request_path[i + 2]);
      if (hi < 0 || lo < 0) return nullptr;
      // Decoding happens once: %2541 becomes %41, not A. The segment check below sees decoded
      // text, so %2e%2e is refused too.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '%') {
      return nullptr;
    }
    if (c == '\0') return nullptr;
    path += c;
  }
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  if (path == "/") path = "/index.html";
  // Dot segments never name an embedded file; refusing them keeps the table
  // the only source of truth.
  for (std::size_t start = 1; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    auto seg = std::string_view(path).substr(start, end - start);
    if (seg == "." || seg == "..") return nullptr;
    start = end + 1;
  }
  auto all = embedded_assets();
  // Binary search needs the table sorted by path; in an unsorted one, existing files could be
  // missed.
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const Asset& a, const std::string& p) { return a.path < p; });
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace desktop
