#pragma once

// "expense": a receipt (PDF, PNG or JPEG in Base64) to a proposed expense.
// The document is read to text, the model picks the fields, and every value
// is verified against the text: names and numbers must be written in it, the
// date must be one of its dates, and rates are never taken for amounts.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assistant/language_model.h"
#include "assistant/receipt/receipt_reader.h"
#include "internal/base/error.h"

namespace brivantelo::assistant {

// Decoded document bytes to text: receiptText, or what stands in for it.
using ReceiptReader =
    std::function<std::expected<std::string, ReceiptFailure>(std::span<const std::uint8_t>)>;

// The model's proposal; every field may be absent.
struct Receipt {
  std::optional<std::string> vendor;
  std::optional<std::string> taxId;
  std::optional<std::string> expenseDate;
  std::optional<std::string> invoiceNumber;
  std::optional<std::string> currency;
  std::optional<double> amount;
  std::optional<double> baseAmount;
  std::optional<double> vatAmount;
  std::optional<std::string> category;
};

// The untouched prompt to the document's text, or the {"error": ...} answer
// for a prompt that is empty, over 8 MiB, not strict standard Base64 (white
// space included) or decodes to more than 6 MiB, and for each failure of
// `read`. `read` is not called unless every size check passed.
std::expected<std::string, nlohmann::json> ReadReceipt(std::string_view prompt,
                                                       const ReceiptReader& read);

// The whole task on the untouched prompt. The answer has exactly the keys
// vendor, taxId, invoiceNumber, expenseDate, currency, category (strings)
// and amount, baseAmount, vatAmount (numbers or null), or it is an
// {"error": ...} answer of the reading, the readability check or the
// identification check. Fails when the model fails or its answer does not
// decode.
base::Result<nlohmann::json> expense(std::string_view prompt, LanguageModel& model,
                                     const ReceiptReader& read);

// The steps after reading, on the document's text.
base::Result<nlohmann::json> ExpenseFromText(std::string_view text, LanguageModel& model);

// `receipt` checked against the prepared document text.
nlohmann::json verifiedReceipt(const Receipt& receipt, std::string_view text);

// "15/03/2024", "2024-03-15", "15.3.2024" → "2024-03-15"; none unless the
// text is three decimal numbers separated by "/", "." or "-" that form a real
// date with a four-digit year (day first unless the first piece has four
// digits).
std::optional<std::string> receiptDate(std::string_view text);

}  // namespace brivantelo::assistant
