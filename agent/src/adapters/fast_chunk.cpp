#include "agent/src/adapters/fast_chunk.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "agent/src/adapters/text_util.hpp"
#include "base/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace agent {
namespace {

// Where the quotes of a line (of at most kMax bytes) are, and whether it is
// clean: no backslash, no control byte, valid UTF-8. In a clean line every
// string is the text between one quote and the next.
struct LineIndex {
  static constexpr std::size_t kMax = 64 * 16;
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t words = 0;
  bool indexed = false;  // false: too long (or no SSE2), nothing known
  bool usable = true;    // false: ill-formed UTF-8, which no reader accepts
  bool clean = false;
  std::uint64_t quotes[kMax / 64];  // `words` of them are set

  // `p` may be read up to 15 bytes past `n` when `padded`.
  void build(const char* p, std::size_t n, bool padded) {
#if defined(__SSE2__)
    if (n > kMax) return;
    indexed = true;
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i bslash = _mm_set1_epi8('\\');
    const __m128i c1f = _mm_set1_epi8(0x1F);
    std::uint64_t dirty = 0, high = 0;
    for (std::size_t i = 0; i < n; i += 16) {
      __m128i x;
      unsigned back = 0;  // the block was loaded this many bytes early
      if (padded || n - i >= 16) {
        x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      } else if (n >= 16) {
        // The last 16 bytes of the line, overlapping the block before.
        back = static_cast<unsigned>(16 - (n - i));
        x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
      } else {
        alignas(16) char tail[16] = {};
        std::memcpy(tail, p + i, n - i);
        x = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
      }
      const __m128i ctrl = _mm_cmpeq_epi8(_mm_max_epu8(x, c1f), c1f);  // x <= 0x1F
      auto q = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote)))) >> back;
      auto d = static_cast<std::uint64_t>(
                   static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ctrl, _mm_cmpeq_epi8(x, bslash))))) >>
               back;
      if (n - i < 16) d &= (std::uint64_t{1} << (n - i)) - 1;  // what follows is no part of the line
      const unsigned shift = i % 64;
      if (shift == 0) quotes[i / 64] = q;
      else quotes[i / 64] |= q << shift;
      dirty |= d;
      high |= static_cast<unsigned>(_mm_movemask_epi8(x)) >> back;
    }
    words = (n + 63) / 64;
    if (high != 0 && !base::utf8::valid(std::string_view(p, n))) {
      usable = false;
      return;
    }
    clean = dirty == 0;
#else
    (void)p;
    (void)n;
    (void)padded;
#endif
  }

  // Position of the first quote at or after i, kNone if none.
  std::size_t next_quote(std::size_t i) const {
    std::size_t w = i / 64;
    if (w >= words) return kNone;
    std::uint64_t m = quotes[w] & (~std::uint64_t{0} << (i % 64));
    while (m == 0) {
      if (++w == words) return kNone;
      m = quotes[w];
    }
    return w * 64 + static_cast<std::size_t>(std::countr_zero(m));
  }
};

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline std::uint32_t load4(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// a[0, n) == b[0, n), word by word (the parts compared are short).
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      if (load8(a + i) != load8(b + i)) return false;
    }
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// First byte in [p, e) that ends a plain run of string text: a quote, a
// backslash, a control character or a non-ASCII byte; e when none. Eight
// bytes at a time while they last.
inline const char* plain_run_end(const char* p, const char* e) {
  constexpr std::uint64_t k01 = 0x0101010101010101ull;
  constexpr std::uint64_t k80 = 0x8080808080808080ull;
  if constexpr (std::endian::native == std::endian::little) {
    while (e - p >= 8) {
      const std::uint64_t w = load8(p);
      const std::uint64_t q = w ^ (k01 * '"');
      const std::uint64_t b = w ^ (k01 * '\\');
      // Flags bytes that are zero in q or b, below 0x20, or >= 0x80; the
      // lowest flag is always a true one (borrows only run upwards).
      const std::uint64_t m = (((q - k01) & ~q) | ((b - k01) & ~b) | ((w - k01 * 0x20) & ~w) | w) & k80;
      if (m != 0) return p + std::countr_zero(m) / 8;
      p += 8;
    }
  }
  while (p < e) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return p;
}

// `key` is the literal `lit`: overlapping word compares of a length known
// at compile time (the keys here are 4 to 20 bytes).
template <std::size_t N>
[[gnu::always_inline]] inline bool is(std::string_view key, const char (&lit)[N]) {
  constexpr std::size_t n = N - 1;
  static_assert(n >= 4 && n <= 24);
  if (key.size() != n) return false;
  const char* k = key.data();
  if constexpr (n < 8) {
    return load4(k) == load4(lit) && load4(k + n - 4) == load4(lit + n - 4);
  } else if constexpr (n <= 16) {
    return load8(k) == load8(lit) && load8(k + n - 8) == load8(lit + n - 8);
  } else {
    return load8(k) == load8(lit) && load8(k + 8) == load8(lit + 8) && load8(k + n - 8) == load8(lit + n - 8);
  }
}

// Sets the memo's fixed holes and, with them, its one live hole.
void set_fixed(FastMemo& m, std::uint32_t fixed) {
  m.fixed = fixed;
  const std::uint32_t live = ~fixed & ((std::uint32_t{1} << m.holes) - 1);
  // (std::has_single_bit is a libgcc call without -mpopcnt)
  m.one = live != 0 && (live & (live - 1)) == 0 ? static_cast<std::size_t>(std::countr_zero(live))
                                                : FastMemo::kMaxHoles;
}

// A forward scanner over one line. Every function returns false where the
// shared reader would fail or where this reader does not go; the caller
// then declines the whole line. The rules mirror base/json's JSON reader:
// white space is space, tab, LF and CR; strings refuse control characters
// and ill-formed UTF-8; escapes decode to the same bytes.
//
// The line is copied into the scratch with zero bytes after it, so a zero
// byte ends every loop (it is no token, no white space and no string byte)
// and no step needs a bounds check.
class Scan {
 public:
  static constexpr std::size_t kPad = 16;

  Scan(std::string_view s, FastScratch& scratch, FastMemo& memo) : scratch_(scratch), memo_(memo) {
    // Both memos' text is about to be overwritten.
    scratch.ollama_memo.valid = false;
    scratch.openai_memo.valid = false;
    std::string& buf = scratch.line;
    const std::size_t n = s.size();
    if (buf.size() < n + kPad) buf.resize(n + kPad);
    std::memcpy(buf.data(), s.data(), n);
    std::memset(buf.data() + n, 0, kPad);
    b_ = p_ = buf.data();
    e_ = b_ + n;
    ix_.build(b_, n, /*padded=*/true);
    clean_ = ix_.indexed && ix_.clean;
  }
  // False when the line cannot be one the shared reader accepts.
  bool usable() const { return ix_.usable; }

  void ws() {
    while (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r') ++p_;
  }
  // The next byte after white space (0 at the end, which no caller accepts).
  // Compact text is the rule, so the byte at hand is tried first.
  [[gnu::always_inline]] char next() {
    if (static_cast<unsigned char>(*p_) > ' ') return *p_;
    return next_after_ws();
  }
  [[gnu::always_inline]] bool eat(char c) {
    if (*p_ == c || next_after_ws() == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool at_end() {
    ws();
    return p_ == e_;
  }

  // `{`, then members: `on_member(key)` reads each value. An empty object
  // is fine; a trailing comma or a missing separator is not.
  template <typename F>
  [[gnu::always_inline]] bool object(F&& on_member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    for (;;) {
      std::string_view key;
      if (!string(key) || !eat(':')) return false;
      if (!on_member(key)) return false;
      const char c = next();
      ++p_;
      if (c == ',') continue;
      return c == '}';
    }
  }

  // A string (after white space); escapes decoded into a scratch slot.
  [[gnu::always_inline]] bool string(std::string_view& out) {
    if (next() != '"') return false;
    const std::size_t i = static_cast<std::size_t>(p_ - b_) + 1;
    if (clean_) {
      // No escape, no control byte and valid UTF-8 in the whole line: the
      // string is everything up to the next quote.
      const std::size_t j = ix_.next_quote(i);
      if (j == LineIndex::kNone) return false;
      out = std::string_view(b_ + i, j - i);
      p_ = b_ + j + 1;
      return true;
    }
    return string_slow(out);
  }

  // A string value, refilled from later lines of the same shape through
  // the memo.
  [[gnu::always_inline]] bool value(std::string_view& out) {
    if (!string(out)) return false;
    hole(out, &out);
    return true;
  }
  // null → absent, a string → present.
  [[gnu::always_inline]] bool opt_string(std::optional<std::string_view>& out) {
    if (next() == 'n') return literal("null");
    std::string_view v;
    if (!string(v)) return false;
    out = v;
    hole(v, &*out);
    return true;
  }

  // After a line was read whole: its shape becomes the memo, if it is clean
  // and has few enough string values.
  void remember() {
    if (!clean_ || holes_ > FastMemo::kMaxHoles) return;
    memo_.size = static_cast<std::size_t>(e_ - b_);
    memo_.holes = holes_;
    memo_.begin = hole_begin_;
    memo_.end = hole_end_;
    memo_.target = hole_target_;
    std::uint32_t fixed = 0;
    for (std::size_t k = 0; k < holes_; ++k) {
      if (hole_target_[k] == nullptr) fixed |= 1u << k;
    }
    set_fixed(memo_, fixed);
    memo_.valid = true;
  }

  bool boolean(bool& out) {
    const char c = next();
    out = c == 't';
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    return false;
  }

  // A non-negative integer of 1 to 19 digits (always below 2^64), no
  // leading zero, no fraction or exponent.
  [[gnu::always_inline]] bool u64(std::uint64_t& out) {
    ws();
    const char* const start = p_;
    std::uint64_t v = 0;
    while (*p_ >= '0' && *p_ <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(*p_ - '0');
      ++p_;
    }
    const auto n = p_ - start;
    if (n == 0 || n > 19 || (n > 1 && *start == '0')) return false;
    if (*p_ == '.' || *p_ == 'e' || *p_ == 'E') return false;
    out = v;
    return true;
  }
  bool opt_u64(std::optional<std::uint64_t>& out) {
    if (next() == 'n') return literal("null");
    std::uint64_t v = 0;
    if (!u64(v)) return false;
    out = v;
    return true;
  }

  // The value of a key the record does not know: only scalars that cannot
  // fail to skip (containers are left to the shared reader).
  [[gnu::always_inline]] bool skip_scalar() {
    std::uint64_t v = 0;
    switch (next()) {
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        hole(text, nullptr);
        return true;
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '-': ++p_; return *p_ >= '0' && *p_ <= '9' && u64(v);
      default: return u64(v);
    }
  }

 private:
  // Notes a string value (only clean lines make a memo, so `v` lies in the
  // line then).
  void hole(std::string_view v, std::string_view* target) {
    if (clean_ && holes_ < FastMemo::kMaxHoles) {
      hole_begin_[holes_] = static_cast<std::uint32_t>(v.data() - b_);
      hole_end_[holes_] = static_cast<std::uint32_t>(v.data() + v.size() - b_);
      hole_target_[holes_] = target;
    }
    ++holes_;
  }

  [[gnu::noinline]] char next_after_ws() {
    ws();
    return *p_;
  }

  // "null", "true" (4 bytes) or "false" (5); the padding covers the reads.
  template <std::size_t N>
  [[gnu::always_inline]] bool literal(const char (&word)[N]) {
    constexpr std::size_t n = N - 1;
    static_assert(n == 4 || n == 5);
    if (load4(p_) != load4(word)) return false;
    if constexpr (n == 5) {
      if (p_[4] != word[4]) return false;
    }
    p_ += n;
    return true;
  }

  // A string of a line that is not clean (p_ at the opening quote).
  [[gnu::noinline]] bool string_slow(std::string_view& out) {
    const char* const start = ++p_;
    bool wide = false;
    for (;;) {
      p_ = plain_run_end(p_, e_ + 1);  // stops at the zero after the line at the latest
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\') return escaped(start, wide, out);
      if (c < 0x20) return false;  // a control byte, or the end of the line
      wide = true;                 // checked as a whole below
      ++p_;
    }
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return !wide || base::utf8::valid(out);
  }

  // Four hex digits.
  bool hex4(std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // The rest of a string from its first backslash (p_ there); `wide`: the
  // text before it has non-ASCII bytes (still to be checked).
  bool escaped(const char* start, bool wide, std::string_view& out) {
    if (slot_ >= FastScratch::kSlots) return false;
    std::string& buf = scratch_.slots[slot_++];
    buf.clear();
    const char* run = start;
    // Appends the raw bytes before p_; they must be well-formed UTF-8.
    auto flush = [&] {
      const std::string_view raw(run, static_cast<std::size_t>(p_ - run));
      if (wide && !base::utf8::valid(raw)) return false;
      buf.append(raw);
      wide = false;
      return true;
    };
    for (;;) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (!flush()) return false;
        ++p_;
        out = buf;
        return true;
      }
      if (c < 0x20) return false;  // a control byte, or the end of the line
      if (c != '\\') {
        wide |= c >= 0x80;
        ++p_;
        continue;
      }
      if (!flush()) return false;
      ++p_;
      switch (*p_++) {
        case '"': buf.push_back('"'); break;
        case '\\': buf.push_back('\\'); break;
        case '/': buf.push_back('/'); break;
        case 'b': buf.push_back('\b'); break;
        case 'f': buf.push_back('\f'); break;
        case 'n': buf.push_back('\n'); break;
        case 'r': buf.push_back('\r'); break;
        case 't': buf.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          base::utf8::append(buf, cp);
          break;
        }
        default: return false;  // an unknown escape, or the end of the line
      }
      run = p_;
    }
  }

  FastScratch& scratch_;
  FastMemo& memo_;
  std::size_t holes_ = 0;
  std::array<std::uint32_t, FastMemo::kMaxHoles> hole_begin_, hole_end_;
  std::array<std::string_view*, FastMemo::kMaxHoles> hole_target_;
  const char* b_ = nullptr;
  const char* p_ = nullptr;
  const char* e_ = nullptr;
  std::size_t slot_ = 0;
  bool clean_ = false;
  LineIndex ix_;
};

// Marks field `bit` as read; false when it was read before (the shared
// reader's "duplicate field").
inline bool first_time(std::uint32_t& seen, std::uint32_t bit) {
  if ((seen & bit) != 0) return false;
  seen |= bit;
  return true;
}

// The end of the plain text of a string value that starts at p: the first
// quote, backslash or control byte (non-ASCII bytes pass: the caller checks
// them), or e when none. 16 bytes at a time while they last.
inline const char* hole_end(const char* p, const char* e, bool& wide) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i c1f = _mm_set1_epi8(0x1F);
  while (e - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, bslash)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(x, c1f), c1f));
    const auto s = static_cast<unsigned>(_mm_movemask_epi8(stop));
    const auto h = static_cast<unsigned>(_mm_movemask_epi8(x));
    if (s != 0) {
      const int i = std::countr_zero(s);
      wide |= (h & ((1u << i) - 1)) != 0;
      return p + i;
    }
    wide |= h != 0;
    p += 16;
  }
#endif
  for (;;) {
    p = plain_run_end(p, e);
    if (p == e || static_cast<unsigned char>(*p) < 0x80) return p;
    wide = true;
    ++p;
  }
}

#if defined(__SSE2__)
// a[0, n) == b[0, n) for n >= 16: 16 bytes at a time, the last block
// overlapping the one before.
inline bool same_bytes16(const char* a, const char* b, std::size_t n) {
  __m128i d = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 < n; i += 16) {
    d = _mm_or_si128(d, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
  }
  d = _mm_or_si128(d, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n - 16)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n - 16))));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) == 0xFFFF;
}
#endif

// a[0, n) == b[0, n): 16 bytes at a time for longer parts.
inline bool equal_bytes(const char* a, const char* b, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) return same_bytes16(a, b, n);
#endif
  return same_bytes(a, b, n);
}

// The values of a match's holes. Left uninitialised on purpose: only the
// holes a match set are read, and clearing it costs more than the match.
struct MemoValues {
  const char* at[FastMemo::kMaxHoles];
  std::size_t size[FastMemo::kMaxHoles];
  std::string_view operator[](std::size_t k) const { return {at[k], size[k]}; }
};

// The memo against the text at p (read no further than e): the memo's text
// outside its holes byte for byte (compared in place, the lengths known),
// each hole plain text up to the next quote: no backslash or control byte,
// valid UTF-8. The memo's own text is clean and its hole edges are quotes,
// so a match is clean too, and it cannot run past a line end (a control
// byte). `fixed` holes are compared as part of the text around them. The
// end of the matched text, or null; `values` gets each hole not fixed.
[[gnu::always_inline]] inline const char* memo_scan(const FastMemo& m, const char* t, const char* p, const char* e,
                                                    std::uint32_t fixed, MemoValues& values) {
  std::size_t seg = 0;  // start of the constant part in the memo's text
  for (std::size_t k = 0; k < m.holes; ++k) {
    if ((fixed >> k) & 1u) continue;
    const std::size_t len = m.begin[k] - seg;
    if (static_cast<std::size_t>(e - p) < len || !equal_bytes(p, t + seg, len)) return nullptr;
    p += len;
    const char* const at = p;
    bool wide = false;
    p = hole_end(p, e, wide);
    if (p == e || *p != '"') return nullptr;
    values.at[k] = at;
    values.size[k] = static_cast<std::size_t>(p - at);
    if (wide && !base::utf8::valid(values[k])) return nullptr;
    seg = m.end[k];
  }
  const std::size_t len = m.size - seg;
  if (static_cast<std::size_t>(e - p) < len || !equal_bytes(p, t + seg, len)) return nullptr;
  return p + len;
}

// The values of a match go to their fields; `changed` gets the holes whose
// value differs from the memo's.
[[gnu::always_inline]] inline void memo_fill(const FastMemo& m, const char* t, std::uint32_t fixed,
                                             const MemoValues& values, std::uint32_t* changed = nullptr) {
  for (std::size_t k = 0; k < m.holes; ++k) {
    if ((fixed >> k) & 1u) continue;
    if (m.target[k] != nullptr) *m.target[k] = values[k];
    if (changed != nullptr && values[k] != std::string_view(t + m.begin[k], m.end[k] - m.begin[k]))
      *changed |= 1u << k;
  }
}

// memo_scan for a memo with the one hole `k` not taken as fixed: the text
// before it and the text after it (from its closing quote on), each
// compared whole. Same verdict and values as memo_scan.
[[gnu::always_inline]] inline const char* memo_scan_one(const FastMemo& m, const char* t, const char* b, const char* e,
                                                        std::size_t k, MemoValues& values) {
  const std::size_t pre = m.begin[k];
  const std::size_t post = m.size - m.end[k];
  if (static_cast<std::size_t>(e - b) < pre + post || !equal_bytes(b, t, pre)) return nullptr;
  const char* const at = b + pre;
  bool wide = false;
  const char* const q = hole_end(at, e, wide);
  if (q == e || *q != '"' || static_cast<std::size_t>(e - q) < post || !equal_bytes(q, t + m.end[k], post))
    return nullptr;
  values.at[k] = at;
  values.size[k] = static_cast<std::size_t>(q - at);
  if (wide && !base::utf8::valid(values[k])) return nullptr;
  return q + post;
}

// The memo against the text at [b, e): a match whose end `ends` accepts as
// the end of the line gives the memo's chunk its new values and returns
// that end; null, with nothing changed, otherwise. When a value taken as
// fixed changed, every hole is scanned and that one is fixed no more.
template <typename Ends>
[[gnu::always_inline]] inline const char* memo_hit_at(FastMemo& m, const std::string& memo_text, const char* b,
                                                      const char* e, Ends&& ends) {
  if (!m.valid) return nullptr;
  MemoValues values;
  const char* const t = memo_text.data();
  if (const std::size_t k = m.one; k != FastMemo::kMaxHoles) {
    if (const char* q = memo_scan_one(m, t, b, e, k, values); q != nullptr && ends(q)) {
      if (m.target[k] != nullptr) *m.target[k] = values[k];
      return q;
    }
  } else if (const char* q = memo_scan(m, t, b, e, m.fixed, values); q != nullptr && ends(q)) {
    memo_fill(m, t, m.fixed, values);
    return q;
  }
  if (m.fixed == 0) return nullptr;
  const char* const q = memo_scan(m, t, b, e, 0, values);
  if (q == nullptr || !ends(q)) return nullptr;
  std::uint32_t changed = 0;
  memo_fill(m, t, 0, values, &changed);
  set_fixed(m, m.fixed & ~changed);
  return q;
}

// The whole of `line` against the memo.
bool memo_hit(FastMemo& m, const std::string& memo_text, std::string_view line) {
  const char* const e = line.data() + line.size();
  return memo_hit_at(m, memo_text, line.data(), e, [e](const char* q) { return q == e; }) != nullptr;
}

// Bytes of the line end ("\n" or "\r\n") at q, 0 when there is none.
inline std::size_t line_end_at(const char* q, const char* e) {
  if (q < e && *q == '\n') return 1;
  if (e - q >= 2 && q[0] == '\r' && q[1] == '\n') return 2;
  return 0;
}

// The first line of `text` against the memo, matched where it lies: its end
// is where the memo's text ends.
[[gnu::always_inline]] inline bool memo_hit_in_place(FastMemo& m, const std::string& memo_text, std::string_view text,
                                                     std::string_view& line, std::size_t& used) {
  const char* const b = text.data();
  const char* const e = b + text.size();
  std::size_t eol = 0;
  auto at_line_end = [&](const char* end) { return (eol = line_end_at(end, e)) != 0; };
  const char* const q = memo_hit_at(m, memo_text, b, e, at_line_end);
  if (q == nullptr) return false;
  line = std::string_view(b, static_cast<std::size_t>(q - b));
  used = line.size() + eol;
  return true;
}

}  // namespace

namespace ollama {

const ChunkView* fast_read_chat_stream_chunk(std::string_view line, FastScratch& scratch) {
  ChunkView& out = scratch.ollama_chunk;
  if (memo_hit(scratch.ollama_memo, scratch.line, line)) return &out;
  // Field by field: a whole-value reset costs more than the line's parse.
  out.content = {};
  out.thinking.reset();
  out.done = false;
  out.error.reset();
  out.total_duration.reset();
  out.load_duration.reset();
  out.prompt_eval_duration.reset();
  out.eval_duration.reset();
  out.prompt_eval_count.reset();
  out.eval_count.reset();
  Scan s(line, scratch, scratch.ollama_memo);
  if (!s.usable()) return nullptr;
  std::uint32_t seen = 0;
  const bool ok = s.object([&](std::string_view key) {
    if (is(key, "message")) {
      if (!first_time(seen, 1u << 0)) return false;
      std::uint32_t seen_msg = 0;
      return s.object([&](std::string_view k) {
        if (is(k, "content")) return first_time(seen_msg, 1u << 0) && s.value(out.content);
        if (is(k, "thinking")) return first_time(seen_msg, 1u << 1) && s.opt_string(out.thinking);
        if (is(k, "tool_calls")) return false;
        return s.skip_scalar();
      });
    }
    if (is(key, "done")) return first_time(seen, 1u << 1) && s.boolean(out.done);
    if (is(key, "error")) return first_time(seen, 1u << 2) && s.opt_string(out.error);
    if (is(key, "eval_count")) return first_time(seen, 1u << 3) && s.opt_u64(out.eval_count);
    if (is(key, "eval_duration")) return first_time(seen, 1u << 4) && s.opt_u64(out.eval_duration);
    if (is(key, "total_duration")) return first_time(seen, 1u << 5) && s.opt_u64(out.total_duration);
    if (is(key, "load_duration")) return first_time(seen, 1u << 6) && s.opt_u64(out.load_duration);
    if (is(key, "prompt_eval_count")) return first_time(seen, 1u << 7) && s.opt_u64(out.prompt_eval_count);
    if (is(key, "prompt_eval_duration")) return first_time(seen, 1u << 8) && s.opt_u64(out.prompt_eval_duration);
    return s.skip_scalar();
  });
  if (!ok || !s.at_end()) return nullptr;
  s.remember();
  return &out;
}

const ChunkView* fast_read_memo_line(std::string_view text, FastScratch& scratch, std::string_view& line,
                                     std::size_t& used) {
  return memo_hit_in_place(scratch.ollama_memo, scratch.line, text, line, used) ? &scratch.ollama_chunk : nullptr;
}

}  // namespace ollama

namespace openai {

const FastChunk* fast_read_chat_chunk(std::string_view payload, FastScratch& scratch) {
  FastChunk& out = scratch.openai_chunk;
  if (memo_hit(scratch.openai_memo, scratch.line, payload)) return &out;
  out.choice_count = 0;
  out.usage.reset();
  Scan s(payload, scratch, scratch.openai_memo);
  if (!s.usable()) return nullptr;
  std::uint32_t seen = 0;

  auto read_delta = [&](ChoiceView& c) {
    std::uint32_t seen_delta = 0;
    return s.object([&](std::string_view k) {
      if (is(k, "content")) return first_time(seen_delta, 1u << 0) && s.opt_string(c.content);
      if (is(k, "reasoning_content")) return first_time(seen_delta, 1u << 1) && s.opt_string(c.reasoning_content);
      if (is(k, "thinking")) return first_time(seen_delta, 1u << 2) && s.opt_string(c.thinking);
      if (is(k, "reasoning")) return first_time(seen_delta, 1u << 3) && s.opt_string(c.reasoning);
      if (is(k, "tool_calls")) {
        // Only null (absent) here; fragments go to the shared reader.
        std::optional<std::string_view> none;
        return first_time(seen_delta, 1u << 4) && s.next() == 'n' && s.opt_string(none);
      }
      return s.skip_scalar();
    });
  };
  auto read_choice = [&](ChoiceView& c) {
    std::uint32_t seen_choice = 0;
    return s.object([&](std::string_view k) {
      if (is(k, "delta")) return first_time(seen_choice, 1u << 0) && s.next() == '{' && read_delta(c);
      if (is(k, "finish_reason")) return first_time(seen_choice, 1u << 1) && s.opt_string(c.finish_reason);
      return s.skip_scalar();
    });
  };
  auto read_choices = [&] {
    if (!s.eat('[')) return false;
    if (s.eat(']')) return true;
    for (;;) {
      if (out.choice_count == FastChunk::kMaxChoices || s.next() != '{') return false;
      ChoiceView& c = out.choices[out.choice_count++];
      c.content.reset();
      c.reasoning_content.reset();
      c.thinking.reset();
      c.reasoning.reset();
      c.finish_reason.reset();
      c.tool_calls = nullptr;
      if (!read_choice(c)) return false;
      if (s.eat(',')) continue;
      return s.eat(']');
    }
  };
  auto read_usage = [&] {
    if (s.next() == 'n') {
      std::optional<std::string_view> none;
      return s.opt_string(none);
    }
    if (s.next() != '{') return false;
    Usage u;
    std::uint32_t seen_usage = 0;
    if (!s.object([&](std::string_view k) {
          if (is(k, "prompt_tokens")) return first_time(seen_usage, 1u << 0) && s.u64(u.prompt_tokens);
          if (is(k, "completion_tokens")) return first_time(seen_usage, 1u << 1) && s.u64(u.completion_tokens);
          return s.skip_scalar();
        }))
      return false;
    out.usage = u;
    return true;
  };

  const bool ok = s.object([&](std::string_view key) {
    if (is(key, "choices")) return first_time(seen, 1u << 0) && read_choices();
    if (is(key, "usage")) return first_time(seen, 1u << 1) && read_usage();
    if (is(key, "error")) {
      // Only null (absent); an error value is rare and read in full.
      std::optional<std::string_view> none;
      return first_time(seen, 1u << 2) && s.next() == 'n' && s.opt_string(none);
    }
    return s.skip_scalar();
  });
  if (!ok || !s.at_end()) return nullptr;
  s.remember();
  return &out;
}

const FastChunk* fast_read_memo_line(std::string_view text, FastScratch& scratch, std::string_view& line,
                                     std::size_t& used) {
  return memo_hit_in_place(scratch.openai_memo, scratch.line, text, line, used) ? &scratch.openai_chunk : nullptr;
}

ChatChunk to_chunk(const FastChunk& fast) {
  ChatChunk out;
  for (std::size_t i = 0; i < fast.choice_count; ++i) {
    const ChoiceView& v = fast.choices[i];
    ChunkChoice c;
    c.delta.content = owned(v.content);
    c.delta.reasoning_content = owned(v.reasoning_content);
    c.delta.thinking = owned(v.thinking);
    c.delta.reasoning = owned(v.reasoning);
    if (v.tool_calls != nullptr) c.delta.tool_calls = *v.tool_calls;
    c.finish_reason = owned(v.finish_reason);
    out.choices.push_back(std::move(c));
  }
  out.usage = fast.usage;
  return out;
}

}  // namespace openai
}  // namespace agent
