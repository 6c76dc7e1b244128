#include "internal/handlers/invoice_schedule_handler.h"

#include "internal/codec/json.h"
#include "internal/codec/tables.h"
#include "internal/handlers/profile_context.h"
#include "internal/handlers/respond.h"

namespace brivantelo::handlers {

void InvoiceScheduleHandler::CreateSchedule(http::Request& req, http::Response& res) {
  auto body = ReadBody(req, res);
  if (!body) return;
  domain::InvoiceSchedule schedule;
  if (auto decoded = codec::DecodeJSON(*body, schedule); !decoded) {
    return RespondBadBody(res, decoded.error());
  }
  if (auto created = service_.CreateSchedule(req.Context(), getProfileID(req), schedule);
      !created) {
    return RespondError(res, Operation::kCreate, created.error());
  }
  RespondJSON(res, Operation::kCreate, codec::ToJSON(schedule));
}

void InvoiceScheduleHandler::ListSchedules(http::Request& req, http::Response& res) {
  auto schedules = service_.ListSchedules(req.Context(), getProfileID(req));
  if (!schedules) return RespondError(res, Operation::kList, schedules.error());
  RespondJSON(res, Operation::kList, codec::ToJSON(*schedules));
}

void InvoiceScheduleHandler::GetSchedule(http::Request& req, http::Response& res) {
  auto schedule = service_.GetSchedule(req.Context(), getProfileID(req), pathID(req));
  if (!schedule) return RespondError(res, Operation::kReadOne, schedule.error());
  RespondJSON(res, Operation::kReadOne, codec::ToJSON(*schedule));
}

void InvoiceScheduleHandler::UpdateSchedule(http::Request& req, http::Response& res) {
  auto body = ReadBody(req, res);
  if (!body) return;
  domain::InvoiceSchedule update;
  if (auto decoded = codec::DecodeJSON(*body, update); !decoded) {
    return RespondBadBody(res, decoded.error());
  }
  if (auto updated = service_.UpdateSchedule(req.Context(), getProfileID(req), pathID(req), update);
      !updated) {
    return RespondError(res, Operation::kUpdate, updated.error());
  }
  GetSchedule(req, res);
}

void InvoiceScheduleHandler::DeleteSchedule(http::Request& req, http::Response& res) {
  if (auto deleted = service_.DeleteSchedule(req.Context(), getProfileID(req), pathID(req));
      !deleted) {
    return RespondError(res, Operation::kDelete, deleted.error());
  }
  RespondMessage(res, "invoice schedule deleted");
}

void InvoiceScheduleHandler::GenerateDueInvoices(http::Request& req, http::Response& res) {
  auto run = service_.GenerateDueInvoicesForSchedule(req.Context(), getProfileID(req), pathID(req));
  if (!run) return RespondError(res, Operation::kAction, run.error());
  codec::JsonWriter out;
  out.BeginObject();
  out.Key("generatedCount");
  out.Int(run->GeneratedCount);
  out.Key("schedule");
  codec::AppendJSON(out, run->Schedule);
  out.EndObject();
  // An action, but it answers the schedule it ran rather than a new record.
  res.Json(200, out.Take());
}

}  // namespace brivantelo::handlers
