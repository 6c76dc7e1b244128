#include "internal/repositories/listing_cache.h"

#include <bson/bson.h>

#include "internal/base/blocking.h"

namespace brivantelo::repositories {

namespace {

mongo::Document KeyFilter(std::string_view listed) {
  mongo::Document filter;
  bson_append_utf8(filter.get(), "_id", 3, listed.data(), static_cast<int>(listed.size()));
  return filter;
}

}  // namespace

base::Status MarkListingChanged(const base::Context& ctx, const mongo::Collection& versions,
                                std::string_view listed) {
  bson_oid_t stamp;
  bson_oid_init(&stamp, nullptr);
  mongo::Document update;
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  BSON_APPEND_OID(&set, "v", &stamp);
  bson_append_document_end(update.get(), &set);
  mongo::Collection collection = versions;
  RETURN_IF_ERROR(collection.UpdateOne(ctx, *KeyFilter(listed), *update, true));
  return {};
}

ListingCache::ListingCache(mongo::Collection versions, std::string listed, size_t max_bytes)
    : versions_(std::move(versions)),
      listed_(std::move(listed)),
      max_bytes_(max_bytes),
      stamps_([this] { return Stamp(base::Context::Background()); }) {}

void ListingCache::AfterStampRead(const base::Context& ctx, std::move_only_function<void()> ready) {
  if (const auto arrival = ctx.Arrival()) return stamps_.Wait(*arrival, std::move(ready));
  ready();
}

ListingCache::Stamped ListingCache::Stamp(const base::Context& ctx) {
  ASSIGN_OR_RETURN(std::optional<mongo::Document> doc, versions_.FindOne(ctx, *KeyFilter(listed_)));
  if (!doc) return std::optional<std::string>();
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, doc->get(), "v") || !BSON_ITER_HOLDS_OID(&iter)) {
    return std::optional<std::string>();
  }
  const bson_oid_t* oid = bson_iter_oid(&iter);
  return std::optional<std::string>(
      std::string(reinterpret_cast<const char*>(oid->bytes), sizeof oid->bytes));
}

base::Result<std::string> ListingCache::Get(
    const base::Context& ctx, std::string_view profile,
    const std::function<base::Result<std::string>()>& make) {
  std::optional<std::optional<std::string>> read;
  if (const auto arrival = ctx.Arrival()) read = stamps_.Since(*arrival);
  if (!read) {
    if (!base::MayBlock()) return base::Fail(base::RefuseToBlock());
    ASSIGN_OR_RETURN(std::optional<std::string> own, Stamp(ctx));
    read = std::move(own);
  }
  const std::optional<std::string>& stamp = *read;
  if (!stamp && !base::MayBlock()) return base::Fail(base::RefuseToBlock());
  if (!stamp) return make();
  const std::string key(profile);
  std::shared_ptr<const std::string> kept;
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end() && it->second.stamp == *stamp) {
      kept = it->second.json;
    }
  }
  if (kept) return *kept;
  if (!base::MayBlock()) return base::Fail(base::RefuseToBlock());
  ASSIGN_OR_RETURN(std::string json, make());
  std::lock_guard lock(mu_);
  if (bytes_ + json.size() > max_bytes_) {
    entries_.clear();
    bytes_ = 0;
  }
  if (json.size() <= max_bytes_) {
    Entry& entry = entries_[key];
    bytes_ = bytes_ - (entry.json ? entry.json->size() : 0) + json.size();
    entry = Entry{*stamp, std::make_shared<const std::string>(json)};
  }
  return json;
}

}  // namespace brivantelo::repositories
