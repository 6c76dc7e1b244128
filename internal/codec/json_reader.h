#pragma once

// Reading of one JSON value into a small tree that remembers where each value
// lies in the input, so that a value can be kept byte for byte. Strings are
// checked to be valid UTF-8 with valid escapes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brivantelo::codec {

struct JsonValue {
  enum class Type : uint8_t { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kArray, kObject };

  Type type = Type::kNull;
  bool boolean = false;
  int64_t integer = 0;           // kInteger
  uint64_t unsigned_integer = 0;  // kUnsigned: above INT64_MAX
  double number = 0;             // kFloat
  // kString: the decoded text; kFloat: the literal as written (a fraction, an
  // exponent, or an integer too large for 64 bits).
  std::string text;
  std::vector<JsonValue> items;   // array elements, or object member values
  std::vector<std::string> keys;  // object member keys, parallel to items
  size_t begin = 0;               // the value's bytes in the input: [begin, end)
  size_t end = 0;

  bool IsNumber() const {
    return type == Type::kInteger || type == Type::kUnsigned || type == Type::kFloat;
  }
};

// "an object", "a number", … for messages.
std::string_view DescribeType(JsonValue::Type type);

// Reads the first JSON value of `input`. Lenient: anything after the first
// value is not read. Strict: only white space may follow it. Errors describe
// the fault and where it is (line and column); an empty input is refused as an
// unexpected end of input. Nesting deeper than 512 levels is refused.
base::Result<JsonValue> ParseJSON(std::string_view input, bool strict);

}  // namespace brivantelo::codec
