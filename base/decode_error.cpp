/*
 * Turns a DecodeError into display text: kind picks the phrase, and some phrases add position.
 */
#include "base/decode_error.hpp"

namespace base {

std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::kInvalidCharacter: return "invalid character at position " + std::to_string(position);
    // Here position holds the text length, so hex text of five digits reads "odd length 5".
    case Kind::kOddLength: return "odd length " + std::to_string(position);
    case Kind::kBadPadding: return "bad padding at position " + std::to_string(position);
    case Kind::kTrailingBits: return "non-zero trailing bits at position " + std::to_string(position);
    case Kind::kTruncated: return "input truncated after " + std::to_string(position) + " bytes";
    case Kind::kOverlong: return "overlong varint";
    case Kind::kTooLong: return "input too long";
    case Kind::kOverflow: return "value overflows";
  }
  // Reached only when kind holds no listed value.
  return "decode error";
}

}  // namespace base
