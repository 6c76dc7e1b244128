#pragma once

#include <expected>
#include <string>

#include "assistant/receipt/bitmap.h"

namespace brivantelo::assistant {

// The lines Tesseract recognises in `image` (Spanish, then English), in the
// order of its page layout, at most the first 300 lines, joined by line feeds;
// lines without text are skipped. An empty image, missing language data or a
// failed recognition give an error message (for logs and tests only).
// Thread-safe: each call uses its own engine.
std::expected<std::string, std::string> recognize(const Bitmap& image);

}  // namespace brivantelo::assistant
