#pragma once

// Line and document totals of invoices and budgets, in cents rounded the way
// the printed documents and the reports expect.

#include <vector>

#include "internal/domain/records.h"

namespace brivantelo::services {

// round(x × 100) ÷ 100, halves away from zero (so -0.125 becomes -0.13).
double round2(double x);

struct DocumentTotals {
  double Subtotal = 0;
  double VATAmount = 0;
  double WithholdingAmount = 0;
  double GrandTotal = 0;

  friend bool operator==(const DocumentTotals&, const DocumentTotals&) = default;
};

// Fills each line's Subtotal, VATAmount, WithholdingAmount and LineTotal from
// its quantity, unit price and percentages, each amount rounded on its own,
// and returns the document totals: the rounded sums of the rounded line
// amounts, with withholding subtracted from the grand total.
DocumentTotals calculateTotalsFromLines(std::vector<domain::InvoiceLine>& lines);

// calculateTotalsFromLines on the invoice's lines, stored into the invoice.
void ApplyTotals(domain::Invoice& invoice);

}  // namespace brivantelo::services
