/*
 * Decodes, checks, repairs and writes UTF-8. The strict rules live in decode(); valid() and
 * lossy() step over ASCII themselves and call it for other bytes. Where decode() refuses, valid()
 * stops, while lossy() writes a replacement and asks maximal_subpart() how far to skip.
 */
#include "base/utf8.hpp"

#include <cstring>

namespace base::utf8 {

// The lead byte gives the length and the top bits, then each continuation byte adds six more: E2
// 82 AC goes 0x2, 0x82, 0x20AC.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Subtracting from the size avoids overflow in i + n, and i < s.size() keeps the difference
  // above zero.
  if (n > s.size() - i) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by length: the smallest value that needs that many bytes. C0 AF decodes to 0x2F, below
  // 0x80, and is refused as overlong.
  static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool valid(std::string_view s) {
  const char* p = s.data();
  std::size_t i = 0;
  const std::size_t size = s.size();
  while (i < size) {
    while (size - i >= 8) {
      // memcpy allows a load from any alignment, and the mask tests the top bit of all eight
      // bytes, so byte order doesn't matter.
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i == size) break;
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// Length of the maximal subpart at s[i], where no well-formed scalar
// starts: the lead byte and the continuation bytes after it that could
// still begin one (the second byte's range depends on the lead).
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  // These bounds apply to the second byte only. They are narrowed so that overlong forms,
  // surrogates and values above U+10FFFF end the subpart after the lead byte.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Bytes that can't lead a sequence count as one, so the caller still advances.
    return 1;
  }
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
  }
  return k;
}

}  // namespace

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;  // start of the well-formed bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else if (const std::size_t n = decode(s, i, cp); n != 0) {
      i += n;
    } else {
      // Copy the pending good bytes before the replacement to keep the order.
      out.append(s.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      i += maximal_subpart(s, i);
      run = i;
    }
  }
  out.append(s.substr(run));
  return out;
}

// The reverse of decode(): 0x20AC becomes E2 82 AC. The value isn't checked here.
void append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace base::utf8
