#include "internal/services/emitter_data.h"

#include <string>

namespace brivantelo::services {
namespace {

void FillText(std::string& field, const std::string& from) {
  if (field.empty()) field = from;
}

void FillNumber(double& field, double from) {
  if (field == 0) field = from;
}

}  // namespace

domain::EmitterData emitterDataFromProfile(const domain::Profile& profile) {
  return domain::EmitterData{
      .ProfileID = profile.ID.Hex(),
      .ProfileName = profile.Name,
      .ProfileType = profile.Type,
      .Name = profile.Name,
      .TaxID = profile.TaxID,
      .Address = profile.Address,
      .City = profile.City,
      .PostalCode = profile.PostalCode,
      .Country = profile.Country,
      .Email = profile.Email,
      .Phone = profile.Phone,
      .IBAN = profile.IBAN,
      .LogoURL = profile.LogoURL,
      .DefaultCurrency = profile.DefaultCurrency,
      .DefaultVAT = profile.DefaultVAT,
      .DefaultWithholding = profile.DefaultWithholding,
  };
}

void completeEmitterData(domain::EmitterData& emitter, const domain::Profile& profile) {
  const bool has_issuer = !emitter.Name.empty() || !emitter.TaxID.empty() ||
                          !emitter.Address.empty() || !emitter.City.empty() ||
                          !emitter.PostalCode.empty() || !emitter.Country.empty() ||
                          !emitter.Email.empty() || !emitter.Phone.empty() || !emitter.IBAN.empty();
  const domain::EmitterData snapshot = emitterDataFromProfile(profile);
  if (!has_issuer) {
    emitter = snapshot;
    return;
  }
  FillText(emitter.ProfileID, snapshot.ProfileID);
  FillText(emitter.ProfileName, snapshot.ProfileName);
  FillText(emitter.ProfileType, snapshot.ProfileType);
  FillText(emitter.Name, snapshot.Name);
  FillText(emitter.TaxID, snapshot.TaxID);
  FillText(emitter.Address, snapshot.Address);
  FillText(emitter.City, snapshot.City);
  FillText(emitter.PostalCode, snapshot.PostalCode);
  FillText(emitter.Country, snapshot.Country);
  FillText(emitter.Email, snapshot.Email);
  FillText(emitter.Phone, snapshot.Phone);
  FillText(emitter.IBAN, snapshot.IBAN);
  FillText(emitter.LogoURL, snapshot.LogoURL);
  FillText(emitter.DefaultCurrency, snapshot.DefaultCurrency);
  FillNumber(emitter.DefaultVAT, snapshot.DefaultVAT);
  FillNumber(emitter.DefaultWithholding, snapshot.DefaultWithholding);
}

}  // namespace brivantelo::services
