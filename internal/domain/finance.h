#pragma once

// Expenses and bank movements: records without a fixed schema that the server
// keeps as their JSON payload, and the store of one such collection.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/domain/records.h"

namespace brivantelo::domain {

// One document of `expenses` or `bank_movements`. The payload always holds
// "id" and "profileId" equal to ID and ProfileID.
struct FinanceRecord {
  std::string ID;         // 24 hexadecimal digits, stored as text
  std::string ProfileID;  // the owner's id text
  std::string Payload;    // the record's JSON object, stored as binary
  std::optional<BackupAsset> Asset;

  friend bool operator==(const FinanceRecord&, const FinanceRecord&) = default;
};

// The store of one finance collection. Lookups, replacements and deletions
// are confined to the given profile, so another profile's record is not
// found. Failures carry the database client's message. Thread-safe.
class FinanceRepository {
 public:
  virtual ~FinanceRepository() = default;

  // The profile's records in the order the database returns them, every
  // profile's when `profile` is empty. With `asset_data` false an attachment
  // comes without its bytes.
  virtual base::Result<std::vector<FinanceRecord>> GetAll(const base::Context& ctx,
                                                          std::string_view profile,
                                                          bool asset_data) = 0;
  // The record with its attachment; nothing when the profile has no such record.
  virtual base::Result<std::optional<FinanceRecord>> Get(const base::Context& ctx,
                                                         std::string_view profile,
                                                         std::string_view id) = 0;
  virtual base::Status Insert(const base::Context& ctx, const FinanceRecord& record) = 0;
  // Sets the payload and keeps the attachment; false when nothing matched.
  virtual base::Result<bool> ReplacePayload(const base::Context& ctx, std::string_view profile,
                                            std::string_view id, std::string_view payload) = 0;
  // False when nothing matched.
  virtual base::Result<bool> Delete(const base::Context& ctx, std::string_view profile,
                                    std::string_view id) = 0;
};

}  // namespace brivantelo::domain
