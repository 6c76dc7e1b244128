#pragma once

// A 12-byte object identifier: 4 bytes of seconds since the epoch, 5 random
// bytes chosen once per process, and a 3-byte counter. Written as 24
// lower-case hexadecimal digits; the zero id is 24 zeros.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brivantelo::base {

// "the provided hex string is not a valid ObjectID": the text is not 24 long.
extern const Error ErrInvalidObjectID;
// The text is 24 long but holds a character that is not hexadecimal; the
// message names the character ("encoding/hex: invalid byte: U+0067 'g'").
extern const Error ErrInvalidHexByte;

class ObjectID {
 public:
  using Bytes = std::array<uint8_t, 12>;

  constexpr ObjectID() = default;
  explicit constexpr ObjectID(const Bytes& bytes) : bytes_(bytes) {}

  // A new identifier, unique within the process and ordered by creation time.
  static ObjectID Generate();
  // Either case accepted.
  static Result<ObjectID> FromHex(std::string_view hex);

  std::string Hex() const;
  // The 24 hex digits without a string: listings write one per record.
  std::array<char, 24> HexDigits() const;
  bool IsZero() const;
  const Bytes& bytes() const { return bytes_; }
  uint32_t TimestampSeconds() const;

  friend auto operator<=>(const ObjectID&, const ObjectID&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace brivantelo::base
