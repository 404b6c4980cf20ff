// Chat messages and tool calls from arbitrary text: whatever reads is written
// back and reads again to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/src/adapter/chat_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto msgs = agent::serve_chat_messages_from_json(text)) {
    std::string out = "[";
    for (std::size_t i = 0; i < msgs->size(); ++i) {
      if (i) out += ',';
      agent::chat_message_to_json((*msgs)[i], out);
    }
    out += ']';
    auto again = agent::serve_chat_messages_from_json(out);
    if (!again || *again != *msgs) __builtin_trap();
  }
  if (auto calls = agent::tool_calls_from_json(text)) {
    std::string out;
    agent::tool_calls_to_json(*calls, out);
    auto again = agent::tool_calls_from_json(out);
    if (!again || *again != *calls) __builtin_trap();
  }
  return 0;
}
