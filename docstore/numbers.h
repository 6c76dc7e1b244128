#pragma once

// Arithmetic, ordering and equality of BSON numbers (int32, int64, double,
// Decimal128) as a 6.0 server does them: integers exact, widening to int64
// and then to double on overflow; doubles binary; an operation with a
// Decimal128 operand exact in IEEE 754 decimal128 (34 digits, round half to
// even). Numbers of different types compare by value: 1, 1.0, NumberLong(1)
// and Decimal128("1.00") are equal, 0.1 and Decimal128("0.1") are not (the
// double is 0.1000000000000000055…).
//
// The implementation uses libstdc++'s <decimal/decimal>, whose BID encoding
// is the one BSON stores; it builds with g++ only. This header is plain C++
// so that every compiler can include it.

#include <cstdint>
#include <string>
#include <string_view>

#include "docstore/value.h"

namespace brivantelo::docstore {

// How a double meets a Decimal128 in arithmetic. Update operators ($inc,
// $mul) round the double to 15 significant digits, aggregation keeps 34, as
// the server does; comparison always uses 34.
enum class DoubleToDecimal { kRound15Digits, kRound34Digits };

// All four take numbers (IsNumber()) only.
Value AddNumbers(const Value& a, const Value& b,
                 DoubleToDecimal mode = DoubleToDecimal::kRound34Digits);
Value SubtractNumbers(const Value& a, const Value& b);
Value MultiplyNumbers(const Value& a, const Value& b,
                      DoubleToDecimal mode = DoubleToDecimal::kRound34Digits);
// A double unless an operand is a Decimal128. The divisor must not be zero.
Value DivideNumbers(const Value& a, const Value& b);

bool IsZero(const Value& number);
bool IsNaN(const Value& number);
// Three-way comparison by value; NaN equals NaN and sorts below every other
// number.
int CompareNumbers(const Value& a, const Value& b);
// Appends a key equal for exactly the numbers CompareNumbers() finds equal,
// that also orders bytewise as CompareNumbers() orders the
// numbers; no such key is a proper prefix of another. Every number is placed
// by the decimal the comparison gives it (a double rounded to 34 digits, as
// it meets a Decimal128), which orders doubles and int64s exactly too.
void AppendOrderedNumberKey(const Value& number, std::string* out);

// Decimal128 values (v.s holds the 16 BID bytes, little-endian).
Value DecimalValue(std::string_view text);  // NaN for text that is no number
double DecimalToDouble(const Value& v);     // nearest double
// True with *out set when v is integral and within int64.
bool DecimalToInt64(const Value& v, int64_t* out);
// The server's text: "0.30", "1.0E+3", "NaN", "-Infinity".
std::string DecimalToString(const Value& v);

}  // namespace brivantelo::docstore
