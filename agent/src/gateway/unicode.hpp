#pragma once
// Small Unicode helpers over UTF-8 text: scalar counts, white space, and the
// full lower-case mapping. Pure; thread-safe (the C.UTF-8 case tables are
// loaded once and only read).
#include <cstddef>
#include <string>
#include <string_view>

namespace agent::text {

// Unicode scalar values in valid UTF-8 (continuation bytes not counted).
std::size_t char_count(std::string_view s);
// The White_Space property.
bool is_unicode_space(char32_t c);
// `s` without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view s);
// Full Unicode lower-case mapping (with U+0130 and the final-sigma rule).
// Bytes that are not valid UTF-8 are copied unchanged.
std::string to_lower_unicode(std::string_view s);

// Decodes one scalar at s[i]; returns its length, 0 when the bytes there are
// not a valid UTF-8 sequence.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out);
void append_utf8(std::string& out, char32_t c);

}  // namespace agent::text
