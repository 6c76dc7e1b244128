// Numbers of every type against each other: the _id key must agree with the
// comparison (equal keys exactly for equal values, or a unique _id would
// either refuse distinct values or admit equal ones), the comparison must be
// a consistent order, and arithmetic must keep decimals exact.

#include "docstore/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace brivantelo::docstore {
namespace {

Value Dec(const char* text) { return DecimalValue(text); }

// Mixes equal values of different types with close neighbours that must stay apart. Int64
// 9007199254740993 stands beside the double one below it, and the double 0.1 beside both the
// decimal 0.1, which differs, and its own 34-digit expansion, which is equal.
std::vector<Value> Numbers() {
  return {Value::Int32(0),
          Value::Int64(0),
          Value::Double(-0.0),
          Dec("0E+10"),
          Dec("-0.00"),
          Value::Int32(1),
          Value::Int64(1),
          Value::Double(1.0),
          Dec("1"),
          Dec("1.000"),
          Dec("1.000000000000000000000000000000001"),
          Value::Double(0.1),
          Dec("0.1"),
          Dec("0.1000000000000000055511151231257827"),
          Value::Double(0.5),
          Dec("0.50"),
          Value::Int64(9007199254740993),
          Value::Double(9007199254740992.0),
          Dec("9007199254740993"),
          Value::Int64(std::numeric_limits<int64_t>::max()),
          Value::Double(9223372036854775808.0),
          Dec("9223372036854775808"),
          Value::Double(1e300),
          Dec("1E+300"),
          Value::Double(-2.5),
          Dec("-2.50"),
          Value::Double(HUGE_VAL),
          Dec("Infinity"),
          Dec("-Infinity"),
          Value::Double(std::nan("")),
          Dec("NaN")};
}

// Starts from an empty string because AppendOrderedNumberKey() adds to whatever is already there.
std::string Key(const Value& v) {
  std::string key;
  AppendOrderedNumberKey(v, &key);
  return key;
}

TEST(NumbersTest, KeyEqualityIsValueEquality) {
  std::vector<Value> all = Numbers();
  for (const auto& a : all) {
    for (const auto& b : all) {
      SCOPED_TRACE(ToText(a) + " vs " + ToText(b));
      // Comparing the two truths catches both failures: equal values with different keys, and
      // different values with one key.
      EXPECT_EQ(Key(a) == Key(b), CompareNumbers(a, b) == 0);
      // Works because the comparison returns exactly -1, 0 or 1. Each value also meets itself
      // here, so NaN against NaN has to give 0.
      EXPECT_EQ(CompareNumbers(a, b), -CompareNumbers(b, a));
    }
  }
}

// CompareNumbers() takes different paths for integer pairs, pairs with a decimal, and the rest, so
// three values of mixed types could form a cycle even if each pair looked right. Trying every
// triple rules that out for this list.
TEST(NumbersTest, OrderIsTransitive) {
  std::vector<Value> all = Numbers();
  for (const auto& a : all) {
    for (const auto& b : all) {
      for (const auto& c : all) {
        if (CompareNumbers(a, b) <= 0 && CompareNumbers(b, c) <= 0) {
          EXPECT_LE(CompareNumbers(a, c), 0) << ToText(a) << " " << ToText(b) << " " << ToText(c);
        }
      }
    }
  }
}

TEST(NumbersTest, Arithmetic) {
  struct Case {
    const char* name;
    Value got;
    Value want;
  };
  const Case cases[] = {
      {"decimal sum keeps the scale", AddNumbers(Dec("0.10"), Dec("0.20")), Dec("0.30")},
      {"int meets decimal exactly", AddNumbers(Value::Int64(1), Dec("0.5")), Dec("1.5")},
      {"double meets decimal at 34 digits", AddNumbers(Dec("0"), Value::Double(0.1)),
       Dec("0.1000000000000000055511151231257827")},
      {"update operators take the double at 15 digits",
       AddNumbers(Dec("1"), Value::Double(0.1), DoubleToDecimal::kRound15Digits),
       Dec("1.100000000000000")},
      {"decimal product", MultiplyNumbers(Dec("1.1"), Dec("1.1")), Dec("1.21")},
      {"decimal difference", SubtractNumbers(Dec("1"), Value::Int32(3)), Dec("-2")},
      {"decimal quotient rounds half even at 34 digits", DivideNumbers(Value::Int32(2), Dec("3")),
       Dec("0.6666666666666666666666666666666667")},
      {"int32 overflow widens",
       AddNumbers(Value::Int32(std::numeric_limits<int32_t>::max()), Value::Int32(1)),
       Value::Int64(2147483648)},
      {"int64 overflow becomes a double",
       AddNumbers(Value::Int64(std::numeric_limits<int64_t>::max()), Value::Int64(1)),
       Value::Double(9223372036854775808.0)},
      {"int32 difference stays int32", SubtractNumbers(Value::Int32(1), Value::Int32(3)),
       Value::Int32(-2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The type is checked apart from the text because it is part of the result: int32 overflow
    // must widen to int64, while 1 - 3 must stay int32.
    EXPECT_EQ(c.got.type, c.want.type);
    // CompareNumbers() would not do here, since it finds 0.3 and 0.30 equal and so could not see a
    // lost scale.
    EXPECT_EQ(ToText(c.got), ToText(c.want));
  }
}

TEST(NumbersTest, DecimalConversions) {
  int64_t n = 0;
  EXPECT_TRUE(Dec("12.000").AsInt64(&n));
  EXPECT_EQ(n, 12);
  EXPECT_FALSE(Dec("12.5").AsInt64(&n));
  // This is 2^63, one past the largest int64; the next check takes -2^63, which still fits.
  EXPECT_FALSE(Dec("9223372036854775808").AsInt64(&n));
  EXPECT_TRUE(Dec("-9223372036854775808").AsInt64(&n));
  EXPECT_EQ(n, std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(Dec("NaN").AsInt64(&n));
  // Exact equality is intended: the decimal must convert to the same double the compiler makes of
  // the literal.
  EXPECT_EQ(Dec("9.99").AsDouble(), 9.99);
  EXPECT_FALSE(Dec("-0.0").Truthy());
  EXPECT_TRUE(Dec("0.001").Truthy());
  EXPECT_EQ(DecimalToString(Dec("1.50E+3")), "1.50E+3");
}

}  // namespace
}  // namespace brivantelo::docstore
