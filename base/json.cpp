/*
 * Reads JSON text, CBOR bytes and in-memory nlohmann values through one pull interface, and writes
 * JSON text. The parse_ functions build a reader and hand it to the caller's function; for the two
 * serialized formats they then check what follows the value. That function calls peek() for the
 * next kind, then the matching take_ or begin_ method, and walks a container with next_element()
 * or next_key() until it reports the end. The read_ helpers wrap these steps and turn a wrong kind
 * into a worded error. Writer is independent of the readers and places commas from a stack of open
 * containers.
 */
#include "base/json.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/utf8.hpp"

namespace base::json {

namespace {

using Cat = Error::Category;

// Index of the first byte in [i, n) that ends a plain run of string text
// (a quote, a backslash, a control character or a non-ASCII byte); n when
// there is none. Eight bytes at a time while they last.
std::size_t plain_run_end(const char* s, std::size_t i, std::size_t n) {
  // Multiplying k01 by a byte repeats it in all eight places: k01 * 0x22 is 0x2222222222222222.
  // k80 keeps the top bit of each byte, where the flags end up.
  constexpr std::uint64_t k01 = 0x0101010101010101ull;
  constexpr std::uint64_t k80 = 0x8080808080808080ull;
  // The difference is unsigned, so i must not be greater than n.
  while (n - i >= 8) {
    std::uint64_t w;
    // memcpy, because s + i need not be aligned for a 64-bit load.
    std::memcpy(&w, s + i, 8);
    // A quote turns into a zero byte in q and a backslash into a zero byte in b. Subtracting 1
    // from a zero byte borrows and sets its top bit, which m picks up.
    const std::uint64_t q = w ^ (k01 * '"');
    const std::uint64_t b = w ^ (k01 * '\\');
    // A byte is flagged when it is zero in q or b, below 0x20, or >= 0x80;
    // none flagged means all eight are plain.
    const std::uint64_t m = (((q - k01) & ~q) | ((b - k01) & ~b) | ((w - k01 * 0x20) & ~w) | w) & k80;
    // A flag sits in the top bit of its byte: if byte 3 is the first one flagged, the lowest set
    // bit is 31, and 31 / 8 gives 3.
    if (m != 0) {
      // The lowest flagged byte is a true one (borrows only run upwards).
      if constexpr (std::endian::native == std::endian::little) return i + std::countr_zero(m) / 8;
      // On a big-endian machine the lowest flag does not mark the first byte, so the byte loop
      // below finds the place.
      break;
    }
    i += 8;
  }
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  return i;
}

std::string u64_text(std::uint64_t v) { return std::to_string(v); }

// Number stores a negative value as -1 - value, so 0 prints as -1 and 499 as -500. The largest
// input is handled apart because adding 1 would wrap it to 0.
std::string negative_text(std::uint64_t minus_one) {
  // value = -1 - minus_one; the magnitude may be 2^64.
  if (minus_one == std::numeric_limits<std::uint64_t>::max()) return "-18446744073709551616";
  return "-" + u64_text(minus_one + 1);
}

std::string f64_text(double v) {
  std::string s;
  write_f64(s, v);
  return s;
}

// ---------------------------------------------------------------- JSON ----

class JsonReader final : public Reader {
 public:
  // Keeps a view, not a copy, so the text must outlive the reader and the key views taken from it.
  JsonReader(std::string_view text, JsonOptions opts) : s_(text), opts_(opts) {}

  // Judges the kind by the first character alone and leaves p_ on it; the method that takes the
  // value checks the rest. The kind is kept in pending_, so a second call gives the same answer
  // without reading again.
  Res<Kind> peek() override {
    if (pending_) return *pending_;
    skip_ws();
    if (p_ >= s_.size()) return base::err(make_error(Cat::kEof, "EOF while parsing a value"));
    Kind k;
    switch (s_[p_]) {
      case 'n': k = Kind::kNull; break;
      case 't': case 'f': k = Kind::kBool; break;
      case '"': k = Kind::kString; break;
      case '[': k = Kind::kArray; break;
      case '{': k = Kind::kObject; break;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': k = Kind::kNumber; break;
      default:
        // Stepping over the bad character before building the error makes the column count from 1:
        // the text "x" fails at column 1.
        ++p_;
        return base::err(make_error(Cat::kSyntax, "expected value"));
    }
    pending_ = k;
    return k;
  }

  St take_null() override {
    VEL_TRY(expect_kind(Kind::kNull));
    return literal("null");
  }
  St take_bool(bool& out) override {
    VEL_TRY(expect_kind(Kind::kBool));
    // peek() saw one letter, t or f; literal() then checks the whole word from that letter on.
    out = s_[p_] == 't';
    return literal(out ? "true" : "false");
  }
  St take_number(Number& out) override {
    VEL_TRY(expect_kind(Kind::kNumber));
    return number(out);
  }
  St take_string(std::string& out) override {
    VEL_TRY(expect_kind(Kind::kString));
    std::string_view v;
    VEL_CHECK(string(v, out));
    // With escapes, the text was decoded straight into out and v points at it, so there is nothing
    // to copy.
    if (v.data() != out.data()) out.assign(v);
    return {};
  }
  St take_bytes(Bytes&) override { std::abort(); }  // peek never announces bytes

  St begin_array() override { return begin(Kind::kArray, '['); }
  St begin_object() override { return begin(Kind::kObject, '{'); }

  Res<bool> next_element() override { return next_member(']', "EOF while parsing a list", "expected `,` or `]`"); }

  Res<KeyStep> next_key(std::string& key) override {
    std::string_view v;
    const KeyStep step = VEL_TRY(key_step(v, key));
    if (step == KeyStep::kKey && v.data() != key.data()) key.assign(v);
    return step;
  }

  // Saves the copy that next_key() makes. The view points into the text or into scratch, so it is
  // good until scratch is written again, for example by the next key with an escape.
  Res<KeyStep> next_key_view(std::string_view& key, std::string& scratch) override { return key_step(key, scratch); }

  St skip() override {
    // Iterative: one bit per open container, so nesting depth costs heap, not stack.
    std::vector<bool> open;  // true = object
    std::string scratch;
    std::string_view text;
    for (;;) {
      // A value.
      auto k = peek();
      if (!k) return base::err(std::move(k).error());
      // The value parsers are called directly below, without expect_kind(), so the stored kind has
      // to be dropped here or the next peek() would return it again.
      pending_.reset();
      bool opened = false;
      switch (*k) {
        case Kind::kNull: VEL_CHECK(literal("null")); break;
        case Kind::kBool: VEL_CHECK(literal(s_[p_] == 't' ? "true" : "false")); break;
        case Kind::kNumber: { Number n; VEL_CHECK(number(n)); break; }
        case Kind::kString: VEL_CHECK(string(text, scratch)); break;
        case Kind::kBytes: std::abort();
        case Kind::kArray:
        case Kind::kObject:
          ++p_;
          open.push_back(*k == Kind::kObject);
          opened = true;
          break;
      }
      // Then close containers until another value is due.
      bool first = opened;
      // Each turn closes one container or stops before the next value. In [[],1] the inner list
      // opens and closes at once, then the outer list needs the comma, and the loop stops before
      // the 1.
      for (;;) {
        // The skipped value is complete once no container is open; a plain value such as 5 ends
        // here at once.
        if (open.empty()) return {};
        skip_ws();
        const bool obj = open.back();
        if (p_ >= s_.size()) {
          return base::err(make_error(Cat::kEof, obj ? "EOF while parsing an object" : "EOF while parsing a list"));
        }
        const char close = obj ? '}' : ']';
        if (s_[p_] == close) {
          ++p_;
          open.pop_back();
          // The closed container was itself a member of its parent, so a comma or the parent's own
          // close must come next.
          first = false;
          continue;
        }
        if (!first) {
          if (s_[p_] != ',') {
            ++p_;
            return base::err(make_error(Cat::kSyntax, obj ? "expected `,` or `}`" : "expected `,` or `]`"));
          }
          ++p_;
          skip_ws();
          if (p_ < s_.size() && s_[p_] == close) {
            ++p_;
            return base::err(make_error(Cat::kSyntax, "trailing comma"));
          }
        }
        // The key is consumed here, so the outer loop starts at a value in objects as well as
        // arrays.
        if (obj) VEL_CHECK(key_and_colon(text, scratch));
        break;
      }
    }
  }

  Error make_error(Cat category, std::string message) const override {
    Error e;
    e.category = category;
    e.message = std::move(message);
    e.path = path_text();
    e.offset = p_;
    e.line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < p_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++e.line;
        line_start = i + 1;
      }
    }
    e.column = p_ - line_start;
    return e;
  }

  // After the value: only white space.
  St finish() {
    skip_ws();
    if (p_ < s_.size()) {
      ++p_;
      return base::err(detail::trailing(*this));
    }
    return {};
  }

 private:
  // The next member of the innermost object: its key (a view into the text,
  // or into `scratch` when it had escapes), or the object's end.
  Res<KeyStep> key_step(std::string_view& key, std::string& scratch) {
    // The end of the object is checked before the key is read, so an empty object gives kEnd
    // without touching key.
    const bool more = VEL_TRY(next_member('}', "EOF while parsing an object", "expected `,` or `}`"));
    if (!more) return KeyStep::kEnd;
    VEL_CHECK(key_and_colon(key, scratch));
    return KeyStep::kKey;
  }

  // Past the separator before the next member of the innermost container
  // (true), or past its `close` (false).
  Res<bool> next_member(char close, std::string_view eof_text, std::string_view separator_text) {
    skip_ws();
    if (p_ >= s_.size()) return base::err(make_error(Cat::kEof, std::string(eof_text)));
    if (s_[p_] == close) {
      ++p_;
      pop_frame();
      return false;
    }
    // The first member comes without a comma; each later one needs it, and a comma right before
    // the close is refused.
    if (!top_first_) {
      if (s_[p_] != ',') {
        ++p_;
        return base::err(make_error(Cat::kSyntax, std::string(separator_text)));
      }
      ++p_;
      skip_ws();
      if (p_ < s_.size() && s_[p_] == close) {
        ++p_;
        return base::err(make_error(Cat::kSyntax, "trailing comma"));
      }
    }
    top_first_ = false;
    return true;
  }

  // Open containers being read. Only the innermost one can still be before
  // its first member: an outer one has handed out the member that is open.
  void pop_frame() {
    --depth_;
    top_first_ = false;
  }

  void skip_ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }

  // Bad input comes back as the error from peek(). Clearing pending_ makes the next peek() look at
  // the text again, so p_ must be moved past the value before that.
  St expect_kind(Kind k) {
    auto got = peek();
    if (!got) return base::err(std::move(got).error());
    if (*got != k) std::abort();  // caller must follow peek()
    pending_.reset();
    return {};
  }

  St begin(Kind k, char) {
    VEL_TRY(expect_kind(k));
    ++p_;
    // depth_ counts the containers already open. With max_depth 2 the third nested one fails,
    // since 2 + 1 >= 3.
    if (depth_ + 1 >= opts_.max_depth + 1) {
      return base::err(make_error(Cat::kSyntax, "recursion limit exceeded"));
    }
    ++depth_;
    top_first_ = true;
    return {};
  }

  // Goes letter by letter to tell text that ends early from a wrong letter. It does not look
  // beyond the word: in nullx the x is left for the next step, which refuses it.
  St literal(std::string_view word) {
    for (char c : word) {
      if (p_ >= s_.size()) return base::err(make_error(Cat::kEof, "EOF while parsing a value"));
      if (s_[p_] != c) {
        ++p_;
        return base::err(make_error(Cat::kSyntax, "expected ident"));
      }
      ++p_;
    }
    return {};
  }

  // Leaves p_ right after the colon; white space before the value is skipped by the peek() that
  // follows.
  St key_and_colon(std::string_view& key, std::string& scratch) {
    if (p_ >= s_.size()) return base::err(make_error(Cat::kEof, "EOF while parsing an object"));
    if (s_[p_] != '"') {
      ++p_;
      return base::err(make_error(Cat::kSyntax, "key must be a string"));
    }
    VEL_CHECK(string(key, scratch));
    skip_ws();
    if (p_ >= s_.size()) return base::err(make_error(Cat::kEof, "EOF while parsing an object"));
    if (s_[p_] != ':') {
      ++p_;
      return base::err(make_error(Cat::kSyntax, "expected `:`"));
    }
    ++p_;
    return {};
  }

  // Includes the bounds check, so number() may ask about the position just past the end.
  bool digit(std::size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }

  // Checks the JSON grammar by hand, since from_chars also takes forms JSON forbids, such as 01 or
  // a bare 1. with no digit after the point. The result keeps the written form apart: 7 is
  // kUnsigned, -7 is kNegative holding 6, and 7.0 or 1e2 is kFloat.
  St number(Number& out) {
    const std::size_t start = p_;
    bool neg = false;
    if (s_[p_] == '-') {
      neg = true;
      ++p_;
    }
    if (p_ >= s_.size()) return base::err(make_error(Cat::kEof, "EOF while parsing a value"));
    if (!digit(p_)) {
      ++p_;
      return base::err(make_error(Cat::kSyntax, "invalid number"));
    }
    if (s_[p_] == '0') {
      ++p_;
      // A leading zero must be the whole integer part: 0, 0.5 and 0e1 pass, 01 does not.
      if (digit(p_)) {
        ++p_;
        return base::err(make_error(Cat::kSyntax, "invalid number"));
      }
    } else {
      while (digit(p_)) ++p_;
    }
    bool is_float = false;
    if (p_ < s_.size() && s_[p_] == '.') {
      is_float = true;
      ++p_;
      if (p_ >= s_.size()) return base::err(make_error(Cat::kEof, "EOF while parsing a value"));
      if (!digit(p_)) {
        ++p_;
        return base::err(make_error(Cat::kSyntax, "invalid number"));
      }
      while (digit(p_)) ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (p_ >= s_.size()) return base::err(make_error(Cat::kEof, "EOF while parsing a value"));
      if (!digit(p_)) {
        ++p_;
        return base::err(make_error(Cat::kSyntax, "invalid number"));
      }
      while (digit(p_)) ++p_;
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + p_;
    if (!is_float) {
      std::uint64_t mag = 0;
      // from_chars takes no minus sign for an unsigned type, so the magnitude is read from behind
      // it.
      auto [ptr, ec] = std::from_chars(b + (neg ? 1 : 0), e, mag);
      if (ec == std::errc{} && ptr == e) {
        if (!neg) {
          out = Number{Number::Type::kUnsigned, mag, 0};
          return {};
        }
        // Negative integers that fit 64-bit signed stay integers.
        if (mag == 0) {
          // An integer cannot hold the sign of -0, so it becomes a float.
          out = Number{Number::Type::kFloat, 0, -0.0};
          return {};
        }
        // The limit 2^63 is the magnitude of the smallest int64. It is stored as 2^63 - 1; a
        // larger magnitude falls through and is read as a float.
        if (mag <= (std::uint64_t{1} << 63)) {
          out = Number{Number::Type::kNegative, mag - 1, 0};
          return {};
        }
      }
      // Integers beyond 64 bits are read as floats.
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(b, e, d);
    if (ec == std::errc::result_out_of_range) {
      // Overflow is refused; underflow reads as zero. Decide by the decimal
      // exponent of the leading non-zero digit.
      const char* q = b + (neg ? 1 : 0);
      // Place of the leading non-zero digit: the count of integer digits without leading zeros, or
      // minus the zeros after the point. 12e400 gives 2 + 400, above 0, and is refused; 0.001e-400
      // gives -2 - 400 and reads as zero.
      long long lead = 0;
      bool found = false;
      long long int_digits = 0;
      while (q < e && *q >= '0' && *q <= '9') {
        if (found || *q != '0') { found = true; ++int_digits; }
        ++q;
      }
      // Stands if the integer part has a non-zero digit; otherwise it is 0 here and the fraction
      // loop may lower it.
      lead = int_digits;
      if (q < e && *q == '.') {
        ++q;
        long long zeros = 0;
        while (q < e && *q >= '0' && *q <= '9') {
          if (!found) { if (*q == '0') ++zeros; else { found = true; lead = -zeros; } }
          ++q;
        }
      }
      long long ex = 0;
      if (q < e && (*q == 'e' || *q == 'E')) {
        ++q;
        bool eneg = false;
        if (*q == '+' || *q == '-') { eneg = *q == '-'; ++q; }
        while (q < e) {
          // Stops adding digits once ex reaches a million, so a long run of exponent digits cannot
          // overflow it.
          if (ex < 1000000) ex = ex * 10 + (*q - '0');
          ++q;
        }
        if (eneg) ex = -ex;
      }
      if (lead + ex > 0) return base::err(make_error(Cat::kSyntax, "number out of range"));
      // from_chars leaves d unset on a range error, so the zero is written here, with the sign of
      // the text.
      d = neg ? -0.0 : 0.0;
    } else if (ec != std::errc{} || ptr != e) {
      return base::err(make_error(Cat::kSyntax, "invalid number"));
    }
    if (!std::isfinite(d)) return base::err(make_error(Cat::kSyntax, "number out of range"));
    out = Number{Number::Type::kFloat, 0, d};
    return {};
  }

  // Takes exactly four hex digits in either case, so 00e9 gives 0xE9. A surrogate half is returned
  // as it stands; pairing is left to the caller.
  Res<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ >= s_.size()) return base::err(make_error(Cat::kEof, "EOF while parsing a string"));
      const char c = s_[p_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return base::err(make_error(Cat::kSyntax, "invalid escape"));
    }
    return v;
  }

  // A string (p_ at its opening quote). Without escapes `view` points into
  // the text and nothing is copied; with escapes the decoded text is built
  // in `scratch` and `view` points there.
  St string(std::string_view& view, std::string& scratch) {
    const std::size_t start = ++p_;  // past the opening quote
    for (;;) {
      p_ = plain_run_end(s_.data(), p_, s_.size());
      if (p_ >= s_.size()) return base::err(make_error(Cat::kEof, "EOF while parsing a string"));
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        view = s_.substr(start, p_ - start);
        ++p_;
        return {};
      }
      if (c == '\\') break;
      if (c < 0x20) {
        ++p_;
        return base::err(make_error(Cat::kSyntax, "control character (\\u0000-\\u001F) found while parsing a string"));
      }
      // A byte from 0x80 up must start a well-formed UTF-8 sequence; a length of 0 means it does
      // not. The whole sequence is stepped over at once.
      const std::size_t n = utf8::scalar_len(s_, p_);
      if (n == 0) {
        ++p_;
        return base::err(make_error(Cat::kSyntax, "invalid unicode code point"));
      }
      p_ += n;
    }
    // An escape: decode the rest into scratch.
    scratch.assign(s_.data() + start, p_ - start);
    // The part before the backslash is already in scratch, and p_ still stands on the backslash,
    // where the decoding has to start.
    VEL_CHECK(escaped_string(scratch));
    // Set after decoding, because scratch may move its storage while it grows.
    view = scratch;
    return {};
  }

  // The rest of a string from a backslash on (p_ there), appended to `out`.
  St escaped_string(std::string& out) {
    for (;;) {
      // Plain stretches are appended whole; the code below deals with the single byte that ended
      // the run.
      std::size_t run = plain_run_end(s_.data(), p_, s_.size());
      out.append(s_.data() + p_, run - p_);
      p_ = run;
      if (p_ >= s_.size()) return base::err(make_error(Cat::kEof, "EOF while parsing a string"));
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return {};
      }
      if (c < 0x20) {
        ++p_;
        return base::err(make_error(Cat::kSyntax, "control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c >= 0x80) {
        const std::size_t n = utf8::scalar_len(s_, p_);
        if (n == 0) {
          ++p_;
          return base::err(make_error(Cat::kSyntax, "invalid unicode code point"));
        }
        out.append(s_.data() + p_, n);
        p_ += n;
        continue;
      }
      // Backslash escape.
      ++p_;
      if (p_ >= s_.size()) return base::err(make_error(Cat::kEof, "EOF while parsing a string"));
      const char esc = s_[p_++];
      switch (esc) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = VEL_TRY(hex4());
          // A low half (DC00 to DFFF) is valid only behind a high half, and that case is read
          // further down, so one met here stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return base::err(make_error(Cat::kSyntax, "lone leading surrogate in hex escape"));
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p_ + 1 >= s_.size() || s_[p_] != '\\' || s_[p_ + 1] != 'u') {
              // Text that stops here, or right after the backslash, is reported as an early end
              // and not as a wrong escape.
              if (p_ >= s_.size() || (p_ + 1 >= s_.size() && s_[p_] == '\\')) {
                return base::err(make_error(Cat::kEof, "EOF while parsing a string"));
              }
              return base::err(make_error(Cat::kSyntax, "unexpected end of hex escape"));
            }
            p_ += 2;
            const std::uint32_t lo = VEL_TRY(hex4());
            if (lo < 0xDC00 || lo > 0xDFFF) {
              return base::err(make_error(Cat::kSyntax, "lone leading surrogate in hex escape"));
            }
            // Each half carries 10 bits. For D83D and DE00: 0x3D << 10 is 0xF400, plus 0x200 and
            // 0x10000 gives U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8::append(out, cp);
          break;
        }
        default:
          return base::err(make_error(Cat::kSyntax, "invalid escape"));
      }
    }
  }

  std::string_view s_;
  JsonOptions opts_;
  // Index of the next unread character. Many error paths move it one past the bad character before
  // they build the error.
  std::size_t p_ = 0;
  // Kind found by peek() and not yet taken; while it is set, p_ stands on the first character of
  // that value.
  std::optional<Kind> pending_;
  // Containers opened through begin() and not yet read to their end. skip() keeps its own list and
  // does not change this.
  std::size_t depth_ = 0;
  // True between begin() and the first member. One flag serves all levels, because pop_frame()
  // returns to a container that already has a member.
  bool top_first_ = true;
};

// ---------------------------------------------------------------- CBOR ----

class CborReader final : public Reader {
 public:
  // Keeps a view of the bytes, which must outlive the reader.
  CborReader(BytesView b, CborOptions opts) : b_(b), opts_(opts) {}

  // Splits the first byte of an item into major type (top three bits) and info (low five): 0x82 is
  // major 4, info 2, an array of two. Tags are stepped over first, so a tagged value reads like
  // the plain one.
  Res<Kind> peek() override {
    if (pending_) return *pending_;
    VEL_CHECK(skip_tags());
    if (p_ >= b_.size()) return base::err(eof());
    const std::uint8_t ib = b_[p_];
    const int major = ib >> 5;
    const int info = ib & 0x1F;
    Kind k;
    switch (major) {
      case 0: case 1: k = Kind::kNumber; break;
      case 2: k = Kind::kBytes; break;
      case 3: k = Kind::kString; break;
      case 4: k = Kind::kArray; break;
      case 5: k = Kind::kObject; break;
      default:  // 7 (6 was skipped)
        // Info 20 and 21 are false and true, 22 and 23 null and undefined, 25 to 27 floats of 2, 4
        // and 8 bytes. A stray break byte 0xFF has info 31 and is refused here.
        if (info == 20 || info == 21) k = Kind::kBool;
        else if (info == 22 || info == 23) k = Kind::kNull;
        else if (info == 25 || info == 26 || info == 27) k = Kind::kNumber;
        else return base::err(make_error(Cat::kSyntax, "unsupported simple value " + std::to_string(info)));
    }
    // Info 28 to 30 is reserved, and 31 means indefinite length, which an integer cannot have.
    // Callers of head_arg() rely on this check and handle 31 on their own.
    if (major <= 5 && ((info >= 28 && info <= 30) || (info == 31 && major <= 1))) {
      return base::err(make_error(Cat::kSyntax, "invalid item head"));
    }
    pending_ = k;
    return k;
  }

  St take_null() override {
    VEL_CHECK(expect_kind(Kind::kNull));
    ++p_;
    return {};
  }
  St take_bool(bool& out) override {
    VEL_CHECK(expect_kind(Kind::kBool));
    // Major 7 with info 21 is 0xF5, true; the other byte that peek() reports as a boolean is 0xF4,
    // false.
    out = b_[p_++] == 0xF5;
    return {};
  }
  St take_number(Number& out) override {
    VEL_CHECK(expect_kind(Kind::kNumber));
    const std::uint8_t ib = b_[p_];
    const int major = ib >> 5;
    if (major == 7) {
      ++p_;
      const int info = ib & 0x1F;
      const std::size_t n = info == 25 ? 2 : info == 26 ? 4 : 8;
      if (b_.size() - p_ < n) return base::err(eof());
      std::uint64_t raw = 0;
      // CBOR stores numbers with the high byte first, so shifting bytes in gives the right value
      // on any machine.
      for (std::size_t i = 0; i < n; ++i) raw = (raw << 8) | b_[p_ + i];
      p_ += n;
      double d;
      if (n == 2) d = half_to_double(static_cast<std::uint16_t>(raw));
      else if (n == 4) {
        float f;
        const auto r32 = static_cast<std::uint32_t>(raw);
        // Copies the bit pattern into the float; a cast would convert the integer's value instead.
        std::memcpy(&f, &r32, 4);
        d = f;
      } else {
        std::memcpy(&d, &raw, 8);
      }
      out = Number{Number::Type::kFloat, 0, d};
      return {};
    }
    const std::uint64_t arg = VEL_TRY(head_arg());
    // The argument of major type 1 already is -1 - value, the form Number uses, so it is stored
    // unchanged: 0x20 has argument 0 and means -1.
    out = Number{major == 0 ? Number::Type::kUnsigned : Number::Type::kNegative, arg, 0};
    return {};
  }
  St take_string(std::string& out) override {
    VEL_CHECK(expect_kind(Kind::kString));
    VEL_CHECK(string_body(3, out));
    if (!utf8::valid(out)) return base::err(make_error(Cat::kSyntax, "invalid utf-8 in text string"));
    return {};
  }
  St take_bytes(Bytes& out) override {
    VEL_CHECK(expect_kind(Kind::kBytes));
    std::string tmp;
    VEL_CHECK(string_body(2, tmp));
    out.assign(tmp.begin(), tmp.end());
    return {};
  }

  St begin_array() override { return begin(Kind::kArray); }
  St begin_object() override { return begin(Kind::kObject); }

  Res<bool> next_element() override { return next_in_frame(); }

  Res<KeyStep> next_key(std::string& key) override {
    const bool more = VEL_TRY(next_in_frame());
    if (!more) return KeyStep::kEnd;
    const Kind k = VEL_TRY(peek());
    if (opts_.max_key_bytes != 0 && (k == Kind::kString || k == Kind::kBytes)) {
      // An indefinite-length key gives no total to compare with the limit up front, so it is
      // refused while a limit is set.
      if ((b_[p_] & 0x1F) == 31) return base::err(make_error(Cat::kSyntax, "indefinite-length map key"));
      // head_arg() moves p_ past the head. It is put back because take_string() or skip() reads
      // the same head again; pending_ is still set and matches it.
      const std::size_t save = p_;
      const std::uint64_t n = VEL_TRY(head_arg());
      p_ = save;
      if (n > opts_.max_key_bytes) return base::err(make_error(Cat::kSyntax, "map key longer than scratch area"));
    }
    if (k == Kind::kString) {
      VEL_CHECK(take_string(key));
      return KeyStep::kKey;
    }
    // A key that is not text is passed over whole. Its value is still unread, so the caller must
    // read or skip it before asking for the next key.
    VEL_CHECK(skip());
    return KeyStep::kOtherKey;
  }

  St skip() override {
    // Iterative over a heap stack of open containers; the depth limit applies.
    struct Open {
      bool indefinite;
      std::uint64_t left;  // items still due (maps count keys and values)
    };
    std::vector<Open> open;
    for (;;) {
      const Kind k = VEL_TRY(peek());
      switch (k) {
        case Kind::kNull: case Kind::kBool: pending_.reset(); ++p_; break;
        case Kind::kNumber: { Number n; VEL_CHECK(take_number(n)); break; }
        case Kind::kString: case Kind::kBytes:
          // skip_string() works on the raw head at p_ and leaves pending_ alone, so the kind is
          // dropped here.
          pending_.reset();
          VEL_CHECK(skip_string(b_[p_] >> 5));
          break;
        case Kind::kArray: case Kind::kObject: {
          pending_.reset();
          // Containers opened through begin() and those being skipped share one limit, so skipping
          // cannot go deeper than reading.
          if (stack_.size() + open.size() + 1 > opts_.max_depth) {
            return base::err(make_error(Cat::kSyntax, "recursion limit exceeded"));
          }
          const bool map = k == Kind::kObject;
          if ((b_[p_] & 0x1F) == 31) {
            ++p_;
            open.push_back(Open{true, 0});
          } else {
            const std::uint64_t n = VEL_TRY(head_arg());
            VEL_CHECK(plausible_count(n, map));
            // Doubling cannot overflow, as plausible_count() has just held n to half of the bytes
            // left.
            open.push_back(Open{false, map ? n * 2 : n});
          }
          break;
        }
      }
      // Close finished containers; stop when no item is due.
      while (!open.empty()) {
        Open& o = open.back();
        if (o.indefinite) {
          if (p_ >= b_.size()) return base::err(eof());
          // With no count given, the break byte 0xFF ends the container; anything else is its next
          // item.
          if (b_[p_] == 0xFF) {
            ++p_;
            open.pop_back();
            continue;
          }
          break;
        }
        if (o.left == 0) {
          open.pop_back();
          continue;
        }
        // Lowered before the item is read, so 0 above means that all items are done. For 82 81 01
        // 02 the outer count is 1 while the inner array is skipped and 0 while the 2 is.
        --o.left;
        break;
      }
      if (open.empty()) return {};
    }
  }

  Error make_error(Cat category, std::string message) const override {
    Error e;
    e.category = category;
    e.message = std::move(message);
    e.path = path_text();
    // Together with binary, this lets Error::to_string() give a byte offset.
    e.offset = p_;
    e.binary = true;
    return e;
  }

  std::size_t position() const { return p_; }
  bool binary() const override { return true; }

 private:
  // Like Open in skip(), but a map counts whole entries, because next_key() is called once for
  // each entry.
  struct Frame {
    bool indefinite;
    std::uint64_t left;  // entries (map) or elements (array) still due
  };

  Error eof() const { return make_error(Cat::kEof, "unexpected end of input"); }

  St skip_tags() {
    // A loop, since a tag may wrap another tag. In C1 05 the first byte is tag 1 and the value
    // read is 5; the tag number is dropped.
    while (p_ < b_.size() && (b_[p_] >> 5) == 6) {
      if ((b_[p_] & 0x1F) >= 28) return base::err(make_error(Cat::kSyntax, "invalid item head"));
      (void)VEL_TRY(head_arg());
    }
    return {};
  }

  St expect_kind(Kind k) {
    const Kind got = VEL_TRY(peek());
    if (got != k) std::abort();  // caller must follow peek()
    pending_.reset();
    return {};
  }

  // Reads the head at p_ and returns its argument (info < 28 checked by peek).
  Res<std::uint64_t> head_arg() {
    const int info = b_[p_] & 0x1F;
    ++p_;
    // Values up to 23 sit in the head itself. Info 24 to 27 means that 1, 2, 4 or 8 bytes follow:
    // 19 01 00 has info 25, so n is 2 and the result is 256.
    if (info < 24) return static_cast<std::uint64_t>(info);
    const std::size_t n = std::size_t{1} << (info - 24);
    if (b_.size() - p_ < n) return base::err(eof());
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b_[p_ + i];
    p_ += n;
    return v;
  }

  // A count can never exceed the bytes left: every item takes at least one.
  St plausible_count(std::uint64_t n, bool map) {
    const std::uint64_t left = b_.size() - p_;
    // A map entry takes at least two bytes; comparing with left / 2 avoids doubling a huge n. With
    // 5 bytes left, a map of 3 entries is refused.
    if (n > left || (map && n > left / 2)) return base::err(eof());
    return {};
  }

  // Reads one block of known length, or joins the chunks of an indefinite-length string: 7F 61 61
  // 61 62 FF gives "ab". The output is cleared first, so nothing of its former content remains.
  St string_body(int major, std::string& out) {
    out.clear();
    if ((b_[p_] & 0x1F) != 31) {
      const std::uint64_t n = VEL_TRY(head_arg());
      // Compared with the bytes left, not as p_ + n, which could overflow for a large n.
      if (n > b_.size() - p_) return base::err(eof());
      out.assign(reinterpret_cast<const char*>(b_.data() + p_), static_cast<std::size_t>(n));
      p_ += static_cast<std::size_t>(n);
      return {};
    }
    ++p_;
    for (;;) {
      if (p_ >= b_.size()) return base::err(eof());
      if (b_[p_] == 0xFF) {
        ++p_;
        return {};
      }
      // Chunks must have the string's own major type and a definite length; info 31 is caught by
      // the >= 28 test, so chunks do not nest.
      if ((b_[p_] >> 5) != major || (b_[p_] & 0x1F) >= 28) {
        return base::err(make_error(Cat::kSyntax, "invalid chunk in indefinite-length string"));
      }
      const std::uint64_t n = VEL_TRY(head_arg());
      if (n > b_.size() - p_) return base::err(eof());
      out.append(reinterpret_cast<const char*>(b_.data() + p_), static_cast<std::size_t>(n));
      p_ += static_cast<std::size_t>(n);
    }
  }

  // Walks the same layout as string_body() but moves p_ without copying the contents.
  St skip_string(int major) {
    if ((b_[p_] & 0x1F) != 31) {
      const std::uint64_t n = VEL_TRY(head_arg());
      if (n > b_.size() - p_) return base::err(eof());
      p_ += static_cast<std::size_t>(n);
      return {};
    }
    ++p_;
    for (;;) {
      if (p_ >= b_.size()) return base::err(eof());
      if (b_[p_] == 0xFF) {
        ++p_;
        return {};
      }
      if ((b_[p_] >> 5) != major || (b_[p_] & 0x1F) >= 28) {
        return base::err(make_error(Cat::kSyntax, "invalid chunk in indefinite-length string"));
      }
      const std::uint64_t n = VEL_TRY(head_arg());
      if (n > b_.size() - p_) return base::err(eof());
      p_ += static_cast<std::size_t>(n);
    }
  }

  St begin(Kind k) {
    VEL_CHECK(expect_kind(k));
    if (stack_.size() + 1 > opts_.max_depth) {
      return base::err(make_error(Cat::kSyntax, "recursion limit exceeded"));
    }
    if ((b_[p_] & 0x1F) == 31) {
      // Steps over the head byte; head_arg() must not see info 31, which has no argument.
      ++p_;
      stack_.push_back(Frame{true, 0});
      return {};
    }
    const std::uint64_t n = VEL_TRY(head_arg());
    VEL_CHECK(plausible_count(n, k == Kind::kObject));
    stack_.push_back(Frame{false, n});
    return {};
  }

  // Needs an open container: after it has returned false the frame is gone, and another call would
  // refer to the parent. True promises that an item is due, not that its bytes are there; the next
  // peek() checks that.
  Res<bool> next_in_frame() {
    Frame& f = stack_.back();
    if (f.indefinite) {
      if (p_ >= b_.size()) return base::err(eof());
      if (b_[p_] == 0xFF) {
        ++p_;
        stack_.pop_back();
        return false;
      }
      return true;
    }
    if (f.left == 0) {
      stack_.pop_back();
      return false;
    }
    --f.left;
    return true;
  }

  static double half_to_double(std::uint16_t h) {
    const int exp = (h >> 10) & 0x1F;
    const int mant = h & 0x3FF;
    double v;
    // Exponent 0 has no implied leading 1, so the value is mant * 2^-24. Otherwise 1024 adds that
    // bit: 0x3C00 has exponent 15 and mantissa 0, and 1024 * 2^-10 is 1.
    if (exp == 0) v = std::ldexp(mant, -24);
    else if (exp != 31) v = std::ldexp(mant + 1024, exp - 25);
    else v = mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    return (h & 0x8000) ? -v : v;
  }

  BytesView b_;
  CborOptions opts_;
  std::size_t p_ = 0;
  std::optional<Kind> pending_;
  // One frame for each container opened by begin() and not yet read to its end; its size is the
  // current depth.
  std::vector<Frame> stack_;
};

// ------------------------------------------------------------ JSON value ----

class ValueReader final : public Reader {
 public:
  // Points at the caller's value and copies nothing, so the value must outlive the reader and stay
  // unchanged.
  ValueReader(const nlohmann::json& v, JsonOptions opts) : next_(&v), opts_(opts) {}

  Res<Kind> peek() override {
    if (next_ == nullptr) return base::err(make_error(Cat::kEof, "EOF while parsing a value"));
    switch (next_->type()) {
      case nlohmann::json::value_t::null: return Kind::kNull;
      case nlohmann::json::value_t::boolean: return Kind::kBool;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float: return Kind::kNumber;
      case nlohmann::json::value_t::string: return Kind::kString;
      case nlohmann::json::value_t::binary: return Kind::kBytes;
      case nlohmann::json::value_t::array: return Kind::kArray;
      case nlohmann::json::value_t::object: return Kind::kObject;
      case nlohmann::json::value_t::discarded: break;
    }
    return base::err(make_error(Cat::kSyntax, "expected value"));
  }
  St take_null() override {
    next_ = nullptr;
    return {};
  }
  // The caller must have got the matching kind from peek(), which also shows that next_ is not
  // null. The same holds for the other methods that read the value.
  St take_bool(bool& out) override {
    out = next_->get<bool>();
    next_ = nullptr;
    return {};
  }
  St take_number(Number& out) override {
    // is_number_integer() is true for unsigned values too, so this test has to come first.
    if (next_->is_number_unsigned()) {
      out = Number{Number::Type::kUnsigned, next_->get<std::uint64_t>(), 0};
    } else if (next_->is_number_integer()) {
      // A signed integer may still be positive. For a negative one, -(i + 1) fits even for the
      // smallest int64; -5 is stored as 4.
      const std::int64_t i = next_->get<std::int64_t>();
      out = i >= 0 ? Number{Number::Type::kUnsigned, static_cast<std::uint64_t>(i), 0}
                   : Number{Number::Type::kNegative, static_cast<std::uint64_t>(-(i + 1)), 0};
    } else {
      out = Number{Number::Type::kFloat, 0, next_->get<double>()};
    }
    next_ = nullptr;
    return {};
  }
  St take_string(std::string& out) override {
    out = next_->get_ref<const std::string&>();
    next_ = nullptr;
    return {};
  }
  St take_bytes(Bytes& out) override {
    const auto& b = next_->get_binary();
    out.assign(b.begin(), b.end());
    next_ = nullptr;
    return {};
  }
  St begin_array() override { return begin(); }
  St begin_object() override { return begin(); }
  Res<bool> next_element() override {
    Frame& f = stack_.back();
    if (f.it == f.container->cend()) {
      stack_.pop_back();
      return false;
    }
    // The child is set as next before the iterator moves on, so the frame already points past it
    // when the child is read.
    next_ = &*f.it;
    ++f.it;
    return true;
  }
  Res<KeyStep> next_key(std::string& key) override {
    Frame& f = stack_.back();
    if (f.it == f.container->cend()) {
      stack_.pop_back();
      return KeyStep::kEnd;
    }
    key = f.it.key();
    next_ = &f.it.value();
    ++f.it;
    return KeyStep::kKey;
  }
  // The tree is already parsed, so dropping the pointer passes over the value with everything
  // inside it.
  St skip() override {
    next_ = nullptr;
    return {};
  }
  // Fills no line or offset, as a value in memory has no place in a text; the path is what locates
  // the fault.
  Error make_error(Cat category, std::string message) const override {
    Error e;
    e.category = category;
    e.message = std::move(message);
    e.path = path_text();
    return e;
  }

 private:
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator it;
  };
  St begin() {
    if (stack_.size() + 1 > opts_.max_depth) return base::err(make_error(Cat::kSyntax, "recursion limit exceeded"));
    stack_.push_back(Frame{next_, next_->cbegin()});
    next_ = nullptr;
    return {};
  }
  // The value due next. It is null after that value has been taken, skipped or opened, until
  // next_element() or next_key() sets the following child.
  const nlohmann::json* next_;
  JsonOptions opts_;
  std::vector<Frame> stack_;
};

std::string describe_kind_only(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
    case Kind::kBytes: return "byte array";
    default: return "value";
  }
}

// Reads a number and checks it against an unsigned range.
St read_unsigned(Reader& r, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  const Kind k = VEL_TRY(r.peek());
  if (k != Kind::kNumber) return base::err(r.invalid_type(expected));
  Number n;
  VEL_CHECK(r.take_number(n));
  // A float is a wrong type even when it is whole, like 3.0, while an integer out of range is a
  // wrong value: 300 read as u8 gives "invalid value: integer `300`, expected u8".
  if (n.type == Number::Type::kFloat) {
    return base::err(r.data_error("invalid type: " + n.describe() + ", expected " + std::string(expected)));
  }
  // For a negative number u is not the value itself, so the type is tested as well as the limit.
  if (n.type == Number::Type::kNegative || n.u > max) return base::err(r.invalid_value(n.describe(), expected));
  out = n.u;
  return {};
}

}  // namespace

// ---------------------------------------------------------------- Error ----

std::string Error::to_string() const {
  if (line != 0) return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  // A data error in binary input is about the meaning of a value, and its message goes out without
  // an offset.
  if (binary && category != Category::kData) return message + " at offset " + std::to_string(offset);
  return message;
}

std::string Error::to_string_with_path() const {
  if (path.empty()) return to_string();
  return path + ": " + to_string();
}

std::string Number::describe() const {
  switch (type) {
    case Type::kUnsigned: return "integer `" + u64_text(u) + "`";
    case Type::kNegative: return "integer `" + negative_text(u) + "`";
    case Type::kFloat: return "floating point `" + f64_text(f) + "`";
  }
  return {};
}

// ---------------------------------------------------------------- Reader ----

Reader::Segment& Reader::next_segment() {
  Segment& s = path_len_ < kInlineSegments ? inline_segments_[path_len_] : more_segments_.emplace_back();
  ++path_len_;
  return s;
}

void Reader::push_key(std::string_view key) {
  Segment& s = next_segment();
  // Each push_ function sets the type and the one member that goes with it; path_text() reads no
  // other member of the segment.
  s.type = Segment::Type::kKey;
  s.key.assign(key);
}

void Reader::push_field(std::string_view name) {
  Segment& s = next_segment();
  s.type = Segment::Type::kField;
  s.field = name;
}

void Reader::push_index(std::size_t index) {
  Segment& s = next_segment();
  s.type = Segment::Type::kIndex;
  s.index = index;
}

std::string Reader::path_text() const {
  std::string out;
  for (std::size_t i = 0; i < path_len_; ++i) {
    const Segment& s = i < kInlineSegments ? inline_segments_[i] : more_segments_[i - kInlineSegments];
    if (s.type == Segment::Type::kIndex) {
      out += "[" + std::to_string(s.index) + "]";
    } else {
      // Names are joined by a dot and indexes attach directly: field inner, index 2, field name
      // gives inner[2].name.
      if (!out.empty()) out += ".";
      out += s.type == Segment::Type::kKey ? std::string_view(s.key) : s.field;
    }
  }
  return out;
}

// Takes a scalar so that the message can quote it: true where text is due gives "invalid type:
// boolean `true`, expected a string". If the value itself is malformed, that error is returned
// instead. The scalar is consumed, so the caller cannot read it again.
Error Reader::invalid_type(std::string_view expected) {
  std::string found;
  auto k = peek();
  if (!k) return std::move(k).error();
  switch (*k) {
    case Kind::kNull: {
      if (auto s = take_null(); !s) return std::move(s).error();
      found = "null";
      break;
    }
    case Kind::kBool: {
      bool b = false;
      if (auto s = take_bool(b); !s) return std::move(s).error();
      found = std::string("boolean `") + (b ? "true" : "false") + "`";
      break;
    }
    case Kind::kNumber: {
      Number n;
      if (auto s = take_number(n); !s) return std::move(s).error();
      found = n.describe();
      break;
    }
    case Kind::kString: {
      std::string v;
      if (auto s = take_string(v); !s) return std::move(s).error();
      found = "string " + quote(v);
      break;
    }
    default:
      // Containers and byte strings are named, not consumed.
      found = describe_kind_only(*k);
      break;
  }
  return data_error("invalid type: " + found + ", expected " + std::string(expected));
}

Error Reader::invalid_value(std::string_view found, std::string_view expected) const {
  return data_error("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

Error Reader::invalid_length(std::size_t length, std::string_view expected) const {
  return data_error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

namespace detail {
std::string struct_expect(std::string_view name) { return "struct " + std::string(name); }
std::string struct_len_expect(std::string_view name, std::size_t n) {
  return "struct " + std::string(name) + " with " + std::to_string(n) + " elements";
}
Error trailing(const Reader& r) {
  Error e = r.make_error(Error::Category::kSyntax, "trailing characters");
  return e;
}
}  // namespace detail

// ---------------------------------------------------------------- values ----

St read_string(Reader& r, std::string& out) {
  // The kind is tested first because a take_ method of the JSON or CBOR reader aborts on another
  // kind. The other read_ functions follow the same order, so bad input ends in an error.
  const Kind k = VEL_TRY(r.peek());
  if (k != Kind::kString) return base::err(r.invalid_type("a string"));
  return r.take_string(out);
}

St read_bool(Reader& r, bool& out) {
  const Kind k = VEL_TRY(r.peek());
  if (k != Kind::kBool) return base::err(r.invalid_type("a boolean"));
  return r.take_bool(out);
}

St read_u8(Reader& r, std::uint8_t& out) {
  std::uint64_t v = 0;
  VEL_CHECK(read_unsigned(r, 0xFF, "u8", v));
  // Written after the range check, so a failed read leaves out as it was.
  out = static_cast<std::uint8_t>(v);
  return {};
}
St read_u16(Reader& r, std::uint16_t& out) {
  std::uint64_t v = 0;
  VEL_CHECK(read_unsigned(r, 0xFFFF, "u16", v));
  out = static_cast<std::uint16_t>(v);
  return {};
}
St read_u32(Reader& r, std::uint32_t& out) {
  std::uint64_t v = 0;
  VEL_CHECK(read_unsigned(r, 0xFFFFFFFFu, "u32", v));
  out = static_cast<std::uint32_t>(v);
  return {};
}
St read_u64(Reader& r, std::uint64_t& out) {
  // With the full 64-bit range as limit, just the kind, a float or a negative number can fail.
  return read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

St read_i64(Reader& r, std::int64_t& out) {
  const Kind k = VEL_TRY(r.peek());
  if (k != Kind::kNumber) return base::err(r.invalid_type("i64"));
  Number n;
  VEL_CHECK(r.take_number(n));
  switch (n.type) {
    case Number::Type::kFloat:
      return base::err(r.data_error("invalid type: " + n.describe() + ", expected i64"));
    case Number::Type::kUnsigned:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return base::err(r.invalid_value(n.describe(), "i64"));
      }
      out = static_cast<std::int64_t>(n.u);
      return {};
    case Number::Type::kNegative:
      // The same limit fits both signs, as u is one less than the magnitude: 2^63 - 1 stands for
      // -2^63.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return base::err(r.invalid_value(n.describe(), "i64"));
      }
      // Subtracting from -1 stays in range the whole way, even for the smallest int64.
      out = -1 - static_cast<std::int64_t>(n.u);
      return {};
  }
  return {};
}

St read_f64(Reader& r, double& out) {
  const Kind k = VEL_TRY(r.peek());
  if (k != Kind::kNumber) return base::err(r.invalid_type("f64"));
  Number n;
  VEL_CHECK(r.take_number(n));
  switch (n.type) {
    case Number::Type::kFloat: out = n.f; break;
    // Integers are accepted as well; beyond 2^53 they may be rounded.
    case Number::Type::kUnsigned: out = static_cast<double>(n.u); break;
    case Number::Type::kNegative: out = -1.0 - static_cast<double>(n.u); break;
  }
  return {};
}

St read_float_only(Reader& r, double& out) {
  const Kind k = VEL_TRY(r.peek());
  if (k != Kind::kNumber) return base::err(r.invalid_type("f64"));
  Number n;
  VEL_CHECK(r.take_number(n));
  // Unlike read_f64(), this refuses integers: 1 fails and 1.0 passes.
  if (n.type != Number::Type::kFloat) {
    return base::err(r.data_error("invalid type: " + n.describe() + ", expected f64"));
  }
  out = n.f;
  return {};
}

St read_bytes(Reader& r, Bytes& out) {
  const Kind k = VEL_TRY(r.peek());
  if (k != Kind::kBytes) return base::err(r.invalid_type("a byte array"));
  return r.take_bytes(out);
}

St read_value(Reader& r, nlohmann::json& out) {
  const Kind k = VEL_TRY(r.peek());
  switch (k) {
    case Kind::kNull:
      out = nullptr;
      return r.take_null();
    case Kind::kBool: {
      bool b = false;
      VEL_CHECK(r.take_bool(b));
      out = b;
      return {};
    }
    case Kind::kNumber: {
      Number n;
      VEL_CHECK(r.take_number(n));
      // Integers keep their type. A negative value below the int64 range, which CBOR can carry,
      // has no integer form in nlohmann::json and is stored as a double.
      if (n.type == Number::Type::kUnsigned) out = n.u;
      else if (n.type == Number::Type::kFloat) out = n.f;
      else if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        out = -1 - static_cast<std::int64_t>(n.u);
      else
        out = -1.0 - static_cast<double>(n.u);
      return {};
    }
    case Kind::kString: {
      std::string s;
      VEL_CHECK(r.take_string(s));
      out = std::move(s);
      return {};
    }
    case Kind::kBytes: {
      Bytes b;
      VEL_CHECK(r.take_bytes(b));
      out = nlohmann::json::binary(std::move(b));
      return {};
    }
    case Kind::kArray: {
      VEL_CHECK(r.begin_array());
      out = nlohmann::json::array();
      for (;;) {
        const bool more = VEL_TRY(r.next_element());
        if (!more) return {};
        nlohmann::json v;
        VEL_CHECK(read_value(r, v));  // bounded by the reader's depth limit
        out.push_back(std::move(v));
      }
    }
    case Kind::kObject: {
      VEL_CHECK(r.begin_object());
      out = nlohmann::json::object();
      std::string key;
      for (;;) {
        const KeyStep step = VEL_TRY(r.next_key(key));
        if (step == KeyStep::kEnd) return {};
        if (step == KeyStep::kOtherKey) {
          VEL_CHECK(r.skip());
          continue;
        }
        nlohmann::json v;
        VEL_CHECK(read_value(r, v));
        // A repeated key replaces the earlier value, so the last one wins.
        out[key] = std::move(v);
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------- entry ----

St parse_json(std::string_view text, const std::function<St(Reader&)>& fn, JsonOptions opts) {
  JsonReader r(text, opts);
  // The function has to consume the one whole value; what it leaves unread is reported by finish()
  // as trailing characters.
  VEL_CHECK(fn(r));
  return r.finish();
}

St parse_value(const nlohmann::json& value, const std::function<St(Reader&)>& fn, JsonOptions opts) {
  ValueReader r(value, opts);
  // No check afterwards: a value tree has no input behind it.
  return fn(r);
}

St parse_cbor(BytesView bytes, const std::function<St(Reader&)>& fn, CborOptions opts) {
  CborReader r(bytes, opts);
  VEL_CHECK(fn(r));
  // With allow_trailing set, bytes behind the value are left unread and are no error.
  if (!opts.allow_trailing && r.position() < bytes.size()) return base::err(detail::trailing(r));
  return {};
}

// ---------------------------------------------------------------- writer ----

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control character
    // below. As unsigned it is copied through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

void write_f64(std::string& out, double v) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits, then laid out like common JSON writers:
  // plain notation for decimal exponents in (-5, 16], else d.ddde±x.
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // scientific form has one fixed layout to take apart: 125 comes as 1.25e+02, so digits is 125
  // and exp10 is 2.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < epos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp10 = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  if (neg) out.push_back('-');
  const int len = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point relative to digits
  // Tested after the sign is written, so -0.0 keeps its minus.
  if (v == 0) {
    out += "0.0";
    return;
  }
  // Whole number: 1500 has digits 15 and kk 4, so two zeros and .0 follow. The .0 makes it read
  // back as a float.
  if (kk >= len && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits 125 and kk 2.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fraction: 0.00125 has digits 125 and kk -2, so two zeros go in front.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Very large or small: 1e17 has kk 18 and is written 1e17; 1.5e-7 has kk -6 and keeps its
    // point.
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

// Runs before each key and value. After a key it adds nothing, as the colon is already written;
// otherwise it puts a comma before each item but the first of the innermost container. With no
// container open it writes nothing.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  // Pushed after before_value(), which has to mark the parent's entry while that is still on top.
  has_items_.push_back(false);
  return *this;
}
Writer& Writer::end_object() {
  out_ += '}';
  // Needs an open container, as pop_back() on an empty stack is undefined.
  has_items_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}
Writer& Writer::end_array() {
  out_ += ']';
  has_items_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  before_value();
  write_string(out_, k);
  out_ += ':';
  // Makes the next value skip the comma step. The key itself has already set the mark, so the
  // following key gets a comma.
  after_key_ = true;
  return *this;
}
Writer& Writer::string(std::string_view s) {
  before_value();
  write_string(out_, s);
  return *this;
}
Writer& Writer::u64(std::uint64_t v) {
  before_value();
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::f64(double v) {
  before_value();
  write_f64(out_, v);
  return *this;
}
Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
// Copies the text in unchecked, so the caller must pass exactly one well-formed JSON value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}
Writer& Writer::strings(const std::vector<std::string>& v) {
  begin_array();
  for (const auto& s : v) string(s);
  return end_array();
}

}  // namespace base::json
