#pragma once
// Base58 with the Bitcoin alphabet (multibase "z"), as peer ids are written.
// Leading zero bytes map to leading '1's both ways.
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/decode_error.hpp"
#include "base/result.hpp"

namespace base {

std::string base58_encode(BytesView bytes);
// Errors: kInvalidCharacter with its position. Input longer than
// kBase58MaxText characters is refused (kTooLong): decoding is quadratic.
inline constexpr std::size_t kBase58MaxText = 4096;
Result<Bytes, DecodeError> base58_decode(std::string_view text);

}  // namespace base
