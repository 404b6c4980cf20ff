#pragma once
// Length-prefixed protobuf framing shared by hop, stop, DCUtR and AutoNAT:
// one uvarint byte count, then the message. The length is checked against the
// limit before the body is looked at. Pure functions.
#include <cstddef>
#include <optional>

#include "base/bytes.hpp"
#include "base/varint.hpp"

namespace p2p::relay {

inline base::Bytes frame(base::BytesView message) {
  base::Bytes out;
  base::varint_append(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

enum class FrameStatus { kComplete, kIncomplete, kTooLarge, kMalformed };

struct FrameResult {
  FrameStatus status = FrameStatus::kIncomplete;
  base::BytesView message;  // kComplete: the body
  std::size_t consumed = 0; // kComplete: prefix + body
};

// Looks for one frame at the start of `in` (more bytes may follow it).
inline FrameResult unframe(base::BytesView in, std::size_t max_size) {
  FrameResult r;
  if (in.empty()) return r;
  auto len = base::varint_decode(in);
  if (!len) {
    // A prefix cut short is incomplete; an overlong or too long one is not.
    if (len.error().kind != base::DecodeError::Kind::kTruncated) r.status = FrameStatus::kMalformed;
    return r;
  }
  if (len->value > max_size) {
    r.status = FrameStatus::kTooLarge;
    return r;
  }
  if (in.size() - len->length < len->value) return r;
  r.status = FrameStatus::kComplete;
  r.message = in.subspan(len->length, static_cast<std::size_t>(len->value));
  r.consumed = len->length + static_cast<std::size_t>(len->value);
  return r;
}

}  // namespace p2p::relay
