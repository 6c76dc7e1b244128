#pragma once

#include <string>

#include "internal/domain/invoicing_repositories.h"
#include "internal/mongo/client.h"

namespace brivantelo::repositories {

// InvoicingSystemRepository on `invoicing_systems`: one document per profile
// (`_id` = profile id) and the installation document (`_id` "installation").
class MongoInvoicingSystemRepository final : public domain::InvoicingSystemRepository {
 public:
  explicit MongoInvoicingSystemRepository(mongo::Collection systems)
      : systems_(std::move(systems)) {}

  base::Result<std::optional<domain::InvoicingSystem>> Get(const base::Context& ctx,
                                                           std::string_view profile) override;
  base::Status Put(const base::Context& ctx, const domain::InvoicingSystem& system) override;
  base::Result<std::vector<domain::InvoicingSystem>> GetAll(const base::Context& ctx) override;
  base::Result<std::string> InstallationNumber(const base::Context& ctx) override;
  base::Status SetInstallationNumber(const base::Context& ctx, std::string_view number) override;

 private:
  mongo::Collection systems_;
};

// InvoicingRecordRepository on `invoicing_records` (the records),
// `invoicing_chains` (one head per chain) and `invoicing_pending` (the
// journal of operations whose record is not in yet). Thread-safe and safe
// across processes: the record's `_id` makes a sequence single-use, and the
// head only moves forward.
class MongoInvoicingRecordRepository final : public domain::InvoicingRecordRepository {
 public:
  // Records per reply of a Scan(): a reply of about a megabyte stays in the
  // caches on both sides, where one of 16 MiB went through memory at each
  // copy (the database's CPU per record fell by a third).
  static constexpr int32_t kScanBatch = 1000;

  MongoInvoicingRecordRepository(mongo::Collection records, mongo::Collection chains,
                                 mongo::Collection pending)
      : records_(std::move(records)), chains_(std::move(chains)), pending_(std::move(pending)) {}

  base::Result<domain::ChainHead> Head(const base::Context& ctx, std::string_view chain) override;
  base::Result<bool> Append(const base::Context& ctx,
                            const domain::InvoicingRecord& record) override;
  base::Result<std::optional<domain::InvoicingRecord>> Get(const base::Context& ctx,
                                                           std::string_view chain,
                                                           int64_t sequence) override;
  base::Status Scan(const base::Context& ctx, std::string_view chain, int64_t after, int64_t limit,
                    const std::function<base::Status(domain::InvoicingRecord&)>& each) override;
  base::Result<std::optional<domain::ChainHead>> StoredHead(const base::Context& ctx,
                                                            std::string_view chain) override;
  base::Result<std::vector<domain::ChainHead>> Heads(const base::Context& ctx) override;
  base::Result<bool> HasRecordsOf(const base::Context& ctx, std::string_view chain,
                                  std::string_view profile) override;

  base::Status InsertPending(const base::Context& ctx,
                             const domain::PendingRecord& pending) override;
  base::Status DeletePending(const base::Context& ctx, std::string_view id) override;
  // Counts the failed append in the entry's failedAppends.
  base::Status KeepPending(const base::Context& ctx, std::string_view id) override;
  base::Result<std::vector<domain::PendingRecord>> ListPending(const base::Context& ctx) override;

 private:
  // Moves the head from `from` to the record, unless another appender did.
  base::Status AdvanceHead(const base::Context& ctx, const domain::InvoicingRecord& record,
                           int64_t from);

  mongo::Collection records_;
  mongo::Collection chains_;
  mongo::Collection pending_;
};

}  // namespace brivantelo::repositories
