// fuzz-deps: velthorne_agent velthorne_protocol velthorne_base
// The fast chunk readers against the shared record reader. The first byte
// picks the shape (modulo 3 — 0: Ollama chunks, 1: OpenAI-compatible
// payloads, 2: the two by turns); the rest is split at "\n" into lines read
// one after another with one scratch, as a stream reads them, so lines of
// one shape go through the memo. Whenever the fast reader accepts a line,
// the shared reader must accept it too and read the same chunk, every field.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/src/adapters/fast_chunk.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  agent::FastScratch scratch;
  for (std::size_t i = 0;; ++i) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (mode == 1 || (mode == 2 && i % 2 == 1)) {
      if (const auto* fast = agent::openai::fast_read_chat_chunk(line, scratch)) {
        auto full = agent::openai::read_chat_chunk(line);
        FUZZ_CHECK(full);
        FUZZ_CHECK(agent::openai::to_chunk(*fast) == *full);
      }
    } else {
      if (const auto* fast = agent::ollama::fast_read_chat_stream_chunk(line, scratch)) {
        auto full = agent::ollama::read_chat_stream_chunk(line);
        FUZZ_CHECK(full);
        FUZZ_CHECK(agent::ollama::to_chunk(*fast) == *full);
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
