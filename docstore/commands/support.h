#pragma once

// What the command families share: argument readers that refuse a wrong type
// with the server's message, the selection of matching documents, the checks
// a document passes before it is stored, and the database lock a command
// holds. Internal to the command layer: every function here may throw
// CommandError.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docstore/collation.h"
#include "docstore/commands.h"
#include "docstore/errors.h"
#include "docstore/planner.h"
#include "docstore/query.h"
#include "docstore/storage.h"
#include "docstore/value.h"

namespace brivantelo::docstore {

inline constexpr int64_t kDefaultBatch = 101;
inline constexpr size_t kBatchBytes = 16 * 1024 * 1024;

// {...fields, ok: 1}.
Document Ok(Document fields = {});
int64_t NowMillis();

// The collection named by the command's first field, validated.
const std::string& CollectionArg(const Document& cmd);
// Null when absent or null; a non-document is refused.
const Document* DocArg(const Document& cmd, std::string_view key);
int64_t IntArg(const Document& cmd, std::string_view key, int64_t fallback);
bool BoolArg(const Document& cmd, std::string_view key);
std::unique_ptr<Collation> CollationArg(const Document& cmd);
// Empty when absent; a non-array is refused.
const std::vector<Value>& ArrayArg(const Document& cmd, std::string_view key);

std::string Ns(const std::string& db, const std::string& coll);

// Refuses, with UnknownField (40415) naming "<context>.<field>", a field of
// doc that is neither in `allowed` nor one of the generic arguments every
// command takes (sessions, API version, read and write concerns, comment,
// maxTimeMS, ...). context: the command name, or e.g. "update.updates" for a
// statement; the first field of a command (its name) is always allowed.
void CheckFields(const Document& doc, std::string_view context,
                 std::initializer_list<std::string_view> allowed, bool is_command = true);

// A stored body, decoded; corruption is an internal error.
Document ParseStored(const uint8_t* data, size_t size);

struct Row {
  int64_t rid;
  Document doc;
};

// Visits the documents of c that match the filter until visit returns
// false, reading them as the planner chose (ChoosePlan() with `sort`, {} for
// none): in natural order, or in the order of `sort` when *sorted is set.
// collation_spec is the command's collation document (null for none),
// collation the collator built from it.
void SelectEach(Connection& db, const CollectionInfo& c, const Document& filter,
                const Collation* collation, const Value* collation_spec, const Document& sort,
                bool* sorted, const std::function<bool(int64_t, Document&&)>& visit);
// Matching rows, stopping after `stop_after` when > 0: in natural order, or,
// when the plan's order serves `sort`, in that order (*sorted set). With a
// sort the plan does not serve, every match is returned for the caller to
// sort.
std::vector<Row> Select(Connection& db, const CollectionInfo& c, const Document& filter,
                        const Collation* collation, const Value* collation_spec,
                        size_t stop_after = 0, const Document* sort = nullptr,
                        bool* sorted = nullptr);
// How many documents of c match the filter, counting no further than
// `stop_at` when > 0. Only the fields the filter reads are decoded and no
// document is kept.
int64_t CountMatching(Connection& db, const CollectionInfo& c, const Document& filter,
                      const Collation* collation, const Value* collation_spec, int64_t stop_at);
// Reads the candidate documents of a plan: visit gets each stored body.
void RunPlan(Connection& db, const CollectionInfo& c, const Plan& plan, bool natural_reverse,
             const Visit& visit);
// Sorts rows, keeping only the first `first` when that is above 0.
void SortRows(std::vector<Row>* rows, const SortOrder& sort, const Collation* collation,
              size_t first);

// Refuses a document too deep or too large to store.
void CheckDocumentSize(const Document& doc);
// Refuses an _id of a type that cannot be one.
void CheckId(const Value& id);
// Refuses $-prefixed top-level field names.
void CheckStorableKeys(const Document& doc);
[[noreturn]] void ThrowDuplicate(const std::string& ns, const Value& id);
// The writeErrors entry of a failed statement.
Value WriteError(size_t index, const CommandError& e);
// Inserts a document whose _id is already first; throws DuplicateKey.
void InsertDoc(Database& db, const CollectionInfo& c, const std::string& ns, const Document& doc);
void StoreUpdated(Database& db, const CollectionInfo& c, int64_t rid, Document* doc);

// A database's writer held for a write command's whole run, joining the
// group of commands that share a commit; db is null when the database does
// not exist and was not to be created.
struct Lock {
  std::shared_ptr<Database> db;
  std::unique_lock<Database::Writer> guard;
};
Lock LockDb(Store& store, const std::string& name, bool create);

// A database read through a snapshot, without its lock: db (and the
// snapshot) empty when the database does not exist.
struct ReadView {
  std::shared_ptr<Database> db;
  std::optional<Database::Snapshot> snapshot;
  Connection* operator->() const { return &**snapshot; }
  Connection& operator*() const { return **snapshot; }
};
ReadView ReadDb(Store& store, const std::string& name);

// Whether the rows of the plan's index answer a find alone: the filter reads
// only top-level fields the index holds whole, the projection keeps only
// paths of the index (_id too, unless the index has it), and the index met
// no array, so that each document has one row holding its values as they
// are. The plan must also give the sort's order.
bool Covers(const Plan& plan, const Matcher& filter, const Projection& projection);

}  // namespace brivantelo::docstore
