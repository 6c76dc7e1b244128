#include "internal/services/settings_service.h"

#include <set>
#include <unordered_map>
#include <utility>

#include "internal/base/strings.h"

namespace brivantelo::services {
namespace {

std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out.push_back('|');
    first = false;
    out.append(base::TrimSpace(part));
  }
  return base::ToLower(out);
}

}  // namespace

std::string clientKey(const domain::Client& client) {
  const std::string_view tax_id = base::TrimSpace(client.TaxID);
  if (!tax_id.empty()) return base::ToLower(tax_id);
  return Joined({client.Name, client.Address, client.City, client.Email});
}

std::string contactKey(const domain::Contact& contact) {
  return Joined({contact.Email, contact.Name, contact.Company, contact.Phone});
}

template <typename Record>
std::vector<Record> missingEntries(const std::vector<domain::Profile>& profiles,
                                   const std::vector<Record>& records,
                                   const std::function<std::string(const Record&)>& identity) {
  std::set<std::pair<std::string, std::string>> present;
  std::unordered_map<std::string, const Record*> sources;
  std::vector<std::string> order;  // identities in the order first seen
  for (const Record& record : records) {
    std::string key = identity(record);
    present.emplace(record.ProfileID, key);
    if (sources.emplace(key, &record).second) order.push_back(std::move(key));
  }
  std::vector<Record> copies;
  for (const domain::Profile& profile : profiles) {
    const std::string owner = profile.ID.Hex();
    for (const std::string& key : order) {
      if (present.contains({owner, key})) continue;
      Record copy = *sources.at(key);
      copy.ID = base::ObjectID();
      copy.ProfileID = owner;
      copies.push_back(std::move(copy));
    }
  }
  return copies;
}

template std::vector<domain::Client> missingEntries(
    const std::vector<domain::Profile>&, const std::vector<domain::Client>&,
    const std::function<std::string(const domain::Client&)>&);
template std::vector<domain::Contact> missingEntries(
    const std::vector<domain::Profile>&, const std::vector<domain::Contact>&,
    const std::function<std::string(const domain::Contact&)>&);

base::Result<domain::Profile> SettingsService::GetSettings(const base::Context& ctx,
                                                           std::string_view profile_id) {
  return profile_service_.ResolveProfile(ctx, profile_id);
}

base::Status SettingsService::UpdateSettings(const base::Context& ctx, std::string_view profile_id,
                                             domain::Profile& requested) {
  ASSIGN_OR_RETURN(const domain::Profile stored, profile_service_.ResolveProfile(ctx, profile_id));
  requested.ID = stored.ID;
  requested.Key = stored.Key;
  requested.Type = stored.Type;
  requested.IsDefault = stored.IsDefault;
  requested.SequenceCounter = stored.SequenceCounter;
  requested.CreatedAt = stored.CreatedAt;
  const std::string id = stored.ID.Hex();
  ASSIGN_OR_RETURN(requested.LogoURL, logo_assets_.NormalizeLogoURL(ctx, id, requested.LogoURL));
  RETURN_IF_ERROR(validateSettings(requested));
  return stores_.profiles.Update(ctx, id, requested);
}

base::Status SettingsService::ResetInvoices(const base::Context& ctx, std::string_view profile_id) {
  ASSIGN_OR_RETURN(domain::Profile profile, profile_service_.ResolveProfile(ctx, profile_id));
  const std::string id = profile.ID.Hex();
  RETURN_IF_ERROR(stores_.invoices.DeleteAll(ctx, id));
  profile.SequenceCounter = 0;
  return stores_.profiles.Update(ctx, id, profile);
}

base::Status SettingsService::ResetClients(const base::Context& ctx, std::string_view profile_id) {
  ASSIGN_OR_RETURN(const domain::Profile profile, profile_service_.ResolveProfile(ctx, profile_id));
  return stores_.clients.DeleteAll(ctx, profile.ID.Hex());
}

base::Status SettingsService::ResetContacts(const base::Context& ctx, std::string_view profile_id) {
  ASSIGN_OR_RETURN(const domain::Profile profile, profile_service_.ResolveProfile(ctx, profile_id));
  return stores_.contacts.DeleteAll(ctx, profile.ID.Hex());
}

base::Status SettingsService::SyncClientsAndContactsAcrossProfiles(const base::Context& ctx) {
  ASSIGN_OR_RETURN(const auto profiles, stores_.profiles.GetAll(ctx));
  if (profiles.size() < 2) return base::Fail("at least two profiles are required");
  ASSIGN_OR_RETURN(const auto clients, stores_.clients.GetAll(ctx, ""));
  ASSIGN_OR_RETURN(const auto contacts, stores_.contacts.GetAll(ctx, ""));
  auto missing_clients = missingEntries<domain::Client>(profiles, clients, clientKey);
  RETURN_IF_ERROR(stores_.clients.CreateMany(ctx, missing_clients));
  auto missing_contacts = missingEntries<domain::Contact>(profiles, contacts, contactKey);
  return stores_.contacts.CreateMany(ctx, missing_contacts);
}

}  // namespace brivantelo::services
