#include "internal/services/invoice_totals.h"

#include <cmath>

namespace brivantelo::services {

double round2(double x) { return std::round(x * 100) / 100; }

DocumentTotals calculateTotalsFromLines(std::vector<domain::InvoiceLine>& lines) {
  double subtotal = 0;
  double vat = 0;
  double withholding = 0;
  for (domain::InvoiceLine& line : lines) {
    line.Subtotal = round2(line.UnitPrice * line.Quantity);
    // Divide before round2 multiplies: (21 × 0.13) ÷ 100 rounds to 0.03, and
    // another order can land on the other side of a half cent.
    line.VATAmount = round2((line.VAT * line.Subtotal) / 100);
    line.WithholdingAmount = round2((line.Withholding * line.Subtotal) / 100);
    line.LineTotal = round2((line.Subtotal + line.VATAmount) - line.WithholdingAmount);
    subtotal += line.Subtotal;
    vat += line.VATAmount;
    withholding += line.WithholdingAmount;
  }
  DocumentTotals totals{.Subtotal = round2(subtotal),
                        .VATAmount = round2(vat),
                        .WithholdingAmount = round2(withholding)};
  totals.GrandTotal = round2((totals.VATAmount + totals.Subtotal) - totals.WithholdingAmount);
  return totals;
}

void ApplyTotals(domain::Invoice& invoice) {
  const DocumentTotals totals = calculateTotalsFromLines(invoice.Lines);
  invoice.Subtotal = totals.Subtotal;
  invoice.VATAmount = totals.VATAmount;
  invoice.WithholdingAmount = totals.WithholdingAmount;
  invoice.GrandTotal = totals.GrandTotal;
}

}  // namespace brivantelo::services
