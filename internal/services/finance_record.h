#pragma once

// The rules of expenses and bank movements: the few members the server reads
// from a record's JSON object, and the building of the stored payload.

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brivantelo::services {

// What ParseRecord takes from a valid record: its identifier and owner as
// written, and the JSON unchanged.
struct ParsedRecord {
  std::string ID;
  std::string ProfileID;
  std::string_view Raw;
};

// Checks one record of `collection` ("expenses" or "bank_movements"), first
// failure first: a member of the wrong JSON type (the decoder's message); an
// id that is not 24 hexadecimal digits (base::ErrInvalidObjectID or
// base::ErrInvalidHexByte); a currency that is not three ASCII letters
// ("moneda no válida"); for expenses a missing or null amount or an expense
// date shorter than 10 characters ("falta la fecha o el importe del gasto"),
// for bank movements a missing or null totalCents or amountCents ("falta el
// importe del movimiento"); then the date (the first 10 characters of
// expenseDate, or date) must be a calendar date written YYYY-MM-DD (the date
// parser's message). Member names match without regard to case; other
// members are not looked at. Thread-safe.
base::Result<ParsedRecord> ParseRecord(std::string_view raw, std::string_view collection);

// The members of the first JSON value of `body`, which must be an object
// ("the record must be a JSON object" otherwise, or the parser's message for
// malformed JSON). Keys are unescaped; of repeated keys the last one counts;
// each value is kept as its compact JSON text.
base::Result<std::map<std::string, std::string>> DecodeRecordObject(std::string_view body);

// The object as compact JSON, keys in byte order.
std::string EncodeRecordObject(const std::map<std::string, std::string>& members);

// `text` as a JSON string value.
std::string JSONText(std::string_view text);

}  // namespace brivantelo::services
