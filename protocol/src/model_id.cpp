/*
 * Builds model identifiers of four slash-separated parts, and derives family, size and tags from a
 * plain model name. model_id_new trims each part, lowercases all but the digest and maps the
 * quantization to one spelling, whereas model_id_split trims only the text as a whole and keeps
 * the parts as written. model_id_from_name takes what follows the last slash, splits it at hyphens
 * and looks for the first piece shaped like a size. Text is hashed after its line endings are
 * unified, so the same text gives the same digest on different platforms.
 */
#include "protocol/src/model_id.hpp"

#include <locale.h>
#include <wctype.h>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "protocol/src/conventions.hpp"
#include "protocol/src/sig.hpp"

namespace protocol {

namespace {

// The C.UTF-8 locale object for towlower_l; created once, never freed, and
// not installed globally, so other threads' locale is untouched.
locale_t utf8_locale() {
  // newlocale returns null where the system lacks this locale; unicode_lower then copies non-ASCII
  // characters unchanged.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Keeps empty pieces, so "a--b" gives "a", "" and "b", and empty input gives one empty piece. The
// pieces are views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// digits ( "." digits )? starting at i; returns the end or npos.
std::size_t number_end(std::string_view s, std::size_t i) {
  const std::size_t start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == start) return std::string_view::npos;
  if (i < s.size() && s[i] == '.') {
    const std::size_t frac = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // A dot needs a digit after it, so "7.b" is refused as a whole instead of ending at the dot.
    if (i == frac) return std::string_view::npos;
  }
  return i;
}

// [letter]? digits(.digits)? [BbMm]
bool is_size_piece(std::string_view p) {
  if (p.empty()) return false;
  std::size_t i = 0;
  if (is_alpha(p[0])) i = 1;
  const std::size_t e = number_end(p, i);
  if (e == std::string_view::npos) return false;
  // The unit has to be the last character: "7b" passes with e = 1, while "7bit" fails. Testing the
  // length first also keeps p[e] in range.
  return e + 1 == p.size() && (p[e] == 'B' || p[e] == 'b' || p[e] == 'M' || p[e] == 'm');
}

// [aA] digits(.digits)? [bB], longer than two characters.
bool is_active_size_piece(std::string_view p) {
  if (p.size() <= 2 || (p[0] != 'a' && p[0] != 'A')) return false;
  const std::size_t e = number_end(p, 1);
  if (e == std::string_view::npos) return false;
  return e + 1 == p.size() && (p[e] == 'b' || p[e] == 'B');
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('-');
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  const locale_t loc = utf8_locale();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = base::utf8::decode(s, i, cp);
    if (n == 0) {
      out.push_back(s[i]);  // not UTF-8: keep the byte
      ++i;
      continue;
    }
    if (cp < 0x80) {
      out.push_back(cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp - 'A' + 'a') : static_cast<char>(cp));
    } else if (loc != static_cast<locale_t>(nullptr)) {
      // Maps one code point to one code point, though the UTF-8 length may change, so out can
      // outgrow the reserved size.
      base::utf8::append(out, static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string ModelId::to_string() const { return family + "/" + params + "/" + quant + "/" + digest; }

base::Result<ModelId, ModelIdParseError> model_id_split(std::string_view text) {
  const auto parts = split(trim_unicode(text), '/');
  if (parts.size() != 4) return base::err(ModelIdParseError{std::string(text)});
  // The count alone is not enough: "a//b/c" has four parts, but the second is empty.
  for (auto p : parts) {
    if (p.empty()) return base::err(ModelIdParseError{std::string(text)});
  }
  return ModelId{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), std::string(parts[3])};
}

base::Result<ModelId, ModelIdPart> model_id_new(std::string_view family, std::string_view params,
                                                std::string_view quant, std::string_view digest) {
  ModelId id;
  id.family = unicode_lower(trim_unicode(family));
  id.params = unicode_lower(trim_unicode(params));
  // Lowercasing has to come first, because canonical_quantization compares with lower-case
  // spellings only: "F16" becomes "f16" and then "fp16".
  id.quant = canonical_quantization(unicode_lower(trim_unicode(quant)));
  id.digest = std::string(trim_unicode(digest));
  // Tested after trimming, so a part of nothing but white space counts as empty; the first empty
  // part in this order is the one reported.
  if (id.family.empty()) return base::err(ModelIdPart::kFamily);
  if (id.params.empty()) return base::err(ModelIdPart::kParams);
  if (id.quant.empty()) return base::err(ModelIdPart::kQuant);
  if (id.digest.empty()) return base::err(ModelIdPart::kDigest);
  return id;
}

std::string canonical_quantization(std::string_view t) {
  if (t == "fp32" || t == "f32" || t == "float32") return "fp32";
  if (t == "fp16" || t == "f16" || t == "half" || t == "float16") return "fp16";
  if (t == "bf16" || t == "bfloat16") return "bf16";
  if (t == "fp8" || t == "float8") return "fp8";
  if (t == "int8" || t == "8bit" || t == "q8") return "int8";
  if (t == "int4" || t == "4bit" || t == "q4") return "int4";
  if (!t.empty() && t[0] == 'q') {
    std::size_t i = 1;
    while (i < t.size() && is_digit(t[i])) ++i;
    // True for q followed by exactly one digit. "q4_k_m" stops at i = 2 and becomes "int4"; "q16"
    // reaches 3 and is returned unchanged, as is "q5_k_m", whose digit has no mapping.
    if (i == 2) {
      if (t[1] == '8') return "int8";
      if (t[1] == '4') return "int4";
    }
  }
  return std::string(t);
}

std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the second half of a CR LF pair, so the pair yields one newline, just as a lone CR
      // does.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return std::string(trim_unicode(out));
}

std::string sha256_hex(std::string_view text) {
  const std::string norm = normalize_line_endings(text);
  const auto digest = sha256(base::as_bytes(norm));
  // Only the first 8 bytes of the hash are used, which gives 16 hex digits.
  return base::hex_encode(base::BytesView(digest.data(), 8));
}

ModelNameParts model_id_from_name(std::string_view name) {
  std::string_view base = trim_unicode(name);
  if (const std::size_t slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  ModelNameParts out;
  // Happens for a blank name or one that ends in a slash; the family then stays empty.
  if (base.empty()) {
    out.params = "unknown";
    return out;
  }
  const auto pieces = split(base, '-');
  // "x/Name-26B-A4B-it" gives family "name", params "26b-a4b" and the tag "it". When the size
  // comes first, as in "7b-chat", the family is the whole name, params is "7b" and the tag is
  // "chat".
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty() || !is_size_piece(pieces[i])) continue;
    // Pieces before the size (empty pieces included, as they were in the name).
    out.family = i == 0 ? unicode_lower(base) : unicode_lower(join(pieces, 0, i));
    // For "-7b" the only piece before the size is empty, so the whole name serves as the family.
    if (out.family.empty()) out.family = unicode_lower(base);
    out.params = unicode_lower(pieces[i]);
    std::size_t next = i + 1;
    if (next < pieces.size() && is_active_size_piece(pieces[next])) {
      out.params += "-" + unicode_lower(pieces[next]);
      ++next;
    }
    for (std::size_t k = next; k < pieces.size(); ++k) out.tags.push_back(unicode_lower(pieces[k]));
    return out;
  }
  // No piece looked like a size, so the whole name becomes the family and no tags are set.
  out.family = unicode_lower(base);
  out.params = "unknown";
  return out;
}

}  // namespace protocol
