#pragma once

// Unicode text helpers of the assistant's tasks. Texts are valid UTF-8 unless
// said otherwise; patterns and the folded forms work on ICU's UTF-16 strings.

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivantelo::assistant {

// Length in UTF-16 code units: a character outside the BMP counts two.
std::size_t Utf16Length(std::string_view text);

// Whether the text has more than `maximum` user-perceived characters
// (grapheme clusters).
bool HasMoreCharactersThan(std::string_view text, std::size_t maximum);

// The first and the last `count` grapheme clusters of the text.
std::string_view FirstCharacters(std::string_view text, std::size_t count);
std::string_view LastCharacters(std::string_view text, std::size_t count);

// True when the text holds U+000A to U+000D, U+0085, U+2028 or U+2029.
bool HasLineBreak(std::string_view text);

// The text folded for comparison as Spanish ("es_ES") folds it: lower case and
// without diacritics (á → a, ñ → n, ü → u).
icu::UnicodeString FoldSpanish(std::string_view text);

// Whether `text` contains `part` without regard to letter case; accents still
// count («Café» is not in «CAFE»). The desktop application is Spanish, whose
// case mapping is the default one. An empty part is never contained.
bool ContainsIgnoringCase(std::string_view text, std::string_view part);

// `text` read whole as a decimal floating-point number ("12.5", "-3"), or
// none when it does not read or does not fit a double.
std::optional<double> ReadNumber(std::string_view text);

// A number as Spanish texts write it: dots are thousands separators when a
// comma is present (or when `dots_are_thousands`), and the comma is the
// decimal point. «1.234,56» → 1234.56, «1.500» → 1.5, «1.234.567» → none.
std::optional<double> ReadWrittenNumber(std::string_view written, bool dots_are_thousands = false);

icu::UnicodeString ToUnicode(std::string_view utf8);
std::string ToUtf8(const icu::UnicodeString& text);

// A compiled regular expression with Unicode semantics: \w, \d, \s and \p{..}
// follow Unicode, and \b is a Unicode word boundary, so a dot or comma between
// two digits does not end a word. Case-sensitive. Thread-safe once built.
class Pattern {
 public:
  struct Match {
    int32_t start;  // UTF-16 offsets into the searched text
    int32_t end;
    icu::UnicodeString text;   // the whole match
    icu::UnicodeString group;  // group 1, or empty when the pattern has none
  };

  // The pattern is a constant of the program: a syntax error aborts.
  explicit Pattern(std::string_view pattern);

  bool Find(const icu::UnicodeString& text) const;
  // The whole text matches.
  bool Matches(const icu::UnicodeString& text) const;
  // Every match, left to right, without overlap.
  std::vector<Match> FindAll(const icu::UnicodeString& text) const;
  // Every match replaced by `replacement`, taken literally.
  icu::UnicodeString ReplaceAll(const icu::UnicodeString& text,
                                const icu::UnicodeString& replacement) const;

 private:
  std::unique_ptr<icu::RegexMatcher> Matcher(const icu::UnicodeString& text) const;
  std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace brivantelo::assistant
