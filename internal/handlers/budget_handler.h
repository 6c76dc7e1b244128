#pragma once

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/services/budget_service.h"

namespace brivantelo::handlers {

// The seven budget routes, acting on the request's profile (getProfileID) and
// answering by the shared status table. Bodies and answers are budgets in
// their JSON form, except the conversion, which answers with the invoice made
// (InvoiceResponse).
class BudgetHandler {
 public:
  explicit BudgetHandler(services::BudgetService& service) : service_(service) {}

  void CreateBudget(http::Request& req, http::Response& res);     // POST /api/budgets
  void ListBudgets(http::Request& req, http::Response& res);      // GET /api/budgets
  void GetBudget(http::Request& req, http::Response& res);        // GET /api/budgets/:id
  void UpdateBudget(http::Request& req, http::Response& res);     // PUT /api/budgets/:id
  void DeleteBudget(http::Request& req, http::Response& res);     // DELETE /api/budgets/:id
  void DuplicateBudget(http::Request& req, http::Response& res);  // POST …/:id/duplicate
  // POST /api/budgets/:id/convert-to-invoice
  void ConvertBudgetToInvoice(http::Request& req, http::Response& res);

 private:
  services::BudgetService& service_;
};

}  // namespace brivantelo::handlers
