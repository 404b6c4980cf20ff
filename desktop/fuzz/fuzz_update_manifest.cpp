// fuzz-deps: velthorne_desktop
// Release manifest, minisign signature and public-key parsers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/core/updater.hpp"

// Feeds the same arbitrary bytes to each updater parser and to the version parser, independently
// of one another. Results are discarded: only a crash or a sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)desktop::parse_update_manifest(text);
  (void)desktop::parse_minisign_signature(text);
  (void)desktop::parse_minisign_pubkey(text);
  (void)desktop::parse_minisign_pubkey_setting(text);
  desktop::SemVer v;
  (void)desktop::parse_semver(text, v);
  return 0;
}
