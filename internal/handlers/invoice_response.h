#pragma once

// The form in which invoices are answered: a flat record with calendar dates
// instead of timestamps and without the bookkeeping fields (revision, PDF
// mark, attached original, creation key, schedule date, PDF status).

#include <cstdint>
#include <string>
#include <vector>

#include "internal/codec/table.h"
#include "internal/domain/records.h"

namespace brivantelo::handlers {

struct InvoiceResponse {
  std::string ID;  // 24 lower-case hexadecimal digits
  std::string ProfileID;
  std::string Number;
  std::string Series;
  int64_t Sequence = 0;
  std::string IssueDate;  // "YYYY-MM-DD"; the zero time is 0001-01-01
  std::string DueDate;    // "YYYY-MM-DD", or "" without a due date
  std::string Status;     // "issued" or "paid"
  domain::EmitterData Emitter;
  domain::ClientData Client;
  std::string BillingUnit;
  std::vector<domain::InvoiceLine> Lines;
  double Subtotal = 0;
  double VATAmount = 0;
  double WithholdingAmount = 0;
  double GrandTotal = 0;
  std::string Notes;
  std::string Currency;
  std::string PDFFilename;  // left out of the JSON when empty
  std::string CreatedAt;    // "YYYY-MM-DD"
  std::string UpdatedAt;    // "YYYY-MM-DD"
};

// JSON only; write it with codec::ToJSON (a record or a std::vector of them).
const codec::RecordTable& TableFor(codec::Tag<InvoiceResponse>);

// Dates are the calendar dates in the offset each time carries (UTC for
// times read from the database).
InvoiceResponse invoiceToResponse(const domain::Invoice& invoice);
std::vector<InvoiceResponse> invoicesToResponses(const std::vector<domain::Invoice>& invoices);

}  // namespace brivantelo::handlers
