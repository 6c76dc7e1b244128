#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace brivantelo::base {
namespace {

const Error kNotFound = Error::Sentinel("thing not found");
const Error kOther = Error::Sentinel("thing not found");  // same text, other identity

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail(Wrap(kNotFound, "halving"));
  return n / 2;
}

Result<int> Quarter(int n) {
  ASSIGN_OR_RETURN(int half, Half(n));
  ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

TEST(ErrorTest, IdentitySurvivesWrappingAndJoining) {
  const Error wrapped = Wrap(Wrap(kNotFound, "inner"), "outer");
  EXPECT_EQ(wrapped.message(), "outer: inner: thing not found");
  EXPECT_TRUE(Is(wrapped, kNotFound));
  EXPECT_FALSE(Is(wrapped, kOther)) << "identity is not the text";

  const Error joined = Join({Error("first"), Wrap(kOther, "second")});
  EXPECT_EQ(joined.message(), "first\nsecond: thing not found");
  EXPECT_TRUE(Is(joined, kOther));
  EXPECT_FALSE(Is(joined, kNotFound));

  EXPECT_FALSE(Is(Error("thing not found"), kNotFound));
  EXPECT_FALSE(Is(kNotFound, Error("thing not found"))) << "plain errors match nothing";
  Error copy = kNotFound;
  EXPECT_TRUE(Is(copy, kNotFound));
}

TEST(ErrorTest, MacrosPropagateTheFirstFailure) {
  EXPECT_EQ(Quarter(8).value(), 2);
  auto odd_half = Quarter(6);
  ASSERT_FALSE(odd_half);
  EXPECT_EQ(odd_half.error().message(), "halving: thing not found");
}

}  // namespace
}  // namespace brivantelo::base
