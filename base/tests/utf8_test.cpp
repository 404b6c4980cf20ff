// UTF-8 decoding, validation and encoding.
#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace VELTHORNE_UNITY_ID {

TEST(Utf8, DecodeAndValidate) {
  struct Case {
    std::string s;
    std::size_t len;  // decode() at 0
    std::uint32_t cp;
  } cases[] = {
      {"a", 1, 'a'},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xc1\x81", 0, 0},          // overlong ASCII
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xf0\x80\x80\xaf", 0, 0},  // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", 0, 0},
      {"\xe2\x82", 0, 0},  // truncated
      {"\x80", 0, 0},      // lone continuation
      {"\xc3(", 0, 0},     // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    std::uint32_t cp = 0;
    EXPECT_EQ(base::utf8::decode(c.s, 0, cp), c.len);
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp);
    }
    EXPECT_EQ(base::utf8::valid(c.s), c.len == c.s.size());
    // The same bytes after and inside a long ASCII run (the word-at-a-time path).
    const std::string pad(13, 'x');
    EXPECT_EQ(base::utf8::valid(pad + c.s), c.len == c.s.size());
    EXPECT_EQ(base::utf8::valid(pad + c.s + pad), c.len == c.s.size());
  }
  EXPECT_TRUE(base::utf8::valid(""));
  EXPECT_TRUE(base::utf8::valid("plain ascii text, longer than one word"));
}

TEST(Utf8, AppendRoundTrips) {
  for (std::uint32_t cp : {0x00u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    base::utf8::append(s, cp);
    std::uint32_t back = 0;
    EXPECT_EQ(base::utf8::decode(s, 0, back), s.size()) << cp;
    EXPECT_EQ(back, cp);
  }
}

// One U+FFFD per maximal subpart; well-formed text around it kept.
TEST(Utf8, LossyReplacesMaximalSubparts) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\x80\x80", r + r},                      // lone continuations: one each
      {"\xC3", r},                              // truncated at the end
      {"\xE2\x82", r},                          // truncated 3-byte: one replacement
      {"\xF0\x9F\x98", r},                      // truncated 4-byte: one
      {"\xE2\x82(", r + "("},                   // cut short by ASCII
      {"\xE2\x28\xA1", r + "(" + r},
      {"\xC0\xAF", r + r},                      // overlong: no lead byte
      {"\xE0\x80\xAF", r + r + r},              // overlong 3-byte: second byte out of range
      {"\xED\xA0\x80", r + r + r},              // surrogate
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},         // just below the surrogates
      {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
      {"\xF4\x8F\xBF", r},                      // truncated, would be U+10FFFF
      {"\xF5\x80", r + r},
      {"\xC3\xA9\xC3", "\xC3\xA9" + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::utf8::lossy(c.in), c.out);
    EXPECT_EQ(base::utf8::valid(c.in), c.in == c.out);
  }
}

}  // namespace
