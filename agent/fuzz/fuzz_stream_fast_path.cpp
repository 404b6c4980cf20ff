// fuzz-deps: velthorne_agent velthorne_protocol velthorne_base
// The fast chunk readers against the shared record reader. The first byte
// picks the shape (modulo 3 — 0: Ollama chunks, 1: OpenAI-compatible
// payloads, 2: the two by turns); the rest is split at "\n" into lines read
// one after another with one scratch, as a stream reads them, so lines of
// one shape go through the memo. Whenever the fast reader accepts a line,
// the shared reader must accept it too and read the same chunk, every field.
// A second scratch first offers each line where it lies (the memo matched
// in place, finding the line's end itself): a hit must cut the same line
// (one "\r" before its "\n" dropped) and read as the shared reader reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/src/adapters/fast_chunk.hpp"
#include "fuzz/check.hpp"

namespace {

template <typename Fast, typename Full>
void same_as_shared(const Fast* fast, std::string_view line, Full full_reader) {
  if (fast == nullptr) return;
  auto full = full_reader(line);
  FUZZ_CHECK(full);
  FUZZ_CHECK(to_chunk(*fast) == *full);  // found by argument-dependent lookup
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  agent::FastScratch scratch, in_place;
  for (std::size_t i = 0;; ++i) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    const bool openai = mode == 1 || (mode == 2 && i % 2 == 1);
    std::string_view cut;
    std::size_t used = 0;
    if (openai) {
      same_as_shared(agent::openai::fast_read_chat_chunk(line, scratch), line, agent::openai::read_chat_chunk);
      const auto* hit = agent::openai::fast_read_memo_line(rest, in_place, cut, used);
      if (hit == nullptr) hit = agent::openai::fast_read_chat_chunk(cut = line, in_place);
      same_as_shared(hit, cut, agent::openai::read_chat_chunk);
    } else {
      same_as_shared(agent::ollama::fast_read_chat_stream_chunk(line, scratch), line,
                     agent::ollama::read_chat_stream_chunk);
      const auto* hit = agent::ollama::fast_read_memo_line(rest, in_place, cut, used);
      if (hit == nullptr) hit = agent::ollama::fast_read_chat_stream_chunk(cut = line, in_place);
      same_as_shared(hit, cut, agent::ollama::read_chat_stream_chunk);
    }
    if (used != 0) {
      FUZZ_CHECK(nl != std::string_view::npos && used == nl + 1);
      FUZZ_CHECK(cut == line || (line.ends_with('\r') && cut == line.substr(0, line.size() - 1)));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
