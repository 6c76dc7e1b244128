/*
 * Computes, compares, converts and builds sort keys for numbers held as int32, int64, double or 16
 * Decimal128 bytes. Addition, subtraction and multiplication choose a path by operand type: a
 * decimal on either side lifts both through ToDecimal(), otherwise a double makes the work binary,
 * and two integers are computed in int64 with an overflow check. Decimals come in through Load()
 * and go out through Decimal(). Keys take another route: Unpack() splits the stored bits and
 * PutNonzero() spells the digits. CompareNumbers() and AppendOrderedNumberKey() must agree on
 * which values are equal, so they have to change together.
 */
#include "docstore/numbers.h"

#include <bson/bson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <decimal/decimal>
#include <limits>

namespace brivantelo::docstore {

namespace {

using std::decimal::decimal128;
__extension__ using Uint128 = unsigned __int128;

// Copied rather than read through a cast pointer, since a string's buffer need not be aligned for
// a 16-byte decimal. The string must hold at least 16 bytes.
decimal128 Load(const std::string& bytes) {
  decimal128::__decfloat128 raw;
  std::memcpy(&raw, bytes.data(), sizeof raw);
  return decimal128(raw);
}

Value Decimal(decimal128 d) {
  decimal128::__decfloat128 raw = d.__getval();
  Value v;
  v.type = Type::kDecimal128;
  // The length is explicit because the encoding may contain zero bytes, which would end a C
  // string.
  v.s.assign(reinterpret_cast<const char*>(&raw), sizeof raw);
  return v;
}

bool IsNaN(decimal128 d) { return d != d; }

// Text that does not parse becomes NaN, so callers get no separate error. The low half goes first,
// the order in which v.s stores the halves.
decimal128 FromText(const char* text) {
  bson_decimal128_t dec;
  if (!bson_decimal128_from_string(text, &dec)) bson_decimal128_from_string("NaN", &dec);
  std::string bytes(16, '\0');
  std::memcpy(bytes.data(), &dec.low, 8);
  std::memcpy(bytes.data() + 8, &dec.high, 8);
  return Load(bytes);
}

decimal128 FromDouble(double d, DoubleToDecimal mode) {
  // Infinities and NaN convert directly even in the 15-digit mode, as they have no digits to
  // round.
  if (mode == DoubleToDecimal::kRound34Digits || !std::isfinite(d)) return decimal128(d);
  char text[40];
  // One digit before the point and 14 after make 15 significant digits: 0.1 prints as
  // "1.00000000000000e-01".
  std::snprintf(text, sizeof text, "%.14e", d);
  return FromText(text);
}

// Any number as a decimal; int64 is always exact.
decimal128 ToDecimal(const Value& v, DoubleToDecimal mode) {
  switch (v.type) {
    case Type::kDecimal128:
      return Load(v.s);
    case Type::kDouble:
      return FromDouble(v.d, mode);
    default:
      return decimal128(static_cast<long long>(v.i));
  }
}

bool IsDecimal(const Value& v) { return v.type == Type::kDecimal128; }
bool IsInteger(const Value& v) { return v.type == Type::kInt32 || v.type == Type::kInt64; }

double ToDouble(const Value& v) {
  switch (v.type) {
    case Type::kDouble:
      return v.d;
    case Type::kDecimal128:
      return DecimalToDouble(v);
    default:
      return static_cast<double>(v.i);
  }
}

// The result is int32 only if both operands are and it fits: 2147483647 + 1 widens to int64, and
// an int64 operand keeps even 1 + 1 an int64.
Value NarrowInteger(const Value& a, const Value& b, int64_t result) {
  if (a.type == Type::kInt32 && b.type == Type::kInt32 &&
      result >= std::numeric_limits<int32_t>::min() &&
      result <= std::numeric_limits<int32_t>::max()) {
    return Value::Int32(static_cast<int32_t>(result));
  }
  return Value::Int64(result);
}

// A finite Decimal128 as its sign, coefficient and exponent. A coefficient
// beyond 34 digits is non-canonical and reads as zero, as IEEE 754 says.
struct Unpacked {
  enum class Kind { kFinite, kInfinity, kNaN } kind = Kind::kFinite;
  bool negative = false;
  Uint128 coefficient = 0;
  int exponent = 0;
};

Unpacked Unpack(const std::string& bytes) {
  uint64_t low = 0;
  uint64_t high = 0;
  std::memcpy(&low, bytes.data(), 8);
  std::memcpy(&high, bytes.data() + 8, 8);
  Unpacked u;
  u.negative = (high >> 63) != 0;
  // These five bits below the sign overlap the exponent field, so NaN and infinity must be ruled
  // out before an exponent is read.
  uint64_t combination = (high >> 58) & 0x1F;
  if (combination == 0x1F) {
    u.kind = Unpacked::Kind::kNaN;
  } else if (combination == 0x1E) {
    u.kind = Unpacked::Kind::kInfinity;
  } else if (((high >> 61) & 3) == 3) {
    // The long-coefficient form starts at 2^113, above every canonical one.
    u.exponent = static_cast<int>((high >> 47) & 0x3FFF) - 6176;
  } else {
    // The stored exponent is biased by 6176: 1.00 is coefficient 100 with stored exponent 6174,
    // which reads as -2.
    u.exponent = static_cast<int>((high >> 49) & 0x3FFF) - 6176;
    u.coefficient = (static_cast<Uint128>(high & ((uint64_t{1} << 49) - 1)) << 64) | low;
    static const Uint128 kLimit =
        static_cast<Uint128>(10'000'000'000'000'000ULL) * 10'000'000'000'000'000ULL * 100;  // 10^34
    if (u.coefficient >= kLimit) u.coefficient = 0;
  }
  return u;
}

// The classes of ordered number keys, in their order.
enum : char {
  // The class is the first byte of a key, so these values alone order NaN, the infinities, the
  // signs and zero; they must stay ascending.
  kKeyNaN = 1,
  kKeyMinusInfinity,
  kKeyNegative,
  kKeyZero,
  kKeyPositive,
  kKeyPlusInfinity
};

// A nonzero coefficient × 10^exponent as 0.P₁P₂… × 100^k with P₁ (a pair of
// digits) nonzero: k in two bytes, then each pair p as 2p + 1, the last as
// 2p. Bytewise order is the order of the magnitudes, and the even last byte
// ends the key. Negative numbers are complemented, largest magnitude first.
template <typename Unsigned>
int SpellReduced(Unsigned coefficient, int* exponent, char* digits) {
  // Stripping trailing zeros gives equal values one spelling: 100 with exponent -2 becomes 1 with
  // exponent 0, the same as integer 1. The coefficient must not be zero, or this loop would never
  // end.
  while (coefficient % 10 == 0) {
    coefficient /= 10;
    ++*exponent;
  }
  int n = 0;
  for (; coefficient != 0; coefficient /= 10) digits[n++] = static_cast<char>(coefficient % 10);
  std::reverse(digits, digits + n);
  return n;
}

void PutNonzero(bool negative, Uint128 coefficient, int exponent, std::string* out) {
  char digits[40];
  // A 128-bit division is a library call; most coefficients fit 64 bits.
  int n = coefficient <= std::numeric_limits<uint64_t>::max()
              ? SpellReduced(static_cast<uint64_t>(coefficient), &exponent, digits)
              : SpellReduced(coefficient, &exponent, digits);
  int adjusted = exponent + n - 1;  // the magnitude is in [10^adjusted, 10^(adjusted + 1))
  // floor((adjusted + 2) / 2), kept clear of negative division; |adjusted| < 6200.
  int k = (adjusted + 2 + 8000) / 2 - 4000;
  out->push_back(negative ? kKeyNegative : kKeyPositive);
  size_t start = out->size();
  // The offset makes negative k sort below positive k as unsigned bytes, and the high byte goes
  // first for the same reason. For the value 1, k is 1 and the bytes are 0x80 0x01.
  auto biased = static_cast<uint16_t>(k + 0x8000);
  out->push_back(static_cast<char>(biased >> 8));
  out->push_back(static_cast<char>(biased & 0xFF));
  // An even adjusted exponent puts the first digit in the second place of its pair.
  int pos = (adjusted & 1) == 0 ? -1 : 0;
  // For 12.5 the digits are 1, 2, 5 and the adjusted exponent is 1, so the pairs are 12 and 50,
  // written as 25 and 100. For 1 the pair starts one place early and is 01, written as 2.
  for (; pos < n; pos += 2) {
    int hi_digit = pos >= 0 ? digits[pos] : 0;
    int lo_digit = pos + 1 < n ? digits[pos + 1] : 0;
    bool last = pos + 2 >= n;
    out->push_back(static_cast<char>(2 * (hi_digit * 10 + lo_digit) + (last ? 0 : 1)));
  }
  if (negative) {
    // Starts after the class byte, which already places negatives below zero; only the magnitude
    // bytes have their order turned round.
    for (size_t at = start; at < out->size(); ++at) (*out)[at] = static_cast<char>(~(*out)[at]);
  }
}

void PutInteger(int64_t i, std::string* out) {
  if (i == 0) {
    out->push_back(kKeyZero);
    return;
  }
  // Negated in unsigned arithmetic: -INT64_MIN does not fit int64.
  uint64_t magnitude = i < 0 ? uint64_t{0} - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  PutNonzero(i < 0, magnitude, 0, out);
}

void PutDecimal(const std::string& bytes, std::string* out) {
  Unpacked u = Unpack(bytes);
  switch (u.kind) {
    case Unpacked::Kind::kNaN:
      out->push_back(kKeyNaN);
      return;
    case Unpacked::Kind::kInfinity:
      out->push_back(u.negative ? kKeyMinusInfinity : kKeyPlusInfinity);
      return;
    case Unpacked::Kind::kFinite:
      break;
  }
  // Sign and exponent of a zero are dropped, so 0E+10 and -0.00 share the key of integer 0.
  if (u.coefficient == 0) {
    out->push_back(kKeyZero);
    return;
  }
  PutNonzero(u.negative, u.coefficient, u.exponent, out);
}

}  // namespace

Value AddNumbers(const Value& a, const Value& b, DoubleToDecimal mode) {
  // The decimal test comes first, so a double beside a decimal is converted by mode and not the
  // decimal to binary.
  if (IsDecimal(a) || IsDecimal(b)) return Decimal(ToDecimal(a, mode) + ToDecimal(b, mode));
  if (!IsInteger(a) || !IsInteger(b)) return Value::Double(ToDouble(a) + ToDouble(b));
  int64_t sum = 0;
  // On overflow the wrapped sum is ignored and the operands are added again as doubles: INT64_MAX
  // + 1 gives 9223372036854775808.0.
  if (__builtin_add_overflow(a.i, b.i, &sum))
    return Value::Double(static_cast<double>(a.i) + static_cast<double>(b.i));
  return NarrowInteger(a, b, sum);
}

Value SubtractNumbers(const Value& a, const Value& b) {
  constexpr auto kMode = DoubleToDecimal::kRound34Digits;
  if (IsDecimal(a) || IsDecimal(b)) return Decimal(ToDecimal(a, kMode) - ToDecimal(b, kMode));
  if (!IsInteger(a) || !IsInteger(b)) return Value::Double(ToDouble(a) - ToDouble(b));
  int64_t difference = 0;
  if (__builtin_sub_overflow(a.i, b.i, &difference)) {
    return Value::Double(static_cast<double>(a.i) - static_cast<double>(b.i));
  }
  return NarrowInteger(a, b, difference);
}

Value MultiplyNumbers(const Value& a, const Value& b, DoubleToDecimal mode) {
  if (IsDecimal(a) || IsDecimal(b)) return Decimal(ToDecimal(a, mode) * ToDecimal(b, mode));
  if (!IsInteger(a) || !IsInteger(b)) return Value::Double(ToDouble(a) * ToDouble(b));
  int64_t product = 0;
  if (__builtin_mul_overflow(a.i, b.i, &product)) {
    return Value::Double(static_cast<double>(a.i) * static_cast<double>(b.i));
  }
  return NarrowInteger(a, b, product);
}

Value DivideNumbers(const Value& a, const Value& b) {
  constexpr auto kMode = DoubleToDecimal::kRound34Digits;
  if (IsDecimal(a) || IsDecimal(b)) return Decimal(ToDecimal(a, kMode) / ToDecimal(b, kMode));
  // Two integers also divide as doubles, so 6 / 3 is the double 2.0.
  return Value::Double(ToDouble(a) / ToDouble(b));
}

bool IsZero(const Value& number) {
  switch (number.type) {
    case Type::kDouble:
      return number.d == 0;
    case Type::kDecimal128:
      // Compared by value, so a zero of either sign and with whatever exponent counts.
      return Load(number.s) == decimal128(0);
    default:
      return number.i == 0;
  }
}

bool IsNaN(const Value& number) {
  switch (number.type) {
    case Type::kDouble:
      return std::isnan(number.d);
    case Type::kDecimal128:
      return IsNaN(Load(number.s));
    default:
      return false;
  }
}

int CompareNumbers(const Value& a, const Value& b) {
  if (IsInteger(a) && IsInteger(b)) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  if (IsDecimal(a) || IsDecimal(b)) {
    decimal128 x = ToDecimal(a, DoubleToDecimal::kRound34Digits);
    decimal128 y = ToDecimal(b, DoubleToDecimal::kRound34Digits);
    bool xn = IsNaN(x);
    bool yn = IsNaN(y);
    // NaN must be settled before the comparison below, where both tests would be false and it
    // would look equal to everything.
    if (xn || yn) return xn && yn ? 0 : (xn ? -1 : 1);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // long double holds every int64 and every double exactly on x86-64.
  long double x = a.type == Type::kDouble ? a.d : static_cast<long double>(a.i);
  // Plain double would round 9007199254740993 to 9007199254740992 and make two different numbers
  // equal.
  long double y = b.type == Type::kDouble ? b.d : static_cast<long double>(b.i);
  bool xn = std::isnan(x);
  bool yn = std::isnan(y);
  if (xn || yn) return xn && yn ? 0 : (xn ? -1 : 1);
  return x < y ? -1 : (x > y ? 1 : 0);
}

void AppendOrderedNumberKey(const Value& v, std::string* out) {
  switch (v.type) {
    case Type::kInt32:
    case Type::kInt64:
      PutInteger(v.i, out);
      return;
    case Type::kDecimal128:
      PutDecimal(v.s, out);
      return;
    default:
      break;
  }
  double d = v.type == Type::kDouble ? v.d : 0;
  if (std::isnan(d)) {
    out->push_back(kKeyNaN);
    return;
  }
  // Integral doubles within int64 (the common case) need no decimal
  // conversion: their 34-digit rounding is themselves.
  if (d >= -0x1p63 && d < 0x1p63 && std::trunc(d) == d) {
    // -0.0 also comes this way and becomes integer 0, so it gets the common zero key.
    PutInteger(static_cast<int64_t>(d), out);
    return;
  }
  // Fractions, infinities and doubles outside int64 are keyed through their 34-digit decimal, as
  // CompareNumbers() sees them beside a Decimal128.
  PutDecimal(Decimal(decimal128(d)).s, out);
}

// The copy supplies the terminating null that FromText() needs and a string_view does not promise.
Value DecimalValue(std::string_view text) { return Decimal(FromText(std::string(text).c_str())); }

double DecimalToDouble(const Value& v) { return std::decimal::decimal128_to_double(Load(v.s)); }

bool DecimalToInt64(const Value& v, int64_t* out) {
  decimal128 d = Load(v.s);
  // [-2^63, 2^63): both bounds are exact in decimal128.
  static const decimal128 kMin(std::numeric_limits<long long>::min());
  // Built by negation because 2^63 itself does not fit a long long.
  static const decimal128 kLimit = -kMin;
  // NaN needs its own test, since it is neither below nor above a bound. The range is checked
  // before converting so that the result fits.
  if (IsNaN(d) || d < kMin || d >= kLimit) return false;
  long long n = std::decimal::decimal128_to_long_long(d);
  // Converting back exposes a lost fraction: 12.5 turns into 12, which differs, while 12.000
  // passes. On false *out is left as it was.
  if (decimal128(n) != d) return false;
  *out = n;
  return true;
}

// Prints from the stored bytes without any arithmetic, so trailing zeros and the exponent survive:
// 1.50E+3 stays 1.50E+3.
std::string DecimalToString(const Value& v) {
  bson_decimal128_t dec;
  std::memcpy(&dec.low, v.s.data(), 8);
  std::memcpy(&dec.high, v.s.data() + 8, 8);
  char text[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&dec, text);
  return text;
}

}  // namespace brivantelo::docstore
