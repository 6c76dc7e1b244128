#pragma once

#include "internal/http/router.h"
#include "internal/services/finance_service.h"

namespace brivantelo::handlers {

// Registers under `api` the groups /expenses (list, create, replace, delete,
// attachment download) and /bank-movements (the first four), each behind a
// profile check that answers 400 {"error":"Selecciona un perfil válido"}
// unless the request's profile id (getProfileID, no default profile) names a
// stored profile. Only that check and record refusals answer with a body;
// other failures answer their status alone. `service` must outlive the router.
void RegisterFinance(http::RouteGroup& api, services::FinanceService& service);

}  // namespace brivantelo::handlers
