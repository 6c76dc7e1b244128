/*
 * Judges extracted page text by two tests, the numeric one first: some code point must have a
 * numeric type, and there must be at least kMinCharacters grapheme clusters.
 */
#include "assistant/receipt/text_layer.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace brivantelo::assistant {
namespace {

constexpr int kMinCharacters = 20;

}  // namespace

bool UsableTextLayer(std::string_view trimmed_text) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(trimmed_text.data(), static_cast<int32_t>(trimmed_text.size())));
  bool numeric = false;
  // Moves by whole code points, so a surrogate pair is read as one character.
  for (int32_t i = 0; i < text.length() && !numeric; i = text.moveIndex32(i, 1)) {
    numeric = u_getIntPropertyValue(text.char32At(i), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
  }
  if (!numeric) return false;
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without ICU's break data, code points are the nearest count.
  if (U_FAILURE(status)) return text.countChar32() >= kMinCharacters;
  characters->setText(text);
  // Each boundary closes one cluster, and counting stops at the limit, however long the page.
  int count = 0;
  while (count < kMinCharacters && characters->next() != icu::BreakIterator::DONE) ++count;
  return count >= kMinCharacters;
}

}  // namespace brivantelo::assistant
