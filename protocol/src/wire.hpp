#pragma once
// Writers of the records' wire forms: CBOR with preferred (shortest) heads
// and the shortest exact float width, and compact / indented JSON with keys in
// the order the caller writes them. Hand-written rather than a generic CBOR
// library so that key order, head widths and half floats are exactly ours.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "protocol/src/sig.hpp"

namespace protocol {

class CborWriter {
 public:
  // One item head: major type (0-7) and argument in the shortest encoding.
  void head(std::uint8_t major, std::uint64_t arg);
  void uint(std::uint64_t v) { head(0, v); }
  void text(std::string_view s);
  void bytes(base::BytesView b);
  // Half, single or double precision: the shortest that holds v exactly.
  void f64(double v);
  void boolean(bool v) { out_.push_back(v ? 0xF5 : 0xF4); }
  void null() { out_.push_back(0xF6); }
  void map(std::size_t entries) { head(5, entries); }
  void array(std::size_t items) { head(4, items); }
  void opt_text(const std::optional<std::string>& s) {
    if (s) text(*s);
    else null();
  }

  const base::Bytes& data() const { return out_; }
  base::Bytes take() { return std::move(out_); }

 private:
  base::Bytes out_;
};

// Map-entry helpers: key, then value.
void cbor_write_header(CborWriter& w, std::uint8_t major, std::uint64_t arg);
void cbor_field_str(CborWriter& w, std::string_view key, std::string_view value);
void cbor_field_opt_str(CborWriter& w, std::string_view key, const std::optional<std::string>& value);
void cbor_field_u32(CborWriter& w, std::string_view key, std::uint32_t value);
void cbor_field_u64(CborWriter& w, std::string_view key, std::uint64_t value);
void cbor_field_sig_alg(CborWriter& w, std::uint8_t sig_alg);
void cbor_field_f64(CborWriter& w, std::string_view key, double value);
void cbor_field_bool(CborWriter& w, std::string_view key, bool value);
void cbor_write_str_array(CborWriter& w, const std::vector<std::string>& items);

// Compact JSON object writer: "{" entries "}" with "," between entries.
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_.push_back('{'); }
  JsonObject& str(std::string_view key, std::string_view value);
  JsonObject& opt_str(std::string_view key, const std::optional<std::string>& value);
  JsonObject& u64(std::string_view key, std::uint64_t value);
  JsonObject& opt_u64(std::string_view key, const std::optional<std::uint64_t>& value);
  JsonObject& sig_alg(std::uint8_t value) { return u64("sig_alg", value); }
  JsonObject& f64(std::string_view key, double value);  // null when not finite
  JsonObject& boolean(std::string_view key, bool value);
  JsonObject& str_array(std::string_view key, const std::vector<std::string>& items);
  // A value already written as JSON text.
  JsonObject& raw(std::string_view key, std::string_view json);
  // Starts an entry and leaves the value to the caller.
  std::string& key(std::string_view key);
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// The helper names of the shared conventions, for callers that build by hand.
void json_field_str(std::string& out, bool& first, std::string_view key, std::string_view value);
void json_field_opt_str(std::string& out, bool& first, std::string_view key, const std::optional<std::string>& value);
void json_field_u64(std::string& out, bool& first, std::string_view key, std::uint64_t value);
inline void json_field_u32(std::string& out, bool& first, std::string_view key, std::uint32_t v) { json_field_u64(out, first, key, v); }
inline void json_field_u16(std::string& out, bool& first, std::string_view key, std::uint16_t v) { json_field_u64(out, first, key, v); }
void json_field_sig_alg(std::string& out, bool& first, std::uint8_t value);
void json_field_f64(std::string& out, bool& first, std::string_view key, double value);
void json_field_bool(std::string& out, bool& first, std::string_view key, bool value);

// Indented JSON (files written by other layers): each entry is a line break,
// `indent` spaces, the key, ": " and the value; "," after every entry but the last.
void json_pretty_field_str(std::string& out, bool& first, int indent, std::string_view key, std::string_view value);
void json_pretty_field_u32(std::string& out, bool& first, int indent, std::string_view key, std::uint32_t value);
void json_pretty_field_u64(std::string& out, bool& first, int indent, std::string_view key, std::uint64_t value);

// Reads a record whose CBOR form must be a map (leading tags skipped; the
// positional array form is a JSON-only convenience).
template <typename T>
base::json::Res<T> cbor_map_record(base::BytesView bytes, const base::json::StructSpec<T>& spec, T defaults,
                                   base::json::CborOptions opts) {
  T out = std::move(defaults);
  auto s = base::json::parse_cbor(
      bytes,
      [&](base::json::Reader& r) -> base::json::St {
        const base::json::Kind k = VEL_TRY(r.peek());
        if (k != base::json::Kind::kObject) return base::err(r.invalid_type("struct " + std::string(spec.name)));
        return base::json::read_struct(r, spec, out);
      },
      opts);
  if (!s) return base::err(std::move(s).error());
  return out;
}

}  // namespace protocol
