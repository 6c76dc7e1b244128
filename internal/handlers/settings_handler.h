#pragma once

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/services/settings_service.h"

namespace brivantelo::handlers {

// The settings routes. Reading answers 500 on error; the update and the sync
// answer 400; the resets 500 with the error's text.
class SettingsHandler {
 public:
  explicit SettingsHandler(services::SettingsService& service) : service_(service) {}

  void GetSettings(http::Request& req, http::Response& res);     // GET /api/settings
  void UpdateSettings(http::Request& req, http::Response& res);  // PUT /api/settings
  void SyncProfiles(http::Request& req, http::Response& res);    // POST /api/settings/sync-profiles
  void ResetInvoices(http::Request& req, http::Response& res);  // POST /api/settings/reset-invoices
  void ResetClients(http::Request& req, http::Response& res);   // POST /api/settings/reset-clients
  void ResetContacts(http::Request& req, http::Response& res);  // POST /api/settings/reset-contacts

 private:
  services::SettingsService& service_;
};

}  // namespace brivantelo::handlers
