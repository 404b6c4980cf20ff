#include "agent/src/gateway/unicode.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <vector>

#include "base/utf8.hpp"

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

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string to_lower_unicode(std::string_view s) {
  // Decode first: the final-sigma rule looks at both neighbours.
  struct Unit {
    std::uint32_t c;
    std::size_t pos, len;  // len 0: an invalid byte kept as is
  };
  std::vector<Unit> units;
  units.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t c = 0;
    const std::size_t len = base::utf8::decode(s, i, c);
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
      base::utf8::append(out, before && !after ? 0x03C2 : 0x03C3);
      continue;
    }
    base::utf8::append(out, lower_simple(u.c));
  }
  return out;
}

}  // namespace agent::text
