/*
 * Checks that handover data survives encoding and decoding, that invalid UTF-8 is replaced instead
 * of refused, and that malformed JSON is rejected.
 */
#include <gtest/gtest.h>

#include "desktop/core/instance.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

TEST(Instance, HandoverRoundTrip) {
  Handover h{{"velthorne-desktop", "velthorne:card:AAA", "a \"quoted\" arg"}, "/home/u"};
  auto back = decode_handover(encode_handover(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->cwd, h.cwd);
}

TEST(Instance, NonUtf8ArgumentsTravelLossily) {
  auto back = decode_handover(encode_handover(Handover{{"p", "x\xffy"}, "/"}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args[1], "x\xEF\xBF\xBDy");
}

TEST(Instance, MalformedHandoverIsRefused) {
  for (const char* bad : {"", "[]", R"({"args":["a"]})", R"({"cwd":"/"})", R"({"args":"a","cwd":"/"})",
                          R"({"args":[1],"cwd":"/"})", R"({"args":[],"cwd":1})"})
    EXPECT_FALSE(decode_handover(bad)) << bad;
  // Both members must be present with the right types, but an empty list and an empty text are
  // accepted.
  EXPECT_TRUE(decode_handover(R"({"args":[],"cwd":""})"));
}

}  // namespace
}  // namespace desktop
