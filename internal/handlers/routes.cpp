#include "internal/handlers/routes.h"

namespace brivantelo::handlers {
namespace {

// A route handler that calls `method` on the resource handler `h`.
template <typename H>
http::Handler Bind(H* h, void (H::*method)(http::Request&, http::Response&)) {
  return [h, method](http::Request& req, http::Response& res) { (h->*method)(req, res); };
}

}  // namespace

http::Handler Health(bool desktop) {
  return [desktop](http::Request&, http::Response& res) {
    if (desktop) middleware::SetInstanceHeader(res);
    res.Json(200, R"({"status":"OK"})");
  };
}

http::RequestPlan PlanRequest(const http::Router& router, const http::Request& req) {
  const http::RouteInfo route = router.Find(req.Method(), req.Path());
  return {.body_limit = middleware::BodyLimit(route.pattern),
          .never_blocks = route.never_blocks,
          .one_at_a_time = middleware::IsWholeDataRoute(route.pattern),
          .gate = route.gate};
}

void BuildRouter(http::Router& router, const RouterSettings& settings,
                 base::WriterPreferringLock& lock, const Handlers& handlers) {
  if (settings.log_requests) router.Use(middleware::AccessLog());
  router.Use(middleware::Recovery());
  if (settings.own_address != nullptr) router.Use(middleware::HostCheck(*settings.own_address));
  // The desktop application is no page of ours: its origin must be listed.
  router.Use(middleware::CORS(settings.allowed_origins, settings.desktop,
                              settings.desktop ? nullptr : settings.own_address));
  // Before the session check: the desktop application probes the server without its token.
  router.Get("/health", Health(settings.desktop));
  router.MarkNeverBlocks("GET", "/health");
  if (settings.desktop) router.Use(middleware::DesktopSession(settings.token));
  router.Use(middleware::RequestLimits());
  // Before DataLock: the page loads while a backup import runs, and shows its progress.
  if (WebAppHandler* h = handlers.web) {
    router.Get("/", Bind(h, &WebAppHandler::GetPage));
    router.Get("/assets/:name", Bind(h, &WebAppHandler::GetAsset));
  }
  router.Use(middleware::DataLock(settings.desktop, lock));

  http::RouteGroup api = router.Group("/api");
  // Routes join below in route-table order, each group with its handler:
  //   RegisterFinance(api, db)     /expenses, /bank-movements (own profile check)
  //   ProfileHandler               /profiles, /profiles/:id
  //   LogoAssetHandler             /assets/logos/:filename
  //   SettingsHandler              /settings, /settings/backup, /settings/import-backup,
  //                                /settings/sync-profiles, /settings/reset-*
  //   ClientHandler                /clients, /clients/:id
  //   ContactHandler               /contacts, /contacts/:id
  //   InvoiceHandler               /reports/invoices, /invoices, /invoices/download-zip,
  //   /invoices/:id/... BudgetHandler                /budgets, /budgets/:id/...
  //   InvoiceScheduleHandler       /invoice-schedules, /invoice-schedules/:id/...
  //   InvoicingSystemHandler       /invoicing-system, /invoicing-system/...
  //   InvoicingSendingHandler      /invoicing-system/status, /send, /events
  if (services::FinanceService* finance = handlers.finance) RegisterFinance(api, *finance);
  if (ProfileHandler* h = handlers.profiles) {
    api.Get("/profiles", Bind(h, &ProfileHandler::ListProfiles));
    api.Post("/profiles", Bind(h, &ProfileHandler::CreateProfile));
    api.Get("/profiles/:id", Bind(h, &ProfileHandler::GetProfile));
    api.Put("/profiles/:id", Bind(h, &ProfileHandler::UpdateProfile));
  }
  if (LogoAssetHandler* h = handlers.logos) {
    api.Get("/assets/logos/:filename", Bind(h, &LogoAssetHandler::GetLogo));
  }
  if (SettingsHandler* h = handlers.settings) {
    api.Get("/settings", Bind(h, &SettingsHandler::GetSettings));
    api.Get("/settings/backup", Bind(h, &SettingsHandler::ExportBackup));
    api.Put("/settings", Bind(h, &SettingsHandler::UpdateSettings));
    api.Post("/settings/import-backup", Bind(h, &SettingsHandler::ImportBackup));
    api.Post("/settings/sync-profiles", Bind(h, &SettingsHandler::SyncProfiles));
    api.Post("/settings/reset-invoices", Bind(h, &SettingsHandler::ResetInvoices));
    api.Post("/settings/reset-clients", Bind(h, &SettingsHandler::ResetClients));
    api.Post("/settings/reset-contacts", Bind(h, &SettingsHandler::ResetContacts));
  }
  if (ClientHandler* h = handlers.clients) {
    api.Post("/clients", Bind(h, &ClientHandler::CreateClient));
    api.Get("/clients", Bind(h, &ClientHandler::ListClients));
    api.Get("/clients/:id", Bind(h, &ClientHandler::GetClient));
    api.Put("/clients/:id", Bind(h, &ClientHandler::UpdateClient));
    api.Delete("/clients/:id", Bind(h, &ClientHandler::DeleteClient));
    // Answered from memory on the I/O thread once the gate's stamp read is in.
    router.SetGate("GET", "/api/clients", h->ListingGate());
    router.MarkNeverBlocks("GET", "/api/clients");
  }
  if (ContactHandler* h = handlers.contacts) {
    api.Post("/contacts", Bind(h, &ContactHandler::CreateContact));
    api.Get("/contacts", Bind(h, &ContactHandler::ListContacts));
    api.Get("/contacts/:id", Bind(h, &ContactHandler::GetContact));
    api.Put("/contacts/:id", Bind(h, &ContactHandler::UpdateContact));
    api.Delete("/contacts/:id", Bind(h, &ContactHandler::DeleteContact));
  }
  if (InvoiceHandler* h = handlers.invoices) {
    api.Get("/reports/invoices", Bind(h, &InvoiceHandler::Report));
    api.Post("/invoices", Bind(h, &InvoiceHandler::CreateInvoice));
    api.Post("/invoices/download-zip", Bind(h, &InvoiceHandler::DownloadInvoiceZIP));
    api.Get("/invoices", Bind(h, &InvoiceHandler::ListInvoices));
    api.Get("/invoices/:id", Bind(h, &InvoiceHandler::GetInvoice));
    api.Get("/invoices/:id/pdf", Bind(h, &InvoiceHandler::GetInvoicePDF));
    api.Get("/invoices/:id/pdf/download", Bind(h, &InvoiceHandler::DownloadInvoicePDF));
    api.Put("/invoices/:id", Bind(h, &InvoiceHandler::UpdateInvoice));
    api.Delete("/invoices/:id", Bind(h, &InvoiceHandler::DeleteInvoice));
    api.Post("/invoices/:id/duplicate", Bind(h, &InvoiceHandler::DuplicateInvoice));
    api.Post("/invoices/:id/rectify", Bind(h, &InvoiceHandler::RectifyInvoice));
  }
  if (BudgetHandler* h = handlers.budgets) {
    api.Post("/budgets", Bind(h, &BudgetHandler::CreateBudget));
    api.Get("/budgets", Bind(h, &BudgetHandler::ListBudgets));
    api.Post("/budgets/:id/duplicate", Bind(h, &BudgetHandler::DuplicateBudget));
    api.Post("/budgets/:id/convert-to-invoice", Bind(h, &BudgetHandler::ConvertBudgetToInvoice));
    api.Get("/budgets/:id", Bind(h, &BudgetHandler::GetBudget));
    api.Put("/budgets/:id", Bind(h, &BudgetHandler::UpdateBudget));
    api.Delete("/budgets/:id", Bind(h, &BudgetHandler::DeleteBudget));
  }
  if (InvoiceScheduleHandler* h = handlers.schedules) {
    api.Post("/invoice-schedules", Bind(h, &InvoiceScheduleHandler::CreateSchedule));
    api.Get("/invoice-schedules", Bind(h, &InvoiceScheduleHandler::ListSchedules));
    api.Post("/invoice-schedules/:id/generate-due",
             Bind(h, &InvoiceScheduleHandler::GenerateDueInvoices));
    api.Get("/invoice-schedules/:id", Bind(h, &InvoiceScheduleHandler::GetSchedule));
    api.Put("/invoice-schedules/:id", Bind(h, &InvoiceScheduleHandler::UpdateSchedule));
    api.Delete("/invoice-schedules/:id", Bind(h, &InvoiceScheduleHandler::DeleteSchedule));
  }
  if (InvoicingSystemHandler* h = handlers.invoicing) {
    api.Get("/invoicing-system", Bind(h, &InvoicingSystemHandler::GetSystem));
    api.Put("/invoicing-system", Bind(h, &InvoicingSystemHandler::SetMode));
    api.Get("/invoicing-system/verify", Bind(h, &InvoicingSystemHandler::Verify));
    api.Get("/invoicing-system/records", Bind(h, &InvoicingSystemHandler::ExportRecords));
  }
  if (InvoicingSendingHandler* h = handlers.invoicing_sending) {
    api.Get("/invoicing-system/status", Bind(h, &InvoicingSendingHandler::GetStatus));
    api.Post("/invoicing-system/send", Bind(h, &InvoicingSendingHandler::Send));
    api.Get("/invoicing-system/events", Bind(h, &InvoicingSendingHandler::ExportEvents));
  }
}

}  // namespace brivantelo::handlers
