#include "internal/handlers/profile_handler.h"

#include "internal/codec/json.h"
#include "internal/codec/tables.h"
#include "internal/handlers/profile_context.h"
#include "internal/handlers/respond.h"

namespace brivantelo::services {

// The creation body's JSON form lives with the handler, which alone reads it;
// the service stays free of the codec.
const codec::RecordTable& TableFor(codec::Tag<CreateProfileInput>) {
  static const codec::RecordTable table{
      "CreateProfileInput",
      {
          codec::Field<&CreateProfileInput::Type>("type"),
          codec::Field<&CreateProfileInput::Name>("name"),
          codec::Field<&CreateProfileInput::TaxID>("taxId"),
          codec::Field<&CreateProfileInput::Address>("address"),
          codec::Field<&CreateProfileInput::PostalCode>("postalCode"),
          codec::Field<&CreateProfileInput::City>("city"),
          codec::Field<&CreateProfileInput::Country>("country"),
          codec::Field<&CreateProfileInput::Email>("email"),
          codec::Field<&CreateProfileInput::DefaultSeries>("defaultSeries"),
      }};
  return table;
}

}  // namespace brivantelo::services

namespace brivantelo::handlers {
namespace {

constexpr std::string_view kBadCreationBody = "Revisa los campos del nuevo perfil.";
constexpr std::string_view kCreationFailed = "No se pudo guardar el nuevo perfil.";

}  // namespace

void ProfileHandler::ListProfiles(http::Request& req, http::Response& res) {
  auto profiles = service_.ListProfiles(req.Context());
  if (!profiles) return RespondError(res, Operation::kList, profiles.error());
  RespondJSON(res, Operation::kList, codec::ToJSON(*profiles));
}

void ProfileHandler::CreateProfile(http::Request& req, http::Response& res) {
  services::CreateProfileInput input;
  auto body = req.ReadBody();
  if (!body || !codec::DecodeJSONStrict(*body, input)) {
    return res.Json(400, codec::ErrorBody(kBadCreationBody));
  }
  auto created = service_.CreateProfile(req.Context(), input);
  if (!created) {
    // The database's own text is not shown to the user.
    if (!base::Is(created.error(), services::ErrInvalidProfile)) {
      return res.Json(500, codec::ErrorBody(kCreationFailed));
    }
    return RespondError(res, Operation::kCreate, created.error());
  }
  RespondJSON(res, Operation::kCreate, codec::ToJSON(*created));
}

void ProfileHandler::GetProfile(http::Request& req, http::Response& res) {
  auto profile = service_.ResolveProfile(req.Context(), pathID(req));
  if (!profile) return RespondError(res, Operation::kReadOne, profile.error());
  RespondJSON(res, Operation::kReadOne, codec::ToJSON(*profile));
}

void ProfileHandler::UpdateProfile(http::Request& req, http::Response& res) {
  auto body = ReadBody(req, res);
  if (!body) return;
  domain::Profile requested;
  if (auto decoded = codec::DecodeJSON(*body, requested); !decoded) {
    return RespondBadBody(res, decoded.error());
  }
  if (auto updated = service_.UpdateProfile(req.Context(), pathID(req), requested); !updated) {
    return RespondError(res, Operation::kUpdate, updated.error());
  }
  GetProfile(req, res);
}

}  // namespace brivantelo::handlers
