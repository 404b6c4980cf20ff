#include "agent/src/provider/console.hpp"

#include <cstdio>
#include <string>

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

}  // namespace agent::provider
