/*
 * Converts bytes to lower-case hex text and back. Decoding checks the characters with nibble(),
 * then the length, and converts after both hold, so the conversion loop needs no error path.
 */
#include "base/hex.hpp"

namespace base {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(BytesView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Result<Bytes, DecodeError> hex_decode(std::string_view text) {
  // Characters are checked before the length so the error names the first bad byte.
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (nibble(text[i]) < 0) return err(DecodeError{DecodeError::Kind::kInvalidCharacter, i});
  }
  // "abc" fails here with position 3, while "abz" has already failed above at position 2.
  if (text.size() % 2 != 0) return err(DecodeError{DecodeError::Kind::kOddLength, text.size()});
  for (std::size_t i = 0; i < out.size(); ++i) {
    // "4f" gives 4 << 4 | 15, which is 0x4f.
    out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return out;
}

}  // namespace base
