#include "assistant/receipt/receipt_reader.h"

namespace brivantelo::assistant {

std::expected<std::string, ReceiptFailure> receiptText(std::span<const std::uint8_t>) {
  return std::unexpected(ReceiptFailure{ReceiptError::kUnsupported, "not implemented yet"});
}

}  // namespace brivantelo::assistant
