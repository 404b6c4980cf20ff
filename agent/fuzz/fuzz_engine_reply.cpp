// Every reader of an engine's or a hosted service's reply, on arbitrary
// text. The first byte picks the reader; the rest is the reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/src/adapters/byok.hpp"
#include "agent/src/adapters/embeddings.hpp"
#include "agent/src/adapters/exo.hpp"
#include "agent/src/adapters/llamacpp.hpp"
#include "agent/src/adapters/ollama.hpp"
#include "agent/src/adapters/openai_compat.hpp"

namespace {
template <typename R>
void check(const R& r) {
  // A refusal always says what went wrong.
  if (!r && r.error().to_string().empty()) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0: check(agent::ollama::read_chat_stream_chunk(text)); break;
    case 1: check(agent::ollama::read_tags_response(text)); break;
    case 2: check(agent::ollama::read_show_response(text)); break;
    case 3: check(agent::openai::read_chat_chunk(text)); break;
    case 4: check(agent::read_models_response(text)); break;
    case 5: check(agent::llamacpp::read_props(text)); break;
    case 6: check(agent::exo::read_state(text)); break;
    case 7: check(agent::anthropic::read_stream_event(text)); break;
    case 8: check(agent::gemini::read_stream_chunk(text)); break;
    default: check(agent::embeddings::read_response(text)); break;
  }
  return 0;
}
