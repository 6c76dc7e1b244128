#include "internal/handlers/invoice_handler.h"

#include <fmt/format.h>

#include <vector>

#include "internal/codec/json.h"
#include "internal/codec/tables.h"
#include "internal/handlers/download_headers.h"
#include "internal/handlers/profile_context.h"
#include "internal/handlers/respond.h"

namespace brivantelo::handlers {
namespace {

std::string CalendarDate(const base::Time& time) {
  const base::CivilDate date = time.Date();
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

void AppendResponse(codec::JsonWriter& out, const domain::Invoice& invoice) {
  out.BeginObject();
  out.Key("id");
  out.String(invoice.ID.Hex());
  out.Key("profileId");
  out.String(invoice.ProfileID);
  out.Key("number");
  out.String(invoice.Number);
  out.Key("series");
  out.String(invoice.Series);
  out.Key("sequence");
  out.Int(invoice.Sequence);
  out.Key("issueDate");
  out.String(CalendarDate(invoice.IssueDate));
  out.Key("dueDate");
  out.String(invoice.DueDate.IsZero() ? std::string() : CalendarDate(invoice.DueDate));
  out.Key("status");
  out.String(services::StoredInvoiceStatus(invoice.Status));
  out.Key("emitter");
  codec::AppendJSON(out, invoice.Emitter);
  out.Key("client");
  codec::AppendJSON(out, invoice.Client);
  out.Key("billingUnit");
  out.String(invoice.BillingUnit);
  out.Key("lines");
  codec::AppendJSON(out, invoice.Lines);
  out.Key("subtotal");
  out.Number(invoice.Subtotal);
  out.Key("vatAmount");
  out.Number(invoice.VATAmount);
  out.Key("withholdingAmount");
  out.Number(invoice.WithholdingAmount);
  out.Key("grandTotal");
  out.Number(invoice.GrandTotal);
  out.Key("notes");
  out.String(invoice.Notes);
  out.Key("currency");
  out.String(invoice.Currency);
  if (!invoice.PDFFilename.empty()) {
    out.Key("pdfFilename");
    out.String(invoice.PDFFilename);
  }
  out.Key("createdAt");
  out.String(CalendarDate(invoice.CreatedAt));
  out.Key("updatedAt");
  out.String(CalendarDate(invoice.UpdatedAt));
  out.EndObject();
}

}  // namespace

std::string invoiceToResponse(const domain::Invoice& invoice) {
  codec::JsonWriter out;
  AppendResponse(out, invoice);
  return out.Take();
}

void InvoiceHandler::CreateInvoice(http::Request& req, http::Response& res) {
  auto body = ReadBody(req, res);
  if (!body) return;
  domain::Invoice invoice;
  if (auto decoded = codec::DecodeJSON(*body, invoice); !decoded) {
    return RespondBadBody(res, decoded.error());
  }
  // Schedule dates come only from schedule runs.
  invoice.ScheduledFor.clear();
  if (auto created = invoices_.createInvoice(req.Context(), getProfileID(req), invoice, "");
      !created) {
    return RespondError(res, Operation::kCreate, created.error());
  }
  RespondJSON(res, Operation::kCreate, invoiceToResponse(invoice));
}

void InvoiceHandler::ListInvoices(http::Request& req, http::Response& res) {
  const std::string profile = getProfileID(req);
  if (auto generated = schedules_.GenerateDueInvoicesForProfile(req.Context(), profile);
      !generated) {
    return RespondError(res, Operation::kList, generated.error());
  }
  auto invoices = invoices_.ListInvoices(req.Context(), profile);
  if (!invoices) return RespondError(res, Operation::kList, invoices.error());
  codec::JsonWriter out;
  out.BeginArray();
  for (const domain::Invoice& invoice : *invoices) AppendResponse(out, invoice);
  out.EndArray();
  RespondJSON(res, Operation::kList, out.Take());
}

void InvoiceHandler::GetInvoice(http::Request& req, http::Response& res) {
  auto invoice = invoices_.GetInvoice(req.Context(), getProfileID(req), pathID(req));
  if (!invoice) return RespondError(res, Operation::kReadOne, invoice.error());
  RespondJSON(res, Operation::kReadOne, invoiceToResponse(*invoice));
}

void InvoiceHandler::UpdateInvoice(http::Request& req, http::Response& res) {
  auto body = ReadBody(req, res);
  if (!body) return;
  domain::Invoice update;
  if (auto decoded = codec::DecodeJSON(*body, update); !decoded) {
    return RespondBadBody(res, decoded.error());
  }
  if (auto updated = invoices_.UpdateInvoice(req.Context(), getProfileID(req), pathID(req), update,
                                             codec::HasArrayMember(*body, "lines"));
      !updated) {
    return RespondError(res, Operation::kUpdate, updated.error());
  }
  GetInvoice(req, res);
}

void InvoiceHandler::DeleteInvoice(http::Request& req, http::Response& res) {
  if (auto deleted = invoices_.DeleteInvoice(req.Context(), getProfileID(req), pathID(req));
      !deleted) {
    return RespondError(res, Operation::kDelete, deleted.error());
  }
  RespondMessage(res, "invoice deleted");
}

void InvoiceHandler::DuplicateInvoice(http::Request& req, http::Response& res) {
  auto copy = invoices_.DuplicateInvoice(req.Context(), getProfileID(req), pathID(req));
  if (!copy) return RespondError(res, Operation::kAction, copy.error());
  RespondJSON(res, Operation::kAction, invoiceToResponse(*copy));
}

void InvoiceHandler::GetInvoicePDF(http::Request& req, http::Response& res) {
  sendPDF(req, res, "inline");
}

void InvoiceHandler::DownloadInvoicePDF(http::Request& req, http::Response& res) {
  sendPDF(req, res, "attachment");
}

void InvoiceHandler::sendPDF(http::Request& req, http::Response& res,
                             std::string_view disposition) {
  auto pdf = invoices_.InvoicePDF(req.Context(), getProfileID(req), pathID(req));
  if (!pdf) return RespondError(res, Operation::kReadOne, pdf.error());
  res.headers().Set("Content-Disposition", ContentDisposition(disposition, pdf->Filename));
  res.Write(200, "application/pdf", std::move(pdf->Bytes));
}

}  // namespace brivantelo::handlers
