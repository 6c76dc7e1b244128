#pragma once

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/services/settings_service.h"

namespace brivantelo::handlers {

// The settings routes. Reading answers 500 on error; the update, the sync and
// the import answer 400; the resets 500 with the error's text; the export 400
// for a bad scope or profile and 500 otherwise.
class SettingsHandler {
 public:
  explicit SettingsHandler(services::SettingsService& service) : service_(service) {}

  void GetSettings(http::Request& req, http::Response& res);  // GET /api/settings
  // GET /api/settings/backup: the whole backup, or with scope=profile the
  // backup of the X-Profile-Id header's profile, as a file download.
  void ExportBackup(http::Request& req, http::Response& res);
  // POST /api/settings/import-backup; with the scope query parameter the file
  // must be the profile backup of the profileId query parameter.
  void ImportBackup(http::Request& req, http::Response& res);
  void UpdateSettings(http::Request& req, http::Response& res);  // PUT /api/settings
  void SyncProfiles(http::Request& req, http::Response& res);    // POST /api/settings/sync-profiles
  void ResetInvoices(http::Request& req, http::Response& res);  // POST /api/settings/reset-invoices
  void ResetClients(http::Request& req, http::Response& res);   // POST /api/settings/reset-clients
  void ResetContacts(http::Request& req, http::Response& res);  // POST /api/settings/reset-contacts

 private:
  services::SettingsService& service_;
};

}  // namespace brivantelo::handlers
