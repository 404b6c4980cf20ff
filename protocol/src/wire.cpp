/*
 * Builds CBOR and JSON by appending to a growing buffer. CborWriter picks the shortest head for
 * lengths and integers and the narrowest exact width for floats. The cbor_field helpers write a
 * key and a value but no map head, so the caller must first announce the matching number of
 * entries. In JSON, a first-entry flag, held by JsonObject or by the caller, decides whether a
 * comma precedes an entry. The free json functions write no braces; those are left to the caller.
 */
#include "protocol/src/wire.hpp"

#include <cmath>
#include <cstring>

#include "base/json.hpp"

namespace protocol {

namespace {

// The half-precision bits of v when v is exactly representable, else nullopt.
std::optional<std::uint16_t> exact_half(double v) {
  // signbit also sees the sign of negative zero, which v < 0 would miss; -0.0 becomes 0x8000.
  const std::uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  // Sign and payload of a NaN are dropped, so every NaN is written as the same three bytes, F9 7E
  // 00.
  if (std::isnan(v)) return std::uint16_t{0x7E00};
  if (std::isinf(v)) return static_cast<std::uint16_t>(sign | 0x7C00);
  const double a = std::fabs(v);
  if (a == 0) return sign;
  int e = 0;
  const double m = std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  // Normal halves: value = 1.f * 2^(e-1) with e-1 in [-14, 15], 10 fraction bits.
  if (e - 1 >= -14 && e - 1 <= 15) {
    // Scaling puts the 11 significant bits a normal half can hold before the binary point; a
    // fraction left over means v needs more. For 1.5, m = 0.75 and e = 1, so scaled = 1536,
    // exp_bits = 15 and the result is 0x3C00 + 512 = 0x3E00.
    const double scaled = std::ldexp(m, 11);  // 11 significant bits
    if (scaled != std::floor(scaled)) return std::nullopt;
    const auto sig = static_cast<std::uint32_t>(scaled);  // in [1024, 2048)
    const auto exp_bits = static_cast<std::uint32_t>(e - 1 + 15);
    return static_cast<std::uint16_t>(sign | (exp_bits << 10) | (sig - 1024));
  }
  if (e - 1 < -14) {
    // Subnormal: value = f * 2^-24 with f < 1024.
    const double f = std::ldexp(a, 24);
    // 2^-24 gives f = 1 and is the smallest half; 2^-25 gives 0.5 and is refused, leaving it to a
    // wider format.
    if (f != std::floor(f) || f >= 1024) return std::nullopt;
    return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(f));
  }
  // Reached for magnitudes of 65536 and up, beyond the exponent range of a half.
  return std::nullopt;
}

// Clears the flag as a side effect, so it must start as true for each object and be called once
// per entry.
void comma(std::string& out, bool& first) {
  if (!first) out.push_back(',');
  first = false;
}

void key_text(std::string& out, std::string_view key) {
  base::json::write_string(out, key);
  out.push_back(':');
}

// The comma ends the previous entry's line, before the line break. Nothing follows the value, so
// the caller writes the last line break and the closing brace.
void pretty_key(std::string& out, bool& first, int indent, std::string_view key) {
  comma(out, first);
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent), ' ');
  base::json::write_string(out, key);
  out += ": ";
}

}  // namespace

// The first byte holds the major type in its top three bits and, below them, either the argument
// itself (under 24) or a code for how many bytes follow. Major 0 with 500 needs two bytes, so it
// gives 19 01 F4.
void CborWriter::head(std::uint8_t major, std::uint64_t arg) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    out_.push_back(static_cast<std::uint8_t>(m | arg));
    return;
  }
  int n;
  std::uint8_t info;
  if (arg <= 0xFF) { n = 1; info = 24; }
  else if (arg <= 0xFFFF) { n = 2; info = 25; }
  else if (arg <= 0xFFFFFFFFull) { n = 4; info = 26; }
  else { n = 8; info = 27; }
  out_.push_back(static_cast<std::uint8_t>(m | info));
  // Most significant byte first, as CBOR requires, unlike the little-endian database values.
  for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

// The length counts bytes, not characters, and the text is copied without a UTF-8 check.
void CborWriter::text(std::string_view s) {
  head(3, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void CborWriter::bytes(base::BytesView b) {
  head(2, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

// Tries half, then single, then double, and takes the first that loses nothing: 1.5 becomes F9 3E
// 00, while 0.1 has no exact shorter form and takes nine bytes starting with FB.
void CborWriter::f64(double v) {
  if (auto h = exact_half(v)) {
    out_.push_back(0xF9);
    out_.push_back(static_cast<std::uint8_t>(*h >> 8));
    out_.push_back(static_cast<std::uint8_t>(*h));
    return;
  }
  const auto f = static_cast<float>(v);
  // NaN would fail this comparison, but exact_half has already handled it.
  if (static_cast<double>(f) == v) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    out_.push_back(0xFA);
    for (int i = 3; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return;
  }
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  out_.push_back(0xFB);
  for (int i = 7; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void cbor_write_header(CborWriter& w, std::uint8_t major, std::uint64_t arg) { w.head(major, arg); }
void cbor_field_str(CborWriter& w, std::string_view key, std::string_view value) {
  w.text(key);
  w.text(value);
}
void cbor_field_opt_str(CborWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.text(key);
  w.opt_text(value);
}
// Gives the same bytes as the u64 helper for equal values, since head chooses the width by value
// and not by type.
void cbor_field_u32(CborWriter& w, std::string_view key, std::uint32_t value) {
  w.text(key);
  w.uint(value);
}
void cbor_field_u64(CborWriter& w, std::string_view key, std::uint64_t value) {
  w.text(key);
  w.uint(value);
}
void cbor_field_sig_alg(CborWriter& w, std::uint8_t sig_alg) { cbor_field_u64(w, "sig_alg", sig_alg); }
void cbor_field_f64(CborWriter& w, std::string_view key, double value) {
  w.text(key);
  w.f64(value);
}
void cbor_field_bool(CborWriter& w, std::string_view key, bool value) {
  w.text(key);
  w.boolean(value);
}
// Writes the array alone, without a key; inside a map the caller must write the key first.
void cbor_write_str_array(CborWriter& w, const std::vector<std::string>& items) {
  w.array(items.size());
  for (const auto& s : items) w.text(s);
}

// Returns the shared output after the colon. Exactly one JSON value must be appended before the
// next entry starts, or the object is malformed.
std::string& JsonObject::key(std::string_view k) {
  comma(out_, first_);
  key_text(out_, k);
  return out_;
}
JsonObject& JsonObject::str(std::string_view k, std::string_view value) {
  base::json::write_string(key(k), value);
  return *this;
}
// An absent value still writes its key, with null, so readers find the entry either way.
JsonObject& JsonObject::opt_str(std::string_view k, const std::optional<std::string>& value) {
  if (value) return str(k, *value);
  key(k) += "null";
  return *this;
}
JsonObject& JsonObject::u64(std::string_view k, std::uint64_t value) {
  key(k) += std::to_string(value);
  return *this;
}
JsonObject& JsonObject::opt_u64(std::string_view k, const std::optional<std::uint64_t>& value) {
  key(k) += value ? std::to_string(*value) : std::string("null");
  return *this;
}
JsonObject& JsonObject::f64(std::string_view k, double value) {
  base::json::write_f64(key(k), value);
  return *this;
}
JsonObject& JsonObject::boolean(std::string_view k, bool value) {
  key(k) += value ? "true" : "false";
  return *this;
}
// An empty list gives [], not null.
JsonObject& JsonObject::str_array(std::string_view k, const std::vector<std::string>& items) {
  std::string& o = key(k);
  o.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) o.push_back(',');
    base::json::write_string(o, items[i]);
  }
  o.push_back(']');
  return *this;
}
// The text is appended unchecked, so it must be one complete JSON value.
JsonObject& JsonObject::raw(std::string_view k, std::string_view json) {
  key(k) += json;
  return *this;
}

// Produces the same entry as JsonObject::str, but with the output and the flag owned by the
// caller, who must pass the same pair for all entries of one object.
void json_field_str(std::string& out, bool& first, std::string_view key, std::string_view value) {
  comma(out, first);
  key_text(out, key);
  base::json::write_string(out, value);
}
void json_field_opt_str(std::string& out, bool& first, std::string_view key, const std::optional<std::string>& value) {
  comma(out, first);
  key_text(out, key);
  if (value) base::json::write_string(out, *value);
  else out += "null";
}
void json_field_u64(std::string& out, bool& first, std::string_view key, std::uint64_t value) {
  comma(out, first);
  key_text(out, key);
  out += std::to_string(value);
}
void json_field_sig_alg(std::string& out, bool& first, std::uint8_t value) { json_field_u64(out, first, "sig_alg", value); }
void json_field_f64(std::string& out, bool& first, std::string_view key, double value) {
  comma(out, first);
  key_text(out, key);
  base::json::write_f64(out, value);
}
void json_field_bool(std::string& out, bool& first, std::string_view key, bool value) {
  comma(out, first);
  key_text(out, key);
  out += value ? "true" : "false";
}

void json_pretty_field_str(std::string& out, bool& first, int indent, std::string_view key, std::string_view value) {
  pretty_key(out, first, indent, key);
  base::json::write_string(out, value);
}
void json_pretty_field_u32(std::string& out, bool& first, int indent, std::string_view key, std::uint32_t value) {
  pretty_key(out, first, indent, key);
  out += std::to_string(value);
}
void json_pretty_field_u64(std::string& out, bool& first, int indent, std::string_view key, std::uint64_t value) {
  pretty_key(out, first, indent, key);
  out += std::to_string(value);
}

}  // namespace protocol
