#include "internal/handlers/finance_handler.h"

#include <string>

#include "internal/codec/json_writer.h"
#include "internal/handlers/download_headers.h"
#include "internal/handlers/profile_context.h"
#include "internal/handlers/respond.h"

namespace brivantelo::handlers {
namespace {

using services::FinanceKind;
using services::FinanceService;

std::string IDBody(std::string_view id) {
  codec::JsonWriter writer;
  writer.BeginObject();
  writer.Key("id");
  writer.String(id);
  writer.EndObject();
  return writer.Take();
}

http::Handler List(FinanceService& service, FinanceKind kind) {
  return [&service, kind](http::Request& req, http::Response& res) {
    auto listing = service.List(req.Context(), kind, getProfileID(req));
    if (!listing) return res.Empty(500);
    codec::JsonWriter writer;
    writer.BeginObject();
    writer.Key("attached");
    writer.BeginArray();
    for (const std::string& id : listing->Attached) writer.String(id);
    writer.EndArray();
    writer.Key("rows");
    writer.BeginArray();
    for (const std::string& row : listing->Rows) writer.Raw(row.empty() ? "null" : row);
    writer.EndArray();
    writer.EndObject();
    res.Json(200, writer.Take());
  };
}

// POST (no :id) creates, PUT replaces.
http::Handler Save(FinanceService& service, FinanceKind kind) {
  return [&service, kind](http::Request& req, http::Response& res) {
    auto body = req.ReadBody();
    if (!body) return res.Empty(400);
    auto saved = service.Save(req.Context(), kind, getProfileID(req), pathID(req), *body);
    if (saved) return res.Json(200, IDBody(*saved));
    const base::Error& err = saved.error();
    if (base::Is(err, services::ErrFinanceRecordInvalid)) {
      return RespondError(res, Operation::kCreate, err);
    }
    if (base::Is(err, services::ErrFinanceBody)) return res.Empty(400);
    if (base::Is(err, services::ErrFinanceRecordNotFound)) return res.Empty(404);
    res.Empty(500);
  };
}

http::Handler Delete(FinanceService& service, FinanceKind kind) {
  return [&service, kind](http::Request& req, http::Response& res) {
    auto deleted = service.Delete(req.Context(), kind, getProfileID(req), pathID(req));
    if (deleted) return res.Empty(204);
    res.Empty(base::Is(deleted.error(), services::ErrFinanceRecordNotFound) ? 404 : 500);
  };
}

http::Handler Attachment(FinanceService& service) {
  return [&service](http::Request& req, http::Response& res) {
    auto attachment = service.Attachment(req.Context(), getProfileID(req), pathID(req));
    if (!attachment) return res.Empty(404);
    res.headers().Set("Content-Disposition",
                      ContentDisposition("attachment", attachment->Filename));
    res.Write(200, "application/pdf", std::move(attachment->Data));
  };
}

http::Middleware ProfileCheck(FinanceService& service) {
  return [&service](http::Request& req, http::Response& res, const http::Handler& next) {
    if (auto checked = service.CheckProfile(req.Context(), getProfileID(req)); !checked) {
      return RespondError(res, Operation::kCreate, checked.error());
    }
    next(req, res);
  };
}

}  // namespace

void RegisterFinance(http::RouteGroup& api, FinanceService& service) {
  http::RouteGroup expenses = api.Group("/expenses");
  expenses.Use(ProfileCheck(service));
  expenses.Get("", List(service, FinanceKind::kExpenses));
  expenses.Post("", Save(service, FinanceKind::kExpenses));
  expenses.Put("/:id", Save(service, FinanceKind::kExpenses));
  expenses.Delete("/:id", Delete(service, FinanceKind::kExpenses));
  expenses.Get("/:id/pdf", Attachment(service));

  http::RouteGroup movements = api.Group("/bank-movements");
  movements.Use(ProfileCheck(service));
  movements.Get("", List(service, FinanceKind::kBankMovements));
  movements.Post("", Save(service, FinanceKind::kBankMovements));
  movements.Put("/:id", Save(service, FinanceKind::kBankMovements));
  movements.Delete("/:id", Delete(service, FinanceKind::kBankMovements));
}

}  // namespace brivantelo::handlers
