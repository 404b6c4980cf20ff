#pragma once
// A minimal protobuf (proto2 wire format) reader and writer for the handful of
// small messages the stack exchanges (public keys, Noise payloads, identify).
// Generated code would pull in libprotobuf for five fields per message; this
// reads every wire type (fixed values little-endian, as protobuf stores them).
// Pure functions on byte views; no state, thread-safe.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/varint.hpp"

namespace p2p::pb {

enum class WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

struct Field {
  std::uint32_t number = 0;
  WireType type = WireType::kVarint;
  std::uint64_t varint = 0;    // kVarint
  base::BytesView bytes;       // kLen (view into the input)
  std::uint64_t fixed = 0;     // kFixed64, kFixed32
};

// Walks the fields of one message. `next()` returns nullopt at the end or on
// malformed input; check `failed()` to tell the two apart.
class Reader {
 public:
  explicit Reader(base::BytesView in) : in_(in) {}

  std::optional<Field> next() {
    if (failed_ || in_.empty()) return std::nullopt;
    auto key = read_varint();
    if (!key) return fail();
    Field f;
    if ((*key >> 3) == 0 || (*key >> 3) > 0x1fffffff) return fail();
    f.number = static_cast<std::uint32_t>(*key >> 3);
    switch (*key & 7) {
      case 0: {
        auto v = read_varint();
        if (!v) return fail();
        f.type = WireType::kVarint;
        f.varint = *v;
        return f;
      }
      case 1:
        if (in_.size() < 8) return fail();
        f.type = WireType::kFixed64;
        f.fixed = read_fixed(8);
        return f;
      case 2: {
        auto n = read_varint();
        if (!n || *n > in_.size()) return fail();
        f.type = WireType::kLen;
        f.bytes = in_.first(static_cast<std::size_t>(*n));
        in_ = in_.subspan(static_cast<std::size_t>(*n));
        return f;
      }
      case 5:
        if (in_.size() < 4) return fail();
        f.type = WireType::kFixed32;
        f.fixed = read_fixed(4);
        return f;
      default:
        return fail();
    }
  }
  bool failed() const { return failed_; }

 private:
  std::optional<Field> fail() {
    failed_ = true;
    return std::nullopt;
  }
  std::uint64_t read_fixed(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | in_[i];
    in_ = in_.subspan(n);
    return v;
  }
  // Protobuf varints may be up to 10 bytes; minimal encoding is not required.
  std::optional<std::uint64_t> read_varint() {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 10 && i < in_.size(); ++i) {
      v |= static_cast<std::uint64_t>(in_[i] & 0x7f) << (7 * i);
      if ((in_[i] & 0x80) == 0) {
        in_ = in_.subspan(i + 1);
        return v;
      }
    }
    return std::nullopt;
  }
  base::BytesView in_;
  bool failed_ = false;
};

class Writer {
 public:
  void varint_field(std::uint32_t number, std::uint64_t v) {
    raw_varint((static_cast<std::uint64_t>(number) << 3) | 0);
    raw_varint(v);
  }
  void bytes_field(std::uint32_t number, base::BytesView b) {
    raw_varint((static_cast<std::uint64_t>(number) << 3) | 2);
    raw_varint(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void string_field(std::uint32_t number, std::string_view s) { bytes_field(number, base::as_bytes(s)); }
  void fixed64_field(std::uint32_t number, std::uint64_t v) {
    raw_varint((static_cast<std::uint64_t>(number) << 3) | 1);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  base::Bytes take() { return std::move(out_); }
  const base::Bytes& bytes() const { return out_; }

 private:
  void raw_varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  base::Bytes out_;
};

}  // namespace p2p::pb
