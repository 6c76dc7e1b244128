#pragma once

#include <string_view>
#include <vector>

#include "internal/domain/repositories.h"
#include "internal/mongo/client.h"
#include "internal/repositories/listing_cache.h"
#include "internal/repositories/profile_owned_store.h"

namespace brivantelo::repositories {

// ClientRepository on the collection `clients`. Lookups, updates and deletions
// that match nothing fail with "client not found"; ids that do not parse fail
// with the base::ObjectID errors. Listings are kept in a ListingCache, and
// every write marks the listings changed. Thread-safe.
class MongoClientRepository final : public domain::ClientRepository {
 public:
  explicit MongoClientRepository(mongo::Collection collection);

  base::Status Create(const base::Context& ctx, domain::Client& client) override;
  base::Status CreateMany(const base::Context& ctx, std::vector<domain::Client>& clients) override;
  base::Status Delete(const base::Context& ctx, std::string_view profile,
                      std::string_view id) override;
  base::Status DeleteAll(const base::Context& ctx, std::string_view profile) override;
  base::Result<std::vector<domain::Client>> GetAll(const base::Context& ctx,
                                                   std::string_view profile) override;
  base::Result<std::string> ListJSON(const base::Context& ctx, std::string_view profile) override;
  void AfterListingCheck(const base::Context& ctx, std::move_only_function<void()> ready) override {
    listings_.AfterStampRead(ctx, std::move(ready));
  }
  base::Status ForEach(const base::Context& ctx,
                       const std::function<base::Status(const domain::Client&)>& each) override;
  base::Result<domain::Client> GetByID(const base::Context& ctx, std::string_view profile,
                                       std::string_view id) override;
  base::Status Update(const base::Context& ctx, std::string_view id,
                      domain::Client& client) override;

 private:
  // The write's own result; a failed mark fails the write, since another
  // server could go on answering from its kept listing.
  base::Status Marked(const base::Context& ctx, base::Status written);

  ListingCache listings_;  // first: made from the collection before store_ takes it
  ProfileOwnedStore<domain::Client> store_;
};

}  // namespace brivantelo::repositories
