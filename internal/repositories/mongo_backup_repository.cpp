#include "internal/repositories/mongo_backup_repository.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/base/object_id.h"
#include "internal/codec/bson.h"
#include "internal/codec/tables.h"
#include "internal/domain/records.h"
#include "internal/repositories/listing_cache.h"
#include "internal/repositories/mongo_finance_repository.h"
#include "internal/repositories/query_parts.h"
#include "internal/repositories/store_indexes.h"

namespace brivantelo::repositories {
namespace {

using namespace std::chrono_literals;

void AppendUTF8(bson_t* doc, const char* key, std::string_view value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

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

// The nine collections in staging and switching order.
constexpr std::string_view kRestoredCollections[] = {
    domain::kProfilesCollection, domain::kClientsCollection,
    domain::kContactsCollection, domain::kInvoicesCollection,
    domain::kBudgetsCollection,  domain::kInvoiceSchedulesCollection,
    domain::kExpensesCollection, domain::kBankMovementsCollection,
    domain::kCountersCollection,
};

// A staging collection's documents are written in batches of this many
// documents or bytes, whichever comes first.
constexpr size_t kBatchDocuments = 1000;
constexpr size_t kBatchBytes = 4 << 20;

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

constexpr std::string_view kRunPrefix = "restore_";
constexpr std::string_view kStepStaging = "staging";
constexpr std::string_view kStepSwitching = "switching";
constexpr std::string_view kStepSwitched = "switched";

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Tests set this to stretch a restore, so that a crash can be caused at each
// of its steps; never set in production.
std::chrono::milliseconds TestStepPause() {
  static const std::chrono::milliseconds pause = [] {
    const char* env = std::getenv("BRIVANTELO_TEST_RESTORE_STEP_PAUSE_MS");
    return std::chrono::milliseconds(env != nullptr ? std::atoi(env) : 0);
  }();
  return pause;
}

void PauseForTests() {
  if (const auto pause = TestStepPause(); pause.count() > 0) std::this_thread::sleep_for(pause);
}

// One run's entry in the journal.
struct JournalEntry {
  std::string prefix;
  std::string step;
  std::vector<std::string> collections;  // in switching order
  std::vector<bool> existed;             // whether each had a live collection
};

mongo::Document JournalKey(std::string_view prefix) {
  mongo::Document key;
  AppendUTF8(key.get(), "_id", prefix);
  return key;
}

base::Result<std::vector<JournalEntry>> ReadJournal(const base::Context& ctx,
                                                    mongo::Collection journal) {
  std::vector<JournalEntry> entries;
  RETURN_IF_ERROR(journal.Find(ctx, *mongo::Document(), {}, [&](const bson_t& doc) -> base::Status {
    JournalEntry& entry = entries.emplace_back();
    bson_iter_t iter;
    if (bson_iter_init_find(&iter, &doc, "_id") && BSON_ITER_HOLDS_UTF8(&iter)) {
      entry.prefix = bson_iter_utf8(&iter, nullptr);
    }
    if (bson_iter_init_find(&iter, &doc, "step") && BSON_ITER_HOLDS_UTF8(&iter)) {
      entry.step = bson_iter_utf8(&iter, nullptr);
    }
    bson_iter_t list;
    if (bson_iter_init_find(&iter, &doc, "collections") && BSON_ITER_HOLDS_ARRAY(&iter) &&
        bson_iter_recurse(&iter, &list)) {
      while (bson_iter_next(&list)) {
        if (BSON_ITER_HOLDS_UTF8(&list))
          entry.collections.emplace_back(bson_iter_utf8(&list, nullptr));
      }
    }
    if (bson_iter_init_find(&iter, &doc, "existed") && BSON_ITER_HOLDS_ARRAY(&iter) &&
        bson_iter_recurse(&iter, &list)) {
      while (bson_iter_next(&list)) entry.existed.push_back(bson_iter_as_bool(&list));
    }
    if (!entry.prefix.starts_with(kRunPrefix) || entry.existed.size() != entry.collections.size()) {
      return base::Fail(fmt::format("entrada no válida en {}", kRestoreJournalCollection));
    }
    return {};
  }));
  return entries;
}

// Drops every collection of the run; a collection already gone is no fault.
base::Status DropRun(const base::Context& ctx, mongo::Database& db, std::string_view prefix) {
  ASSIGN_OR_RETURN(const auto names, db.ListCollectionNames(ctx));
  std::vector<base::Error> errors;
  for (const std::string& name : names) {
    if (!name.starts_with(prefix)) continue;
    if (auto dropped = db.collection(name).Drop(ctx);
        !dropped && !base::Is(dropped.error(), mongo::ErrNamespaceNotFound)) {
      errors.push_back(dropped.error());
    }
  }
  if (!errors.empty()) return base::Fail(base::Join(std::move(errors)));
  return {};
}

// Puts back the live collections of a run that was switching, reading what
// each rename left behind from the database itself: a collection moved aside
// goes back over whatever took its place; a collection that did not exist
// before the run and was switched in is dropped. Then the run's other
// collections go. Safe to repeat after a crash in the middle of it.
base::Status RollBack(const base::Context& ctx, mongo::Database& db, const JournalEntry& entry) {
  ASSIGN_OR_RETURN(const auto names, db.ListCollectionNames(ctx));
  std::vector<base::Error> errors;
  for (size_t i = entry.collections.size(); i-- > 0;) {
    const std::string& name = entry.collections[i];
    const std::string moved = entry.prefix + "old_" + name;
    const bool live = Contains(names, name);
    if (Contains(names, moved)) {
      if (live) {
        if (auto dropped = db.collection(name).Drop(ctx); !dropped) {
          errors.push_back(dropped.error());
          continue;
        }
      }
      if (auto back = db.collection(moved).Rename(ctx, name, false); !back) {
        errors.push_back(back.error());
      }
    } else if (!entry.existed[i] && live && !Contains(names, entry.prefix + name)) {
      if (auto dropped = db.collection(name).Drop(ctx); !dropped) errors.push_back(dropped.error());
    }
  }
  if (!errors.empty()) return base::Fail(base::Join(std::move(errors)));
  return DropRun(ctx, db, entry.prefix);
}

// One run of a restore. The journal entry is written before the run creates
// anything and advanced before the first rename and after the last, so that
// a crash at any point can be repaired (Recover): before the switch the live
// collections are untouched, during it they are put back, after it the old
// ones are only left to drop.
class RestoreRun {
 public:
  explicit RestoreRun(mongo::Database& db)
      : db_(db),
        journal_(db.collection(std::string(kRestoreJournalCollection))),
        entry_{.prefix = fmt::format("{}{}_", kRunPrefix, base::ObjectID::Generate().Hex())} {}

  base::Status Begin(const base::Context& ctx, std::string_view profile) {
    ASSIGN_OR_RETURN(const auto names, db_.ListCollectionNames(ctx));
    mongo::Document begun = JournalKey(entry_.prefix);
    AppendUTF8(begun.get(), "step", kStepStaging);
    RETURN_IF_ERROR(journal_.InsertOne(ctx, *begun));
    journaled_ = true;
    for (const std::string_view collection : kRestoredCollections) {
      const std::string name(collection);
      const std::string staging = entry_.prefix + name;
      RETURN_IF_ERROR(db_.CreateCollection(ctx, staging));
      entry_.collections.push_back(name);
      entry_.existed.push_back(Contains(names, name));
      batches_.emplace_back();
      if (profile.empty()) continue;
      ASSIGN_OR_RETURN(const mongo::Document scope, ProfileScope(name, profile));
      if (auto kept =
              db_.collection(name).Aggregate(ctx, *KeepOthersPipeline(scope, staging),
                                             [](const bson_t&) -> base::Status { return {}; });
          !kept) {
        return base::Fail(base::Wrap(kept.error(), fmt::format("no se pudo conservar {}", name)));
      }
    }
    return {};
  }

  // Buffers `doc` for the staging collection of `collection`.
  base::Status Add(const base::Context& ctx, std::string_view collection, mongo::Document doc) {
    const size_t i = Index(collection);
    Batch& batch = batches_[i];
    batch.bytes += doc.get()->len;
    batch.docs.push_back(std::move(doc));
    if (batch.docs.size() >= kBatchDocuments || batch.bytes >= kBatchBytes) return Flush(ctx, i);
    return {};
  }

  base::Status FlushAll(const base::Context& ctx) {
    for (size_t i = 0; i < batches_.size(); ++i) RETURN_IF_ERROR(Flush(ctx, i));
    return {};
  }

  base::Status Switch() {
    const base::Context ctx = base::Context::Background().WithTimeout(60s);
    // Kept listings go unused from here until the switch is over, on every
    // server, even when this one dies in the middle of it.
    mongo::Collection versions = db_.collection(std::string(kListingVersionsCollection));
    RETURN_IF_ERROR(versions.DeleteMany(ctx, mongo::Document()));
    RETURN_IF_ERROR(Advance(ctx, kStepSwitching, /*with_collections=*/true));
    switching_ = true;
    for (size_t i = 0; i < entry_.collections.size(); ++i) {
      const std::string& name = entry_.collections[i];
      if (entry_.existed[i]) {
        RETURN_IF_ERROR(db_.collection(name).Rename(ctx, entry_.prefix + "old_" + name, false));
        PauseForTests();
      }
      RETURN_IF_ERROR(db_.collection(entry_.prefix + name).Rename(ctx, name, false));
      PauseForTests();
    }
    RETURN_IF_ERROR(Advance(ctx, kStepSwitched, /*with_collections=*/false));
    return MarkListingChanged(ctx, versions, domain::kClientsCollection);
  }

  // Puts the previous collections back; returns what could not be undone,
  // in which case the journal keeps the run for the next start-up.
  std::vector<base::Error> Undo() {
    const base::Context ctx = base::Context::Background().WithTimeout(60s);
    if (!journaled_) return {};
    base::Status undone =
        switching_ ? RollBack(ctx, db_, entry_) : DropRun(ctx, db_, entry_.prefix);
    if (!undone) return {undone.error()};
    (void)journal_.DeleteOne(ctx, *JournalKey(entry_.prefix));
    return {};
  }

  void Finish() {
    const base::Context ctx = base::Context::Background().WithTimeout(60s);
    PauseForTests();
    if (DropRun(ctx, db_, entry_.prefix)) (void)journal_.DeleteOne(ctx, *JournalKey(entry_.prefix));
  }

 private:
  base::Status Advance(const base::Context& ctx, std::string_view step, bool with_collections) {
    mongo::Document set;
    AppendUTF8(set.get(), "step", step);
    if (with_collections) {
      bson_t list;
      BSON_APPEND_ARRAY_BEGIN(set.get(), "collections", &list);
      for (size_t i = 0; i < entry_.collections.size(); ++i) {
        AppendUTF8(&list, std::to_string(i).c_str(), entry_.collections[i]);
      }
      bson_append_array_end(set.get(), &list);
      BSON_APPEND_ARRAY_BEGIN(set.get(), "existed", &list);
      for (size_t i = 0; i < entry_.existed.size(); ++i) {
        BSON_APPEND_BOOL(&list, std::to_string(i).c_str(), entry_.existed[i]);
      }
      bson_append_array_end(set.get(), &list);
    }
    mongo::Document update;
    BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
    ASSIGN_OR_RETURN(const mongo::UpdateResult result,
                     journal_.UpdateOne(ctx, *JournalKey(entry_.prefix), *update));
    if (result.matched != 1) {
      return base::Fail(
          fmt::format("falta la entrada de la restauración en {}", kRestoreJournalCollection));
    }
    return {};
  }

  struct Batch {
    std::vector<mongo::Document> docs;
    size_t bytes = 0;
  };

  static size_t Index(std::string_view collection) {
    const auto* found =
        std::find(std::begin(kRestoredCollections), std::end(kRestoredCollections), collection);
    return static_cast<size_t>(found - std::begin(kRestoredCollections));
  }

  base::Status Flush(const base::Context& ctx, size_t i) {
    Batch& batch = batches_[i];
    if (batch.docs.empty()) return {};
    const std::string& name = entry_.collections[i];
    if (auto inserted = db_.collection(entry_.prefix + name).InsertMany(ctx, batch.docs);
        !inserted) {
      return base::Fail(base::Wrap(inserted.error(), name));
    }
    batch.docs.clear();
    batch.bytes = 0;
    PauseForTests();
    return {};
  }

  mongo::Database& db_;
  mongo::Collection journal_;
  JournalEntry entry_;
  std::vector<Batch> batches_;
  bool journaled_ = false;
  bool switching_ = false;
};

class MongoRestoreSession final : public domain::RestoreSession {
 public:
  explicit MongoRestoreSession(mongo::Database& db) : db_(db), run_(db) {}
  ~MongoRestoreSession() override {
    if (!done_) (void)run_.Undo();
  }

  base::Status Begin(const base::Context& ctx, std::string_view profile) {
    return run_.Begin(ctx, profile);
  }

  base::Status Add(const base::Context& ctx, const domain::Profile& r) override {
    return run_.Add(ctx, domain::kProfilesCollection, codec::ToBSON(r));
  }
  base::Status Add(const base::Context& ctx, const domain::Client& r) override {
    return run_.Add(ctx, domain::kClientsCollection, codec::ToBSON(r));
  }
  base::Status Add(const base::Context& ctx, const domain::Contact& r) override {
    return run_.Add(ctx, domain::kContactsCollection, codec::ToBSON(r));
  }
  base::Status Add(const base::Context& ctx, const domain::Invoice& r) override {
    return run_.Add(ctx, domain::kInvoicesCollection, codec::ToBSON(r));
  }
  base::Status Add(const base::Context& ctx, const domain::Budget& r) override {
    return run_.Add(ctx, domain::kBudgetsCollection, codec::ToBSON(r));
  }
  base::Status Add(const base::Context& ctx, const domain::InvoiceSchedule& r) override {
    return run_.Add(ctx, domain::kInvoiceSchedulesCollection, codec::ToBSON(r));
  }
  base::Status Add(const base::Context& ctx, const domain::Counter& r) override {
    return run_.Add(ctx, domain::kCountersCollection, codec::ToBSON(r));
  }
  base::Status AddFinance(const base::Context& ctx, std::string_view collection,
                          const domain::FinanceRecord& record) override {
    return run_.Add(ctx, collection, FinanceRecordToBSON(record));
  }

  base::Status Commit(const base::Context& ctx,
                      const std::function<base::Status()>& before_switch) override {
    done_ = true;
    base::Status committed = run_.FlushAll(ctx);
    if (committed) committed = ctx.Check();
    if (committed) committed = before_switch();
    if (committed) committed = run_.Switch();
    if (committed) {
      run_.Finish();
      // The restored collections came in without the stores' indexes.
      (void)CreateStoreIndexes(base::Context::Background().WithTimeout(60s), db_);
      return {};
    }
    std::vector<base::Error> errors{committed.error()};
    for (base::Error& failed : run_.Undo()) errors.push_back(std::move(failed));
    return base::Fail(base::Join(std::move(errors)));
  }

 private:
  mongo::Database& db_;
  RestoreRun run_;
  bool done_ = false;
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

base::Result<int> MongoBackupRepository::Recover(const base::Context& ctx) {
  ASSIGN_OR_RETURN(const auto entries,
                   ReadJournal(ctx, db_.collection(std::string(kRestoreJournalCollection))));
  for (const JournalEntry& entry : entries) {
    // A run that finished its switch only has its old collections left to
    // drop; one caught in the middle is rolled back.
    if (entry.step == kStepSwitching) {
      RETURN_IF_ERROR(RollBack(ctx, db_, entry));
    } else {
      RETURN_IF_ERROR(DropRun(ctx, db_, entry.prefix));
    }
    RETURN_IF_ERROR(db_.collection(std::string(kRestoreJournalCollection))
                        .DeleteOne(ctx, *JournalKey(entry.prefix)));
  }
  // Staging collections of runs the journal never knew (written before it
  // existed, or a run that died before its first entry).
  RETURN_IF_ERROR(DropRun(ctx, db_, kRunPrefix));
  return static_cast<int>(entries.size());
}

base::Result<std::unique_ptr<domain::RestoreSession>> MongoBackupRepository::BeginRestore(
    const base::Context& ctx, std::string_view profile) {
  auto session = std::make_unique<MongoRestoreSession>(db_);
  RETURN_IF_ERROR(session->Begin(ctx, profile));
  return std::unique_ptr<domain::RestoreSession>(std::move(session));
}

}  // namespace brivantelo::repositories
