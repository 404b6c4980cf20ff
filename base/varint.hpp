#pragma once
// Unsigned varint (multiformats/unsigned-varint): LEB128, minimal encoding,
// at most 9 bytes (63 bits of value).
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/decode_error.hpp"
#include "base/result.hpp"

namespace base {

inline constexpr std::size_t kVarintMaxBytes = 9;

struct VarintDecoded {
  std::uint64_t value;
  std::size_t length;  // bytes consumed
};

// Appends the encoding of `value` to `out`. `value` must be < 2^63.
void varint_append(Bytes& out, std::uint64_t value);
Bytes varint_encode(std::uint64_t value);
std::size_t varint_size(std::uint64_t value);

// Reads one varint from the front of `in`. Errors: kTruncated (input ended
// with the continuation bit set; position = bytes seen), kOverlong (trailing
// zero group), kTooLong (a tenth byte would be needed).
Result<VarintDecoded, DecodeError> varint_decode(BytesView in);

}  // namespace base
