#include "internal/handlers/routes.h"

namespace brivantelo::handlers {

http::Handler Health(bool desktop) {
  return [desktop](http::Request&, http::Response& res) {
    if (desktop) middleware::SetInstanceHeader(res);
    res.Json(200, R"({"status":"OK"})");
  };
}

void BuildRouter(http::Router& router, const RouterSettings& settings, middleware::WriterPreferringLock& lock,
                 [[maybe_unused]] const Handlers& handlers) {
  router.Use(middleware::Recovery());
  router.Use(middleware::CORS(settings.allowed_origins));
  // Before the session check: the desktop application probes the server without its token.
  router.Get("/health", Health(settings.desktop));
  if (settings.desktop) router.Use(middleware::DesktopSession(settings.token));
  router.Use(middleware::RequestLimits());
  router.Use(middleware::DataLock(settings.desktop, lock));

  [[maybe_unused]] http::RouteGroup api = router.Group("/api");
  // Routes join below in route-table order, each group with its handler:
  //   RegisterFinance(api, db)     /expenses, /bank-movements (own profile check)
  //   ProfileHandler               /profiles, /profiles/:id
  //   LogoAssetHandler             /assets/logos/:filename
  //   SettingsHandler              /settings, /settings/backup, /settings/import-backup,
  //                                /settings/sync-profiles, /settings/reset-*
  //   ClientHandler                /clients, /clients/:id
  //   ContactHandler               /contacts, /contacts/:id
  //   InvoiceHandler               /reports/invoices, /invoices, /invoices/download-zip, /invoices/:id/...
  //   BudgetHandler                /budgets, /budgets/:id/...
  //   InvoiceScheduleHandler       /invoice-schedules, /invoice-schedules/:id/...
}

}  // namespace brivantelo::handlers
