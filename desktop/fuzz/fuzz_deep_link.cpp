// fuzz-deps: velthorne_desktop
// URL parsing, the deep-link event payload and the pid-file reader: texts
// that reach the desktop from outside the process.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/core/agents.hpp"
#include "desktop/core/deeplink.hpp"
#include "desktop/core/instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = desktop::parse_url(text)) {
    // Only non-file URLs: a file URL would read the fuzzing machine's files.
    if (url->scheme != "file") (void)desktop::handle_deep_link_url(*url);
    auto again = desktop::parse_url(url->href);
    if (!again) __builtin_trap();  // a serialisation must parse again
  }
  (void)desktop::parse_deep_link_payload(text);
  (void)desktop::decode_handover(text);
  (void)desktop::parse_pid_file(text);
  return 0;
}
