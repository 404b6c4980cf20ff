#pragma once
// The web interface's files, compiled into the program by a build step
// (tools/embed_assets.cpp writes the table). Nothing is read from disk at run
// time. Read-only static data: safe from any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace desktop {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/app.js"
  std::span<const std::uint8_t> bytes;  // as stored: zlib data when `compressed`
  std::string_view mime;
  std::size_t size = 0;  // of the file itself
  bool compressed = false;
};

// All embedded files, sorted by path.
std::span<const Asset> embedded_assets();
// True when the build found no interface files and embedded a stand-in page.
bool assets_are_placeholder();

// Finds an asset by request path. "/" and "" mean "/index.html"; a query or
// fragment is ignored; percent-escapes are decoded. Paths with "." or ".."
// segments find nothing.
const Asset* find_asset(std::string_view request_path);

// The file's own bytes (inflated when stored compressed); empty only for an
// empty file or a table entry that does not inflate to its size.
std::string asset_contents(const Asset& asset);

// Formats that are compressed already; the generator stores them as they are.
bool already_compressed(std::string_view mime);

// MIME type by file extension (ASCII case ignored); text types carry
// "; charset=utf-8". Unknown extensions are "application/octet-stream".
std::string_view mime_for_path(std::string_view path);

}  // namespace desktop
