#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "assistant/receipt/bitmap.h"
#include "assistant/receipt/receipt_reader.h"

namespace brivantelo::assistant {

// The recognition image of a PNG or JPEG file (kUnsupported when `file`
// starts with neither signature): exactly one complete image is required (an
// animated PNG of several frames, a truncated file or one without a size is
// kUnsupported), the stored size must be 1..8192 pixels per side and at most 24,000,000 pixels
// (kPixels, decided from the header alone), and the image is decoded straight
// to at most 2200 pixels on its longer side, then turned by its EXIF
// orientation. Corrupt image data, and JPEGs of more than 500 scans, are
// kUnreadable. Thread-safe.
std::expected<Bitmap, ReceiptFailure> DecodeReceiptImage(std::span<const std::uint8_t> file);

}  // namespace brivantelo::assistant
