#include "internal/handlers/settings_handler.h"

#include "internal/codec/json.h"
#include "internal/codec/tables.h"
#include "internal/handlers/profile_context.h"
#include "internal/handlers/respond.h"

namespace brivantelo::handlers {

void SettingsHandler::GetSettings(http::Request& req, http::Response& res) {
  auto profile = service_.GetSettings(req.Context(), getProfileID(req));
  if (!profile) return RespondError(res, Operation::kList, profile.error());
  RespondJSON(res, Operation::kReadOne, codec::ToJSON(*profile));
}

void SettingsHandler::UpdateSettings(http::Request& req, http::Response& res) {
  auto body = ReadBody(req, res);
  if (!body) return;
  domain::Profile requested;
  if (auto decoded = codec::DecodeJSON(*body, requested); !decoded) {
    return RespondBadBody(res, decoded.error());
  }
  if (auto updated = service_.UpdateSettings(req.Context(), getProfileID(req), requested);
      !updated) {
    return RespondError(res, Operation::kUpdate, updated.error());
  }
  RespondJSON(res, Operation::kReadOne, codec::ToJSON(requested));
}

void SettingsHandler::SyncProfiles(http::Request& req, http::Response& res) {
  if (auto synced = service_.SyncClientsAndContactsAcrossProfiles(req.Context()); !synced) {
    return RespondError(res, Operation::kAction, synced.error());
  }
  RespondMessage(res, "clients and contacts synchronized successfully");
}

void SettingsHandler::ResetInvoices(http::Request& req, http::Response& res) {
  if (auto reset = service_.ResetInvoices(req.Context(), getProfileID(req)); !reset) {
    return RespondError(res, Operation::kReset, reset.error());
  }
  RespondMessage(res, "invoices reset completed");
}

void SettingsHandler::ResetClients(http::Request& req, http::Response& res) {
  if (auto reset = service_.ResetClients(req.Context(), getProfileID(req)); !reset) {
    return RespondError(res, Operation::kReset, reset.error());
  }
  RespondMessage(res, "clients reset completed");
}

void SettingsHandler::ResetContacts(http::Request& req, http::Response& res) {
  if (auto reset = service_.ResetContacts(req.Context(), getProfileID(req)); !reset) {
    return RespondError(res, Operation::kReset, reset.error());
  }
  RespondMessage(res, "contacts reset completed");
}

}  // namespace brivantelo::handlers
