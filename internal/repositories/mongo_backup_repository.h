#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "internal/domain/backup_repository.h"
#include "internal/mongo/client.h"

namespace brivantelo::repositories {

// BackupRepository on the database itself. A restore names its collections
// after one run prefix, "restore_<new object id>_": the staging collection of
// N is prefix + N, a live collection moved aside is prefix + "old_" + N.
// Renames go through renameCollection against `admin` without replacing an
// existing target. After a crash in mid-run such collections may remain;
// nothing removes them later.
class MongoBackupRepository final : public domain::BackupRepository {
 public:
  // The database's pool must outlive the repository.
  explicit MongoBackupRepository(mongo::Database db) : db_(std::move(db)) {}

  base::Result<std::vector<domain::InvoiceSchedule>> GetSchedules(
      const base::Context& ctx, std::string_view profile) override;
  base::Result<std::vector<domain::Counter>> GetCounters(const base::Context& ctx,
                                                         std::string_view profile) override;
  base::Status Restore(const base::Context& ctx, const domain::RestoreSet& set,
                       std::string_view profile,
                       const std::function<base::Status()>& before_switch) override;

 private:
  mongo::Database db_;
};

}  // namespace brivantelo::repositories
