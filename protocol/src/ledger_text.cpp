/*
 * Steps through byte strings one UTF-8 character at a time, taking a decoded length of 0 as the
 * sign of an invalid sequence. Validation stops there, while counting and trim_end count the byte
 * as one character and move on, so bad input cannot stall a loop. Cutting and trimming return
 * views into the caller's text, which must outlive them.
 */
#include "protocol/src/ledger_text.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace protocol::text {

std::optional<std::size_t> utf8_error_offset(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = base::utf8::scalar_len(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

std::string utf8_error_text(std::size_t offset) {
  return "invalid utf-8 at byte " + std::to_string(offset);
}

std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte left out. For the bytes 61 C3 A9 and a limit of 2 it is A9, a
  // continuation byte, so end drops to 1 and only 61 is kept.
  std::size_t end = max_bytes;
  // Back off continuation bytes so the cut never splits a character.
  while (end > 0 && (static_cast<std::uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::size_t char_len_at(std::string_view s, std::size_t i) {
  const std::size_t n = base::utf8::scalar_len(s, i);
  return n == 0 ? 1 : n;
}

std::size_t count_chars(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += char_len_at(s, i)) ++count;
  return count;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp = 0;
    const std::size_t n = base::utf8::decode(s, i, cp);
    // An invalid byte is not white space, so trimming stops in front of it.
    if (n == 0 || !is_unicode_space(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward (UTF-8 cannot be decoded backwards safely on bad input) and
  // remember where the last non-space character ended.
  std::size_t keep = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp = 0;
    const std::size_t n = base::utf8::decode(s, i, cp);
    const std::size_t step = n == 0 ? 1 : n;
    if (n == 0 || !is_unicode_space(cp)) keep = i + step;
    i += step;
  }
  return s.substr(0, keep);
}

}  // namespace protocol::text
