#include "internal/handlers/invoice_handler.h"

#include <fcntl.h>

#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/codec/json.h"
#include "internal/codec/tables.h"
#include "internal/domain/errors.h"
#include "internal/handlers/download_headers.h"
#include "internal/handlers/profile_context.h"
#include "internal/handlers/respond.h"
#include "internal/http/static_content.h"

// The report's answer form. The tables live in the records' own namespace,
// where the codec's lookup finds them, and are static there: no other file
// gives these records a form.
namespace brivantelo::services {

static const codec::RecordTable& TableFor(codec::Tag<ReportClient>) {
  static const codec::RecordTable table{"ReportClient",
                                        {
                                            codec::JSONOnly<&ReportClient::Name>("name"),
                                            codec::JSONOnly<&ReportClient::TaxID>("taxId"),
                                        }};
  return table;
}

static const codec::RecordTable& TableFor(codec::Tag<ReportItem>) {
  static const codec::RecordTable table{"ReportItem",
                                        {
                                            codec::JSONOnly<&ReportItem::ID>("id"),
                                            codec::JSONOnly<&ReportItem::Number>("number"),
                                            codec::JSONOnly<&ReportItem::ProfileID>("profileId"),
                                            codec::JSONOnly<&ReportItem::Client>("client"),
                                            codec::JSONOnly<&ReportItem::IssueDate>("issueDate"),
                                            codec::JSONOnly<&ReportItem::DueDate>("dueDate"),
                                            codec::JSONOnly<&ReportItem::Status>("status"),
                                            codec::JSONOnly<&ReportItem::Currency>("currency"),
                                            codec::JSONOnly<&ReportItem::GrandTotal>("grandTotal"),
                                        }};
  return table;
}

// The internal sum in cents is not part of the answer.
static const codec::RecordTable& TableFor(codec::Tag<ReportTotal>) {
  static const codec::RecordTable table{"ReportTotal",
                                        {
                                            codec::JSONOnly<&ReportTotal::Currency>("currency"),
                                            codec::JSONOnly<&ReportTotal::Count>("count"),
                                            codec::JSONOnly<&ReportTotal::Amount>("amount"),
                                        }};
  return table;
}

// A member of a rank's ReportTotal, reached from the ReportRank the table
// is given.
template <auto Member>
static codec::FieldInfo RankTotalField(std::string_view json_key) {
  codec::FieldInfo field = codec::JSONOnly<Member>(json_key);
  field.member = [](void* rank) -> void* {
    return &(static_cast<ReportTotal*>(static_cast<ReportRank*>(rank))->*Member);
  };
  return field;
}

const codec::RecordTable& TableFor(codec::Tag<ReportRank>) {
  static const codec::RecordTable table{"ReportRank",
                                        {
                                            RankTotalField<&ReportTotal::Currency>("currency"),
                                            RankTotalField<&ReportTotal::Count>("count"),
                                            RankTotalField<&ReportTotal::Amount>("amount"),
                                            codec::JSONOnly<&ReportRank::Client>("client"),
                                        }};
  return table;
}

}  // namespace brivantelo::services

namespace brivantelo::handlers {
namespace {

constexpr std::string_view kDeletionWarning =
    "La factura se ha anulado en el registro de facturación. Para deshacer una venta real, "
    "emite una factura rectificativa (POST /api/invoices/:id/rectify).";

// The profile of the routes that never fall back to the default profile: one
// X-Profile-Id header holding a valid non-nil id.
std::optional<base::ObjectID> ExplicitProfile(const http::Request& req) {
  const std::string* value = nullptr;
  for (const auto& [name, field] : req.headers().fields()) {
    if (!base::EqualFoldASCII(name, "X-Profile-Id")) continue;
    if (value != nullptr) return std::nullopt;
    value = &field;
  }
  if (value == nullptr) return std::nullopt;
  auto id = base::ObjectID::FromHex(base::TrimSpace(*value));
  if (!id || id->IsZero()) return std::nullopt;
  return *id;
}

// The body of a rectification: the reason and, optionally, the lines of the
// differences.
struct RectifyBody {
  std::string Reason;
  std::vector<domain::InvoiceLine> Lines;
};

const codec::RecordTable& TableFor(codec::Tag<RectifyBody>) {
  static const codec::RecordTable table{"RectifyBody",
                                        {
                                            codec::JSONOnly<&RectifyBody::Reason>("reason"),
                                            codec::JSONOnly<&RectifyBody::Lines>("lines"),
                                        }};
  return table;
}

// The body of an archive request. The ids arrive as raw JSON values so that
// each can be checked to be a text (IDText).
struct ZIPSelection {
  std::vector<std::string> IDs;
  std::string ClientName;
  std::string TaxID;
};

const codec::RecordTable& TableFor(codec::Tag<ZIPSelection>) {
  static const codec::RecordTable table{
      "ZIPSelection",
      {
          codec::JSONOnly<&ZIPSelection::IDs>("ids"),
          codec::JSONOnly<&ZIPSelection::ClientName>("clientName"),
          codec::JSONOnly<&ZIPSelection::TaxID>("taxId"),
      }};
  return table;
}

struct IDText {
  std::string Value;
};

const codec::RecordTable& TableFor(codec::Tag<IDText>) {
  static const codec::RecordTable table{"IDText", {codec::JSONOnly<&IDText::Value>("id")}};
  return table;
}

// The selection's ids as texts (null as ""); nothing when one is another
// kind of value.
std::optional<std::vector<std::string>> SelectedIDs(const std::vector<std::string>& raw) {
  std::vector<std::string> ids;
  ids.reserve(raw.size());
  for (const std::string& value : raw) {
    IDText id;
    if (!codec::DecodeJSON(R"({"id":)" + value + "}", id)) return std::nullopt;
    ids.push_back(std::move(id.Value));
  }
  return ids;
}

}  // namespace

std::string invoiceToResponse(const domain::Invoice& invoice) {
  codec::JsonWriter out;
  codec::AppendJSON(out, invoice, codec::kInvoiceAnswer);
  return out.Take();
}

void InvoiceHandler::CreateInvoice(http::Request& req, http::Response& res) {
  auto body = ReadBody(req, res);
  if (!body) return;
  domain::Invoice invoice;
  if (auto decoded = codec::DecodeJSON(*body, invoice); !decoded) {
    return RespondBadBody(res, decoded.error());
  }
  // Schedule dates and periods come only from schedule runs, and what an
  // invoice corrects only from a rectification.
  invoice.ScheduledFor.clear();
  invoice.BillingPeriod.clear();
  invoice.Corrects.reset();
  if (auto created = invoices_.CreateInvoice(req.Context(), getProfileID(req), invoice); !created) {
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
  RespondJSON(res, Operation::kList, std::move(*invoices));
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
  bool recorded = false;
  if (auto deleted =
          invoices_.DeleteInvoice(req.Context(), getProfileID(req), pathID(req), &recorded);
      !deleted) {
    return RespondError(res, Operation::kDelete, deleted.error());
  }
  if (!recorded) return RespondMessage(res, "invoice deleted");
  // The deletion is lawful but cancels the record; a real sale is undone by
  // a corrective invoice instead.
  codec::JsonWriter out;
  out.BeginObject();
  out.Key("message");
  out.String("invoice deleted");
  out.Key("warning");
  out.String(kDeletionWarning);
  out.EndObject();
  res.Json(200, out.Take());
}

void InvoiceHandler::DuplicateInvoice(http::Request& req, http::Response& res) {
  auto copy = invoices_.DuplicateInvoice(req.Context(), getProfileID(req), pathID(req));
  if (!copy) return RespondError(res, Operation::kAction, copy.error());
  RespondJSON(res, Operation::kAction, invoiceToResponse(*copy));
}

void InvoiceHandler::RectifyInvoice(http::Request& req, http::Response& res) {
  auto body = ReadBody(req, res);
  if (!body) return;
  RectifyBody rectify;
  if (auto decoded = codec::DecodeJSON(*body, rectify); !decoded) {
    return RespondBadBody(res, decoded.error());
  }
  std::optional<std::vector<domain::InvoiceLine>> lines;
  if (codec::HasArrayMember(*body, "lines")) lines = std::move(rectify.Lines);
  auto corrective = invoices_.RectifyInvoice(req.Context(), getProfileID(req), pathID(req),
                                             rectify.Reason, std::move(lines));
  if (!corrective) {
    // An invoice that is not there is not found, as reading it would answer.
    const bool missing = base::Is(corrective.error(), domain::ErrInvoiceNotFound);
    return RespondError(res, missing ? Operation::kReadOne : Operation::kAction,
                        corrective.error());
  }
  RespondJSON(res, Operation::kAction, invoiceToResponse(*corrective));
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

void InvoiceHandler::Report(http::Request& req, http::Response& res) {
  const std::optional<base::ObjectID> profile = ExplicitProfile(req);
  if (!profile) {
    return res.Json(400, codec::ErrorBody("Selecciona un perfil para consultar sus facturas."));
  }
  const std::optional<services::ReportFilter> filter =
      services::parseReportFilter(req.QueryParams());
  if (!filter || req.MalformedTarget()) {
    return res.Json(400, codec::ErrorBody(
                             "Revisa las fechas, el cliente, el estado y el importe del informe."));
  }
  // The items are written as the report makes them, and a long answer goes
  // out in parts while the rest is read: nothing grows with the number of
  // invoices. An answer that fits in one part keeps a plain length, and a
  // failure before the first part still answers 500. Parts are large, since
  // each is a hand-over to the I/O thread.
  constexpr size_t kPartBytes = 1024 * 1024;
  codec::JsonWriter out;
  out.Reserve(kPartBytes + kPartBytes / 8);
  std::string part;
  bool in_parts = false;
  const auto send_part = [&] {
    if (!std::exchange(in_parts, true)) res.Stream(200, http::kJSONContentType);
    out.TakeInto(part);
    return res.WritePart(part);
  };
  const auto fail = [&] {
    res.Json(500, codec::ErrorBody("No se pudo calcular el informe de facturas."));
  };
  out.BeginObject();
  out.Key("items");
  out.BeginArray();
  auto summary = invoices_.Report(req.Context(), *filter, base::Time::Now(), *profile,
                                  [&](const services::ReportItem& item) {
                                    codec::AppendJSON(out, item);
                                    if (out.str().size() < kPartBytes) return base::Status();
                                    return send_part();
                                  });
  if (!summary) {
    if (base::Is(summary.error(), domain::ErrProfileNotFound)) {
      return res.Json(404, codec::ErrorBody("El perfil no está disponible."));
    }
    return fail();
  }
  out.EndArray();
  out.Key("totals");
  codec::AppendJSON(out, summary->Totals);
  out.Key("ranking");
  codec::AppendJSON(out, summary->Ranking);
  out.EndObject();
  if (!in_parts) return res.Json(200, out.Take());
  if (!send_part()) fail();
}

void InvoiceHandler::DownloadInvoiceZIP(http::Request& req, http::Response& res) {
  static constexpr std::string_view kNoSelection =
      "Selecciona un perfil y las facturas de un cliente.";
  const auto body = req.ReadBody();
  ZIPSelection selection;
  const std::string profile(base::TrimSpace(req.Header("X-Profile-Id")));
  const bool decoded = body && codec::DecodeJSON(*body, selection);
  const std::optional<std::vector<std::string>> ids =
      decoded ? SelectedIDs(selection.IDs) : std::nullopt;
  if (!ids || profile.empty()) {
    return res.Json(400, codec::ErrorBody(kNoSelection));
  }
  auto file = base::TempFile::Create(".zip");
  if (!file) return res.Json(500, codec::ErrorBody("No se pudo crear el archivo temporal."));

  static constexpr std::string_view kNotPrepared =
      "No se pudieron preparar todos los PDF. Vuelve a intentarlo.";
  std::ofstream out(file->path(), std::ios::binary | std::ios::trunc);
  const auto name = invoices_.WriteInvoiceZIP(req.Context(), out, profile, selection.ClientName,
                                              selection.TaxID, *ids);
  out.close();
  if (!name) {
    if (base::Is(name.error(), services::ErrInvoiceSelection)) {
      return res.Json(400, codec::ErrorBody("Revisa la selección. Todas las facturas deben "
                                            "pertenecer al mismo cliente y perfil."));
    }
    return res.Json(500, codec::ErrorBody(kNotPrepared));
  }
  // Sent from the file: the archive is never held in memory.
  base::UniqueFd archive(::open(file->path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive.valid()) return res.Json(500, codec::ErrorBody(kNotPrepared));
  res.headers().Set("Content-Disposition", ContentDisposition("attachment", *name));
  res.headers().Set("Cache-Control", "no-store");
  res.headers().Set("X-Archive-Name", PathSegmentEscape(*name));
  res.headers().Set("Access-Control-Expose-Headers", "X-Archive-Name, Content-Disposition");
  if (!http::ServeContent(req, res, "application/zip", std::nullopt, std::move(archive))) {
    res.headers().Remove("Content-Disposition");
    res.headers().Remove("X-Archive-Name");
    res.Json(500, codec::ErrorBody(kNotPrepared));
  }
}

}  // namespace brivantelo::handlers
