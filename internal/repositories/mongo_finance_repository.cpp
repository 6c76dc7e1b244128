#include "internal/repositories/mongo_finance_repository.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include "internal/codec/bson.h"
#include "internal/codec/tables.h"
#include "internal/repositories/query_parts.h"

namespace brivantelo::repositories {
namespace {

void AppendText(bson_t* doc, const char* key, std::string_view text) {
  bson_append_utf8(doc, key, -1, text.data(), static_cast<int>(text.size()));
}

// {_id: id, profileId: profile}; the id is kept as text, as stored.
mongo::Document OwnedTextFilter(std::string_view profile, std::string_view id) {
  mongo::Document filter;
  AppendText(filter.get(), "_id", id);
  AppendText(filter.get(), "profileId", profile);
  return filter;
}

base::Result<std::string> TextMember(const bson_t& doc, const char* key) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, &doc, key)) return std::string();
  if (BSON_ITER_HOLDS_NULL(&iter)) return std::string();
  if (!BSON_ITER_HOLDS_UTF8(&iter)) {
    return base::Fail(fmt::format("finance record: {} is not a string", key));
  }
  uint32_t length = 0;
  const char* text = bson_iter_utf8(&iter, &length);
  return std::string(text, length);
}

}  // namespace

mongo::Document FinanceRecordToBSON(const domain::FinanceRecord& record) {
  mongo::Document doc;
  AppendText(doc.get(), "_id", record.ID);
  AppendText(doc.get(), "profileId", record.ProfileID);
  bson_append_binary(doc.get(), "payload", -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(record.Payload.data()),
                     static_cast<uint32_t>(record.Payload.size()));
  if (record.Asset) {
    const mongo::Document asset = codec::ToBSON(*record.Asset);
    BSON_APPEND_DOCUMENT(doc.get(), "asset", asset.get());
  }
  return doc;
}

base::Status FinanceRecordFromBSON(const bson_t& doc, domain::FinanceRecord& record) {
  ASSIGN_OR_RETURN(record.ID, TextMember(doc, "_id"));
  ASSIGN_OR_RETURN(record.ProfileID, TextMember(doc, "profileId"));
  bson_iter_t iter;
  record.Payload.clear();
  if (bson_iter_init_find(&iter, &doc, "payload") && !BSON_ITER_HOLDS_NULL(&iter)) {
    if (!BSON_ITER_HOLDS_BINARY(&iter)) return base::Fail("finance record: payload is not binary");
    bson_subtype_t subtype;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    bson_iter_binary(&iter, &subtype, &length, &data);
    record.Payload.assign(reinterpret_cast<const char*>(data), length);
  }
  record.Asset.reset();
  if (bson_iter_init_find(&iter, &doc, "asset") && !BSON_ITER_HOLDS_NULL(&iter)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&iter))
      return base::Fail("finance record: asset is not a document");
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&iter, &length, &data);
    bson_t asset;
    if (!bson_init_static(&asset, data, length)) return base::Fail("finance record: damaged asset");
    RETURN_IF_ERROR(codec::FromBSON(asset, record.Asset.emplace()));
  }
  return {};
}

base::Result<std::vector<domain::FinanceRecord>> MongoFinanceRepository::GetAll(
    const base::Context& ctx, std::string_view profile, bool asset_data) {
  const mongo::Document filter = profile.empty() ? mongo::Document() : ProfileFilter(profile);
  mongo::Document projection;
  if (!asset_data) BSON_APPEND_INT32(projection.get(), "asset.data", 0);
  mongo::FindOptions options;
  if (!asset_data) options.projection = projection.get();
  std::vector<domain::FinanceRecord> records;
  RETURN_IF_ERROR(collection_.Find(ctx, *filter, options, [&](const bson_t& doc) -> base::Status {
    return FinanceRecordFromBSON(doc, records.emplace_back());
  }));
  return records;
}

base::Result<std::optional<domain::FinanceRecord>> MongoFinanceRepository::Get(
    const base::Context& ctx, std::string_view profile, std::string_view id) {
  ASSIGN_OR_RETURN(auto found, collection_.FindOne(ctx, *OwnedTextFilter(profile, id)));
  if (!found) return std::optional<domain::FinanceRecord>();
  domain::FinanceRecord record;
  RETURN_IF_ERROR(FinanceRecordFromBSON(**found, record));
  return std::optional<domain::FinanceRecord>(std::move(record));
}

base::Status MongoFinanceRepository::Insert(const base::Context& ctx,
                                            const domain::FinanceRecord& record) {
  return collection_.InsertOne(ctx, *FinanceRecordToBSON(record));
}

base::Result<bool> MongoFinanceRepository::ReplacePayload(const base::Context& ctx,
                                                          std::string_view profile,
                                                          std::string_view id,
                                                          std::string_view payload) {
  mongo::Document fields;
  bson_append_binary(fields.get(), "payload", -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(payload.data()),
                     static_cast<uint32_t>(payload.size()));
  mongo::Document update;
  BSON_APPEND_DOCUMENT(update.get(), "$set", fields.get());
  ASSIGN_OR_RETURN(const mongo::UpdateResult result,
                   collection_.UpdateOne(ctx, *OwnedTextFilter(profile, id), *update));
  return result.matched > 0;
}

base::Result<bool> MongoFinanceRepository::Delete(const base::Context& ctx,
                                                  std::string_view profile, std::string_view id) {
  ASSIGN_OR_RETURN(const int64_t deleted,
                   collection_.DeleteOne(ctx, *OwnedTextFilter(profile, id)));
  return deleted > 0;
}

}  // namespace brivantelo::repositories
