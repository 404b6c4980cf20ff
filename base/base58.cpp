/*
 * Converts between bytes and Base58 text by treating the input as one big-endian number and
 * changing its base digit by digit. Leading zeros add nothing to that number, so both directions
 * count them first and put them back separately.
 */
#include "base/base58.hpp"

#include <array>

namespace base {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Inverse of the alphabet, built at compile time; -1 marks characters outside it.
constexpr std::array<std::int8_t, 256> make_index() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 58; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kIndex = make_index();

}  // namespace

std::string base58_encode(BytesView bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // log(256)/log(58) ~ 1.366: upper bound of output digits.
  std::vector<std::uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
  std::size_t used = 0;  // digits in use, least significant at the end
  // Each round multiplies the number by 256 and adds a byte. For {1, 0}: the digit 1 becomes 256 =
  // 4*58 + 24, giving digits 4 and 24, "5R".
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    std::size_t j = 0;
    // A zero carry is not enough to stop: the digits in use must all be multiplied.
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  std::string out(zeros, '1');
  out.reserve(zeros + used);
  for (std::size_t k = digits.size() - used; k < digits.size(); ++k) out.push_back(kAlphabet[digits[k]]);
  return out;
}

Result<Bytes, DecodeError> base58_decode(std::string_view text) {
  if (text.size() > kBase58MaxText) return err(DecodeError{DecodeError::Kind::kTooLong, kBase58MaxText});
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // log(58)/log(256) ~ 0.733: upper bound of output bytes.
  std::vector<std::uint8_t> bytes((text.size() - ones) * 733 / 1000 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = ones; i < text.size(); ++i) {
    const int d = kIndex[static_cast<unsigned char>(text[i])];
    // The position counts from the start of the text, leading ones included.
    if (d < 0) return err(DecodeError{DecodeError::Kind::kInvalidCharacter, i});
    unsigned carry = static_cast<unsigned>(d);
    std::size_t j = 0;
    for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  Bytes out(ones, 0);
  // Only the used tail is copied, so spare zeros in the oversized buffer do not turn into extra
  // leading bytes.
  out.insert(out.end(), bytes.end() - static_cast<std::ptrdiff_t>(used), bytes.end());
  return out;
}

}  // namespace base
