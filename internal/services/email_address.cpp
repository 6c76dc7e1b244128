#include "internal/services/email_address.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>

namespace brivantelo::services {
namespace {

constexpr std::string_view kAtomSpecials = "!#$%&'*+-/=?^_`{|}~";

bool IsAsciiAtext(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kAtomSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

// Walks an address left to right; each Consume* returns false at the first
// character that does not belong to the production.
class AddressParser {
 public:
  explicit AddressParser(std::string_view text)
      : text_(reinterpret_cast<const uint8_t*>(text.data())),
        length_(static_cast<int32_t>(text.size())) {}

  bool Parse() {
    const bool local_ok = Peek() == '"' ? ConsumeQuotedString() : ConsumeDotAtom();
    if (!local_ok || Peek() != '@') return false;
    ++pos_;
    const bool domain_ok = Peek() == '[' ? ConsumeDomainLiteral() : ConsumeDotAtom();
    return domain_ok && pos_ == length_;
  }

 private:
  int Peek() const { return pos_ < length_ ? text_[pos_] : -1; }

  // One atext character, ASCII or a whole valid non-ASCII UTF-8 sequence.
  bool ConsumeAtext() {
    if (pos_ >= length_) return false;
    if (text_[pos_] < 0x80) {
      if (!IsAsciiAtext(text_[pos_])) return false;
      ++pos_;
      return true;
    }
    return ConsumeNonAscii();
  }

  bool ConsumeNonAscii() {
    int32_t next = pos_;
    UChar32 c;
    U8_NEXT(text_, next, length_, c);
    if (c < 0x80) return false;  // invalid UTF-8 comes back negative
    pos_ = next;
    return true;
  }

  // atom *("." atom): no dot at either end, no two dots together.
  bool ConsumeDotAtom() {
    for (;;) {
      if (!ConsumeAtext()) return false;
      while (pos_ < length_ && ConsumeAtext()) {
      }
      if (Peek() != '.') return true;
      ++pos_;
    }
  }

  // DQUOTE 1*(qtext / quoted-pair / blank) DQUOTE; an empty quoted string
  // would leave the address without a local part.
  bool ConsumeQuotedString() {
    const int32_t open = pos_++;
    while (pos_ < length_) {
      const uint8_t c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return pos_ - open > 2;
      }
      if (c == '\\') {
        ++pos_;
        if (pos_ >= length_) return false;
        const uint8_t escaped = text_[pos_];
        if (escaped >= 0x80) {
          if (!ConsumeNonAscii()) return false;
        } else if (escaped == ' ' || escaped == '\t' || (escaped >= 0x21 && escaped <= 0x7E)) {
          ++pos_;
        } else {
          return false;
        }
        continue;
      }
      if (c >= 0x80) {
        if (!ConsumeNonAscii()) return false;
        continue;
      }
      if (c != ' ' && c != '\t' && (c < 0x21 || c > 0x7E)) return false;
      ++pos_;
    }
    return false;
  }

  // "[" 1*dtext "]", where dtext is printable ASCII other than "[", "]" and "\".
  bool ConsumeDomainLiteral() {
    const int32_t open = pos_++;
    while (pos_ < length_) {
      const uint8_t c = text_[pos_];
      if (c == ']') {
        ++pos_;
        return pos_ - open > 2;
      }
      if (c < 0x21 || c > 0x7E || c == '[' || c == '\\') return false;
      ++pos_;
    }
    return false;
  }

  const uint8_t* text_;
  int32_t length_;
  int32_t pos_ = 0;
};

}  // namespace

bool IsBareEmailAddress(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
  return AddressParser(text).Parse();
}

}  // namespace brivantelo::services
