#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/domain/repositories.h"
#include "internal/mongo/client.h"

namespace brivantelo::repositories {

// ProfileRepository on the collection `profiles`. The default profile is the
// first in the order isDefault descending, then createdAt ascending. Missing
// profiles fail with domain::ErrProfileNotFound; ids that do not parse fail
// with the base::ObjectID errors. Thread-safe.
class MongoProfileRepository final : public domain::ProfileRepository {
 public:
  explicit MongoProfileRepository(mongo::Collection collection)
      : collection_(std::move(collection)) {}

  base::Status AdvanceSequence(const base::Context& ctx, std::string_view profile_id,
                               std::string_view series, int64_t sequence) override;
  base::Status Create(const base::Context& ctx, const domain::Profile& profile) override;
  base::Result<std::vector<domain::Profile>> GetAll(const base::Context& ctx) override;
  base::Result<domain::Profile> GetByID(const base::Context& ctx, std::string_view id) override;
  base::Result<domain::Profile> GetDefault(const base::Context& ctx) override;
  base::Status Update(const base::Context& ctx, std::string_view id,
                      domain::Profile& profile) override;

 private:
  mongo::Collection collection_;
};

}  // namespace brivantelo::repositories
