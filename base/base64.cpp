/*
 * Converts bytes to and from Base64 text with libsodium. Decoding takes two passes: validate()
 * walks the text and names the first fault, and what it accepts goes on to libsodium, which writes
 * the bytes. Encoding returns no error and calls libsodium directly.
 */
#include "base/base64.hpp"

#include <sodium.h>

namespace base {
namespace {

int sodium_variant(Base64 v) {
  switch (v) {
    case Base64::kStandard: return sodium_base64_VARIANT_ORIGINAL;
    case Base64::kStandardNoPad: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::kUrlSafe: return sodium_base64_VARIANT_URLSAFE;
    case Base64::kUrlSafeNoPad: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

bool padded(Base64 v) { return v == Base64::kStandard || v == Base64::kUrlSafe; }
bool url_safe(Base64 v) { return v == Base64::kUrlSafe || v == Base64::kUrlSafeNoPad; }

// Value of one alphabet character, or -1.
int sextet(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// libsodium decodes, but its error does not say where or why; this pass
// finds the first fault so the caller can report it.
Result<void, DecodeError> validate(std::string_view text, Base64 variant) {
  using K = DecodeError::Kind;
  const bool url = url_safe(variant);
  std::size_t data_len = text.size();
  // At most two signs are stripped, so "QQ==" leaves data_len at 2. A third one stays in the data,
  // and the loop below reports it as kBadPadding.
  if (padded(variant)) {
    while (data_len > 0 && text.size() - data_len < 2 && text[data_len - 1] == '=') --data_len;
  }
  for (std::size_t i = 0; i < data_len; ++i) {
    if (sextet(text[i], url) < 0) {
      return err(DecodeError{text[i] == '=' ? K::kBadPadding : K::kInvalidCharacter, i});
    }
  }
  const std::size_t rem = data_len % 4;
  // Four characters hold three bytes. A remainder of 2 or 3 holds one or two bytes, but a single
  // character has 6 bits, too few for one.
  if (rem == 1) return err(DecodeError{K::kTruncated, data_len});
  if (padded(variant)) {
    const std::size_t want_pad = rem == 0 ? 0 : 4 - rem;
    if (text.size() - data_len != want_pad) return err(DecodeError{K::kBadPadding, data_len});
  }
  if (rem != 0) {
    const int last = sextet(text[data_len - 1], url);
    // One byte uses 8 of 12 bits and two bytes use 16 of 18, leaving 4 or 2 spare. "QR==" fails: R
    // is 17, and 17 & 0x0f is 1.
    const int spare_mask = rem == 2 ? 0x0f : 0x03;
    if ((last & spare_mask) != 0) return err(DecodeError{K::kTrailingBits, data_len - 1});
  }
  return {};
}

}  // namespace

std::string base64_encode(BytesView bytes, Base64 variant) {
  const int v = sodium_variant(variant);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  out.resize(out.size() - 1);  // drop the terminating NUL
  return out;
}

Result<Bytes, DecodeError> base64_decode(std::string_view text, Base64 variant) {
  VEL_CHECK(validate(text, variant));
  // Upper bound, cut to len below: 7 characters get 6 bytes of room for the 5 they hold.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_variant(variant)) != 0) {
    // validate() accepted it; libsodium disagreeing is a bug, reported as such.
    return err(DecodeError{DecodeError::Kind::kInvalidCharacter, 0});
  }
  out.resize(len);
  return out;
}

}  // namespace base
