#include "internal/services/cached_profiles.h"

#include "internal/base/blocking.h"

namespace brivantelo::services {
namespace {

constexpr size_t kMostIDs = 1024;

}  // namespace

template <typename Write>
base::Status CachedProfiles::Writing(Write&& write) {
  // After the write, also when it failed (it may have reached the database):
  // a read that began before this drop sees another generation and keeps
  // nothing, and every read after it goes to the database.
  base::Status written = write();
  Forget();
  return written;
}

base::Status CachedProfiles::AdvanceSequence(const base::Context& ctx, std::string_view profile_id,
                                             std::string_view series, int64_t sequence) {
  return Writing([&] { return store_.AdvanceSequence(ctx, profile_id, series, sequence); });
}

base::Status CachedProfiles::Create(const base::Context& ctx, const domain::Profile& profile) {
  return Writing([&] { return store_.Create(ctx, profile); });
}

base::Status CachedProfiles::Update(const base::Context& ctx, std::string_view id,
                                    domain::Profile& profile) {
  return Writing([&] { return store_.Update(ctx, id, profile); });
}

base::Result<std::vector<domain::Profile>> CachedProfiles::GetAll(const base::Context& ctx) {
  return store_.GetAll(ctx);
}

base::Result<domain::Profile> CachedProfiles::GetByID(const base::Context& ctx,
                                                      std::string_view id) {
  // An empty id names no profile here; Find reads it as the default.
  if (id.empty()) return store_.GetByID(ctx, id);
  ASSIGN_OR_RETURN(const auto profile, Find(ctx, id));
  return *profile;
}

base::Result<domain::Profile> CachedProfiles::GetDefault(const base::Context& ctx) {
  ASSIGN_OR_RETURN(const auto profile, Find(ctx, ""));
  return *profile;
}

base::Result<std::shared_ptr<const domain::Profile>> CachedProfiles::Find(const base::Context& ctx,
                                                                          std::string_view id) {
  const bool by_default = id.empty();
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (by_default && default_) return default_;
    if (!by_default) {
      if (auto it = by_id_.find(std::string(id)); it != by_id_.end()) return it->second;
    }
    generation = generation_;
  }
  if (!base::MayBlock()) return base::Fail(base::RefuseToBlock());
  auto read = by_default ? store_.GetDefault(ctx) : store_.GetByID(ctx, id);
  if (!read) return base::Fail(std::move(read).error());
  auto profile = std::make_shared<const domain::Profile>(std::move(*read));
  std::lock_guard lock(mu_);
  if (generation == generation_) {
    if (by_default) {
      default_ = profile;
    } else {
      if (by_id_.size() >= kMostIDs) by_id_.clear();
      by_id_.emplace(std::string(id), profile);
    }
  }
  return profile;
}

void CachedProfiles::Forget() {
  std::lock_guard lock(mu_);
  ++generation_;
  default_.reset();
  by_id_.clear();
}

}  // namespace brivantelo::services
