#include "internal/services/emitter_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brivantelo::services {
namespace {

domain::Profile Issuer() {
  return domain::Profile{.ID = *base::ObjectID::FromHex("0123456789ABCDEF01234567"),
                         .Type = "self_employed",
                         .Name = "Ana López",
                         .TaxID = "12345678Z",
                         .Address = "Calle Mayor 1",
                         .City = "Madrid",
                         .PostalCode = "28001",
                         .Country = "España",
                         .Email = "ana@example.com",
                         .Phone = "600000000",
                         .IBAN = "ES9121000418450200051332",
                         .LogoURL = "/api/assets/logos/x.png",
                         .DefaultCurrency = "EUR",
                         .DefaultVAT = 21,
                         .DefaultWithholding = 15,
                         .DefaultSeries = "F"};
}

TEST(EmitterDataTest, SnapshotCopiesTheIssuer) {
  const domain::EmitterData snapshot = emitterDataFromProfile(Issuer());
  EXPECT_EQ(snapshot, (domain::EmitterData{.ProfileID = "0123456789abcdef01234567",
                                           .ProfileName = "Ana López",
                                           .ProfileType = "self_employed",
                                           .Name = "Ana López",
                                           .TaxID = "12345678Z",
                                           .Address = "Calle Mayor 1",
                                           .City = "Madrid",
                                           .PostalCode = "28001",
                                           .Country = "España",
                                           .Email = "ana@example.com",
                                           .Phone = "600000000",
                                           .IBAN = "ES9121000418450200051332",
                                           .LogoURL = "/api/assets/logos/x.png",
                                           .DefaultCurrency = "EUR",
                                           .DefaultVAT = 21,
                                           .DefaultWithholding = 15}));
}

TEST(EmitterDataTest, CompletionKeepsWhatAnIssuedDocumentSays) {
  using Change = std::function<void(domain::EmitterData&)>;
  struct Row {
    std::string name;
    domain::EmitterData stored;
    Change want;  // applied to the profile's snapshot
  };
  const domain::EmitterData snapshot = emitterDataFromProfile(Issuer());
  const Row rows[] = {
      {"empty takes the snapshot", {}, [](domain::EmitterData&) {}},
      {"only non-issuer fields set is still replaced whole",
       {.ProfileName = "Viejo", .LogoURL = "old.png", .DefaultCurrency = "USD", .DefaultVAT = 4},
       [](domain::EmitterData&) {}},
      {"an old name keeps the rest of the document's issuer",
       {.Name = "Ana L. (antes)", .DefaultVAT = 10},
       [](domain::EmitterData& e) {
         e.Name = "Ana L. (antes)";
         e.DefaultVAT = 10;
       }},
      {"a phone alone counts as issuer data",
       {.Phone = "911111111", .DefaultCurrency = "USD"},
       [](domain::EmitterData& e) {
         e.Phone = "911111111";
         e.DefaultCurrency = "USD";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    domain::EmitterData emitter = row.stored;
    completeEmitterData(emitter, Issuer());
    domain::EmitterData want = snapshot;
    row.want(want);
    EXPECT_EQ(emitter, want);
  }
}

}  // namespace
}  // namespace brivantelo::services
