/*
 * Checks, encodes and compares the short texts that signed records are made of, and builds the
 * text their signatures cover. The field checks refuse a line feed because SigningText writes one
 * line per field without escaping, so a record has to pass them before its signing text can be
 * relied on. The hex and base64 helpers wrap the base decoders and turn their errors into a
 * CredentialError or a plain string, depending on the kind of caller. debug_quote and trim_unicode
 * share one decoder that gets past malformed UTF-8 byte by byte.
 */
#include "protocol/src/conventions.hpp"

#include <charconv>
#include <cmath>

#include "base/base58.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "protocol/src/ledger_text.hpp"

namespace protocol {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which in well-formed text is
// the number of scalars: "é" is two bytes but counts as one.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The scalar at s[i]; where the bytes there are not well-formed UTF-8, the
// one byte stands for itself (its value taken as a code point), so quoting
// and trimming still walk arbitrary bytes.
std::size_t decode_or_byte(std::string_view s, std::size_t i, std::uint32_t& cp) {
  if (const std::size_t n = base::utf8::decode(s, i, cp)) return n;
  cp = static_cast<unsigned char>(s[i]);
  return 1;
}

std::string newline_error(std::string_view field, std::string_view value) {
  return std::string(field) + " contains a newline: " + debug_quote(value);
}

}  // namespace

std::string debug_quote(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = decode_or_byte(value, i, cp);
    switch (cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
          out += "\\u{";
          std::string h;
          do {
            h.insert(h.begin(), kHex[cp & 0xF]);
            cp >>= 4;
          } while (cp != 0);
          out += h + "}";
        } else {
          // Copies the source bytes, not a re-encoding of cp, so a malformed byte such as 0xFF
          // passes through unchanged.
          out.append(value.substr(i, n));
        }
    }
    // The escape branch may have shifted cp down to zero, so the step uses the byte length n.
    i += n;
  }
  out += "\"";
  return out;
}

base::Status<CredentialError> check_text_field_chars(std::string_view value, std::string_view field) {
  // A value "x\nissued_at=5" would otherwise read as two fields in the signing text. The newline
  // test comes first, so a value that is also too long is reported for its newline.
  if (value.find('\n') != std::string_view::npos) return base::err(CredentialError::malformed(newline_error(field, value)));
  if (scalar_count(value) > kMaxFieldChars) {
    return base::err(CredentialError::malformed(std::string(field) + " exceeds " + std::to_string(kMaxFieldChars) + " chars"));
  }
  return {};
}

base::Status<CredentialError> check_text_field_bytes(std::string_view value, std::string_view field) {
  if (value.find('\n') != std::string_view::npos) return base::err(CredentialError::malformed(newline_error(field, value)));
  if (value.size() > kMaxFieldBytes) {
    return base::err(CredentialError::malformed(std::string(field) + " exceeds " + std::to_string(kMaxFieldBytes) + " bytes"));
  }
  return {};
}

base::Result<Ed25519PublicKey, std::string> parse_public_key_hex_text(std::string_view text) {
  auto bytes = base::hex_decode(text);
  if (!bytes) return base::err("bad public_key hex: " + bytes.error().to_string());
  // The length has to be settled before the copy below, which writes into a fixed 32-byte array.
  if (bytes->size() != 32) {
    return base::err("bad ed25519 public_key: expected 32 bytes, got " + std::to_string(bytes->size()));
  }
  Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!ed25519_key_is_valid(key)) return base::err(std::string("bad ed25519 public_key: not a valid curve point"));
  return key;
}

base::Result<Ed25519PublicKey, CredentialError> parse_ed25519_public_key_hex(std::string_view text) {
  auto r = parse_public_key_hex_text(text);
  if (!r) return base::err(CredentialError::crypto(std::move(r).error()));
  return *r;
}

std::string base64url_encode(base::BytesView bytes) { return base::base64_encode(bytes, base::Base64::kUrlSafe); }

base::Result<base::Bytes, CredentialError> base64url_decode(std::string_view text) {
  auto r = base::base64_decode(text, base::Base64::kUrlSafe);
  if (!r) return base::err(CredentialError::crypto("base64 decode: " + r.error().to_string()));
  return std::move(r).value();
}

base::Result<base::Bytes, std::string> magnet_base64_decode(std::string_view text) {
  auto r = base::base64_decode(text, base::Base64::kUrlSafe);
  if (!r) return base::err("base64 decode failed: " + r.error().to_string());
  return std::move(r).value();
}

base::Result<Ed25519Signature, CredentialError> wrap_sign_error(base::Result<Ed25519Signature, base::Error> r) {
  if (!r) return base::err(CredentialError::crypto("sign failed: " + r.error().message));
  return *r;
}

std::string public_key_hex(const Ed25519PublicKey& key) { return base::hex_encode(key); }

bool same_key_text(std::string_view a, std::string_view b) {
  auto da = base::hex_decode(a);
  auto db = base::hex_decode(b);
  // Decoding first makes "0A" and "0a" equal. The text comparison below is reached when at least
  // one side is not hex, and it folds ASCII letters alone.
  if (da && db) return *da == *db;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

SigningText& SigningText::text(std::string_view key, std::string_view value) {
  // The separator goes in front of each field, so the text starts with the bare tag and has no
  // trailing line feed. The other appenders format their value and go through here.
  text_.push_back('\n');
  text_.append(key);
  text_.push_back('=');
  text_.append(value);
  return *this;
}
SigningText& SigningText::num(std::string_view key, std::uint64_t value) { return text(key, std::to_string(value)); }
SigningText& SigningText::boolean(std::string_view key, bool value) { return text(key, value ? "true" : "false"); }
SigningText& SigningText::f64(std::string_view key, double value) { return text(key, float_positional_text(value)); }

std::string float_positional_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  // signbit also sees the sign of -0.0, which a comparison with zero would miss.
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0) return out + "0";
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that read back as the same
  // double. The rest of the function only moves the decimal point: 12.25 arrives as "1.225e+01",
  // giving digits "1225" and exponent 1, so point is 2 and the result is "12.25".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < epos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp10 = 0;
  const char* eb = sci.data() + epos + 1;
  // from_chars accepts a leading minus but not a plus.
  if (*eb == '+') ++eb;
  std::from_chars(eb, sci.data() + sci.size(), exp10);
  const int point = exp10 + 1;  // digits before the decimal point
  const int len = static_cast<int>(digits.size());
  // The value is below 1: 1e-7 has exponent -7, so point is -6 and six zeros go between "0." and
  // the digit.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= len) {
    out += digits;
    out.append(static_cast<std::size_t>(point - len), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::uint32_t cp = 0;
    const std::size_t n = decode_or_byte(s, b, cp);
    if (!text::is_unicode_space(cp)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last scalar.
    std::size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    std::uint32_t cp = 0;
    const std::size_t n = decode_or_byte(s, st, cp);
    // The scalar must end exactly at e. If it does not, the tail is malformed and trimming stops
    // there, leaving those bytes in place.
    if (st + n != e || !text::is_unicode_space(cp)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

// substr clamps the count, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace protocol
