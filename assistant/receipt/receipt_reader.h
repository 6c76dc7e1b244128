// assistant/receipt/receipt_reader.h
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace brivantelo::assistant {
enum class ReceiptError { kUnsupported, kPages, kPixels, kUnreadable };
struct ReceiptFailure {
  std::optional<ReceiptError> kind;  // empty: another failure (e.g. recognition failed)
  std::string detail;                // for tests; never shown to users
};
// Decoded document bytes (PDF, PNG or JPEG) to text.
//
// A PDF ("%PDF-") of one to three pages gives each page's text layer when it
// is usable (at least 20 characters after trimming, one of them numeric), and
// otherwise the recognised text of its crop box rendered at 2200 pixels on the
// longer side; pages are joined by line feeds. A PNG or JPEG must hold exactly
// one complete image of 1 to 8192 pixels per side and at most 24,000,000
// pixels (checked from its header before any decoding); it is decoded at no
// more than 2200 pixels on the longer side, turned upright by its stored EXIF
// orientation and recognised.
//
// Failures: kUnsupported (not a PDF/PNG/JPEG, or not one complete image),
// kPages (more than three pages), kPixels (image size out of range, or a page
// whose rendering size is), kUnreadable (a PDF that cannot be opened, is locked
// or has no pages; a page or image that cannot be produced); a failure without
// kind when text recognition itself fails. Nothing is written to disk and
// nothing is printed. Safe to call from several threads at once.
std::expected<std::string, ReceiptFailure> receiptText(std::span<const std::uint8_t> document);
}  // namespace brivantelo::assistant
