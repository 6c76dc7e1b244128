#include "internal/handlers/invoice_response.h"

#include <fmt/format.h>

#include "internal/codec/tables.h"
#include "internal/services/invoice_service.h"

namespace brivantelo::handlers {
namespace {

std::string CalendarDate(const base::Time& time) {
  const base::CivilDate date = time.Date();
  return fmt::format("{:04d}-{:02d}-{:02d}", date.year, date.month, date.day);
}

}  // namespace

const codec::RecordTable& TableFor(codec::Tag<InvoiceResponse>) {
  using R = InvoiceResponse;
  static const codec::RecordTable table{
      "InvoiceResponse",
      {
          codec::JSONOnly<&R::ID>("id"),
          codec::JSONOnly<&R::ProfileID>("profileId"),
          codec::JSONOnly<&R::Number>("number"),
          codec::JSONOnly<&R::Series>("series"),
          codec::JSONOnly<&R::Sequence>("sequence"),
          codec::JSONOnly<&R::IssueDate>("issueDate"),
          codec::JSONOnly<&R::DueDate>("dueDate"),
          codec::JSONOnly<&R::Status>("status"),
          codec::JSONOnly<&R::Emitter>("emitter"),
          codec::JSONOnly<&R::Client>("client"),
          codec::JSONOnly<&R::BillingUnit>("billingUnit"),
          codec::JSONOnly<&R::Lines>("lines"),
          codec::JSONOnly<&R::Subtotal>("subtotal"),
          codec::JSONOnly<&R::VATAmount>("vatAmount"),
          codec::JSONOnly<&R::WithholdingAmount>("withholdingAmount"),
          codec::JSONOnly<&R::GrandTotal>("grandTotal"),
          codec::JSONOnly<&R::Notes>("notes"),
          codec::JSONOnly<&R::Currency>("currency"),
          codec::JSONOnly<&R::PDFFilename>("pdfFilename", codec::kJSONOnlyWhenSet),
          codec::JSONOnly<&R::CreatedAt>("createdAt"),
          codec::JSONOnly<&R::UpdatedAt>("updatedAt"),
      }};
  return table;
}

InvoiceResponse invoiceToResponse(const domain::Invoice& invoice) {
  return InvoiceResponse{
      .ID = invoice.ID.Hex(),
      .ProfileID = invoice.ProfileID,
      .Number = invoice.Number,
      .Series = invoice.Series,
      .Sequence = invoice.Sequence,
      .IssueDate = CalendarDate(invoice.IssueDate),
      .DueDate = invoice.DueDate.IsZero() ? std::string() : CalendarDate(invoice.DueDate),
      .Status = services::StoredInvoiceStatus(invoice.Status),
      .Emitter = invoice.Emitter,
      .Client = invoice.Client,
      .BillingUnit = invoice.BillingUnit,
      .Lines = invoice.Lines,
      .Subtotal = invoice.Subtotal,
      .VATAmount = invoice.VATAmount,
      .WithholdingAmount = invoice.WithholdingAmount,
      .GrandTotal = invoice.GrandTotal,
      .Notes = invoice.Notes,
      .Currency = invoice.Currency,
      .PDFFilename = invoice.PDFFilename,
      .CreatedAt = CalendarDate(invoice.CreatedAt),
      .UpdatedAt = CalendarDate(invoice.UpdatedAt),
  };
}

std::vector<InvoiceResponse> invoicesToResponses(const std::vector<domain::Invoice>& invoices) {
  std::vector<InvoiceResponse> responses;
  responses.reserve(invoices.size());
  for (const domain::Invoice& invoice : invoices) responses.push_back(invoiceToResponse(invoice));
  return responses;
}

}  // namespace brivantelo::handlers
