/*
 * Exercises a result type that holds either a value or an error. Three small helpers build on each
 * other: half() produces both outcomes, and the other two pass its error on through the macros.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/result.hpp"

namespace VELTHORNE_UNITY_ID {

enum class Errc { kBad, kWorse };

base::Result<int, Errc> half(int x) {
  if (x % 2) return base::err(Errc::kBad);
  return x / 2;
}

// VEL_TRY gives the value or returns the error from this function at once: 8 goes to 4 and then 2,
// while 6 stops at the second step.
base::Result<int, Errc> quarter(int x) {
  const int h = VEL_TRY(half(x));
  return VEL_TRY(half(h));
}

// Only the error of half() matters here; its value is dropped, and {} stands for success.
base::Result<void, Errc> check_even(int x) {
  VEL_CHECK(half(x));
  return {};
}


TEST(Result, ValueAndErrorPaths) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);  // 6 -> 3 -> odd
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Errc::kBad);
  EXPECT_TRUE(check_even(4));
  EXPECT_EQ(check_even(3).error(), Errc::kBad);
  EXPECT_EQ(half(3).value_or(-1), -1);
}

TEST(Result, SameTypeForValueAndError) {
  // With equal types on both sides, err() is what marks a string as the error.
  base::Result<std::string, std::string> ok = std::string("v");
  base::Result<std::string, std::string> bad = base::err(std::string("e"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(*ok, "v");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), "e");
}

TEST(Result, MoveOnlyValues) {
  auto make = []() -> base::Result<std::unique_ptr<int>, base::Error> { return std::make_unique<int>(5); };
  auto r = make();
  // A unique_ptr can't be copied, so value() is called on an rvalue to move it out.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
  base::Result<std::unique_ptr<int>, base::Error> e = base::err_text("nope");
  EXPECT_EQ(e.error().to_string(), "nope");
}

TEST(ResultDeathTest, WrongSideAborts) {
  base::Result<int, Errc> r = base::err(Errc::kWorse);
  EXPECT_DEATH((void)r.value(), "");
  base::Result<int, Errc> v = 1;
  EXPECT_DEATH((void)v.error(), "");
}

}  // namespace
