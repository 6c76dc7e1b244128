#pragma once

// A compact, ordered JSON writer. Keys and values are written in the order of
// the calls; the caller is responsible for a well-formed sequence (a key before
// every value inside an object). Not thread-safe; one writer per answer.
//
// Texts are written as UTF-8 with `"`, `\` and the control characters below
// U+0020 escaped; a byte sequence that is not valid UTF-8 is written as U+FFFD
// so that the output is always valid JSON.
//
// Numbers are written in the shortest form that reads back to the same double:
// plain decimal notation for magnitudes from 1e-6 up to (not including) 1e21,
// exponent notation outside it ("1e+21", "1.5e-7"), as JavaScript writes
// numbers. -0 is written "-0". NaN and the infinities have no JSON form and are
// written as null.

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace brivantelo::codec {

class JsonWriter {
 public:
  JsonWriter() = default;
  // Room for `bytes` of output, so that a long answer is not copied as it
  // grows.
  void Reserve(size_t bytes) { out_.reserve(bytes); }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  // A key known to need no escaping (a field table's own names, checked
  // when the table is made): written without looking at its bytes.
  void PlainKey(std::string_view key);

  void String(std::string_view text);
  void Number(double value);
  void Int(int64_t value);
  void Bool(bool value);
  void Null();
  // A JSON value that is already encoded, written as is.
  void Raw(std::string_view json);
  // The buffer, for a codec to append the next value to in place; the caller
  // appends exactly one whole JSON value.
  std::string& ValueBuffer();

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // Moves what is written so far into `into` (its bytes dropped, its room
  // kept for the writing that goes on here), for an answer sent in parts.
  void TakeInto(std::string& into) {
    into.clear();
    out_.swap(into);
  }

 private:
  void Separate();
  std::string_view Lead() const;

  std::string out_;
  bool need_comma_ = false;
};

// Appends `text` as a JSON string literal (with quotes).
void AppendQuoted(std::string& out, std::string_view text);
namespace detail {

// Flags the bytes of `v` that need escaping or a UTF-8 check: below 0x20 or
// not ASCII (both below 0x20 as signed bytes), quotes and backslashes.
inline int CareMask(__m128i v) {
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return _mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash)));
}

}  // namespace detail

// Whether AppendQuoted writes `text` as it is, between quotes: sixteen bytes
// a step, and a short text in one step from loads that overlap (padded with
// spaces). Inline: listings ask it of every text.
inline bool IsPlainText(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t length = text.size();
  if (length >= 16) {
    for (size_t i = 0; i + 16 < length; i += 16) {
      if (detail::CareMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i))) != 0) {
        return false;
      }
    }
    return detail::CareMask(
               _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + length - 16))) == 0;
  }
  constexpr uint64_t kSpaces = 0x2020202020202020;
  uint64_t low = kSpaces;
  uint64_t high = kSpaces;
  if (length >= 8) {
    std::memcpy(&low, bytes, 8);
    std::memcpy(&high, bytes + length - 8, 8);
  } else if (length >= 4) {
    uint32_t first;
    uint32_t last;
    std::memcpy(&first, bytes, 4);
    std::memcpy(&last, bytes + length - 4, 4);
    low = first | uint64_t{last} << 32;
  } else if (length > 0) {
    low = (kSpaces << 24) | bytes[0] | uint64_t{bytes[length / 2]} << 8 |
          uint64_t{bytes[length - 1]} << 16;
  }
  return detail::CareMask(_mm_set_epi64x(static_cast<int64_t>(high), static_cast<int64_t>(low))) ==
         0;
}
// Appends `prefix` as it is, then `text` as AppendQuoted does: a key and its
// text in one write.
void AppendQuotedAfter(std::string& out, std::string_view prefix, std::string_view text);
// Appends the number as JsonWriter::Number writes it.
void AppendNumber(std::string& out, double value);
// The most bytes WriteNumber writes.
inline constexpr size_t kMaxNumberLength = 32;
// Writes the number as AppendNumber does at `p`; returns the end.
char* WriteNumber(char* p, double value);

// Copies `bytes` to `p`; returns the end. Keys and most values are a few
// bytes long: up to 32 are moved in overlapping words, without a call.
inline char* WriteBytes(char* p, std::string_view bytes) {
  const size_t n = bytes.size();
  const char* s = bytes.data();
  if (n > 32) {
    std::memcpy(p, s, n);
  } else if (n >= 16) {
    std::memcpy(p, s, 16);
    std::memcpy(p + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(p, s, 8);
    std::memcpy(p + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(p, s, 4);
    std::memcpy(p + n - 4, s + n - 4, 4);
  } else if (n > 0) {
    p[0] = s[0];
    p[n / 2] = s[n / 2];
    p[n - 1] = s[n - 1];
  }
  return p + n;
}

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
// Writes `value` (0 to 99) as two digits at `p`; returns the end.
inline char* WriteTwoDigits(char* p, int64_t value) {
  p[0] = kDigitPairs[2 * value];
  p[1] = kDigitPairs[2 * value + 1];
  return p + 2;
}
std::string FormatNumber(double value);

// {"error":"<text>"}, the body of every failure answer.
std::string ErrorBody(std::string_view text);
// {"message":"<text>"}, the body of deletions, resets, sync and import.
std::string MessageBody(std::string_view text);

}  // namespace brivantelo::codec
