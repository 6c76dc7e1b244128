#pragma once

// The input checks of invoices, shared by budgets (which have the same client
// snapshot, billing unit and lines).

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/records.h"

namespace brivantelo::services {

// Checks the client snapshot, the billing unit and then each line in order,
// and returns the first failure as a plain error with its message ("client
// name is required", …, "values too large at line 2"). Client tax id and
// email are optional; negative quantities are allowed. A line of quantity 0
// under the billing unit "service" is changed in place to quantity 1 before
// its remaining checks.
base::Status validateDocumentInput(const domain::ClientData& client, std::string_view billing_unit,
                                   std::vector<domain::InvoiceLine>& lines);

// validateDocumentInput on the invoice's client, billing unit and lines.
base::Status validateInvoiceInput(domain::Invoice& invoice);

}  // namespace brivantelo::services
