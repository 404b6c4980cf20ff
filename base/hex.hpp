#pragma once
// Hexadecimal: lower-case on output, either case on input.
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/decode_error.hpp"
#include "base/result.hpp"

namespace base {

std::string hex_encode(BytesView bytes);
// Errors: kOddLength (position = length), kInvalidCharacter (position of the byte).
Result<Bytes, DecodeError> hex_decode(std::string_view text);

}  // namespace base
