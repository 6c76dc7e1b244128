/*
 * Reads command arguments, selects documents and checks what is about to be stored, on behalf of
 * the command handlers. A selection goes from ChoosePlan to RunPlan, which feeds stored bodies to
 * a callback; SelectEach and CountMatching put the filter on top, and Select gathers the matches
 * into rows that SortRows can order. Callbacks return false to stop the reading, and that answer
 * is passed down to the storage scan. Faults leave as CommandError, which the batch commands turn
 * into writeErrors entries. LockDb and ReadDb give the two ways to reach a database, for writing
 * and for reading.
 */
#include "docstore/commands/support.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "docstore/update.h"

namespace brivantelo::docstore {

namespace {

// Stored documents must read back: keep them well inside the parser's limit.
constexpr int kMaxStoredDepth = 100;

// Levels of nesting in a value: a scalar is 0 and an empty document or array is 1. For {b: [1]}
// the array gives 1 and the document around it 2.
int Depth(const Value& v) {
  int deepest = 0;
  if (v.IsDoc()) {
    for (const auto& f : v.doc) deepest = std::max(deepest, Depth(f.value));
  } else if (v.IsArray()) {
    for (const auto& e : v.arr) deepest = std::max(deepest, Depth(e));
  } else {
    return 0;
  }
  return deepest + 1;
}

}  // namespace

// Takes the fields by value so that a caller can move its reply in; ok goes last, after the
// command's own fields.
Document Ok(Document fields) {
  fields.push_back(Field{"ok", Value::Double(1.0)});
  return fields;
}

// Wall-clock time, which can step backwards when the system clock is set, so a difference of two
// readings may be negative.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The command must not be empty, which Service::Run ensures. The result refers into cmd and lives
// no longer than it does.
const std::string& CollectionArg(const Document& cmd) {
  const Value& v = cmd.front().value;
  if (!v.IsString()) {
    Throw(ErrorCode::kInvalidNamespace, "collection name has invalid type " + ToText(v));
  }
  Store::CheckCollectionName(v.s);
  return v.s;
}

// The pointer refers into cmd, so cmd must outlive its use.
const Document* DocArg(const Document& cmd, std::string_view key) {
  const Value* v = Find(cmd, key);
  if (v == nullptr || v->type == Type::kNull) return nullptr;
  if (!v->IsDoc())
    Throw(ErrorCode::kTypeMismatch, "BSON field '" + std::string(key) + "' is the wrong type '" +
                                        ToText(*v) + "', expected type 'object'");
  return &v->doc;
}

// An explicit null counts as absent and gives the fallback; any other value that AsInt64 cannot
// convert is refused.
int64_t IntArg(const Document& cmd, std::string_view key, int64_t fallback) {
  const Value* v = Find(cmd, key);
  if (v == nullptr || v->type == Type::kNull) return fallback;
  int64_t n = 0;
  if (!v->AsInt64(&n)) {
    Throw(ErrorCode::kTypeMismatch,
          "BSON field '" + std::string(key) + "' is the wrong type, expected a number");
  }
  return n;
}

// Refuses no type, unlike its neighbours: absent is false, and otherwise the value's truthiness
// decides.
bool BoolArg(const Document& cmd, std::string_view key) {
  const Value* v = Find(cmd, key);
  return v != nullptr && v->Truthy();
}

// Null means that the command named no collation. An explicit null value is not treated as absent
// here but goes to FromSpec.
std::unique_ptr<Collation> CollationArg(const Document& cmd) {
  const Value* v = Find(cmd, "collation");
  if (v == nullptr) return nullptr;
  return Collation::FromSpec(*v);
}

const std::vector<Value>& ArrayArg(const Document& cmd, std::string_view key) {
  // Static because the function returns a reference, which must stay valid after the call when the
  // argument is absent.
  static const std::vector<Value> kEmpty;
  const Value* v = Find(cmd, key);
  if (v == nullptr) return kEmpty;
  if (!v->IsArray())
    Throw(ErrorCode::kTypeMismatch, "BSON field '" + std::string(key) + "' must be an array");
  return v->arr;
}

Document ParseStored(const uint8_t* data, size_t size) {
  Document doc;
  std::string error;
  if (!ParseBson(data, size, &doc, &error))
    Throw(ErrorCode::kInternalError, "stored document is corrupt: " + error);
  return doc;
}

// Stored bodies are only valid for visit to read during its call, as some come from strings local
// to this function. natural_reverse bears on the collection scan alone; the other paths take their
// direction from plan.reverse or have none. The filter is not applied here: the caller must test
// it unless plan.exact is set.
void RunPlan(Connection& db, const CollectionInfo& c, const Plan& plan, bool natural_reverse,
             const Visit& visit) {
  switch (plan.access) {
    case Plan::Access::kIdLookup:
      // There is at most one hit, so what visit returns makes no difference.
      if (auto hit = db.FindById(c, IdKey(*plan.id))) {
        visit(hit->first, reinterpret_cast<const uint8_t*>(hit->second.data()), hit->second.size());
      }
      return;
    case Plan::Access::kIdLookups: {
      // In natural order, as a scan would have met them.
      std::vector<std::pair<int64_t, std::string>> hits;
      // Keys without a document are passed over. All hits are fetched before the first visit,
      // because their order by rid is known only then.
      for (const auto& key : plan.ids) {
        if (auto hit = db.FindById(c, key)) hits.push_back(std::move(*hit));
      }
      std::sort(hits.begin(), hits.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [rid, body] : hits) {
        if (!visit(rid, reinterpret_cast<const uint8_t*>(body.data()), body.size())) return;
      }
      return;
    }
    case Plan::Access::kIdRange: {
      const IndexScan& scan = plan.scans.front();
      bool more = true;
      // In reverse the list of ranges is walked from its end as well as each range backwards, or
      // the order would break between ranges: with three ranges, k = 0, 1, 2 picks ranges 2, 1, 0.
      // ScanIds reports whether to go on, and that ends the loop.
      for (size_t k = 0; k < scan.ranges.size() && more; ++k) {
        const KeyRange& range = scan.ranges[plan.reverse ? scan.ranges.size() - 1 - k : k];
        more = db.ScanIds(c, range.lo, range.hi, plan.reverse,
                          [&](int64_t rid, std::string_view, const uint8_t* data, size_t size) {
                            return visit(rid, data, size);
                          });
      }
      return;
    }
    case Plan::Access::kIndexScan:
    case Plan::Access::kIndexUnion: {
      // Record ids already visited, kept when the plan asks for it: one document can be reached
      // through several index rows or several scans and must be seen once.
      std::unordered_set<int64_t> seen;
      bool stopped = false;
      auto once = [&](int64_t rid, const uint8_t* data, size_t size) {
        // A repeat returns true to carry the scan on; false would end it.
        if (plan.dedup && !seen.insert(rid).second) return true;
        stopped = !visit(rid, data, size);
        return !stopped;
      };
      // Once stopped is set, the inner condition keeps the remaining ranges and scans from
      // running, so the outer loop needs no test of its own.
      for (const auto& scan : plan.scans) {
        for (size_t k = 0; k < scan.ranges.size() && !stopped; ++k) {
          const KeyRange& range = scan.ranges[plan.reverse ? scan.ranges.size() - 1 - k : k];
          db.ScanIndex(c, *scan.index, range.lo, range.hi, plan.reverse, once);
        }
      }
      return;
    }
    case Plan::Access::kCollectionScan:
      db.Scan(c, natural_reverse, visit);
      return;
  }
}

// With an exact plan the candidates are the answer, so each is decoded and visited without a test.
// Otherwise a candidate is first tested on the few fields the filter reads, and only a match is
// decoded whole.
void SelectEach(Connection& db, const CollectionInfo& c, const Document& filter,
                const Collation* collation, const Value* collation_spec, const Document& sort,
                bool* sorted, const std::function<bool(int64_t, Document&&)>& visit) {
  Plan plan = ChoosePlan(c, filter, sort, collation_spec);
  if (sorted != nullptr) *sorted = plan.sorted;
  Matcher matcher(filter, collation);
  // Most documents of a scan fail the filter: test them on the fields the
  // filter reads before decoding them whole.
  std::vector<std::string> fields;
  // Left empty for an exact plan. When the matcher names no fields, the list is empty too, and the
  // test below runs on the whole document instead.
  if (!plan.exact) fields = matcher.TopLevelFields();
  Document partial;
  std::string error;
  RunPlan(db, c, plan, false, [&](int64_t rid, const uint8_t* data, size_t size) {
    if (plan.exact) return visit(rid, ParseStored(data, size));
    if (!fields.empty()) {
      if (!ParseBsonFields(data, size, fields, &partial, &error)) {
        Throw(ErrorCode::kInternalError, "stored document is corrupt: " + error);
      }
      // Returning true skips this document and goes on with the next.
      if (!matcher.Matches(partial)) return true;
    }
    Document doc = ParseStored(data, size);
    // Reached with fields set only after the partial test has passed, so the filter is not run
    // twice.
    if (fields.empty() && !matcher.Matches(doc)) return true;
    return visit(rid, std::move(doc));
  });
}

// The same three ways of testing as SelectEach, but with no sort and without decoding the whole
// document when the filter names its fields.
int64_t CountMatching(Connection& db, const CollectionInfo& c, const Document& filter,
                      const Collation* collation, const Value* collation_spec, int64_t stop_at) {
  static const Document kNoSort;
  Plan plan = ChoosePlan(c, filter, kNoSort, collation_spec);
  Matcher matcher(filter, collation);
  std::vector<std::string> fields = matcher.TopLevelFields();
  Document partial;
  std::string error;
  int64_t n = 0;
  auto matches = [&](const uint8_t* data, size_t size) {
    // An exact plan is counted without decoding the body at all, so a corrupt one would go
    // unnoticed here.
    if (plan.exact) return true;
    if (fields.empty()) return matcher.Matches(ParseStored(data, size));
    if (!ParseBsonFields(data, size, fields, &partial, &error)) {
      Throw(ErrorCode::kInternalError, "stored document is corrupt: " + error);
    }
    return matcher.Matches(partial);
  };
  RunPlan(db, c, plan, false, [&](int64_t, const uint8_t* data, size_t size) {
    if (matches(data, size)) ++n;
    // With stop_at 2 the second match makes n < 2 false and ends the scan. Zero or less counts to
    // the end.
    return stop_at <= 0 || n < stop_at;
  });
  return n;
}

std::vector<Row> Select(Connection& db, const CollectionInfo& c, const Document& filter,
                        const Collation* collation, const Value* collation_spec, size_t stop_after,
                        const Document* sort, bool* sorted) {
  static const Document kNoSort;
  std::vector<Row> rows;
  bool in_order = false;
  SelectEach(db, c, filter, collation, collation_spec, sort != nullptr ? *sort : kNoSort, &in_order,
             [&](int64_t rid, Document&& doc) {
               rows.push_back(Row{rid, std::move(doc)});
               // Stops early only when the rows seen so far are the right ones. With stop_after 1
               // and a sort the plan serves, or no sort, the first match ends the scan; with a
               // sort it does not serve, a later row might sort first, so every match is kept.
               return stop_after == 0 || rows.size() < stop_after || (sort != nullptr && !in_order);
             });
  if (sorted != nullptr) *sorted = in_order;
  return rows;
}

// Without a sort the rows are left as they are, and not cut to `first` either.
void SortRows(std::vector<Row>* rows, const SortOrder& sort, const Collation* collation,
              size_t first) {
  if (sort.empty()) return;
  std::vector<const Document*> ptrs;
  ptrs.reserve(rows->size());
  // The pointers refer into *rows, so nothing may move until Order has returned.
  for (const auto& r : *rows) ptrs.push_back(&r.doc);
  std::vector<size_t> order = sort.Order(ptrs, collation, first);
  std::vector<Row> sorted;
  sorted.reserve(order.size());
  // Relies on Order giving each index at most once, as a row is moved out when its index comes up.
  for (size_t idx : order) sorted.push_back(std::move((*rows)[idx]));
  *rows = std::move(sorted);
}

void CheckDocumentSize(const Document& doc) {
  int depth = 1;
  // The document itself is one level, hence the + 1: {a: 1} has depth 1 and {a: {b: 1}} has depth
  // 2. A depth of 100 passes and 101 is refused.
  for (const auto& f : doc) depth = std::max(depth, Depth(f.value) + 1);
  if (depth > kMaxStoredDepth) {
    Throw(ErrorCode::kOverflow,
          "Document exceeds maximum nesting depth of " + std::to_string(kMaxStoredDepth));
  }
  size_t size = BsonSize(doc);
  if (size > static_cast<size_t>(kMaxBsonObjectSize)) {
    Throw(ErrorCode::kBadValue,
          "object to insert too large. size in bytes: " + std::to_string(size) +
              ", max size: " + std::to_string(kMaxBsonObjectSize));
  }
}

void CheckId(const Value& id) {
  if (id.IsArray()) Throw(ErrorCode::kBadValue, "can't use an array for _id");
  if (id.type == Type::kRegex) Throw(ErrorCode::kBadValue, "can't use a regex for _id");
  if (id.type == Type::kUndefined) Throw(ErrorCode::kBadValue, "can't use a undefined for _id");
}

// Looks at the top level only, so {a: {$b: 1}} passes. An empty name is let through.
void CheckStorableKeys(const Document& doc) {
  for (const auto& f : doc) {
    if (f.key.empty()) continue;
    if (f.key[0] == '$')
      Throw(ErrorCode::kBadValue, "Document can't have $ prefixed field names: " + f.key);
  }
}

// Names the _id index in both the text and the key pattern, so it fits only a clash on _id.
[[noreturn]] void ThrowDuplicate(const std::string& ns, const Value& id) {
  throw DuplicateKeyError("E11000 duplicate key error collection: " + ns +
                              " index: _id_ dup key: { _id: " + ToText(id) + " }",
                          Value::Doc({Field{"_id", Value::Int32(1)}}),
                          Value::Doc({Field{"_id", id}}));
}

// index is the statement's place in its batch, counted from 0, by which a client finds the
// statement that failed.
Value WriteError(size_t index, const CommandError& e) {
  Value err = Value::Doc({Field{"index", Value::Int32(static_cast<int32_t>(index))},
                          Field{"code", Value::Int32(ToInt(e.code()))}});
  if (const auto* dup = dynamic_cast<const DuplicateKeyError*>(&e)) {
    err.doc.push_back(Field{"keyPattern", dup->key_pattern()});
    err.doc.push_back(Field{"keyValue", dup->key_value()});
  }
  err.doc.push_back(Field{"errmsg", Value::String(e.what())});
  return err;
}

// The document must have an _id: the pointer from Find is used without a test. A false from Insert
// is taken to mean that the key is already there.
void InsertDoc(Database& db, const CollectionInfo& c, const std::string& ns, const Document& doc) {
  const Value* id = Find(doc, "_id");
  CheckId(*id);
  CheckDocumentSize(doc);
  if (!db.Insert(c, IdKey(*id), ToBson(doc))) ThrowDuplicate(ns, *id);
}

// Alters *doc in place, so the caller afterwards sees the document with _id first, as it was
// stored.
void StoreUpdated(Database& db, const CollectionInfo& c, int64_t rid, Document* doc) {
  IdFirst(doc);
  CheckDocumentSize(*doc);
  db.Replace(c, rid, ToBson(*doc));
}

std::string Ns(const std::string& db, const std::string& coll) { return db + "." + coll; }

void CheckFields(const Document& doc, std::string_view context,
                 std::initializer_list<std::string_view> allowed, bool is_command) {
  static constexpr std::string_view kGeneric[] = {
      "$db",
      "lsid",
      "txnNumber",
      "autocommit",
      "startTransaction",
      "stmtId",
      "apiVersion",
      "apiStrict",
      "apiDeprecationErrors",
      "maxTimeMS",
      "readConcern",
      "writeConcern",
      "comment",
      "$readPreference",
      "$clusterTime",
      "$audit",
      "$client",
      "$configServerState",
      "$configTime",
      "$topologyTime",
      "$oplogQueryData",
      "$replData",
      "$queryOptions",
      "clientOperationKey",
      "databaseVersion",
      "shardVersion",
      "tracking_info",
      "maxTimeMSOpOnly",
      "help",
      "mayBypassWriteBlocking",
      "allowImplicitCollectionCreation",
  };
  // A command's first field is its name and is skipped; a statement has no such field and is
  // checked from 0. The generic arguments are accepted for commands only, so a comment inside an
  // update statement is refused unless `allowed` lists it.
  for (size_t k = is_command ? 1 : 0; k < doc.size(); ++k) {
    std::string_view key = doc[k].key;
    if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
    if (is_command &&
        std::find(std::begin(kGeneric), std::end(kGeneric), key) != std::end(kGeneric))
      continue;
    Throw(ErrorCode::kUnknownField, "BSON field '" + std::string(context) + "." + std::string(key) +
                                        "' is an unknown field.");
  }
}

// The guard is taken on the Database that l.db keeps alive. In Lock db is declared before guard,
// so on destruction the guard goes first, while the database still exists.
Lock LockDb(Store& store, const std::string& name, bool create) {
  Lock l;
  l.db = store.Get(name, create);
  if (l.db != nullptr) l.guard = std::unique_lock(l.db->joining());
  return l;
}

}  // namespace brivantelo::docstore

namespace brivantelo::docstore {

// Callers must test db before using -> or *, which dereference the snapshot. As in Lock, the
// snapshot is declared after db and so ends before it.
ReadView ReadDb(Store& store, const std::string& name) {
  ReadView view;
  view.db = store.Get(name, false);
  if (view.db != nullptr) view.snapshot.emplace(view.db->Read());
  return view;
}

bool Covers(const Plan& plan, const Matcher& filter, const Projection& projection) {
  if (plan.access != Plan::Access::kIndexScan || plan.dedup) return false;
  const IndexInfo& index = *plan.scans.front().index;
  // With multikey rows a document may have several rows, none of which holds the array itself.
  if (index.multikey) return false;
  // Paths must be equal: an index on a.b does not hold a as a whole, so it cannot answer for a.
  const auto in_index = [&](const std::string& path) {
    return std::any_of(index.fields.begin(), index.fields.end(),
                       [&](const IndexField& field) { return field.path == path; });
  };
  // A projection that names no path to keep gives an empty list and is never covered.
  std::vector<std::string> kept = projection.IncludedPaths();
  std::vector<std::string> read = filter.TopLevelFields();
  return !kept.empty() && std::all_of(kept.begin(), kept.end(), in_index) &&
         std::all_of(read.begin(), read.end(), in_index);
}

}  // namespace brivantelo::docstore
