/*
 * Writes and reads integers in groups of seven bits, lowest first, where a set top bit means
 * another byte follows.
 */
#include "base/varint.hpp"

namespace base {

// For example, 300 gives AC 02: the low seven bits with the top bit set, then 300 >> 7 = 2.
void varint_append(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

Bytes varint_encode(std::uint64_t value) {
  Bytes out;
  varint_append(out, value);
  return out;
}

std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

Result<VarintDecoded, DecodeError> varint_decode(BytesView in) {
  using K = DecodeError::Kind;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Stopping before a tenth byte keeps the shift at 56 or less.
    if (i == kVarintMaxBytes) return err(DecodeError{K::kTooLong, i});
    const std::uint8_t b = in[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A last byte of zero (after the first) adds nothing: not minimal.
      if (b == 0 && i > 0) return err(DecodeError{K::kOverlong, i});
      return VarintDecoded{value, i + 1};
    }
  }
  // Nine bytes that all ask for more are too long, not truncated; empty input is truncated at
  // position 0.
  if (in.size() >= kVarintMaxBytes) return err(DecodeError{K::kTooLong, kVarintMaxBytes});
  return err(DecodeError{K::kTruncated, in.size()});
}

}  // namespace base
