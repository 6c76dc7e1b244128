#include "internal/base/object_id.h"

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <random>

namespace brivantelo::base {

const Error ErrInvalidObjectID = Error::Sentinel("the provided hex string is not a valid ObjectID");
const Error ErrInvalidHexByte = Error::Sentinel("encoding/hex: invalid byte");

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct ProcessUnique {
  std::array<uint8_t, 5> random{};
  std::atomic<uint32_t> counter{0};
  ProcessUnique() {
    std::random_device device;
    for (auto& b : random) b = static_cast<uint8_t>(device());
    counter.store(static_cast<uint32_t>(device()));
  }
};

}  // namespace

ObjectID ObjectID::Generate() {
  static ProcessUnique unique;
  const auto seconds = static_cast<uint32_t>(std::time(nullptr));
  const uint32_t count = unique.counter.fetch_add(1, std::memory_order_relaxed);
  Bytes b{};
  b[0] = static_cast<uint8_t>(seconds >> 24);
  b[1] = static_cast<uint8_t>(seconds >> 16);
  b[2] = static_cast<uint8_t>(seconds >> 8);
  b[3] = static_cast<uint8_t>(seconds);
  for (int i = 0; i < 5; ++i) b[4 + i] = unique.random[i];
  b[9] = static_cast<uint8_t>(count >> 16);
  b[10] = static_cast<uint8_t>(count >> 8);
  b[11] = static_cast<uint8_t>(count);
  return ObjectID(b);
}

Result<ObjectID> ObjectID::FromHex(std::string_view hex) {
  if (hex.size() != 24) return Fail(ErrInvalidObjectID);
  Bytes b{};
  for (size_t i = 0; i < 24; ++i) {
    if (HexValue(hex[i]) < 0) {
      const auto c = static_cast<unsigned char>(hex[i]);
      return Fail(Error::Wrapping(
          fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c,
                      c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : "?"),
          ErrInvalidHexByte));
    }
  }
  for (size_t i = 0; i < 12; ++i) {
    b[i] = static_cast<uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
  }
  return ObjectID(b);
}

std::array<char, 24> ObjectID::HexDigits() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 24> out;
  for (size_t i = 0; i < 12; ++i) {
    out[2 * i] = kDigits[bytes_[i] >> 4];
    out[2 * i + 1] = kDigits[bytes_[i] & 0xf];
  }
  return out;
}

std::string ObjectID::Hex() const {
  const std::array<char, 24> digits = HexDigits();
  return {digits.data(), digits.size()};
}

bool ObjectID::IsZero() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

uint32_t ObjectID::TimestampSeconds() const {
  return static_cast<uint32_t>(bytes_[0]) << 24 | static_cast<uint32_t>(bytes_[1]) << 16 |
         static_cast<uint32_t>(bytes_[2]) << 8 | bytes_[3];
}

}  // namespace brivantelo::base
