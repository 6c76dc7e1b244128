#include "internal/services/invoice_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brivantelo::services {
namespace {

domain::Invoice ValidInvoice() {
  domain::Invoice invoice;
  invoice.Client = {.Name = "Cliente SL",
                    .Address = "Calle Mayor 1",
                    .City = "Madrid",
                    .PostalCode = "28001",
                    .Country = "España"};
  invoice.Lines = {{.Description = "Diseño", .Quantity = 2, .UnitPrice = 50, .VAT = 21},
                   {.Description = "Soporte", .Quantity = 1, .UnitPrice = 30, .VAT = 21}};
  return invoice;
}

TEST(ValidateInvoiceInputTest, ReportsTheFirstFailureInOrder) {
  using Change = std::function<void(domain::Invoice&)>;
  struct Row {
    std::string name;
    Change change;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {"valid", [](domain::Invoice&) {}, ""},
      {"tax id and email are optional",
       [](domain::Invoice& i) {
         i.Client.TaxID.clear();
         i.Client.Email.clear();
       },
       ""},
      {"negative quantity is a credit", [](domain::Invoice& i) { i.Lines[0].Quantity = -3; }, ""},
      {"limits are inclusive",
       [](domain::Invoice& i) {
         i.Lines[0].Quantity = -1e10;
         i.Lines[0].UnitPrice = 1e10;
         i.Lines[0].VAT = 100;
         i.Lines[0].Withholding = 100;
       },
       ""},
      {"every unit is known", [](domain::Invoice& i) { i.BillingUnit = "days"; }, ""},
      {"nothing at all names the client first", [](domain::Invoice& i) { i = {}; },
       "client name is required"},
      {"address", [](domain::Invoice& i) { i.Client.Address.clear(); },
       "client address is required"},
      {"city before postal code",
       [](domain::Invoice& i) {
         i.Client.City.clear();
         i.Client.PostalCode.clear();
       },
       "client city is required"},
      {"postal code", [](domain::Invoice& i) { i.Client.PostalCode.clear(); },
       "client postal code is required"},
      {"country", [](domain::Invoice& i) { i.Client.Country.clear(); },
       "client country is required"},
      {"no lines before the unit",
       [](domain::Invoice& i) {
         i.Lines.clear();
         i.BillingUnit = "weeks";
       },
       "invoice must have at least one line"},
      {"unknown unit", [](domain::Invoice& i) { i.BillingUnit = "Hours"; },
       "billing unit must be hours, days or service"},
      {"description", [](domain::Invoice& i) { i.Lines[1].Description.clear(); },
       "line description is required"},
      {"zero hours", [](domain::Invoice& i) { i.Lines[0].Quantity = 0; },
       "La cantidad no puede ser cero"},
      {"zero quantity without a unit",
       [](domain::Invoice& i) {
         i.BillingUnit.clear();
         i.Lines[0].Quantity = 0;
       },
       "La cantidad no puede ser cero"},
      {"negative price", [](domain::Invoice& i) { i.Lines[0].UnitPrice = -0.01; },
       "line unit price cannot be negative"},
      {"VAT below", [](domain::Invoice& i) { i.Lines[0].VAT = -1; },
       "VAT percentage must be between 0 and 100"},
      {"VAT above", [](domain::Invoice& i) { i.Lines[0].VAT = 100.5; },
       "VAT percentage must be between 0 and 100"},
      {"withholding above", [](domain::Invoice& i) { i.Lines[0].Withholding = 101; },
       "withholding percentage must be between 0 and 100"},
      {"huge negative quantity names the line from 0",
       [](domain::Invoice& i) { i.Lines[1].Quantity = -1e10 - 1; }, "values too large at line 1"},
      {"huge price", [](domain::Invoice& i) { i.Lines[0].UnitPrice = 2e10; },
       "values too large at line 0"},
      {"first bad line wins",
       [](domain::Invoice& i) {
         i.Lines[0].VAT = 200;
         i.Lines[1].Description.clear();
       },
       "VAT percentage must be between 0 and 100"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    domain::Invoice invoice = ValidInvoice();
    row.change(invoice);
    const base::Status status = validateInvoiceInput(invoice);
    if (row.error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), row.error);
    }
  }
}

TEST(ValidateInvoiceInputTest, ServiceLinesOfQuantityZeroBecomeOne) {
  domain::Invoice invoice = ValidInvoice();
  invoice.BillingUnit = "service";
  invoice.Lines[0].Quantity = 0;
  invoice.Lines[1].Quantity = 4;
  ASSERT_TRUE(validateInvoiceInput(invoice));
  EXPECT_EQ(invoice.Lines[0].Quantity, 1);
  EXPECT_EQ(invoice.Lines[1].Quantity, 4);

  // The change is made before the line's later checks, and stays even when
  // one of them refuses the line.
  invoice.Lines[0].Quantity = 0;
  invoice.Lines[0].UnitPrice = -1;
  auto refused = validateInvoiceInput(invoice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "line unit price cannot be negative");
  EXPECT_EQ(invoice.Lines[0].Quantity, 1);
}

}  // namespace
}  // namespace brivantelo::services
