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
std::expected<std::string, ReceiptFailure> receiptText(std::span<const std::uint8_t> document);
}
