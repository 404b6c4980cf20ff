#include "agent/src/gateway/unicode.hpp"

#include <locale.h>
#include <wctype.h>

#include <vector>

namespace agent::text {
namespace {

// glibc's built-in C.UTF-8 locale carries the Unicode case tables.
locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t lower_simple(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t l = utf8_locale();
  if (!l) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l));
}

bool is_cased(char32_t c) {
  locale_t l = utf8_locale();
  if (!l) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return iswupper_l(static_cast<wint_t>(c), l) || iswlower_l(static_cast<wint_t>(c), l);
}

// An approximation of Case_Ignorable: the common apostrophes and word-inner
// punctuation plus combining diacritical marks.
bool is_case_ignorable(char32_t c) {
  return c == '\'' || c == '.' || c == ':' || c == '^' || c == '`' || c == 0x00AD || c == 0x00B7 ||
         c == 0x2018 || c == 0x2019 || c == 0x2024 || (c >= 0x0300 && c <= 0x036F);
}

}  // namespace

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char c = p[i];
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t need;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + need >= n) return 0;  // truncated
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char b = p[i + k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  out = v;
  return need + 1;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    const std::size_t len = decode_utf8(s, start, c);
    if (len == 0 || !is_unicode_space(c)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last scalar.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    char32_t c;
    const std::size_t len = decode_utf8(s, b, c);
    if (len != end - b || !is_unicode_space(c)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string to_lower_unicode(std::string_view s) {
  // Decode first: the final-sigma rule looks at both neighbours.
  struct Unit {
    char32_t c;
    std::size_t pos, len;  // len 0: an invalid byte kept as is
  };
  std::vector<Unit> units;
  units.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t len = decode_utf8(s, i, c);
    units.push_back({c, i, len});
    i += len ? len : 1;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < units.size(); ++k) {
    const Unit& u = units[k];
    if (u.len == 0) {
      out.push_back(s[u.pos]);
      continue;
    }
    if (u.c == 0x0130) {  // capital I with dot: "i" + combining dot above
      out += "i\xCC\x87";
      continue;
    }
    if (u.c == 0x03A3) {
      bool before = false, after = false;
      for (std::size_t j = k; j-- > 0;) {
        if (units[j].len && is_case_ignorable(units[j].c)) continue;
        before = units[j].len && is_cased(units[j].c);
        break;
      }
      for (std::size_t j = k + 1; j < units.size(); ++j) {
        if (units[j].len && is_case_ignorable(units[j].c)) continue;
        after = units[j].len && is_cased(units[j].c);
        break;
      }
      append_utf8(out, before && !after ? 0x03C2 : 0x03C3);
      continue;
    }
    append_utf8(out, lower_simple(u.c));
  }
  return out;
}

}  // namespace agent::text
