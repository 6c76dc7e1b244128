#include "assistant/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace brivantelo::assistant {
namespace {

bool IsLineBreak(UChar32 c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool IsMark(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

// A character break iterator over UTF-8 text whose positions are byte offsets.
class CharacterBreaks {
 public:
  explicit CharacterBreaks(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    text_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    breaks_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks_) std::abort();  // ICU data is part of the program
    breaks_->setText(text_, status);
  }
  ~CharacterBreaks() { utext_close(text_); }
  CharacterBreaks(const CharacterBreaks&) = delete;
  CharacterBreaks& operator=(const CharacterBreaks&) = delete;

  icu::BreakIterator& get() { return *breaks_; }

 private:
  UText* text_ = nullptr;
  std::unique_ptr<icu::BreakIterator> breaks_;
};

const icu::Normalizer2& Nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) std::abort();
  return *nfc;
}

const icu::Normalizer2& Nfd() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) std::abort();
  return *nfd;
}

icu::UnicodeString Normalized(const icu::Normalizer2& form, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = form.normalize(text, status);
  return U_SUCCESS(status) ? out : text;
}

}  // namespace

std::size_t Utf16Length(std::string_view text) {
  std::size_t units = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    units += (c > 0xFFFF) ? 2 : 1;
  }
  return units;
}

bool HasMoreCharactersThan(std::string_view text, std::size_t maximum) {
  if (text.size() <= maximum) return false;  // a character takes at least one byte
  CharacterBreaks breaks(text);
  std::size_t count = 0;
  for (int32_t at = breaks.get().next(); at != icu::BreakIterator::DONE; at = breaks.get().next()) {
    if (++count > maximum) return true;
  }
  return false;
}

std::string_view FirstCharacters(std::string_view text, std::size_t count) {
  if (count == 0) return text.substr(0, 0);
  CharacterBreaks breaks(text);
  int32_t at = breaks.get().first();
  for (std::size_t i = 0; i < count; ++i) {
    int32_t next = breaks.get().next();
    if (next == icu::BreakIterator::DONE) return text;
    at = next;
  }
  return text.substr(0, static_cast<std::size_t>(at));
}

std::string_view LastCharacters(std::string_view text, std::size_t count) {
  if (count == 0) return text.substr(text.size());
  CharacterBreaks breaks(text);
  int32_t at = breaks.get().last();
  for (std::size_t i = 0; i < count; ++i) {
    int32_t previous = breaks.get().previous();
    if (previous == icu::BreakIterator::DONE) return text;
    at = previous;
  }
  return text.substr(static_cast<std::size_t>(at));
}

bool HasLineBreak(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (IsLineBreak(c)) return true;
  }
  return false;
}

icu::UnicodeString FoldSpanish(std::string_view text) {
  static const icu::Locale kSpanish("es", "ES");
  icu::UnicodeString lower = ToUnicode(text);
  lower.toLower(kSpanish);
  const icu::UnicodeString decomposed = Normalized(Nfd(), lower);
  icu::UnicodeString bare;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
    i += U16_LENGTH(c);
  }
  return Normalized(Nfc(), bare);
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
  // Folded and composed, «é» stays one code point and cannot match «e»; a hit
  // that ends before a combining mark would split a character, so it is none.
  icu::UnicodeString folded_part = ToUnicode(part);
  folded_part.foldCase();
  folded_part = Normalized(Nfc(), folded_part);
  if (folded_part.isEmpty()) return false;
  icu::UnicodeString folded_text = ToUnicode(text);
  folded_text.foldCase();
  folded_text = Normalized(Nfc(), folded_text);
  for (int32_t at = folded_text.indexOf(folded_part); at >= 0;
       at = folded_text.indexOf(folded_part, at + 1)) {
    const int32_t end = at + folded_part.length();
    if (end >= folded_text.length() || !IsMark(folded_text.char32At(end))) return true;
  }
  return false;
}

std::optional<double> ReadNumber(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> ReadWrittenNumber(std::string_view written, bool dots_are_thousands) {
  const bool drop_dots = dots_are_thousands || written.find(',') != std::string_view::npos;
  std::string plain;
  plain.reserve(written.size());
  for (char c : written) {
    if (c == '.' && drop_dots) continue;
    plain.push_back(c == ',' ? '.' : c);
  }
  return ReadNumber(plain);
}

icu::UnicodeString ToUnicode(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string ToUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

Pattern::Pattern(std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  pattern_.reset(icu::RegexPattern::compile(ToUnicode(pattern), UREGEX_UWORD, where, status));
  if (U_FAILURE(status) || !pattern_) std::abort();
}

std::unique_ptr<icu::RegexMatcher> Pattern::Matcher(const icu::UnicodeString& text) const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
  if (U_FAILURE(status) || !matcher) std::abort();
  return matcher;
}

bool Pattern::Find(const icu::UnicodeString& text) const {
  UErrorCode status = U_ZERO_ERROR;
  return Matcher(text)->find(0, status) && U_SUCCESS(status);
}

bool Pattern::Matches(const icu::UnicodeString& text) const {
  UErrorCode status = U_ZERO_ERROR;
  return Matcher(text)->matches(status) && U_SUCCESS(status);
}

std::vector<Pattern::Match> Pattern::FindAll(const icu::UnicodeString& text) const {
  std::vector<Match> matches;
  auto matcher = Matcher(text);
  const bool has_group = matcher->groupCount() >= 1;
  UErrorCode status = U_ZERO_ERROR;
  while (matcher->find() && U_SUCCESS(status)) {
    Match match{matcher->start(status), matcher->end(status), matcher->group(status), {}};
    if (has_group) match.group = matcher->group(1, status);
    if (U_FAILURE(status)) break;
    matches.push_back(std::move(match));
  }
  return matches;
}

icu::UnicodeString Pattern::ReplaceAll(const icu::UnicodeString& text,
                                       const icu::UnicodeString& replacement) const {
  auto matcher = Matcher(text);
  icu::UnicodeString out;
  int32_t copied = 0;
  UErrorCode status = U_ZERO_ERROR;
  while (matcher->find() && U_SUCCESS(status)) {
    const int32_t start = matcher->start(status);
    out.append(text, copied, start - copied);
    out.append(replacement);
    copied = matcher->end(status);
  }
  out.append(text, copied, text.length() - copied);
  return out;
}

}  // namespace brivantelo::assistant
