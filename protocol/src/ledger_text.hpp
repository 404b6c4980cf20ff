#pragma once
// UTF-8 helpers for the ledger, receipt and audit code: strict validation,
// cutting at a character boundary, scalar counting and Unicode white-space
// trimming. Pure functions over byte strings; safe on any input bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace protocol::text {

// Byte offset of the first invalid UTF-8 sequence (overlong forms, surrogates
// and values above U+10FFFF are invalid), or nullopt when the text is valid.
std::optional<std::size_t> utf8_error_offset(std::string_view s);
inline bool is_valid_utf8(std::string_view s) { return !utf8_error_offset(s).has_value(); }

// Description of the first UTF-8 failure, e.g. "invalid utf-8 at byte 3".
std::string utf8_error_text(std::size_t offset);

// The longest prefix of `s` of at most `max_bytes` bytes that does not end
// inside a multi-byte character. `s` is expected to be valid UTF-8.
std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes);

// Length in bytes of the character starting at s[i] (1 for an invalid byte,
// so a walk over bad input still advances).
std::size_t char_len_at(std::string_view s, std::size_t i);

// Number of characters (Unicode scalar values; an invalid byte counts as one).
std::size_t count_chars(std::string_view s);

// Unicode White_Space property.
bool is_unicode_space(char32_t c);

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace protocol::text
