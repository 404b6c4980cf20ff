#include "agent/src/provider/console.hpp"

#include <cstdio>

namespace agent::provider {

void say_to_stderr(std::string_view line) {
  std::string out;
  out.reserve(18 + line.size());
  out += "velthorne-agent: ";
  out += line;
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
