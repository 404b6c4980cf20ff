/*
 * Tests, trims, splits, parses and encodes short texts without locale or exceptions of its own.
 * The Unicode helpers share one small UTF-8 decoder, while splitting looks at ASCII white space
 * only. Results of type string_view point into the caller's text, which must outlive them.
 */
#include "agent/src/adapters/text_util.hpp"

#include <cstdint>

namespace agent {

namespace {
bool is_white_space_cp(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one code point at s[i]; returns its byte length (1 on malformed).
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length and its low bits start the code point: E3 80 80 yields 3, then
  // 0x3000, the ideographic space.
  std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text is read as a single byte, so the loop below stays in
  // bounds.
  if (i + n > s.size()) n = 1;
  cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}
}  // namespace

bool is_blank_unicode(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    i += decode(s, i, cp);
    if (!is_white_space_cp(cp)) return false;
  }
  return true;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::uint32_t cp = 0;
    std::size_t n = decode(s, start, cp);
    if (!is_white_space_cp(cp)) break;
    start += n;
  }
  // Scans forward, as the decoder cannot step backwards; `end` moves only past characters that are
  // not white space, so inner spaces survive.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = decode(s, i, cp);
    i += n;
    if (!is_white_space_cp(cp)) end = i;
  }
  return s.substr(start, end - start);
}

std::optional<std::uint64_t> parse_plain_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps. With v at 1844674407370955161 a final digit 5
    // still fits, giving the maximum, and 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split_ascii_ws(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    s = trim_start_ascii(s);
    if (s.empty()) return out;
    std::size_t n = 0;
    while (n < s.size() && !is_ascii_space(s[n])) ++n;
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
}

std::string percent_encode_component(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give valid table indexes: 0xE9 becomes "%E9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace agent
