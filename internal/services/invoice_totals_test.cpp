#include "internal/services/invoice_totals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivantelo::services {
namespace {

domain::InvoiceLine Line(double quantity, double unit_price, double vat, double withholding) {
  return {.Description = "x",
          .Quantity = quantity,
          .UnitPrice = unit_price,
          .VAT = vat,
          .Withholding = withholding};
}

TEST(Round2Test, RoundsHalfCentsAwayFromZero) {
  struct Row {
    double in;
    double out;
  };
  const Row rows[] = {{0.125, 0.13}, {-0.125, -0.13}, {0.124, 0.12},
                      {2.675, 2.68}, {1.005, 1.0},  // 1.005 × 100 is 100.49999… in binary
                      {0, 0},        {1e10, 1e10}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_DOUBLE_EQ(round2(row.in), row.out);
  }
}

TEST(CalculateTotalsTest, EachAmountIsRoundedOnItsOwn) {
  struct Row {
    std::string name;
    domain::InvoiceLine line;
    domain::InvoiceLine want;  // only the four computed amounts are compared
  };
  const Row rows[] = {
      {"half cents everywhere",
       Line(1, 0.125, 21, 15),
       {.Subtotal = 0.13, .VATAmount = 0.03, .WithholdingAmount = 0.02, .LineTotal = 0.14}},
      {"negative quantity",
       Line(-1, 0.125, 21, 15),
       {.Subtotal = -0.13, .VATAmount = -0.03, .WithholdingAmount = -0.02, .LineTotal = -0.14}},
      {"hours at a round rate",
       Line(7.5, 40, 21, 15),
       {.Subtotal = 300, .VATAmount = 63, .WithholdingAmount = 45, .LineTotal = 318}},
      {"no taxes",
       Line(3, 19.99, 0, 0),
       {.Subtotal = 59.97, .VATAmount = 0, .WithholdingAmount = 0, .LineTotal = 59.97}},
      {"reduced VAT on odd cents",
       Line(1, 33.33, 10, 7),
       {.Subtotal = 33.33, .VATAmount = 3.33, .WithholdingAmount = 2.33, .LineTotal = 34.33}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<domain::InvoiceLine> lines{row.line};
    // Whatever a client sent in the computed fields is replaced.
    lines[0].Subtotal = 999;
    lines[0].LineTotal = -999;
    const DocumentTotals totals = calculateTotalsFromLines(lines);
    EXPECT_DOUBLE_EQ(lines[0].Subtotal, row.want.Subtotal);
    EXPECT_DOUBLE_EQ(lines[0].VATAmount, row.want.VATAmount);
    EXPECT_DOUBLE_EQ(lines[0].WithholdingAmount, row.want.WithholdingAmount);
    EXPECT_DOUBLE_EQ(lines[0].LineTotal, row.want.LineTotal);
    EXPECT_DOUBLE_EQ(totals.GrandTotal, row.want.LineTotal);
  }
}

TEST(CalculateTotalsTest, DocumentSumsTheRoundedLineAmounts) {
  // Summing unrounded amounts would give 0.25 / 0.05 / 0.04 here.
  std::vector<domain::InvoiceLine> lines{Line(1, 0.125, 21, 15), Line(1, 0.125, 21, 15)};
  const DocumentTotals totals = calculateTotalsFromLines(lines);
  EXPECT_DOUBLE_EQ(totals.Subtotal, 0.26);
  EXPECT_DOUBLE_EQ(totals.VATAmount, 0.06);
  EXPECT_DOUBLE_EQ(totals.WithholdingAmount, 0.04);
  EXPECT_DOUBLE_EQ(totals.GrandTotal, 0.28);

  // Many cents must not drift: 0.1 added 1000 times is not 100 in binary.
  std::vector<domain::InvoiceLine> many(1000, Line(1, 0.1, 21, 0));
  const DocumentTotals sum = calculateTotalsFromLines(many);
  EXPECT_DOUBLE_EQ(sum.Subtotal, 100);
  EXPECT_DOUBLE_EQ(sum.VATAmount, 20);  // 0.021 rounds to 0.02 on every line
  EXPECT_DOUBLE_EQ(sum.GrandTotal, 120);

  std::vector<domain::InvoiceLine> none;
  EXPECT_EQ(calculateTotalsFromLines(none), DocumentTotals{});
}

TEST(CalculateTotalsTest, ApplyTotalsFillsTheInvoice) {
  domain::Invoice invoice;
  invoice.Lines = {Line(2, 100, 21, 15), Line(1, 50, 10, 0)};
  invoice.GrandTotal = 1;
  ApplyTotals(invoice);
  EXPECT_DOUBLE_EQ(invoice.Subtotal, 250);
  EXPECT_DOUBLE_EQ(invoice.VATAmount, 47);
  EXPECT_DOUBLE_EQ(invoice.WithholdingAmount, 30);
  EXPECT_DOUBLE_EQ(invoice.GrandTotal, 267);
  EXPECT_DOUBLE_EQ(invoice.Lines[1].LineTotal, 55);
}

}  // namespace
}  // namespace brivantelo::services
