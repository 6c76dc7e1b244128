#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/domain/finance.h"
#include "internal/mongo/client.h"
#include "internal/mongo/document.h"

namespace brivantelo::repositories {

// FinanceRepository on `expenses` or `bank_movements`: {_id: id text,
// profileId, payload: binary, asset: {kind, reference, filename, sha256,
// data: binary}} with `asset` absent when there is none. Thread-safe.
class MongoFinanceRepository final : public domain::FinanceRepository {
 public:
  explicit MongoFinanceRepository(mongo::Collection collection)
      : collection_(std::move(collection)) {}

  base::Result<std::vector<domain::FinanceRecord>> GetAll(const base::Context& ctx,
                                                          std::string_view profile,
                                                          bool asset_data) override;
  base::Result<std::optional<domain::FinanceRecord>> Get(const base::Context& ctx,
                                                         std::string_view profile,
                                                         std::string_view id) override;
  base::Status Insert(const base::Context& ctx, const domain::FinanceRecord& record) override;
  base::Result<bool> ReplacePayload(const base::Context& ctx, std::string_view profile,
                                    std::string_view id, std::string_view payload) override;
  base::Result<bool> Delete(const base::Context& ctx, std::string_view profile,
                            std::string_view id) override;

 private:
  mongo::Collection collection_;
};

// The stored form of a finance record, and back; shared with the backup
// restore, which writes these documents into its staging collections.
mongo::Document FinanceRecordToBSON(const domain::FinanceRecord& record);
base::Status FinanceRecordFromBSON(const bson_t& doc, domain::FinanceRecord& record);

}  // namespace brivantelo::repositories
