#include "internal/services/invoice_validation.h"

#include <cmath>
#include <string>

#include "internal/domain/records.h"

namespace brivantelo::services {
namespace {

constexpr double kLargestValue = 10'000'000'000;

}  // namespace

base::Status validateDocumentInput(const domain::ClientData& client, std::string_view billing_unit,
                                   std::vector<domain::InvoiceLine>& lines) {
  if (client.Name.empty()) return base::Fail("client name is required");
  if (client.Address.empty()) return base::Fail("client address is required");
  if (client.City.empty()) return base::Fail("client city is required");
  if (client.PostalCode.empty()) return base::Fail("client postal code is required");
  if (client.Country.empty()) return base::Fail("client country is required");
  if (lines.empty()) return base::Fail("invoice must have at least one line");
  if (!billing_unit.empty() && billing_unit != domain::kBillingUnitHours &&
      billing_unit != domain::kBillingUnitDays && billing_unit != domain::kBillingUnitService) {
    return base::Fail("billing unit must be hours, days or service");
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    domain::InvoiceLine& line = lines[i];
    if (line.Description.empty()) return base::Fail("line description is required");
    // A service is sold once unless the line says otherwise.
    if (billing_unit == domain::kBillingUnitService && line.Quantity == 0) line.Quantity = 1;
    if (line.Quantity == 0) return base::Fail("La cantidad no puede ser cero");
    if (line.UnitPrice < 0) return base::Fail("line unit price cannot be negative");
    if (line.VAT < 0 || line.VAT > 100)
      return base::Fail("VAT percentage must be between 0 and 100");
    if (line.Withholding < 0 || line.Withholding > 100) {
      return base::Fail("withholding percentage must be between 0 and 100");
    }
    if (std::abs(line.Quantity) > kLargestValue || line.UnitPrice > kLargestValue) {
      return base::Fail("values too large at line " + std::to_string(i));
    }
  }
  return {};
}

base::Status validateInvoiceInput(domain::Invoice& invoice) {
  return validateDocumentInput(invoice.Client, invoice.BillingUnit, invoice.Lines);
}

}  // namespace brivantelo::services
