/*
 * Checks the containers and helpers for secret bytes: what a move leaves behind, that a clone
 * stands apart from its source, that wiping writes zeros, and that comparison takes in both length
 * and content.
 */
#include <gtest/gtest.h>

#include "base/secret.hpp"

TEST(Secret, MoveLeavesSourceEmptyAndCloneCopies) {
  const std::uint8_t raw[4] = {1, 2, 3, 4};
  base::SecretBytes a(std::span<const std::uint8_t>(raw, 4));
  // Cloned before the move, so b must still hold the bytes once a has given them up.
  base::SecretBytes b = a.clone();
  base::SecretBytes c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c.data()[3], 4);
  EXPECT_EQ(b.data()[0], 1);

  // A fixed-size array can't become empty, so its moved-from state shows as zeros instead.
  base::SecretArray<4> s(std::span<const std::uint8_t, 4>(raw, 4));
  base::SecretArray<4> t = std::move(s);
  EXPECT_EQ(t.data()[2], 3);
  EXPECT_EQ(s.data()[2], 0);  // moved-from array is wiped
}

TEST(Secret, SecureZeroClears) {
  std::uint8_t buf[16];
  // A non-zero fill first, or the check for zeros could pass without any wiping.
  for (auto& x : buf) x = 0xAA;
  base::secure_zero(buf, sizeof buf);
  for (auto x : buf) EXPECT_EQ(x, 0);
}

TEST(Secret, SecretEqual) {
  struct Case {
    const char* presented;
    const char* expected;
    bool equal;
  } cases[] = {
      {"s3cret", "s3cret", true}, {"", "", true},          {"S3cret", "s3cret", false},
      {"s3cre", "s3cret", false}, {"s3cret!", "s3cret", false}, {"", "x", false},
      {"x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::secret_equal(c.presented, c.expected), c.equal) << c.presented;
  // Embedded NUL bytes count.
  EXPECT_FALSE(base::secret_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}
