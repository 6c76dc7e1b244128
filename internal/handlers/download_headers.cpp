#include "internal/handlers/download_headers.h"

#include <algorithm>

namespace brivantelo::handlers {
namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// RFC 7230 tchar.
bool IsTokenChar(unsigned char c) {
  return IsAlnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// RFC 5987 attr-char.
bool IsAttrChar(unsigned char c) {
  return IsAlnum(c) ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsUnreserved(unsigned char c) {
  return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsPrintableASCII(unsigned char c) { return c >= 0x20 && c < 0x7F; }

template <typename Keep>
std::string PercentEncode(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string ContentDisposition(std::string_view disposition, std::string_view filename) {
  std::string value(disposition);
  const auto all = [&](auto pred) {
    return std::ranges::all_of(filename,
                               [&](char c) { return pred(static_cast<unsigned char>(c)); });
  };
  if (!filename.empty() && all(IsTokenChar)) {
    value.append("; filename=").append(filename);
  } else if (all(IsPrintableASCII)) {
    value += "; filename=\"";
    for (const char c : filename) {
      if (c == '"' || c == '\\') value += '\\';
      value += c;
    }
    value += '"';
  } else {
    value.append("; filename*=utf-8''").append(PercentEncode(filename, IsAttrChar));
  }
  return value;
}

std::string PathSegmentEscape(std::string_view text) { return PercentEncode(text, IsUnreserved); }

}  // namespace brivantelo::handlers
