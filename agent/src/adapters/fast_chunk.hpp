#pragma once
// Fast readers for the two hot stream lines: an Ollama chat chunk and an
// OpenAI-compatible chat.completion.chunk payload.
//
// Each accepts a line only when it is certain the shared record reader
// (base/json through the adapter's StructSpecs) reads it to the same chunk,
// and otherwise declines (returns false) without a word: the caller then
// reads the line with the shared reader, so errors, their texts and every
// JSON rule stay those of that reader. Accepted: one compact or spaced
// object; known keys at most once each, in any order; unknown keys whose
// value is a string, an integer of up to 19 digits, true, false or null;
// strings with valid UTF-8 and the JSON escapes (\uXXXX with the surrogate
// pair rules), keys too. Declined, among others: positional arrays, tool
// calls, error values other than null (OpenAI), numbers with fractions or
// exponents or more than 19 digits, unknown keys holding arrays or objects.
//
// Lines of one stream mostly share one shape; a line that differs from the
// last one read in full only inside its string values is taken through
// FastScratch's memo without a parse (see FastMemo), and can be matched
// where it lies in the read, which finds its end on the way.
//
// Not thread-safe: a FastScratch belongs to one stream.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/src/adapters/ollama.hpp"
#include "agent/src/adapters/openai_compat.hpp"

namespace agent {

namespace openai {
// A payload as the fast reader reads it: up to four choices.
struct FastChunk {
  static constexpr std::size_t kMaxChoices = 4;
  std::array<ChoiceView, kMaxChoices> choices{};
  std::size_t choice_count = 0;
  std::optional<Usage> usage;
};
}  // namespace openai

// The shape of the last line read in full: where its string values lie and
// which field each fills. A later line that differs only inside those
// strings (still plain text: no escape, no control byte, valid UTF-8) reads
// as that line with the new values, with no second parse.
struct FastMemo {
  static constexpr std::size_t kMaxHoles = 8;
  bool valid = false;
  std::size_t size = 0;  // of the line, kept in FastScratch::line
  std::size_t holes = 0;
  std::array<std::uint32_t, kMaxHoles> begin{}, end{};  // string contents, without quotes
  std::array<std::string_view*, kMaxHoles> target{};    // null: the value of a key not read
  // Holes (of keys not read) taken to keep the memo's value, so they are
  // compared with the text around them in one go; a hole seen to change
  // loses its bit.
  std::uint32_t fixed = 0;
  // The one hole not fixed, when there is exactly one (else kMaxHoles):
  // then a line is the text before it, the value, and the text after it.
  std::size_t one = kMaxHoles;
};

// What one stream's fast reads keep between lines. The chunk a read returns
// lives here (its views into the line, this scratch or the decoded text),
// valid until the next read with the same scratch.
struct FastScratch {
  static constexpr std::size_t kSlots = 8;
  FastScratch() = default;
  FastScratch(const FastScratch&) = delete;  // the memo points into it
  FastScratch& operator=(const FastScratch&) = delete;

  std::array<std::string, kSlots> slots;  // decoded text of strings with escapes
  std::string line;                       // the line read in full, zero bytes after it
  FastMemo ollama_memo, openai_memo;
  ollama::ChunkView ollama_chunk;
  openai::FastChunk openai_chunk;
};

namespace ollama {
// The line's chunk (tool calls aside: a line with tool calls is declined),
// or null when the line is left to the shared reader.
const ChunkView* fast_read_chat_stream_chunk(std::string_view line, FastScratch& scratch);
// The first line of `text` (the unread lines of one read), when the memo
// reads it where it lies: its chunk, `line` the line without its line end,
// `used` its length with it ("\n" or "\r\n"). Null, and nothing changed,
// when the line is to be split off and read by the function above; a line
// read here would read the same there.
const ChunkView* fast_read_memo_line(std::string_view text, FastScratch& scratch, std::string_view& line,
                                     std::size_t& used);
}  // namespace ollama

namespace openai {
// The payload's chunk, or null when it is left to the shared reader.
const FastChunk* fast_read_chat_chunk(std::string_view payload, FastScratch& scratch);
// fast_read_memo_line above for payloads: `text` starts at the payload.
const FastChunk* fast_read_memo_line(std::string_view text, FastScratch& scratch, std::string_view& line,
                                     std::size_t& used);
// The chunk a fast read stands for (tests compare readers).
ChatChunk to_chunk(const FastChunk& fast);
}  // namespace openai

}  // namespace agent
