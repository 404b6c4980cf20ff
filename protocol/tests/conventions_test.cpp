/*
 * Fixes the low-level text and byte rules that cards and credentials are built on: field limits,
 * quoting in errors, key and base64 parsing, peer ids, signing text, trimming, and the CBOR and
 * JSON writers. The tests are independent and mostly compare against literal output. Signatures
 * cover these bytes, so a change in the signing text or its number format would make existing
 * signatures fail.
 */
#include "protocol/src/conventions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/hex.hpp"
#include "protocol/src/wire.hpp"

namespace VELTHORNE_UNITY_ID {

using protocol::CredentialError;

// The status text carries a prefix for the kind of error, such as "malformed: ", so the expected
// strings below include it.
std::string err_text(const base::Status<CredentialError>& s) { return s ? "ok" : s.error().to_string(); }

TEST(FieldChecks, LimitsAndNewlines) {
  const std::string four_byte = "\xF0\x9F\x98\x80";  // one scalar, four bytes
  std::string label128, label129;
  // 128 scalars of four bytes come to 512 bytes and still pass, which shows that this limit counts
  // characters. One more ASCII letter makes 129 and fails.
  for (int i = 0; i < 128; ++i) label128 += four_byte;
  label129 = label128 + "x";
  EXPECT_EQ(label128.size(), 512u);
  EXPECT_EQ(err_text(protocol::check_text_field_chars(label128, "swarm_label")), "ok");
  EXPECT_EQ(err_text(protocol::check_text_field_chars(label129, "swarm_label")), "malformed: swarm_label exceeds 128 chars");
  // The byte variant counts bytes instead, and its limit is inclusive: 256 passes and 257 does
  // not.
  EXPECT_EQ(err_text(protocol::check_text_field_bytes(std::string(256, 'k'), "member_public_key")), "ok");
  EXPECT_EQ(err_text(protocol::check_text_field_bytes(std::string(257, 'k'), "member_public_key")),
            "malformed: member_public_key exceeds 256 bytes");
  // A carriage return is allowed, since signing text lines are split by \n alone.
  EXPECT_EQ(err_text(protocol::check_text_field_chars("a\rb", "label")), "ok");
  EXPECT_EQ(err_text(protocol::check_text_field_bytes("a\rb", "label")), "ok");
  EXPECT_EQ(err_text(protocol::check_text_field_chars("", "label")), "ok");
  EXPECT_EQ(err_text(protocol::check_text_field_chars("a\nb\t\"\\\x01", "label")),
            "malformed: label contains a newline: \"a\\nb\\t\\\"\\\\\\u{1}\"");
  EXPECT_EQ(err_text(protocol::check_text_field_bytes("x\n", "member_velthorne_peer_id")),
            "malformed: member_velthorne_peer_id contains a newline: \"x\\n\"");
}

// Bytes that are not UTF-8 are quoted one at a time as their own value;
// overlong forms and surrogates are not scalars.
TEST(DebugQuote, BytesThatAreNotUtf8) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"\x85", "\"\\u{85}\""},                        // lone continuation byte in the C1 range
      {"\xC3\xA9\xFF", "\"\xC3\xA9\xFF\""},              // valid scalar, then a byte kept as is
      {"\xC2\x85", "\"\\u{85}\""},                    // U+0085 itself
      {"\xC0\x8A", "\"\xC0\\u{8a}\""},                // overlong newline
      {std::string("\xC0\x80", 2), "\"\xC0\\u{80}\""},  // overlong NUL
      {"\xED\xA0\x80", "\"\xED\xA0\\u{80}\""},          // surrogate
      {"\xE2\x82", "\"\xE2\\u{82}\""},                // truncated
  };
  // A failing case is labelled in hex, because its input may not print as text.
  for (const auto& c : cases) EXPECT_EQ(protocol::debug_quote(c.in), c.want) << base::hex_encode(base::as_bytes(c.in));
}

TEST(KeysAndSignatures, ParsingTexts) {
  // A valid key (RFC 8032 test 1).
  const std::string key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(protocol::parse_ed25519_public_key_hex(key));
  EXPECT_TRUE(protocol::parse_ed25519_public_key_hex(upper));
  // 63 digits cannot pair up into bytes, so the hex step fails. The 62 digits further down are
  // valid hex for 31 bytes and fail later, as a key of the wrong length, with a different message.
  auto odd = protocol::parse_ed25519_public_key_hex(key.substr(0, 63));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string().rfind("crypto error: bad public_key hex: ", 0), 0u) << odd.error().to_string();
  auto bad_char = protocol::parse_ed25519_public_key_hex("zz" + key.substr(2));
  ASSERT_FALSE(bad_char);
  // The text member holds the message without the "crypto error: " prefix that to_string adds.
  EXPECT_EQ(bad_char.error().text.rfind("bad public_key hex: ", 0), 0u);
  auto short_key = protocol::parse_ed25519_public_key_hex(key.substr(0, 62));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().text.rfind("bad ed25519 public_key: ", 0), 0u);
  // All-zero bytes are not a usable key (small order).
  auto zero = protocol::parse_ed25519_public_key_hex(std::string(64, '0'));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text.rfind("bad ed25519 public_key: ", 0), 0u);

  const base::Bytes sig(64, 0xAB);
  const std::string padded = protocol::base64url_encode(sig);
  // 64 bytes are 21 groups of three plus one byte left over, so 22 groups of four characters, the
  // last ending in "==".
  ASSERT_EQ(padded.size(), 88u);
  EXPECT_EQ(padded.substr(86), "==");
  EXPECT_TRUE(protocol::base64url_decode(padded));
  // Padding is required: the same characters without "==" are refused.
  auto unpadded = protocol::base64url_decode(padded.substr(0, 86));
  ASSERT_FALSE(unpadded);
  EXPECT_EQ(unpadded.error().to_string().rfind("crypto error: base64 decode: ", 0), 0u);
  // The magnet decoder is just as strict, but its error is a plain string with its own wording.
  auto magnet = protocol::magnet_base64_decode(padded.substr(0, 86));
  ASSERT_FALSE(magnet);
  EXPECT_EQ(magnet.error().rfind("base64 decode failed: ", 0), 0u);
  // Standard alphabet characters are not URL-safe base64.
  EXPECT_FALSE(protocol::base64url_decode("ab+/"));

  // Hex case is ignored when comparing keys; a different last byte still makes them differ.
  EXPECT_TRUE(protocol::same_key_text(key, upper));
  EXPECT_FALSE(protocol::same_key_text(key, key.substr(0, 62) + "00"));
}

TEST(Libp2pPeerId, DerivedFromKey) {
  // Every Ed25519 peer id starts with "12D3KooW" (identity multihash of 36 bytes).
  const auto pk = protocol::ed25519_public_key(protocol::Ed25519Seed{});
  const std::string id = protocol::libp2p_peer_id_text(pk);
  EXPECT_EQ(id.rfind("12D3KooW", 0), 0u) << id;
  // The id encodes 38 bytes: a two-byte multihash head and 36 bytes of payload. The leading zero
  // byte becomes a single "1" and the other 37 bytes take 51 base58 digits.
  EXPECT_EQ(id.size(), 52u);
}

TEST(SigningText, LayoutAndFloats) {
  protocol::SigningText t("tag");
  // Lines are joined by a newline with none at the end. Values go in unescaped, so "x=y" gives
  // a=x=y, and an empty value still leaves its name behind.
  t.num("sig_alg", 1).text("a", "x=y").boolean("b", false).f64("f", 50.0).text("e", "");
  EXPECT_EQ(t.str(), "tag\nsig_alg=1\na=x=y\nb=false\nf=50\ne=");

  // Numbers are written without an exponent and without a trailing .0, and negative zero keeps its
  // sign. For example, 1e21 becomes a 1 followed by 21 zeros, and 1e-7 becomes 0.0000001.
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1.0, "1"},
               {0.0, "0"},
               {-0.0, "-0"},
               {12.25, "12.25"},
               {0.1, "0.1"},
               {1e-7, "0.0000001"},
               {1e21, "1000000000000000000000"},
               {-2.5, "-2.5"},
               {123456789.125, "123456789.125"},
               {std::numeric_limits<double>::quiet_NaN(), "NaN"},
               {std::numeric_limits<double>::infinity(), "inf"},
               {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(protocol::float_positional_text(c.v), c.want) << c.v;
  // Shortest digits that read back: 5e-324 has 1 significant digit.
  EXPECT_EQ(protocol::float_positional_text(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(TrimUnicode, WhiteSpaceProperty) {
  EXPECT_EQ(protocol::trim_unicode("  a b \n"), "a b");
  EXPECT_EQ(protocol::trim_unicode("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic space, line sep
  EXPECT_EQ(protocol::trim_unicode("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");            // zero-width space is not white space
  EXPECT_EQ(protocol::trim_unicode(" \t "), "");
  // A byte that is not UTF-8 counts as its own value; an overlong form of a
  // space is no space.
  EXPECT_EQ(protocol::trim_unicode("\x85" "a\xA0"), "a\xA0");
  // Both sequences are overlong spellings of 0x20. The literal is split before the "a" because a
  // hex escape would otherwise take that letter as another digit.
  EXPECT_EQ(protocol::trim_unicode("\xC0\xA0" "a\xE0\x80\xA0"), "\xC0\xA0" "a\xE0\x80\xA0");
  // E2 80 begins the three-byte line separator but lacks its last byte, so just the plain spaces
  // are trimmed.
  EXPECT_EQ(protocol::trim_unicode(" a\xE2\x80 "), "a\xE2\x80");
}

// CBOR heads and floats, derived by hand from RFC 8949 (section 3 and appendix A).
TEST(CborWriter, ShortestHeadsAndFloats) {
  // Values sit on each side of a size step: up to 23 the number fits in the first byte, and 24
  // needs one more, giving 18 18. 256, 65536 and 4294967296 are the first to need two, four and
  // eight bytes.
  struct HeadCase {
    std::uint64_t v;
    const char* hex;
  } heads[] = {{0, "00"},          {23, "17"},          {24, "1818"},
               {255, "18ff"},      {256, "190100"},     {65535, "19ffff"},
               {65536, "1a00010000"}, {4294967295u, "1affffffff"}, {4294967296ull, "1b0000000100000000"},
               {std::numeric_limits<std::uint64_t>::max(), "1bffffffffffffffff"}};
  for (const auto& c : heads) {
    protocol::CborWriter w;
    w.uint(c.v);
    EXPECT_EQ(base::hex_encode(w.data()), c.hex) << c.v;
  }
  // The writer picks the narrowest float that holds the value exactly: f9 for half, fa for single,
  // fb for double. 1.5 is 3e00 in half, but 65505 needs 16 significant bits where a half has 11,
  // so it goes out as a single.
  struct FloatCase {
    double v;
    const char* hex;
  } floats[] = {
      {0.0, "f90000"},
      {-0.0, "f98000"},
      {1.0, "f93c00"},
      {1.5, "f93e00"},
      {65504.0, "f97bff"},                   // largest half
      {5.960464477539063e-8, "f90001"},      // smallest half subnormal
      {0.00006103515625, "f90400"},          // smallest half normal
      {-4.0, "f9c400"},
      {100000.0, "fa47c35000"},              // needs single
      {65505.0, "fa477fe100"},               // just past half range
      {3.4028234663852886e38, "fa7f7fffff"}, // largest single
      {0.1, "fb3fb999999999999a"},
      {1.0e300, "fb7e37e43c8800759c"},
      {std::numeric_limits<double>::infinity(), "f97c00"},
      {std::numeric_limits<double>::quiet_NaN(), "f97e00"},
  };
  for (const auto& c : floats) {
    protocol::CborWriter w;
    w.f64(c.v);
    EXPECT_EQ(base::hex_encode(w.data()), c.hex) << c.v;
  }
  // Field helpers append a key and a value with no map head, which the caller must write. Key "a"
  // with an empty text is 61 61 60. A missing optional is written as null (f6), so the number of
  // entries does not depend on it.
  protocol::CborWriter w;
  protocol::cbor_field_str(w, "a", "");
  protocol::cbor_field_bool(w, "t", true);
  protocol::cbor_field_opt_str(w, "n", std::nullopt);
  protocol::cbor_write_str_array(w, {"x", std::string(24, 'y')});
  EXPECT_EQ(base::hex_encode(w.data()), "616160" "6174f5" "616ef6" "82" "6178" "7818" "797979797979797979797979797979797979797979797979");
}

TEST(JsonWriter, FieldsAndPretty) {
  std::string out;
  protocol::JsonObject o(out);
  // The largest 64-bit number keeps all its digits, and NaN, which JSON cannot express, becomes
  // null. Unlike in signing text, 1.0 keeps its fraction.
  o.str("s", "a\"\n\xC3\xA9").opt_str("n", std::nullopt).u64("u", 18446744073709551615ull).f64("f", 1.0).f64(
      "nan", std::nan("")).boolean("b", true).str_array("l", {}).sig_alg(1);
  o.close();
  EXPECT_EQ(out, "{\"s\":\"a\\\"\\n\xC3\xA9\",\"n\":null,\"u\":18446744073709551615,\"f\":1.0,\"nan\":null,\"b\":true,\"l\":[],\"sig_alg\":1}");

  // The caller owns both braces. The flag, passed on from call to call, decides whether a comma
  // goes before the field, so it has to start as true for each object.
  std::string p = "{";
  bool first = true;
  protocol::json_pretty_field_str(p, first, 2, "a", "x");
  protocol::json_pretty_field_u64(p, first, 2, "b", 7);
  p += "\n}";
  EXPECT_EQ(p, "{\n  \"a\": \"x\",\n  \"b\": 7\n}");
}

}  // namespace
