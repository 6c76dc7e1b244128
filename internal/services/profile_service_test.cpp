#include "internal/services/profile_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brivantelo::services {
namespace {

domain::Profile CompleteProfile() {
  return domain::Profile{.Name = "Ana López",
                         .TaxID = "12345678Z",
                         .Address = "Calle Mayor 1",
                         .City = "Madrid",
                         .PostalCode = "28001",
                         .Country = "España",
                         .Email = "ana@example.com",
                         .DefaultCurrency = "EUR",
                         .DefaultVAT = 21,
                         .DefaultWithholding = 15,
                         .DefaultSeries = "F"};
}

TEST(ValidateSettingsTest, ReportsTheFirstFailureInOrder) {
  struct Row {
    std::string name;
    std::function<void(domain::Profile&)> change;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {"complete", [](domain::Profile&) {}, ""},
      {"blanks count as filled", [](domain::Profile& p) { p.Name = "   "; }, ""},
      {"optional texts empty",
       [](domain::Profile& p) {
         p.Phone.clear();
         p.IBAN.clear();
         p.LogoURL.clear();
       },
       ""},
      {"percentages at their bounds",
       [](domain::Profile& p) {
         p.DefaultVAT = 100;
         p.DefaultWithholding = 0;
       },
       ""},
      {"everything missing reports the name", [](domain::Profile& p) { p = {}; },
       "name is required"},
      {"tax id",
       [](domain::Profile& p) {
         p.TaxID.clear();
         p.Email.clear();
       },
       "tax ID is required"},
      {"address", [](domain::Profile& p) { p.Address.clear(); }, "address is required"},
      {"postal code before city",
       [](domain::Profile& p) {
         p.PostalCode.clear();
         p.City.clear();
       },
       "postal code is required"},
      {"city", [](domain::Profile& p) { p.City.clear(); }, "city is required"},
      {"country", [](domain::Profile& p) { p.Country.clear(); }, "country is required"},
      {"email", [](domain::Profile& p) { p.Email.clear(); }, "email is required"},
      {"currency", [](domain::Profile& p) { p.DefaultCurrency.clear(); },
       "default currency is required"},
      {"VAT above 100", [](domain::Profile& p) { p.DefaultVAT = 100.5; },
       "default VAT must be between 0 and 100"},
      {"VAT below 0", [](domain::Profile& p) { p.DefaultVAT = -0.01; },
       "default VAT must be between 0 and 100"},
      {"withholding above 100",
       [](domain::Profile& p) {
         p.DefaultWithholding = 101;
         p.DefaultSeries.clear();
       },
       "default withholding must be between 0 and 100"},
      {"withholding below 0", [](domain::Profile& p) { p.DefaultWithholding = -1; },
       "default withholding must be between 0 and 100"},
      {"series", [](domain::Profile& p) { p.DefaultSeries.clear(); }, "default series is required"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    domain::Profile profile = CompleteProfile();
    row.change(profile);
    const base::Status status = validateSettings(profile);
    if (row.error.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), row.error);
    }
  }
}

}  // namespace
}  // namespace brivantelo::services
