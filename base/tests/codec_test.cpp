/*
 * Pins down the hex, Base64, Base58 and varint codecs with fixed vectors, random round trips and
 * tables of malformed input. The error tables compare whole DecodeError values, so both the kind
 * of fault and its position are part of the tested contract. Random input comes from generators
 * with constant seeds, so a failing case comes back on the next run.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/base58.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/varint.hpp"

using base::Bytes;
using base::DecodeError;
using K = base::DecodeError::Kind;

namespace VELTHORNE_UNITY_ID {

// The generator is taken by reference, so successive calls continue one sequence instead of
// repeating the same bytes. The cast keeps the low eight bits of each draw.
Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}


TEST(Hex, EncodesLowerDecodesEitherCase) {
  EXPECT_EQ(base::hex_encode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*base::hex_decode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(*base::hex_decode(""), Bytes{});
}

// For a bad character the position is its index; for an odd length it is the length of the text, 3
// for "abc".
TEST(Hex, ErrorsNameTheFault) {
  struct Case { const char* text; DecodeError want; };
  const Case cases[] = {
      {"abc", {K::kOddLength, 3}},
      {"0g", {K::kInvalidCharacter, 1}},
      {"zz0", {K::kInvalidCharacter, 0}},  // bad character reported before odd length
      {"00 1", {K::kInvalidCharacter, 2}},
  };
  for (const auto& c : cases) {
    auto r = base::hex_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
  EXPECT_EQ(base::hex_decode("0g").error().to_string(), "invalid character at position 1");
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, enc] : vectors) {
    EXPECT_EQ(base::base64_encode(base::as_bytes(plain)), enc);
    EXPECT_EQ(*base::base64_decode(enc), base::to_bytes(plain));
    // Unpadded text is the padded form without its '=' signs: "Zg==" becomes "Zg". It can be
    // decoded below with the URL-safe alphabet because none of these vectors contains one of the
    // two characters on which the alphabets differ.
    std::string nopad(enc);
    while (!nopad.empty() && nopad.back() == '=') nopad.pop_back();
    EXPECT_EQ(base::base64_encode(base::as_bytes(plain), base::Base64::kStandardNoPad), nopad);
    EXPECT_EQ(*base::base64_decode(nopad, base::Base64::kUrlSafeNoPad), base::to_bytes(plain));
  }
}

TEST(Base64, AlphabetsDiffer) {
  // These bytes are chosen to hit both differing characters: fb ff splits into the six-bit groups
  // 62, 63 and 60, and 62 and 63 are '+' and '/' in one alphabet, '-' and '_' in the other.
  const Bytes b{0xfb, 0xff};
  EXPECT_EQ(base::base64_encode(b, base::Base64::kStandard), "+/8=");
  EXPECT_EQ(base::base64_encode(b, base::Base64::kUrlSafe), "-_8=");
  EXPECT_FALSE(base::base64_decode("-_8=", base::Base64::kStandard));
  EXPECT_FALSE(base::base64_decode("+/8=", base::Base64::kUrlSafe));
}

// Padding faults report the index where the data characters end, so "Zg=" gives 2 and "Zm8=="
// gives 3. Spare-bit faults report the last data character: in "Zh==" the 'h' is 33, binary
// 100001, and its low four bits belong to no byte and must be zero.
TEST(Base64, StrictDecoding) {
  struct Case { const char* text; base::Base64 v; DecodeError want; };
  const Case cases[] = {
      {"Zg", base::Base64::kUrlSafe, {K::kBadPadding, 2}},          // padding missing
      {"Zg=", base::Base64::kUrlSafe, {K::kBadPadding, 2}},         // padding short
      {"Zm8==", base::Base64::kUrlSafe, {K::kBadPadding, 3}},       // padding long
      {"Zh==", base::Base64::kUrlSafe, {K::kTrailingBits, 1}},      // non-zero spare bits
      {"Zm9=", base::Base64::kUrlSafe, {K::kTrailingBits, 2}},
      {"Z===", base::Base64::kUrlSafe, {K::kBadPadding, 1}},        // '=' too early
      {"Zg==", base::Base64::kUrlSafeNoPad, {K::kBadPadding, 2}},   // padding not allowed
      {"Z", base::Base64::kUrlSafeNoPad, {K::kTruncated, 1}},
      {"Zm 9v", base::Base64::kStandard, {K::kInvalidCharacter, 2}},
      {"Zm9v\n", base::Base64::kStandard, {K::kInvalidCharacter, 4}},
  };
  for (const auto& c : cases) {
    auto r = base::base64_decode(c.text, c.v);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text << " got " << r.error().to_string();
  }
}

TEST(Base64, RoundTripsEveryLengthAndVariant) {
  std::mt19937 rng(7);
  for (auto v : {base::Base64::kStandard, base::Base64::kStandardNoPad, base::Base64::kUrlSafe,
                 base::Base64::kUrlSafeNoPad}) {
    // Consecutive lengths run through all three remainders modulo 3, and with them each amount of
    // padding.
    for (std::size_t n = 0; n < 70; ++n) {
      const Bytes b = random_bytes(rng, n);
      const std::string t = base::base64_encode(b, v);
      auto d = base::base64_decode(t, v);
      ASSERT_TRUE(d) << t << ": " << d.error().to_string();
      EXPECT_EQ(*d, b);
    }
  }
  // A 64-byte Ed25519 signature is 88 padded characters.
  EXPECT_EQ(base::base64_encode(Bytes(64, 1), base::Base64::kUrlSafe).size(), 88u);
}

// Each leading zero byte becomes one '1', as in 00 00 01 giving "112". The rest is a base-58
// number: 0x61 is 97, or 1 * 58 + 39, which gives the digits '2' and 'g'.
TEST(Base58, KnownVectors) {
  const std::pair<Bytes, const char*> vectors[] = {
      {{}, ""},
      {{0x00}, "1"},
      {{0x00, 0x00, 0x01}, "112"},
      {base::to_bytes("hello world"), "StV1DL6CwTryKyV"},
      {{0x61}, "2g"},
      {{0x62, 0x62, 0x62}, "a3gV"},
      {{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base::base58_encode(bytes), text);
    auto d = base::base58_decode(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*d, bytes) << text;
  }
}

TEST(Base58, RejectsOutsideAlphabetAndHugeInput) {
  for (auto [text, pos] : {std::pair{"0abc", 0}, {"abIc", 2}, {"abOc", 2}, {"abl", 2}, {"ab+", 2}}) {
    auto r = base::base58_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), (DecodeError{K::kInvalidCharacter, static_cast<std::size_t>(pos)})) << text;
  }
  // '2' is a valid digit, so the length, one character over the limit, is the only reason to
  // refuse this text.
  EXPECT_EQ(base::base58_decode(std::string(base::kBase58MaxText + 1, '2')).error().kind, K::kTooLong);
}

TEST(Base58, RoundTripsWithLeadingZeros) {
  std::mt19937 rng(11);
  for (std::size_t n = 0; n < 80; ++n) {
    Bytes b = random_bytes(rng, n);
    // Random data seldom starts with zeros, so two are forced in once there are at least three
    // bytes; they carry no numeric value and would vanish if the codec did not count them.
    if (n > 2) b[0] = b[1] = 0;
    auto d = base::base58_decode(base::base58_encode(b));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, b);
  }
}

// Seven bits go into each byte, lowest first, with the top bit set on all but the last. For 300
// the low seven bits are 0x2c, stored as 0xac, and the remaining 2 follows. The largest vector, 63
// one bits, fills exactly nine bytes.
TEST(Varint, Encodings) {
  const std::pair<std::uint64_t, Bytes> vectors[] = {
      {0, {0x00}}, {1, {0x01}}, {127, {0x7f}}, {128, {0x80, 0x01}}, {255, {0xff, 0x01}},
      {300, {0xac, 0x02}}, {16384, {0x80, 0x80, 0x01}},
      {(1ull << 63) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
  };
  for (const auto& [v, bytes] : vectors) {
    EXPECT_EQ(base::varint_encode(v), bytes);
    EXPECT_EQ(base::varint_size(v), bytes.size());
    auto d = base::varint_decode(bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, v);
    EXPECT_EQ(d->length, bytes.size());
  }
}

// The length lets a caller find the next item; the 0xff after the number must neither be consumed
// nor cause an error.
TEST(Varint, DecodeStopsAtFirstItem) {
  const Bytes b{0xac, 0x02, 0xff};
  auto d = base::varint_decode(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value, 300u);
  EXPECT_EQ(d->length, 2u);
}

// Truncation reports the input length, and an overlong form reports the index of its needless
// final zero byte.
TEST(Varint, RejectsBadEncodings) {
  struct Case { Bytes in; DecodeError want; };
  const Case cases[] = {
      {{}, {K::kTruncated, 0}},
      {{0x80}, {K::kTruncated, 1}},
      {{0x81, 0x80}, {K::kTruncated, 2}},
      {{0x80, 0x00}, {K::kOverlong, 1}},                    // 0 written in two bytes
      {{0xff, 0x80, 0x00}, {K::kOverlong, 2}},
      {Bytes(9, 0xff), {K::kTooLong, 9}},                   // would need a tenth byte
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, {K::kTooLong, 9}},
  };
  for (const auto& c : cases) {
    auto r = base::varint_decode(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << r.error().to_string();
  }
}

}  // namespace
