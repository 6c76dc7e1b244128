#pragma once

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/services/invoice_schedule_service.h"

namespace brivantelo::handlers {

// The schedule routes, acting on the request's profile (getProfileID) and
// answering by the shared status table; a listing first runs the profile's
// due schedules.
class InvoiceScheduleHandler {
 public:
  explicit InvoiceScheduleHandler(services::InvoiceScheduleService& service) : service_(service) {}

  void CreateSchedule(http::Request& req, http::Response& res);  // POST /api/invoice-schedules
  void ListSchedules(http::Request& req, http::Response& res);   // GET /api/invoice-schedules
  void GetSchedule(http::Request& req, http::Response& res);     // GET …/:id
  void UpdateSchedule(http::Request& req, http::Response& res);  // PUT …/:id
  void DeleteSchedule(http::Request& req, http::Response& res);  // DELETE …/:id
  // POST …/:id/generate-due: 200 {"generatedCount": n, "schedule": …}; 400
  // with the error alone when the run fails.
  void GenerateDueInvoices(http::Request& req, http::Response& res);

 private:
  services::InvoiceScheduleService& service_;
};

}  // namespace brivantelo::handlers
