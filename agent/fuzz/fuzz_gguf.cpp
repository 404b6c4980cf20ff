// The GGUF header reader on arbitrary bytes: never crashes, never reads past
// the input, and whatever it accepts carries a name-like key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/src/adapters/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = agent::gguf::parse_gguf_info(std::string_view(reinterpret_cast<const char*>(data), size));
  if (info && info->architecture.empty() && info->name.empty() && info->basename.empty()) __builtin_trap();
  return 0;
}
