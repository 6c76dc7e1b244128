#pragma once

// Each profile's client address book. Every operation acts on the profile
// that ResolveProfile gives for `profile_id` (empty: the default profile) and
// fails with its error when there is none. Thread-safe.

#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/domain/records.h"
#include "internal/domain/repositories.h"
#include "internal/services/profile_service.h"

namespace brivantelo::services {

// The first empty one of name, tax id, address, city, postal code and country
// ("client name is required", …, "client country is required"); blanks count
// as filled.
base::Status validateClient(const domain::Client& client);

class ClientService {
 public:
  ClientService(domain::ClientRepository& clients, ProfileService& profiles)
      : clients_(clients), profiles_(profiles) {}

  // Stores `client` in the active profile with its texts as sent, completing
  // it in place (id, owner, timestamps). Name, tax id, address, city, postal
  // code and country must not be empty ("client name is required", …,
  // "client country is required"); blanks count as filled.
  base::Status CreateClient(const base::Context& ctx, std::string_view profile_id,
                            domain::Client& client);
  // "client not found" when the profile has no such client.
  base::Result<domain::Client> GetClient(const base::Context& ctx, std::string_view profile_id,
                                         std::string_view id);
  // The JSON array of the profile's clients in stored order.
  base::Result<std::string> ListClients(const base::Context& ctx, std::string_view profile_id);
  // Calls `ready` once ListClients under `ctx` needs no round trip to learn
  // whether a kept listing is current (ClientRepository::AfterListingCheck).
  void AfterListingCheck(const base::Context& ctx, std::move_only_function<void()> ready) {
    clients_.AfterListingCheck(ctx, std::move(ready));
  }
  // Replaces the seven texts of the profile's client `id` with those of
  // `requested`, as sent and checked as on creation.
  base::Status UpdateClient(const base::Context& ctx, std::string_view profile_id,
                            std::string_view id, const domain::Client& requested);
  base::Status DeleteClient(const base::Context& ctx, std::string_view profile_id,
                            std::string_view id);

 private:
  domain::ClientRepository& clients_;
  ProfileService& profiles_;
};

}  // namespace brivantelo::services
