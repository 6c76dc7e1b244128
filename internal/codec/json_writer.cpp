#include "internal/codec/json_writer.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace brivantelo::codec {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

char* Put(char* p, std::string_view text) { return std::copy(text.begin(), text.end(), p); }

// `c` is a quote, a backslash or a control character.
char* WriteEscaped(char* p, unsigned char c) {
  *p++ = '\\';
  switch (c) {
    case '"':
    case '\\':
      *p++ = static_cast<char>(c);
      return p;
    case '\b':
      *p++ = 'b';
      return p;
    case '\f':
      *p++ = 'f';
      return p;
    case '\n':
      *p++ = 'n';
      return p;
    case '\r':
      *p++ = 'r';
      return p;
    case '\t':
      *p++ = 't';
      return p;
    default:
      break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = 'u';
  *p++ = '0';
  *p++ = '0';
  *p++ = kHex[c >> 4];
  *p++ = kHex[c & 0xF];
  return p;
}

// The bytes of `word` that are not written as they are, as their high bits:
// they need escaping or a UTF-8 check. Each term flags bytes below 0x20, quotes, backslashes or
// bytes that are not ASCII; a term can flag a byte above one it rightly flags (a borrow), never
// below, so the lowest flag is always right.
uint64_t CareBytes(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const uint64_t quote = word ^ (kOnes * '"');
  const uint64_t backslash = word ^ (kOnes * '\\');
  return (((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
          ((backslash - kOnes) & ~backslash) | word) &
         kHighs;
}

// The length of the start of `bytes` that is written as it is, eight bytes
// a step: a listing is mostly such text.
size_t PlainPrefix(const uint8_t* bytes, size_t length) {
  static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    if (const uint64_t care = CareBytes(word); care != 0) {
      return i + static_cast<size_t>(std::countr_zero(care) / 8);
    }
  }
  if (i == length) return length;
  // The last bytes: the word that ends with them when there is one (the
  // bytes before them are plain), else the bytes padded with spaces.
  uint64_t word = 0x2020202020202020;
  size_t start = i;
  if (length >= 8) {
    start = length - 8;
    std::memcpy(&word, bytes + start, 8);
  } else {
    std::memcpy(&word, bytes, length);
  }
  const uint64_t care = CareBytes(word);
  return care == 0 ? length : start + static_cast<size_t>(std::countr_zero(care) / 8);
}

// `lead` and `trail` ('\0' for none) come with the literal: keys and list
// items are short, and one write of `,"text":` costs less than four.
void AppendQuotedBetween(std::string& out, std::string_view lead, std::string_view text,
                         char trail) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t length = text.size();
  if (IsPlainText(text)) {
    const size_t old_size = out.size();
    const size_t extra = lead.size() + length + 2 + (trail != 0);
    out.resize_and_overwrite(old_size + extra, [&](char* data, size_t) {
      char* p = WriteBytes(data + old_size, lead);
      *p++ = '"';
      p = WriteBytes(p, text);
      *p++ = '"';
      if (trail != 0) *p++ = trail;
      return static_cast<size_t>(p - data);
    });
    return;
  }

  const size_t plain = PlainPrefix(bytes, length);
  // The rest in slices, each written in place with the lead or the closing
  // quote it comes with: a byte takes at most six (\u00XX), and a sequence
  // that starts in a slice may end three bytes past it.
  constexpr size_t kSlice = 4096;
  size_t i = plain;
  bool opened = false;
  while (i < length) {
    const size_t stop = std::min(length, i + kSlice);
    const size_t old_size = out.size();
    const size_t bound = (opened ? 0 : lead.size() + 1 + plain) + 6 * (stop - i + 3) + 2;
    out.resize_and_overwrite(old_size + bound, [&](char* data, size_t) {
      char* p = data + old_size;
      if (!opened) {
        p = WriteBytes(p, lead);
        *p++ = '"';
        p = WriteBytes(p, text.substr(0, plain));
        opened = true;
      }
      while (i < stop) {
        const size_t run = PlainPrefix(bytes + i, stop - i);
        p = WriteBytes(p, text.substr(i, run));
        i += run;
        if (i >= stop) break;
        const unsigned char c = bytes[i];
        if (c < 0x80) {
          p = WriteEscaped(p, c);
          ++i;
          continue;
        }
        int32_t next = static_cast<int32_t>(i);
        UChar32 code_point;
        U8_NEXT(bytes, next, static_cast<int32_t>(length), code_point);
        p = WriteBytes(
            p, code_point < 0 ? kReplacement : text.substr(i, static_cast<size_t>(next) - i));
        i = static_cast<size_t>(next);
      }
      if (i >= length) {
        *p++ = '"';
        if (trail != 0) *p++ = trail;
      }
      return static_cast<size_t>(p - data);
    });
  }
}

// Amounts have few decimals: a value that k decimals (k ≤ 4) give back
// exactly is written with them, and below 10^9 no shorter digits do.
// Nothing is written when none does.
char* WriteFewDecimals(char* p, double value) {
  const double magnitude = std::abs(value);
  if (magnitude >= 1e9) return nullptr;
  // n: the value in ten-thousandths. Four decimals are tried first, as most
  // amounts pass there at once, and give the digits that fewer would; a
  // value that rounding keeps from passing with four may pass with fewer.
  int64_t n = 0;
  const auto passes = [&](int64_t scale) {
    // Below 10^13 the conversion to an integer is exact for whole numbers.
    const double scaled = magnitude * static_cast<double>(scale);
    const int64_t whole = static_cast<int64_t>(scaled);
    if (static_cast<double>(whole) != scaled || scaled / static_cast<double>(scale) != magnitude) {
      return false;
    }
    n = whole * (10000 / scale);
    return true;
  };
  if (!passes(10000) && !passes(10) && !passes(100) && !passes(1000)) return nullptr;
  if (value < 0) *p++ = '-';
  p = std::to_chars(p, p + 16, n / 10000).ptr;
  *p++ = '.';
  const int64_t fraction = n % 10000;
  char digits[4];
  WriteTwoDigits(WriteTwoDigits(digits, fraction / 100), fraction % 100);
  int length = 4;
  while (length > 1 && digits[length - 1] == '0') --length;
  return std::copy(digits, digits + length, p);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  AppendQuotedBetween(out, {}, text, '\0');
}

void AppendQuotedAfter(std::string& out, std::string_view prefix, std::string_view text) {
  AppendQuotedBetween(out, prefix, text, '\0');
}

char* WriteNumber(char* p, double value) {
  if (!std::isfinite(value)) return Put(p, "null");
  if (value == 0) return Put(p, std::signbit(value) ? "-0" : "0");
  // Amounts take the quick ways. Below 2^53 a whole number's shortest digits
  // are those of the integer, and a fraction's shortest plain form has the
  // fewest fractional digits, as the shortest digits would give (every
  // whole number there is a double, so none of them stands for a fraction).
  const double magnitude = std::abs(value);
  if (magnitude < 9007199254740992.0) {
    if (const auto whole = static_cast<int64_t>(value); static_cast<double>(whole) == value) {
      return std::to_chars(p, p + kMaxNumberLength, whole).ptr;
    }
    if (char* end = WriteFewDecimals(p, value)) return end;
    if (magnitude >= 1e-6) {
      const auto [end, ec] =
          std::to_chars(p, p + kMaxNumberLength, value, std::chars_format::fixed);
      if (ec == std::errc()) return end;
    }
  }
  // Elsewhere the shortest round-trip digits, as d.ddde±x; the notation is
  // then chosen from the decimal exponent. Fixed notation of to_chars is not
  // used above 2^53 because there it prints the exact binary value
  // (123456789012345677877...) where the shortest digits padded with zeros
  // are wanted.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return Put(p, "null");
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e_pos = sci.find('e');
  char digit_buf[24];
  int k = 0;  // number of significant digits
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digit_buf[k++] = c;
  }
  const std::string_view digits(digit_buf, static_cast<size_t>(k));
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (negative) *p++ = '-';
  // n: position of the decimal point relative to the digits (value =
  // 0.digits × 10^n).
  const int n = exponent + 1;
  if (n >= k && n <= 21) {
    p = Put(p, digits);
    p = std::fill_n(p, n - k, '0');
  } else if (n > 0 && n <= 21) {
    p = Put(p, digits.substr(0, static_cast<size_t>(n)));
    *p++ = '.';
    p = Put(p, digits.substr(static_cast<size_t>(n)));
  } else if (n > -6 && n <= 0) {
    p = Put(p, "0.");
    p = std::fill_n(p, -n, '0');
    p = Put(p, digits);
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      p = Put(p, digits.substr(1));
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    p = std::to_chars(p, p + 8, std::abs(exponent)).ptr;
  }
  return p;
}

void AppendNumber(std::string& out, double value) {
  const size_t size = out.size();
  out.resize_and_overwrite(size + kMaxNumberLength, [&](char* data, size_t) {
    return static_cast<size_t>(WriteNumber(data + size, value) - data);
  });
}

std::string FormatNumber(double value) {
  std::string out;
  AppendNumber(out, value);
  return out;
}

void JsonWriter::Separate() {
  if (need_comma_) out_ += ',';
}

void JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  need_comma_ = false;
}

void JsonWriter::EndObject() {
  out_ += '}';
  need_comma_ = true;
}

void JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
}

void JsonWriter::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

std::string_view JsonWriter::Lead() const {
  return need_comma_ ? std::string_view(",") : std::string_view();
}

void JsonWriter::Key(std::string_view key) {
  AppendQuotedBetween(out_, Lead(), key, ':');
  need_comma_ = false;
}

void JsonWriter::PlainKey(std::string_view key) {
  const size_t old_size = out_.size();
  const std::string_view lead = Lead();
  out_.resize_and_overwrite(old_size + lead.size() + key.size() + 3, [&](char* data, size_t) {
    char* p = WriteBytes(data + old_size, lead);
    *p++ = '"';
    p = WriteBytes(p, key);
    *p++ = '"';
    *p++ = ':';
    return static_cast<size_t>(p - data);
  });
  need_comma_ = false;
}

void JsonWriter::String(std::string_view text) {
  AppendQuotedBetween(out_, Lead(), text, '\0');
  need_comma_ = true;
}

void JsonWriter::Number(double value) {
  Separate();
  AppendNumber(out_, value);
  need_comma_ = true;
}

void JsonWriter::Int(int64_t value) {
  Separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  need_comma_ = true;
}

void JsonWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  need_comma_ = true;
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
}

std::string& JsonWriter::ValueBuffer() {
  Separate();
  need_comma_ = true;
  return out_;
}

void JsonWriter::Raw(std::string_view json) {
  Separate();
  out_ += json;
  need_comma_ = true;
}

namespace {

std::string SingleKeyBody(std::string_view key, std::string_view text) {
  JsonWriter writer;
  writer.BeginObject();
  writer.Key(key);
  writer.String(text);
  writer.EndObject();
  return writer.Take();
}

}  // namespace

std::string ErrorBody(std::string_view text) { return SingleKeyBody("error", text); }
std::string MessageBody(std::string_view text) { return SingleKeyBody("message", text); }

}  // namespace brivantelo::codec
