#pragma once
// Small Unicode helpers over UTF-8 text: scalar counts, white space, and the
// full lower-case mapping. Scalars are decoded and encoded by base/utf8. Pure;
// thread-safe (the C.UTF-8 case tables are loaded once and only read).
#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/src/ledger_text.hpp"

namespace agent::text {

// Unicode scalar values in valid UTF-8 (continuation bytes not counted).
std::size_t char_count(std::string_view s);
// The White_Space property (one table, shared with the protocol texts).
using protocol::text::is_unicode_space;
// `s` without leading and trailing Unicode white space; trimming stops at
// bytes that are not UTF-8.
inline std::string_view trim_unicode(std::string_view s) { return protocol::text::trim(s); }
// Full Unicode lower-case mapping (with U+0130 and the final-sigma rule).
// Bytes that are not valid UTF-8 are copied unchanged.
std::string to_lower_unicode(std::string_view s);

}  // namespace agent::text
