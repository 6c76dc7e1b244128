#include "internal/repositories/mongo_backup_repository.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "internal/base/object_id.h"
#include "internal/codec/bson.h"
#include "internal/codec/tables.h"
#include "internal/domain/records.h"
#include "internal/repositories/mongo_finance_repository.h"
#include "internal/repositories/query_parts.h"

namespace brivantelo::repositories {
namespace {

using namespace std::chrono_literals;

// {_id: {$regex: "^invoices:<profile>:"}}; profile ids are hexadecimal, so
// nothing in them needs escaping.
mongo::Document CounterFilter(std::string_view profile) {
  const std::string pattern = fmt::format("^invoices:{}:", profile);
  mongo::Document filter;
  bson_t id;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &id);
  BSON_APPEND_UTF8(&id, "$regex", pattern.c_str());
  bson_append_document_end(filter.get(), &id);
  return filter;
}

template <typename Record>
base::Result<std::vector<Record>> ReadAll(const base::Context& ctx, mongo::Collection collection,
                                          const mongo::Document& filter) {
  std::vector<Record> records;
  RETURN_IF_ERROR(collection.Find(ctx, *filter, {}, [&](const bson_t& doc) -> base::Status {
    return codec::FromBSON(doc, records.emplace_back());
  }));
  return records;
}

template <typename Record>
std::vector<mongo::Document> Documents(const std::vector<Record>& records) {
  std::vector<mongo::Document> docs;
  docs.reserve(records.size());
  for (const Record& record : records) docs.push_back(codec::ToBSON(record));
  return docs;
}

std::vector<mongo::Document> FinanceDocuments(const std::vector<domain::FinanceRecord>& records) {
  std::vector<mongo::Document> docs;
  docs.reserve(records.size());
  for (const domain::FinanceRecord& record : records) docs.push_back(FinanceRecordToBSON(record));
  return docs;
}

// One collection of a restore. Its documents are built only when it is
// staged, so that the stored form of one collection at a time is in memory.
struct Group {
  std::string name;
  std::function<std::vector<mongo::Document>()> docs;
};

// The documents of one profile in `collection`.
base::Result<mongo::Document> ProfileScope(std::string_view collection, std::string_view profile) {
  if (collection == domain::kCountersCollection) return CounterFilter(profile);
  if (collection == domain::kProfilesCollection) {
    ASSIGN_OR_RETURN(const base::ObjectID id, base::ObjectID::FromHex(profile));
    return IDFilter(id);
  }
  return ProfileFilter(profile);
}

// [{$match: {$nor: [scope]}}, {$out: target}]
mongo::Document KeepOthersPipeline(const mongo::Document& scope, const std::string& target) {
  mongo::Document pipeline;
  bson_t stage, match, nor;
  BSON_APPEND_DOCUMENT_BEGIN(pipeline.get(), "0", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$match", &match);
  BSON_APPEND_ARRAY_BEGIN(&match, "$nor", &nor);
  BSON_APPEND_DOCUMENT(&nor, "0", scope.get());
  bson_append_array_end(&match, &nor);
  bson_append_document_end(&stage, &match);
  bson_append_document_end(pipeline.get(), &stage);
  BSON_APPEND_DOCUMENT_BEGIN(pipeline.get(), "1", &stage);
  BSON_APPEND_UTF8(&stage, "$out", target.c_str());
  bson_append_document_end(pipeline.get(), &stage);
  return pipeline;
}

// One run of a restore: what it staged, moved aside and switched, so that
// the clean-up can undo exactly that.
class RestoreRun {
 public:
  explicit RestoreRun(mongo::Database& db)
      : db_(db), prefix_(fmt::format("restore_{}_", base::ObjectID::Generate().Hex())) {}

  base::Status Stage(const base::Context& ctx, std::vector<Group>& groups,
                     std::string_view profile) {
    ASSIGN_OR_RETURN(const auto names, db_.ListCollectionNames(ctx));
    for (Group& group : groups) {
      existed_.push_back(std::find(names.begin(), names.end(), group.name) != names.end());
      const std::string staging = prefix_ + group.name;
      RETURN_IF_ERROR(db_.CreateCollection(ctx, staging));
      staged_.push_back(group.name);
      if (!profile.empty()) {
        ASSIGN_OR_RETURN(const mongo::Document scope, ProfileScope(group.name, profile));
        if (auto kept = db_.collection(group.name)
                            .Aggregate(ctx, *KeepOthersPipeline(scope, staging),
                                       [](const bson_t&) -> base::Status { return {}; });
            !kept) {
          return base::Fail(
              base::Wrap(kept.error(), fmt::format("no se pudo conservar {}", group.name)));
        }
      }
      const std::vector<mongo::Document> docs = group.docs();
      if (!docs.empty()) {
        if (auto inserted = db_.collection(staging).InsertMany(ctx, docs); !inserted) {
          return base::Fail(base::Wrap(inserted.error(), group.name));
        }
      }
    }
    return {};
  }

  base::Status Switch() {
    const base::Context ctx = base::Context::Background().WithTimeout(60s);
    for (size_t i = 0; i < staged_.size(); ++i) {
      const std::string& name = staged_[i];
      if (existed_[i]) {
        RETURN_IF_ERROR(db_.collection(name).Rename(ctx, prefix_ + "old_" + name, false));
        moved_.push_back(name);
      }
      RETURN_IF_ERROR(db_.collection(prefix_ + name).Rename(ctx, name, false));
      switched_.push_back(name);
    }
    return {};
  }

  // Puts the previous collections back; returns what could not be undone.
  std::vector<base::Error> Undo() {
    const base::Context ctx = base::Context::Background().WithTimeout(60s);
    std::vector<base::Error> errors;
    for (const std::string& name : switched_) {
      if (auto dropped = db_.collection(name).Drop(ctx); !dropped)
        errors.push_back(dropped.error());
    }
    for (const std::string& name : moved_) {
      if (auto back = db_.collection(prefix_ + "old_" + name).Rename(ctx, name, false); !back) {
        errors.push_back(back.error());
      }
    }
    DropLeftovers(ctx);
    return errors;
  }

  void Finish() {
    const base::Context ctx = base::Context::Background().WithTimeout(60s);
    for (const std::string& name : moved_) (void)db_.collection(prefix_ + "old_" + name).Drop(ctx);
    DropLeftovers(ctx);
  }

 private:
  // Staging collections that were never switched in.
  void DropLeftovers(const base::Context& ctx) {
    for (const std::string& name : staged_) {
      if (std::find(switched_.begin(), switched_.end(), name) != switched_.end()) continue;
      (void)db_.collection(prefix_ + name).Drop(ctx);
    }
  }

  mongo::Database& db_;
  std::string prefix_;
  std::vector<std::string> staged_;
  std::vector<bool> existed_;
  std::vector<std::string> moved_;
  std::vector<std::string> switched_;
};

}  // namespace

base::Result<std::vector<domain::InvoiceSchedule>> MongoBackupRepository::GetSchedules(
    const base::Context& ctx, std::string_view profile) {
  return ReadAll<domain::InvoiceSchedule>(
      ctx, db_.collection(std::string(domain::kInvoiceSchedulesCollection)),
      profile.empty() ? mongo::Document() : ProfileFilter(profile));
}

base::Result<std::vector<domain::Counter>> MongoBackupRepository::GetCounters(
    const base::Context& ctx, std::string_view profile) {
  return ReadAll<domain::Counter>(ctx, db_.collection(std::string(domain::kCountersCollection)),
                                  profile.empty() ? mongo::Document() : CounterFilter(profile));
}

base::Status MongoBackupRepository::Restore(const base::Context& ctx, const domain::RestoreSet& set,
                                            std::string_view profile,
                                            const std::function<base::Status()>& before_switch) {
  const auto records = [](const auto& list) { return [&list] { return Documents(list); }; };
  const auto finance = [](const std::vector<domain::FinanceRecord>& list) {
    return [&list] { return FinanceDocuments(list); };
  };
  std::vector<Group> groups;
  groups.push_back({std::string(domain::kProfilesCollection), records(set.Profiles)});
  groups.push_back({std::string(domain::kClientsCollection), records(set.Clients)});
  groups.push_back({std::string(domain::kContactsCollection), records(set.Contacts)});
  groups.push_back({std::string(domain::kInvoicesCollection), records(set.Invoices)});
  groups.push_back({std::string(domain::kBudgetsCollection), records(set.Budgets)});
  groups.push_back({std::string(domain::kInvoiceSchedulesCollection), records(set.Schedules)});
  groups.push_back({std::string(domain::kExpensesCollection), finance(set.Expenses)});
  groups.push_back({std::string(domain::kBankMovementsCollection), finance(set.BankMovements)});
  groups.push_back({std::string(domain::kCountersCollection), records(set.Counters)});

  RestoreRun run(db_);
  base::Status done = run.Stage(ctx, groups, profile);
  if (done) done = ctx.Check();
  if (done) done = before_switch();
  if (done) done = run.Switch();
  if (done) {
    run.Finish();
    return {};
  }
  std::vector<base::Error> errors{done.error()};
  for (base::Error& failed : run.Undo()) errors.push_back(std::move(failed));
  return base::Fail(base::Join(std::move(errors)));
}

}  // namespace brivantelo::repositories
