#include "internal/pdf/text.h"

#include <unicode/utf8.h>

#include <array>
#include <cstdint>

namespace brivantelo::pdf {
namespace {

// Code points of the bytes 0x80..0x9F, where Windows-1252 differs from
// Latin-1; 0 marks the five bytes it leaves undefined.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char Encode(UChar32 c) {
  if (c == '\n') return '\n';
  if (c < 0x20 || c == 0x7F) return '.';
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  for (size_t i = 0; i < kHighControls.size(); ++i) {
    if (kHighControls[i] != 0 && kHighControls[i] == c) return static_cast<char>(0x80 + i);
  }
  return '.';
}

}  // namespace

std::string ToWindows1252(std::string_view utf8, std::vector<size_t>* offsets) {
  std::string out;
  out.reserve(utf8.size());
  if (offsets != nullptr) {
    offsets->clear();
    offsets->reserve(utf8.size() + 1);
  }
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // U8_NEXT skips a whole ill-formed sequence; one "." per byte keeps the
      // count of replaced units predictable.
      for (int32_t k = start; k < i; ++k) {
        out.push_back('.');
        if (offsets != nullptr) offsets->push_back(static_cast<size_t>(k));
      }
      continue;
    }
    if (c == '\r' && i < length && s[i] == '\n') {
      // The line feed stands for both bytes, so a line cut before it ends
      // before the carriage return too.
      out.push_back('\n');
      if (offsets != nullptr) offsets->push_back(static_cast<size_t>(start));
      ++i;
      continue;
    }
    out.push_back(Encode(c));
    if (offsets != nullptr) offsets->push_back(static_cast<size_t>(start));
  }
  if (offsets != nullptr) offsets->push_back(utf8.size());
  return out;
}

}  // namespace brivantelo::pdf
