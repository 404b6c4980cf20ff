#pragma once
// Base64 in the four RFC 4648 forms libsodium offers. Decoding is strict:
// no white space, canonical padding for padded forms, no padding for unpadded
// ones, zero trailing bits.
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/decode_error.hpp"
#include "base/result.hpp"

namespace base {

enum class Base64 {
  kStandard,       // "+/" with "=" padding
  kStandardNoPad,  // "+/" without padding
  kUrlSafe,        // "-_" with "=" padding
  kUrlSafeNoPad,   // "-_" without padding
};

std::string base64_encode(BytesView bytes, Base64 variant = Base64::kStandard);
Result<Bytes, DecodeError> base64_decode(std::string_view text, Base64 variant = Base64::kStandard);

}  // namespace base
