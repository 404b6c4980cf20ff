/*
 * Builds each operator line in memory, with control characters escaped so that quoted text cannot
 * break the line, and writes it in one call.
 */
#include "agent/src/provider/console.hpp"

#include <cstdio>

#include "base/escape.hpp"

namespace agent::provider {

void say_to_stderr(std::string_view line) {
  std::string out;
  // 17 characters of prefix plus the line end; escaping may still make the text longer.
  out.reserve(18 + line.size());
  out += "velthorne-agent: ";
  out += base::escape_controls(line);  // engine and peer texts ride in these lines
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

Say stderr_say() { return &say_to_stderr; }

std::string join_texts(const std::vector<std::string>& items, std::string_view sep) {
  std::string s;
  for (const auto& i : items) {
    if (!s.empty()) s += sep;
    s += i;
  }
  return s;
}

}  // namespace agent::provider
