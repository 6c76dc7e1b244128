#pragma once

#include <string_view>

namespace brivantelo::assistant {

// Whether a page's (already trimmed, UTF-8) text layer is worth using instead
// of recognising the rendered page: at least 20 user-perceived characters
// (grapheme clusters) and at least one character with a Unicode numeric type,
// so "½" or Arabic-Indic digits count as they would for a reader.
bool UsableTextLayer(std::string_view trimmed_text);

}  // namespace brivantelo::assistant
