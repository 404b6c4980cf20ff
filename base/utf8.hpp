#pragma once
// UTF-8 scanning and encoding, shared by every reader of outside text (the
// JSON reader, the HTTP line reader, model names).
//
// Well-formed means the Unicode rules: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF. The functions are pure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::utf8 {

// Length (1..4) of the well-formed scalar starting at s[i] (i < s.size()),
// its value in `cp`; 0 when the bytes there are not one (`cp` is then
// unspecified).
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp);

// Length of the well-formed scalar at s[i], 0 when there is none.
inline std::size_t scalar_len(std::string_view s, std::size_t i) {
  std::uint32_t cp = 0;
  return decode(s, i, cp);
}

// True when all of `s` is well-formed. ASCII runs are checked a word at a
// time (the common case for protocol text).
bool valid(std::string_view s);

// Appends the encoding of `cp` (a scalar value, below 0x110000).
void append(std::string& out, std::uint32_t cp);

// `s` with each ill-formed part replaced by U+FFFD: one replacement per
// maximal subpart (the longest start of a well-formed sequence, or one
// byte), as decoders that follow Unicode's advice do.
std::string lossy(std::string_view s);

}  // namespace base::utf8
