#pragma once
// Strict record reader for JSON text and CBOR bytes, and the JSON text writer
// helpers every record uses.
//
// One pull-reader interface (`Reader`) with two implementations, so a record
// is described once and read from either form with the same rules:
//   - keys are exact; keys a record does not know are skipped with their
//     value (iteratively: any nesting, no stack growth);
//   - a known key given twice: "duplicate field `{}`";
//   - a required key absent: "missing field `{}`";
//   - a record may also come as an array of its field values in order; a
//     too-short array: "invalid length {}, expected struct X with N elements",
//     a too-long one: "trailing characters";
//   - null (CBOR: null or undefined) reads as absent for optional members
//     (use `read_opt`);
//   - JSON: arrays and objects that are read nest at most 127 levels
//     ("recursion limit exceeded"); CBOR: 256 levels, skipped values included.
// JSON errors end with " at line L column C" (see `Error::to_string`).
//
// Not thread-safe: a Reader belongs to one call. The functions are pure.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace base::json {

struct Error {
  enum class Category {
    kSyntax,  // malformed input, trailing characters, nesting too deep
    kEof,     // input ended inside a value
    kData,    // well-formed input that does not fit the record
  };
  Category category = Category::kData;
  std::string message;  // the cause without position, e.g. "missing field `role`"
  std::string path;     // "messages[1].tool_calls[0]"; empty at the root
  std::size_t line = 0;    // JSON: 1-based line of the last consumed byte; 0 = none
  std::size_t column = 0;  // JSON: bytes consumed on that line
  std::size_t offset = 0;  // bytes consumed when the error was noticed
  bool binary = false;     // CBOR input: syntax errors name the offset

  bool is_syntax() const { return category != Category::kData; }
  // message + " at line L column C" (JSON), message (CBOR data errors),
  // message + " at offset N" (CBOR syntax errors).
  std::string to_string() const;
  // to_string() prefixed with "path: " when the failure lies inside a field.
  std::string to_string_with_path() const;
  bool operator==(const Error&) const = default;
};

template <typename T>
using Res = base::Result<T, Error>;
using St = base::Status<Error>;

// What the next value is.
enum class Kind { kNull, kBool, kNumber, kString, kBytes, kArray, kObject };

// A number as read: non-negative integer, negative integer, or float.
struct Number {
  enum class Type { kUnsigned, kNegative, kFloat };
  Type type = Type::kUnsigned;
  std::uint64_t u = 0;    // kUnsigned: the value; kNegative: -1 - value
  double f = 0;           // kFloat
  // "integer `5`", "integer `-3`", "floating point `1.5`" (for error texts).
  std::string describe() const;
};

// Result of `Reader::next_key`.
enum class KeyStep { kEnd, kKey, kOtherKey };

// Pull reader over one input. Every value that `peek` announces must be fully
// consumed (take_*, a begin_* ... end loop, or skip) before the next one.
class Reader {
 public:
  virtual ~Reader() = default;

  // Kind of the next value, without consuming it (CBOR: leading tags skipped).
  virtual Res<Kind> peek() = 0;
  virtual St take_null() = 0;
  virtual St take_bool(bool& out) = 0;
  virtual St take_number(Number& out) = 0;
  virtual St take_string(std::string& out) = 0;
  virtual St take_bytes(Bytes& out) = 0;  // CBOR byte strings only

  // Containers that are read count against the depth limit.
  virtual St begin_array() = 0;
  // true: an element follows; false: the array ended (and was consumed).
  virtual Res<bool> next_element() = 0;
  virtual St begin_object() = 0;
  // kKey: `key` holds the next key and its value follows; kOtherKey (CBOR
  // only): a key that is not a text was consumed, its value follows; kEnd: the
  // object ended and was consumed.
  virtual Res<KeyStep> next_key(std::string& key) = 0;
  // As next_key, the key as a view: into the input where it can be (JSON keys
  // without escapes), else into `scratch`. Valid until the next call on this
  // reader or the next change of `scratch`.
  virtual Res<KeyStep> next_key_view(std::string_view& key, std::string& scratch) {
    auto step = next_key(scratch);
    if (step && *step == KeyStep::kKey) key = scratch;
    return step;
  }

  // Consumes the next value whatever it is, without recursion.
  virtual St skip() = 0;

  // True for CBOR input (where integers and floats are distinct kinds).
  virtual bool binary() const { return false; }

  // An error at the current position, carrying the current path.
  virtual Error make_error(Error::Category category, std::string message) const = 0;

  // Path bookkeeping for error texts (used by the readers below).
  void push_key(std::string_view key);  // copied
  // A key whose text outlives its place on the path (a field name of a
  // StructSpec): not copied.
  void push_field(std::string_view name);
  void push_index(std::size_t index);
  void pop_path() {
    if (--path_len_ >= kInlineSegments) more_segments_.pop_back();
  }
  std::string path_text() const;

  Error data_error(std::string message) const { return make_error(Error::Category::kData, std::move(message)); }
  // "invalid type: {found}, expected {expected}"; consumes the value to describe it.
  Error invalid_type(std::string_view expected);
  // "invalid value: {found}, expected {expected}".
  Error invalid_value(std::string_view found, std::string_view expected) const;
  Error invalid_length(std::size_t length, std::string_view expected) const;

 private:
  struct Segment {
    enum class Type : std::uint8_t { kIndex, kKey, kField };
    Type type = Type::kIndex;
    std::string key;         // kKey
    std::string_view field;  // kField
    std::size_t index = 0;   // kIndex
  };
  // A Reader is made per input and records nest only a few levels, so the
  // first levels live in place (no allocation on the success path).
  static constexpr std::size_t kInlineSegments = 8;
  Segment& next_segment();
  Segment inline_segments_[kInlineSegments];
  std::vector<Segment> more_segments_;
  std::size_t path_len_ = 0;
};

// ---- Value readers (out-parameter style, for use inside field readers) ----

St read_string(Reader& r, std::string& out);            // expected "a string"
St read_bool(Reader& r, bool& out);                     // expected "a boolean"
St read_u8(Reader& r, std::uint8_t& out);               // expected "u8"
St read_u16(Reader& r, std::uint16_t& out);             // expected "u16"
St read_u32(Reader& r, std::uint32_t& out);             // expected "u32"
St read_u64(Reader& r, std::uint64_t& out);             // expected "u64"
St read_i64(Reader& r, std::int64_t& out);              // expected "i64"
St read_f64(Reader& r, double& out);                    // any number; expected "f64"
// A float only: integers are an invalid type ("expected f64").
St read_float_only(Reader& r, double& out);
St read_bytes(Reader& r, Bytes& out);                   // CBOR byte string; expected "a byte array"
// Any value as a generic JSON value (objects keep keys sorted, a repeated key
// keeps its last value); counts against the depth limit.
St read_value(Reader& r, nlohmann::json& out);

// null (CBOR null/undefined) → nullopt; otherwise `inner`.
template <typename T, typename F>
St read_opt(Reader& r, std::optional<T>& out, F&& inner) {
  auto k = r.peek();
  if (!k) return base::err(std::move(k).error());
  if (*k == Kind::kNull) {
    out.reset();
    return r.take_null();
  }
  T v{};
  if (auto s = inner(r, v); !s) return s;
  out = std::move(v);
  return {};
}

// A sequence; each element read with `elem(r, T&)`. Expected "a sequence".
template <typename T, typename F>
St read_seq(Reader& r, std::vector<T>& out, F&& elem) {
  auto k = r.peek();
  if (!k) return base::err(std::move(k).error());
  if (*k != Kind::kArray) return base::err(r.invalid_type("a sequence"));
  if (auto s = r.begin_array(); !s) return s;
  out.clear();
  for (std::size_t i = 0;; ++i) {
    auto more = r.next_element();
    if (!more) return base::err(std::move(more).error());
    if (!*more) return {};
    r.push_index(i);
    T v{};
    if (auto s = elem(r, v); !s) return s;
    r.pop_path();
    out.push_back(std::move(v));
  }
}

// ---- Declarative struct reader ----

enum class Presence { kRequired, kOptional };

template <typename T>
struct Field {
  std::string_view name;
  Presence presence;
  std::function<St(Reader&, T&)> read;
};

// A record: its type name (for "struct X" and "struct X with N elements") and
// its fields in declaration (= positional) order.
template <typename T>
struct StructSpec {
  std::string_view name;
  std::vector<Field<T>> fields;
};

namespace detail {
std::string struct_expect(std::string_view name);                  // "struct X"
std::string struct_len_expect(std::string_view name, std::size_t n);  // "struct X with N elements"
Error trailing(const Reader& r);
}  // namespace detail

// Reads one record from an object or a positional array into `out`, which the
// caller has filled with the defaults of the optional fields. Nothing else is
// accepted ("invalid type: ..., expected struct X").
template <typename T>
St read_struct(Reader& r, const StructSpec<T>& spec, T& out) {
  auto k = r.peek();
  if (!k) return base::err(std::move(k).error());
  const std::size_t n = spec.fields.size();
  if (*k == Kind::kObject) {
    if (auto s = r.begin_object(); !s) return s;
    // Records rarely have more than 64 fields: a bit mask then, no heap.
    std::uint64_t seen_bits = 0;
    std::vector<bool> seen_more(n > 64 ? n : 0, false);
    auto seen = [&](std::size_t j) { return n > 64 ? static_cast<bool>(seen_more[j]) : ((seen_bits >> j) & 1u) != 0; };
    auto mark = [&](std::size_t j) {
      if (n > 64) seen_more[j] = true;
      else seen_bits |= std::uint64_t{1} << j;
    };
    std::string scratch;
    std::string_view key;
    for (;;) {
      auto step = r.next_key_view(key, scratch);
      if (!step) return base::err(std::move(step).error());
      if (*step == KeyStep::kEnd) break;
      std::size_t i = n;
      if (*step == KeyStep::kKey) {
        for (std::size_t j = 0; j < n; ++j) {
          if (spec.fields[j].name == key) { i = j; break; }
        }
      }
      if (i == n) {
        if (auto s = r.skip(); !s) return s;
        continue;
      }
      if (seen(i)) return base::err(r.data_error("duplicate field `" + std::string(key) + "`"));
      mark(i);
      r.push_field(spec.fields[i].name);
      if (auto s = spec.fields[i].read(r, out); !s) return s;
      r.pop_path();
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (!seen(j) && spec.fields[j].presence == Presence::kRequired) {
        return base::err(r.data_error("missing field `" + std::string(spec.fields[j].name) + "`"));
      }
    }
    return {};
  }
  if (*k == Kind::kArray) {
    if (auto s = r.begin_array(); !s) return s;
    std::size_t count = 0;
    bool ended = false;
    for (std::size_t j = 0; j < n; ++j) {
      if (!ended) {
        auto more = r.next_element();
        if (!more) return base::err(std::move(more).error());
        ended = !*more;
      }
      if (ended) {
        if (spec.fields[j].presence == Presence::kRequired) {
          return base::err(r.invalid_length(count, detail::struct_len_expect(spec.name, n)));
        }
        continue;
      }
      r.push_index(j);
      if (auto s = spec.fields[j].read(r, out); !s) return s;
      r.pop_path();
      ++count;
    }
    if (!ended) {
      auto more = r.next_element();
      if (!more) return base::err(std::move(more).error());
      if (*more) return base::err(detail::trailing(r));
    }
    return {};
  }
  return base::err(r.invalid_type(detail::struct_expect(spec.name)));
}

// ---- Readers over inputs ----

struct JsonOptions {
  std::size_t max_depth = 127;  // containers read; skipped values not counted
};
struct CborOptions {
  std::size_t max_depth = 256;  // every container, skipped ones included
  bool allow_trailing = false;  // bytes after the item are ignored when true
  // When non-zero: map keys must be definite-length and at most this long.
  std::size_t max_key_bytes = 0;
};

// Reads the whole text with `fn(Reader&)`; only JSON white space may follow
// the value ("trailing characters" otherwise).
St parse_json(std::string_view text, const std::function<St(Reader&)>& fn, JsonOptions opts = {});
// Reads one CBOR item from the start of `bytes` with `fn(Reader&)`.
St parse_cbor(BytesView bytes, const std::function<St(Reader&)>& fn, CborOptions opts = {});

// Reads an already parsed value with `fn(Reader&)` (e.g. to try the variants
// of an untagged enum on a value read whole with `read_value`). Errors carry
// the path but no line or column.
St parse_value(const nlohmann::json& value, const std::function<St(Reader&)>& fn, JsonOptions opts = {});

// Convenience: a record read by `read_struct` from JSON or CBOR.
template <typename T>
Res<T> struct_from_json(std::string_view text, const StructSpec<T>& spec, T defaults = T{},
                        JsonOptions opts = {}) {
  T out = std::move(defaults);
  auto s = parse_json(text, [&](Reader& r) { return read_struct(r, spec, out); }, opts);
  if (!s) return base::err(std::move(s).error());
  return out;
}
template <typename T>
Res<T> struct_from_cbor(BytesView bytes, const StructSpec<T>& spec, T defaults = T{},
                        CborOptions opts = {}) {
  T out = std::move(defaults);
  auto s = parse_cbor(bytes, [&](Reader& r) { return read_struct(r, spec, out); }, opts);
  if (!s) return base::err(std::move(s).error());
  return out;
}

// ---- JSON text writing ----

// Appends `s` as a JSON string: quote and backslash escaped; \b \t \n \f \r;
// other control characters as \u00XX (lower-case hex); everything else as is.
void write_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);
// Appends a finite double as the shortest text that reads back to the same
// value ("1.0", "0.1", "1e20", "1.5e-7"); a non-finite value as null.
void write_f64(std::string& out, double v);

// Compact JSON appended in the order it is written; commas and colons are
// placed by the writer. Keys are written as given (escaped).
//   Writer w(out);
//   w.begin_object().key("ok").boolean(true).key("n").u64(3).end_object();  // {"ok":true,"n":3}
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& u64(std::uint64_t v);
  Writer& f64(double v);  // write_f64: null when not finite
  Writer& boolean(bool v);
  Writer& null();
  Writer& raw(std::string_view json);  // a value already written as JSON text
  // An array of strings.
  Writer& strings(const std::vector<std::string>& v);

 private:
  void before_value();
  std::string& out_;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;
};

}  // namespace base::json
