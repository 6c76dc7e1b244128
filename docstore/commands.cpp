#include "docstore/commands.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "docstore/collation.h"
#include "docstore/errors.h"
#include "docstore/expression.h"
#include "docstore/query.h"
#include "docstore/update.h"

namespace brivantelo::docstore {

namespace {

constexpr int64_t kDefaultBatch = 101;
constexpr size_t kBatchBytes = 16 * 1024 * 1024;

Document Ok(Document fields = {}) {
  fields.push_back(Field{"ok", Value::Double(1.0)});
  return fields;
}

Document ErrorReply(int c, const std::string& message) {
  return Document{Field{"ok", Value::Double(0.0)}, Field{"errmsg", Value::String(message)},
                  Field{"code", Value::Int32(c)}, Field{"codeName", Value::String(CodeName(c))}};
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const std::string& CollectionArg(const Document& cmd) {
  const Value& v = cmd.front().value;
  if (!v.IsString()) {
    Throw(code::kInvalidNamespace, "collection name has invalid type " + ToText(v));
  }
  Store::CheckCollectionName(v.s);
  return v.s;
}

const Document* DocArg(const Document& cmd, std::string_view key) {
  const Value* v = Find(cmd, key);
  if (v == nullptr || v->type == Type::kNull) return nullptr;
  if (!v->IsDoc()) Throw(code::kTypeMismatch, "BSON field '" + std::string(key) + "' is the wrong type '" + ToText(*v) + "', expected type 'object'");
  return &v->doc;
}

int64_t IntArg(const Document& cmd, std::string_view key, int64_t fallback) {
  const Value* v = Find(cmd, key);
  if (v == nullptr || v->type == Type::kNull) return fallback;
  int64_t n = 0;
  if (!v->AsInt64(&n)) {
    Throw(code::kTypeMismatch, "BSON field '" + std::string(key) + "' is the wrong type, expected a number");
  }
  return n;
}

bool BoolArg(const Document& cmd, std::string_view key) {
  const Value* v = Find(cmd, key);
  return v != nullptr && v->Truthy();
}

std::unique_ptr<Collation> CollationArg(const Document& cmd) {
  const Value* v = Find(cmd, "collation");
  if (v == nullptr) return nullptr;
  return Collation::FromSpec(*v);
}

const std::vector<Value>& ArrayArg(const Document& cmd, std::string_view key) {
  static const std::vector<Value> kEmpty;
  const Value* v = Find(cmd, key);
  if (v == nullptr) return kEmpty;
  if (!v->IsArray()) Throw(code::kTypeMismatch, "BSON field '" + std::string(key) + "' must be an array");
  return v->arr;
}

Document ParseStored(const uint8_t* data, size_t size) {
  Document doc;
  std::string error;
  if (!ParseBson(data, size, &doc, &error)) Throw(code::kInternalError, "stored document is corrupt: " + error);
  return doc;
}

struct Row {
  int64_t rid;
  Document doc;
};

// An equality on _id alone can use the primary key.
const Value* IdEquality(const Document& filter, const Collation* collation) {
  if (filter.size() != 1 || filter.front().key != "_id") return nullptr;
  const Value& v = filter.front().value;
  const Value* target = &v;
  if (v.IsDoc() && !v.doc.empty() && v.doc.front().key[0] == '$') {
    if (v.doc.size() != 1 || v.doc.front().key != "$eq") return nullptr;
    target = &v.doc.front().value;
  }
  if (target->IsDoc() || target->IsArray() || target->type == Type::kRegex || target->type == Type::kNull) {
    return nullptr;
  }
  if (collation != nullptr && target->IsString()) return nullptr;
  return target;
}

// Visits the matching documents in natural order (or reverse) until visit
// returns false.
void SelectEach(Database& db, const CollectionInfo& c, const Document& filter, const Collation* collation,
                bool reverse, const std::function<bool(int64_t, Document&&)>& visit) {
  if (const Value* id = IdEquality(filter, collation)) {
    if (auto hit = db.FindById(c, IdKey(*id))) {
      visit(hit->first, ParseStored(reinterpret_cast<const uint8_t*>(hit->second.data()), hit->second.size()));
    }
    return;
  }
  Matcher matcher(filter, collation);
  // Most documents of a scan fail the filter: test them on the fields the
  // filter reads before decoding them whole.
  std::vector<std::string> fields = matcher.TopLevelFields();
  Document partial;
  std::string error;
  db.Scan(c, reverse, [&](int64_t rid, const uint8_t* data, size_t size) {
    if (!fields.empty()) {
      if (!ParseBsonFields(data, size, fields, &partial, &error)) {
        Throw(code::kInternalError, "stored document is corrupt: " + error);
      }
      if (!matcher.Matches(partial)) return true;
    }
    Document doc = ParseStored(data, size);
    if (fields.empty() && !matcher.Matches(doc)) return true;
    return visit(rid, std::move(doc));
  });
}

// Matching rows in natural order, stopping after `stop_after` when > 0.
std::vector<Row> Select(Database& db, const CollectionInfo& c, const Document& filter, const Collation* collation,
                        size_t stop_after = 0) {
  std::vector<Row> rows;
  SelectEach(db, c, filter, collation, false, [&](int64_t rid, Document&& doc) {
    rows.push_back(Row{rid, std::move(doc)});
    return stop_after == 0 || rows.size() < stop_after;
  });
  return rows;
}

// Sorts rows, keeping only the first `first` when that is above 0.
void SortRows(std::vector<Row>* rows, const SortOrder& sort, const Collation* collation, size_t first) {
  if (sort.empty()) return;
  std::vector<const Document*> ptrs;
  ptrs.reserve(rows->size());
  for (const auto& r : *rows) ptrs.push_back(&r.doc);
  std::vector<size_t> order = sort.Order(ptrs, collation, first);
  std::vector<Row> sorted;
  sorted.reserve(order.size());
  for (size_t idx : order) sorted.push_back(std::move((*rows)[idx]));
  *rows = std::move(sorted);
}

// Stored documents must read back: keep them well inside the parser's limit.
constexpr int kMaxStoredDepth = 100;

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

void CheckDocumentSize(const Document& doc) {
  int depth = 1;
  for (const auto& f : doc) depth = std::max(depth, Depth(f.value) + 1);
  if (depth > kMaxStoredDepth) {
    Throw(15, "Document exceeds maximum nesting depth of " + std::to_string(kMaxStoredDepth));
  }
  size_t size = BsonSize(doc);
  if (size > static_cast<size_t>(kMaxBsonObjectSize)) {
    Throw(code::kBadValue, "object to insert too large. size in bytes: " + std::to_string(size) +
                               ", max size: " + std::to_string(kMaxBsonObjectSize));
  }
}

void CheckId(const Value& id) {
  if (id.IsArray()) Throw(code::kBadValue, "can't use an array for _id");
  if (id.type == Type::kRegex) Throw(code::kBadValue, "can't use a regex for _id");
  if (id.type == Type::kUndefined) Throw(code::kBadValue, "can't use a undefined for _id");
}

void CheckStorableKeys(const Document& doc) {
  for (const auto& f : doc) {
    if (f.key.empty()) continue;
    if (f.key[0] == '$') Throw(code::kBadValue, "Document can't have $ prefixed field names: " + f.key);
  }
}

[[noreturn]] void ThrowDuplicate(const std::string& ns, const Value& id) {
  Throw(code::kDuplicateKey, "E11000 duplicate key error collection: " + ns + " index: _id_ dup key: { _id: " +
                                 ToText(id) + " }");
}

Value WriteError(size_t index, const CommandError& e, const Value* dup_id) {
  Value err = Value::Doc({Field{"index", Value::Int32(static_cast<int32_t>(index))},
                          Field{"code", Value::Int32(e.code())}});
  if (e.code() == code::kDuplicateKey && dup_id != nullptr) {
    err.doc.push_back(Field{"keyPattern", Value::Doc({Field{"_id", Value::Int32(1)}})});
    err.doc.push_back(Field{"keyValue", Value::Doc({Field{"_id", *dup_id}})});
  }
  err.doc.push_back(Field{"errmsg", Value::String(e.what())});
  return err;
}

// Inserts a document whose _id is already first; throws DuplicateKey.
void InsertDoc(Database& db, const CollectionInfo& c, const std::string& ns, const Document& doc) {
  const Value* id = Find(doc, "_id");
  CheckId(*id);
  CheckDocumentSize(doc);
  if (!db.Insert(c, IdKey(*id), ToBson(doc))) ThrowDuplicate(ns, *id);
}

void StoreUpdated(Database& db, const CollectionInfo& c, int64_t rid, Document* doc) {
  IdFirst(doc);
  CheckDocumentSize(*doc);
  db.Replace(c, rid, ToBson(*doc));
}

std::string Ns(const std::string& db, const std::string& coll) { return db + "." + coll; }

struct Lock {
  std::shared_ptr<Database> db;
  std::unique_lock<std::mutex> guard;
};

Lock LockDb(Store& store, const std::string& name, bool create) {
  Lock l;
  l.db = store.Get(name, create);
  if (l.db != nullptr) l.guard = std::unique_lock(l.db->mutex());
  return l;
}

Value GroupKeyValue(const Value& expr, const Document& doc) {
  auto v = Evaluate(expr, doc);
  return v ? *v : Value::Null();
}

struct Accumulator {
  std::string out;
  std::string op;
  Value expr;
};

std::vector<Document> Group(const Value& spec, std::vector<Document> input) {
  if (!spec.IsDoc()) Throw(15947, "a group's fields must be specified in an object");
  const Value* id_expr = Find(spec.doc, "_id");
  if (id_expr == nullptr) Throw(15955, "a group definition must include an _id");
  std::vector<Accumulator> accs;
  for (const auto& f : spec.doc) {
    if (f.key == "_id") continue;
    if (!f.value.IsDoc() || f.value.doc.size() != 1) Throw(40234, "The field '" + f.key + "' must be an accumulator object");
    accs.push_back(Accumulator{f.key, f.value.doc.front().key, f.value.doc.front().value});
  }
  struct State {
    Value key;
    std::vector<Value> values;  // one per accumulator
    std::vector<int64_t> counts;
  };
  std::vector<State> groups;
  std::map<std::string, size_t> index;
  for (const auto& doc : input) {
    Value key = GroupKeyValue(*id_expr, doc);
    std::string k = IdKey(key);
    auto it = index.find(k);
    if (it == index.end()) {
      State st{key, {}, {}};
      for (const auto& a : accs) {
        if (a.op == "$sum" || a.op == "$count" || a.op == "$avg") st.values.push_back(Value::Int32(0));
        else if (a.op == "$push" || a.op == "$addToSet") st.values.push_back(Value::Arr({}));
        else if (a.op == "$min" || a.op == "$max" || a.op == "$first" || a.op == "$last") {
          Value missing;
          missing.type = Type::kUndefined;
          st.values.push_back(missing);
        } else {
          Throw(15952, "unknown group operator '" + a.op + "'");
        }
        st.counts.push_back(0);
      }
      it = index.emplace(k, groups.size()).first;
      groups.push_back(std::move(st));
    }
    State& st = groups[it->second];
    for (size_t n = 0; n < accs.size(); ++n) {
      const auto& a = accs[n];
      std::optional<Value> v = a.op == "$count" ? std::optional<Value>(Value::Int32(1)) : Evaluate(a.expr, doc);
      Value& acc = st.values[n];
      if (a.op == "$sum" || a.op == "$count" || a.op == "$avg") {
        if (v && v->IsNumber()) {
          acc = AddNumbers(acc, *v);
          ++st.counts[n];
        }
      } else if (a.op == "$push") {
        if (v) acc.arr.push_back(*v);
      } else if (a.op == "$addToSet") {
        if (v && std::none_of(acc.arr.begin(), acc.arr.end(), [&](const Value& e) { return Compare(e, *v) == 0; })) {
          acc.arr.push_back(*v);
        }
      } else if (a.op == "$first") {
        if (st.counts[n]++ == 0) acc = v ? *v : Value::Null();
      } else if (a.op == "$last") {
        acc = v ? *v : Value::Null();
      } else if (v && v->type != Type::kNull && v->type != Type::kUndefined) {
        if (acc.type == Type::kUndefined || (a.op == "$max" ? Compare(*v, acc) > 0 : Compare(*v, acc) < 0)) acc = *v;
      }
    }
  }
  std::vector<Document> out;
  out.reserve(groups.size());
  for (auto& st : groups) {
    Document d{Field{"_id", st.key}};
    for (size_t n = 0; n < accs.size(); ++n) {
      Value v = st.values[n];
      if (accs[n].op == "$avg") {
        v = st.counts[n] == 0 ? Value::Null() : Value::Double(v.AsDouble() / static_cast<double>(st.counts[n]));
      }
      if (v.type == Type::kUndefined) v = Value::Null();
      d.push_back(Field{accs[n].out, std::move(v)});
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

Service::Service(Store& store, std::chrono::milliseconds cursor_timeout)
    : store_(store), cursor_timeout_(cursor_timeout) {}

Document Service::Hello(const Document& cmd, int64_t connection_id) const {
  Document reply;
  if (const Value* ok = Find(cmd, "helloOk"); ok != nullptr && ok->Truthy()) {
    reply.push_back(Field{"helloOk", Value::Bool(true)});
  }
  bool legacy = !cmd.empty() && cmd.front().key != "hello";
  reply.push_back(Field{legacy ? "ismaster" : "isWritablePrimary", Value::Bool(true)});
  reply.push_back(Field{"maxBsonObjectSize", Value::Int32(kMaxBsonObjectSize)});
  reply.push_back(Field{"maxMessageSizeBytes", Value::Int32(kMaxMessageSize)});
  reply.push_back(Field{"maxWriteBatchSize", Value::Int32(kMaxWriteBatchSize)});
  reply.push_back(Field{"localTime", Value::Date(NowMillis())});
  reply.push_back(Field{"logicalSessionTimeoutMinutes", Value::Int32(30)});
  reply.push_back(Field{"connectionId", Value::Int32(static_cast<int32_t>(connection_id))});
  reply.push_back(Field{"minWireVersion", Value::Int32(0)});
  reply.push_back(Field{"maxWireVersion", Value::Int32(17)});
  reply.push_back(Field{"readOnly", Value::Bool(false)});
  return Ok(std::move(reply));
}

Document Service::Run(const Document& command, int64_t connection_id) {
  try {
    if (command.empty()) Throw(code::kCommandNotFound, "no such command: ''");
    const Value* db = Find(command, "$db");
    if (db == nullptr || !db->IsString()) Throw(40571, "OP_MSG requests require a $db argument");
    Store::CheckDatabaseName(db->s);
    for (std::string_view k : {"txnNumber", "startTransaction", "autocommit"}) {
      if (Find(command, k) != nullptr) {
        Throw(code::kIllegalOperation, "Transaction numbers are only allowed on a replica set member or mongos");
      }
    }
    Document reply = Dispatch(command.front().key, command, db->s, connection_id);
    if (!Database::SyncPending()) Throw(code::kInternalError, "cannot make the write durable: fsync failed");
    return reply;
  } catch (const CommandError& e) {
    // A failed command may have committed part of a batch before it failed.
    if (!Database::SyncPending()) return ErrorReply(code::kInternalError, "cannot make the write durable: fsync failed");
    return ErrorReply(e.code(), e.what());
  } catch (const std::bad_alloc&) {
    Database::SyncPending();
    return ErrorReply(146, "out of memory");
  } catch (const std::exception& e) {
    Database::SyncPending();
    return ErrorReply(code::kInternalError, e.what());
  }
}

Document Service::Dispatch(const std::string& name, const Document& cmd, const std::string& db,
                           int64_t connection_id) {
  if (name == "hello" || name == "isMaster" || name == "ismaster") return Hello(cmd, connection_id);
  if (name == "ping") return Ok();
  if (name == "buildInfo" || name == "buildinfo") {
    return Ok({Field{"version", Value::String("6.0.0")}, Field{"gitVersion", Value::String("brivantelo-docstore")},
               Field{"versionArray", Value::Arr({Value::Int32(6), Value::Int32(0), Value::Int32(0), Value::Int32(0)})},
               Field{"bits", Value::Int32(64)}, Field{"debug", Value::Bool(false)},
               Field{"maxBsonObjectSize", Value::Int32(kMaxBsonObjectSize)},
               Field{"storageEngines", Value::Arr({Value::String("sqlite")})}});
  }
  if (name == "endSessions" || name == "killSessions" || name == "refreshSessions") return Ok();
  if (name == "insert") return Insert(cmd, db);
  if (name == "update") return UpdateCmd(cmd, db);
  if (name == "delete") return DeleteCmd(cmd, db);
  if (name == "find") return FindCmd(cmd, db);
  if (name == "getMore") return GetMore(cmd, db);
  if (name == "killCursors") return KillCursors(cmd, db);
  if (name == "findAndModify" || name == "findandmodify") return FindAndModify(cmd, db);
  if (name == "aggregate") return Aggregate(cmd, db);
  if (name == "count") return CountCmd(cmd, db);
  if (name == "distinct") return Distinct(cmd, db);
  if (name == "create") return Create(cmd, db);
  if (name == "drop") return Drop(cmd, db);
  if (name == "dropDatabase") return DropDatabase(db);
  if (name == "listCollections") return ListCollections(cmd, db);
  if (name == "listDatabases") return ListDatabases(cmd);
  if (name == "listIndexes") return ListIndexes(cmd, db);
  if (name == "renameCollection") return RenameCollection(cmd, db);
  if (name == "getLastError") return Ok({Field{"err", Value::Null()}, Field{"n", Value::Int32(0)}});
  if (name == "whatsmyuri") return Ok({Field{"you", Value::String("127.0.0.1")}});
  if (name == "connectionStatus") {
    return Ok({Field{"authInfo", Value::Doc({Field{"authenticatedUsers", Value::Arr({})},
                                             Field{"authenticatedUserRoles", Value::Arr({})}})}});
  }
  Throw(code::kCommandNotFound, "no such command: '" + name + "'");
}

Document Service::Insert(const Document& cmd, const std::string& dbname) {
  const std::string& coll = CollectionArg(cmd);
  const std::vector<Value>& docs = ArrayArg(cmd, "documents");
  if (docs.size() > static_cast<size_t>(kMaxWriteBatchSize)) {
    Throw(code::kInvalidLength, "Write batch sizes must be between 1 and 100000. Got " + std::to_string(docs.size()) +
                                    " operations.");
  }
  bool ordered = Find(cmd, "ordered") == nullptr || Find(cmd, "ordered")->Truthy();
  std::string ns = Ns(dbname, coll);
  Lock l = LockDb(store_, dbname, true);
  Database::Transaction txn(*l.db);
  CollectionInfo c = l.db->GetOrCreate(coll);
  int32_t n = 0;
  Value errors = Value::Arr({});
  for (size_t k = 0; k < docs.size(); ++k) {
    std::optional<Value> id;
    try {
      if (!docs[k].IsDoc()) Throw(code::kTypeMismatch, "document to insert must be an object");
      Document doc = docs[k].doc;
      if (Find(doc, "_id") == nullptr) {
        doc.insert(doc.begin(), Field{"_id", NewObjectId()});
      } else {
        IdFirst(&doc);
      }
      CheckStorableKeys(doc);
      id = doc.front().value;
      InsertDoc(*l.db, c, ns, doc);
      ++n;
    } catch (const CommandError& e) {
      errors.arr.push_back(WriteError(k, e, id ? &*id : nullptr));
      if (ordered) break;
    }
  }
  txn.Commit();
  Document reply{Field{"n", Value::Int32(n)}};
  if (!errors.arr.empty()) reply.push_back(Field{"writeErrors", std::move(errors)});
  return Ok(std::move(reply));
}

Document Service::UpdateCmd(const Document& cmd, const std::string& dbname) {
  const std::string& coll = CollectionArg(cmd);
  const std::vector<Value>& updates = ArrayArg(cmd, "updates");
  if (updates.size() > static_cast<size_t>(kMaxWriteBatchSize)) {
    Throw(code::kInvalidLength, "Write batch sizes must be between 1 and 100000");
  }
  bool ordered = Find(cmd, "ordered") == nullptr || Find(cmd, "ordered")->Truthy();
  std::string ns = Ns(dbname, coll);
  Lock l = LockDb(store_, dbname, true);
  Database::Transaction txn(*l.db);
  std::optional<CollectionInfo> c = l.db->GetCollection(coll);
  int32_t n = 0;
  int32_t modified = 0;
  Value upserted = Value::Arr({});
  Value errors = Value::Arr({});
  for (size_t k = 0; k < updates.size(); ++k) {
    try {
      if (!updates[k].IsDoc()) Throw(code::kTypeMismatch, "update statement must be an object");
      const Document& stmt = updates[k].doc;
      const Document* q = DocArg(stmt, "q");
      const Value* u = Find(stmt, "u");
      if (q == nullptr) Throw(code::kFailedToParse, "BSON field 'update.updates.q' is missing but a required field");
      if (u == nullptr) Throw(code::kFailedToParse, "BSON field 'update.updates.u' is missing but a required field");
      if (Find(stmt, "arrayFilters") != nullptr) Throw(code::kBadValue, "arrayFilters are not supported");
      bool multi = BoolArg(stmt, "multi");
      bool upsert = BoolArg(stmt, "upsert");
      Update update(*u);
      if (multi && update.is_replacement()) {
        Throw(code::kFailedToParse, "multi update is not supported for replacement-style update");
      }
      auto collation = CollationArg(stmt);
      // Validate the filter even when the collection is missing.
      Matcher check(*q, collation.get());
      std::vector<Row> rows;
      if (c) rows = Select(*l.db, *c, *q, collation.get(), multi ? 0 : 1);
      // A multi update that fails part-way keeps, and counts, the documents
      // it already changed.
      for (auto& row : rows) {
        std::string before = ToBson(row.doc);
        update.Apply(&row.doc, false);
        IdFirst(&row.doc);
        std::string after = ToBson(row.doc);
        if (after != before) {
          CheckDocumentSize(row.doc);
          l.db->Replace(*c, row.rid, after);
          ++modified;
        }
        ++n;
      }
      if (rows.empty() && upsert) {
        Document doc = update.Upserted(*q);
        CheckStorableKeys(doc);
        if (!c) c = l.db->CreateCollection(coll);
        InsertDoc(*l.db, *c, ns, doc);
        upserted.arr.push_back(Value::Doc({Field{"index", Value::Int32(static_cast<int32_t>(k))},
                                           Field{"_id", doc.front().value}}));
        n += 1;
      }
    } catch (const CommandError& e) {
      errors.arr.push_back(WriteError(k, e, nullptr));
      if (ordered) break;
    }
  }
  txn.Commit();
  Document reply{Field{"n", Value::Int32(n)}, Field{"nModified", Value::Int32(modified)}};
  if (!upserted.arr.empty()) reply.push_back(Field{"upserted", std::move(upserted)});
  if (!errors.arr.empty()) reply.push_back(Field{"writeErrors", std::move(errors)});
  return Ok(std::move(reply));
}

Document Service::DeleteCmd(const Document& cmd, const std::string& dbname) {
  const std::string& coll = CollectionArg(cmd);
  const std::vector<Value>& deletes = ArrayArg(cmd, "deletes");
  bool ordered = Find(cmd, "ordered") == nullptr || Find(cmd, "ordered")->Truthy();
  Lock l = LockDb(store_, dbname, false);
  int32_t n = 0;
  Value errors = Value::Arr({});
  std::optional<Database::Transaction> txn;
  std::optional<CollectionInfo> c;
  if (l.db != nullptr) {
    txn.emplace(*l.db);
    c = l.db->GetCollection(coll);
  }
  for (size_t k = 0; k < deletes.size(); ++k) {
    try {
      if (!deletes[k].IsDoc()) Throw(code::kTypeMismatch, "delete statement must be an object");
      const Document& stmt = deletes[k].doc;
      const Document* q = DocArg(stmt, "q");
      if (q == nullptr) Throw(code::kFailedToParse, "BSON field 'delete.deletes.q' is missing but a required field");
      const Value* limit = Find(stmt, "limit");
      if (limit == nullptr) Throw(code::kFailedToParse, "BSON field 'delete.deletes.limit' is missing but a required field");
      int64_t lim = 0;
      if (!limit->AsInt64(&lim) || (lim != 0 && lim != 1)) Throw(code::kFailedToParse, "The limit field in delete objects must be 0 or 1. Got " + ToText(*limit));
      auto collation = CollationArg(stmt);
      Matcher check(*q, collation.get());
      if (!c) continue;
      std::vector<Row> rows = Select(*l.db, *c, *q, collation.get(), lim == 1 ? 1 : 0);
      for (const auto& row : rows) l.db->Delete(*c, row.rid);
      n += static_cast<int32_t>(rows.size());
    } catch (const CommandError& e) {
      errors.arr.push_back(WriteError(k, e, nullptr));
      if (ordered) break;
    }
  }
  if (txn) txn->Commit();
  Document reply{Field{"n", Value::Int32(n)}};
  if (!errors.arr.empty()) reply.push_back(Field{"writeErrors", std::move(errors)});
  return Ok(std::move(reply));
}

namespace {

// {cursor: {<batch_name>: batch, id, ns}, ok: 1}, built by moves: an
// initializer list would copy the batch.
Document CursorDoc(const char* batch_name, Value batch, int64_t id, std::string ns) {
  Value cursor = Value::Doc({});
  cursor.doc.reserve(3);
  cursor.doc.push_back(Field{batch_name, std::move(batch)});
  cursor.doc.push_back(Field{"id", Value::Int64(id)});
  cursor.doc.push_back(Field{"ns", Value::String(std::move(ns))});
  Document reply;
  reply.reserve(2);
  reply.push_back(Field{"cursor", std::move(cursor)});
  return Ok(std::move(reply));
}

// Adds documents to a batch up to a count and 16 MiB (one document at least).
class BatchBuilder {
 public:
  BatchBuilder(size_t limit, Value* batch) : limit_(limit), batch_(batch) {}
  bool Full() const { return batch_->arr.size() >= limit_; }
  // False, leaving the batch as it was, when the document would pass 16 MiB.
  bool Add(Document doc) {
    size_t size = BsonSize(doc);
    if (!batch_->arr.empty() && bytes_ + size > kBatchBytes) return false;
    bytes_ += size;
    batch_->arr.push_back(Value::Doc(std::move(doc)));
    return true;
  }

 private:
  size_t limit_;
  Value* batch_;
  size_t bytes_ = 0;
};

}  // namespace

void Service::FillBatch(Cursor& cursor, size_t limit, Value* batch) {
  if (cursor.db == nullptr) {
    BatchBuilder builder(limit, batch);
    while (cursor.next < cursor.docs.size() && !builder.Full()) {
      if (!builder.Add(std::move(cursor.docs[cursor.next]))) break;
      ++cursor.next;
    }
    return;
  }
  std::lock_guard lock(cursor.db->mutex());
  if (!cursor.db->Exists(cursor.collection)) {
    Throw(175, "collection dropped between getMore calls: " + cursor.ns);
  }
  FillStored(cursor, limit, batch, nullptr);
}

void Service::FillStored(Cursor& cursor, size_t limit, Value* batch, const std::string* first_body) {
  // Fields the projection drops whole are never decoded (a stored PDF).
  bool except = true;
  std::vector<std::string> fields = cursor.projection->TopLevelFields(&except);
  std::string error;
  BatchBuilder builder(limit, batch);
  while (cursor.next < cursor.rids.size() && !builder.Full()) {
    std::optional<std::string> read;
    const std::string* body = cursor.next == 0 ? first_body : nullptr;
    if (body == nullptr) {
      read = cursor.db->FindByRid(cursor.collection, cursor.rids[cursor.next]);
      if (!read) {  // deleted since the query ran
        ++cursor.next;
        continue;
      }
      body = &*read;
    }
    Document stored;
    if (!ParseBsonFields(reinterpret_cast<const uint8_t*>(body->data()), body->size(), fields, &stored, &error,
                         except)) {
      Throw(code::kInternalError, "stored document is corrupt: " + error);
    }
    if (!builder.Add(cursor.projection->empty() ? std::move(stored) : cursor.projection->Apply(stored))) break;
    ++cursor.next;
  }
}

Document Service::CursorReply(Cursor cursor, Value batch, bool single_batch) {
  std::string ns = cursor.ns;
  int64_t id = 0;
  if (cursor.next < cursor.size() && !single_batch) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    cursor.last_used = std::chrono::steady_clock::now();
    std::lock_guard lock(cursors_mu_);
    do {
      id = static_cast<int64_t>(rng() >> 1);
    } while (id == 0 || cursors_.contains(id));
    cursors_.emplace(id, std::move(cursor));
  }
  return CursorDoc("firstBatch", std::move(batch), id, std::move(ns));
}

Document Service::CursorReply(std::string ns, std::vector<Document> docs, int64_t batch_size, bool single_batch) {
  Cursor cursor;
  cursor.ns = std::move(ns);
  cursor.docs = std::move(docs);
  Value batch = Value::Arr({});
  FillBatch(cursor, batch_size < 0 ? kDefaultBatch : static_cast<size_t>(batch_size), &batch);
  return CursorReply(std::move(cursor), std::move(batch), single_batch);
}

Document Service::FindCmd(const Document& cmd, const std::string& dbname) {
  const std::string& coll = CollectionArg(cmd);
  const Document* filter = DocArg(cmd, "filter");
  const Document* sort_spec = DocArg(cmd, "sort");
  const Document* proj_spec = DocArg(cmd, "projection");
  auto collation = CollationArg(cmd);
  int64_t skip = IntArg(cmd, "skip", 0);
  int64_t limit = IntArg(cmd, "limit", 0);
  int64_t batch_size = IntArg(cmd, "batchSize", -1);
  bool single_batch = BoolArg(cmd, "singleBatch");
  if (skip < 0) Throw(51024, "BSON field 'skip' value must be >= 0, actual value '" + std::to_string(skip) + "'");
  if (limit < 0) Throw(51024, "BSON field 'limit' value must be >= 0, actual value '" + std::to_string(limit) + "'");
  if (Find(cmd, "batchSize") != nullptr && batch_size < 0) {
    Throw(51024, "BSON field 'batchSize' value must be >= 0, actual value '" + std::to_string(batch_size) + "'");
  }
  static const Document kEmpty;
  const Document& q = filter != nullptr ? *filter : kEmpty;
  SortOrder sort(sort_spec != nullptr ? *sort_spec : kEmpty);
  auto projection = std::make_shared<Projection>(proj_spec != nullptr ? *proj_spec : kEmpty);
  Matcher matcher(q, collation.get());

  Cursor cursor;
  cursor.ns = Ns(dbname, coll);
  cursor.projection = projection;
  Value batch = Value::Arr({});
  size_t first_batch = batch_size < 0 ? kDefaultBatch : static_cast<size_t>(batch_size);
  {
    Lock l = LockDb(store_, dbname, false);
    std::optional<CollectionInfo> c;
    if (l.db != nullptr) c = l.db->GetCollection(coll);
    if (!c) return CursorReply(cursor.ns, {}, batch_size, single_batch);
    // The scan decodes only the fields the filter and the sort read; results
    // are kept as rowids and read when batched. A sort with a limit keeps only
    // the best skip + limit of them as it goes.
    bool keyed = !sort.empty() && !sort.natural_reverse();
    size_t wanted = limit == 0 ? 0
                    : limit > std::numeric_limits<int64_t>::max() - skip
                        ? std::numeric_limits<size_t>::max()
                        : static_cast<size_t>(skip + limit);
    std::optional<TopK> top;
    if (keyed) top.emplace(sort, collation.get(), wanted);
    std::vector<int64_t>& rids = cursor.rids;
    std::vector<std::string> fields = matcher.TopLevelFields();
    if (keyed) {
      for (auto& f : sort.TopLevelFields()) {
        if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(std::move(f));
      }
    }
    Document partial;
    std::string error;
    auto consider = [&](int64_t rid, const uint8_t* data, size_t size) {
      if (!fields.empty()) {
        if (!ParseBsonFields(data, size, fields, &partial, &error)) {
          Throw(code::kInternalError, "stored document is corrupt: " + error);
        }
        if (!matcher.Matches(partial)) return true;
      }
      if (keyed) {
        top->Offer(partial, rid);
        return true;
      }
      rids.push_back(rid);
      return wanted == 0 || rids.size() < wanted;
    };
    // The body an _id lookup read already serves the first batch.
    std::optional<std::pair<int64_t, std::string>> by_id;
    if (const Value* id = IdEquality(q, collation.get())) {
      by_id = l.db->FindById(*c, IdKey(*id));
      if (by_id) {
        consider(by_id->first, reinterpret_cast<const uint8_t*>(by_id->second.data()), by_id->second.size());
      }
    } else {
      l.db->Scan(*c, sort.natural_reverse(), consider);
    }
    if (keyed) rids = top->Take();
    rids.erase(rids.begin(), rids.begin() + static_cast<ptrdiff_t>(std::min(rids.size(), static_cast<size_t>(skip))));
    cursor.db = l.db;
    cursor.collection = *c;
    // Read while the lock is held anyway: most results fit one batch.
    bool id_first = by_id && !rids.empty() && rids.front() == by_id->first;
    FillStored(cursor, first_batch, &batch, id_first ? &by_id->second : nullptr);
  }
  return CursorReply(std::move(cursor), std::move(batch), single_batch);
}

Document Service::GetMore(const Document& cmd, const std::string& dbname) {
  const Value& idv = cmd.front().value;
  if (idv.type != Type::kInt64 && idv.type != Type::kInt32) {
    Throw(code::kTypeMismatch, "BSON field 'getMore.getMore' is the wrong type, expected type 'long'");
  }
  const Value* coll = Find(cmd, "collection");
  if (coll == nullptr || !coll->IsString()) {
    Throw(code::kTypeMismatch, "BSON field 'getMore.collection' is missing or not a string");
  }
  int64_t batch_size = IntArg(cmd, "batchSize", 0);
  // The cursor leaves the table while its batch is read, so that no database
  // lock is taken under cursors_mu_.
  Cursor cursor;
  {
    std::lock_guard lock(cursors_mu_);
    auto it = cursors_.find(idv.i);
    if (it == cursors_.end()) Throw(code::kCursorNotFound, "cursor id " + std::to_string(idv.i) + " not found");
    if (it->second.ns != Ns(dbname, coll->s)) {
      Throw(code::kUnauthorized, "Requested getMore on namespace '" + Ns(dbname, coll->s) +
                                     "', but cursor belongs to a different namespace " + it->second.ns);
    }
    cursor = std::move(it->second);
    cursors_.erase(it);
  }
  Value batch = Value::Arr({});
  FillBatch(cursor, batch_size > 0 ? static_cast<size_t>(batch_size) : cursor.size(), &batch);
  int64_t id = 0;
  std::string ns = cursor.ns;
  if (cursor.next < cursor.size()) {
    id = idv.i;
    cursor.last_used = std::chrono::steady_clock::now();
    std::lock_guard lock(cursors_mu_);
    cursors_.emplace(id, std::move(cursor));
  }
  return CursorDoc("nextBatch", std::move(batch), id, std::move(ns));
}

Document Service::KillCursors(const Document& cmd, const std::string& dbname) {
  const std::string& coll = CollectionArg(cmd);
  Value killed = Value::Arr({});
  Value not_found = Value::Arr({});
  std::lock_guard lock(cursors_mu_);
  for (const auto& v : ArrayArg(cmd, "cursors")) {
    if (v.type != Type::kInt64 && v.type != Type::kInt32) Throw(code::kTypeMismatch, "cursor ids must be longs");
    auto it = cursors_.find(v.i);
    if (it != cursors_.end() && (it->second.ns == Ns(dbname, coll) || it->second.ns.ends_with(".$cmd.listCollections"))) {
      cursors_.erase(it);
      killed.arr.push_back(Value::Int64(v.i));
    } else {
      not_found.arr.push_back(Value::Int64(v.i));
    }
  }
  return Ok({Field{"cursorsKilled", std::move(killed)}, Field{"cursorsNotFound", std::move(not_found)},
             Field{"cursorsAlive", Value::Arr({})}, Field{"cursorsUnknown", Value::Arr({})}});
}

void Service::ExpireCursors() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(cursors_mu_);
  std::erase_if(cursors_, [&](const auto& entry) { return now - entry.second.last_used > cursor_timeout_; });
}

size_t Service::OpenCursorCount() {
  std::lock_guard lock(cursors_mu_);
  return cursors_.size();
}

Document Service::FindAndModify(const Document& cmd, const std::string& dbname) {
  const std::string& coll = CollectionArg(cmd);
  static const Document kEmpty;
  const Document* query = DocArg(cmd, "query");
  const Document* sort_spec = DocArg(cmd, "sort");
  const Document* fields = DocArg(cmd, "fields");
  const Value* update_spec = Find(cmd, "update");
  bool remove = BoolArg(cmd, "remove");
  bool upsert = BoolArg(cmd, "upsert");
  bool return_new = BoolArg(cmd, "new");
  if (Find(cmd, "arrayFilters") != nullptr) Throw(code::kBadValue, "arrayFilters are not supported");
  if (remove && update_spec != nullptr) Throw(code::kFailedToParse, "Cannot specify both an update and remove=true");
  if (!remove && update_spec == nullptr) Throw(code::kFailedToParse, "Either an update or remove=true must be specified");
  if (remove && upsert) Throw(code::kFailedToParse, "Cannot specify both upsert=true and remove=true");
  if (remove && return_new) Throw(code::kFailedToParse, "Cannot specify both new=true and remove=true; 'remove' always returns the deleted document");
  auto collation = CollationArg(cmd);
  SortOrder sort(sort_spec != nullptr ? *sort_spec : kEmpty);
  Projection projection(fields != nullptr ? *fields : kEmpty);
  std::optional<Update> update;
  if (update_spec != nullptr) update.emplace(*update_spec);
  const Document& q = query != nullptr ? *query : kEmpty;
  Matcher check(q, collation.get());
  std::string ns = Ns(dbname, coll);

  Lock l = LockDb(store_, dbname, update.has_value() && upsert);
  Value value = Value::Null();
  Document last_error;
  if (l.db == nullptr) {
    last_error = {Field{"n", Value::Int32(0)}};
    if (!remove) last_error.push_back(Field{"updatedExisting", Value::Bool(false)});
    return Ok({Field{"lastErrorObject", Value::Doc(std::move(last_error))}, Field{"value", std::move(value)}});
  }
  Database::Transaction txn(*l.db);
  std::optional<CollectionInfo> c = l.db->GetCollection(coll);
  std::vector<Row> rows;
  if (c) rows = Select(*l.db, *c, q, collation.get(), sort.empty() ? 1 : 0);
  SortRows(&rows, sort, collation.get(), 1);
  if (!rows.empty()) {
    Row& row = rows.front();
    if (remove) {
      l.db->Delete(*c, row.rid);
      value = Value::Doc(projection.Apply(row.doc));
      last_error = {Field{"n", Value::Int32(1)}};
    } else {
      Document before = row.doc;
      update->Apply(&row.doc, false);
      IdFirst(&row.doc);
      CheckStorableKeys(row.doc);
      StoreUpdated(*l.db, *c, row.rid, &row.doc);
      value = Value::Doc(projection.Apply(return_new ? row.doc : before));
      last_error = {Field{"n", Value::Int32(1)}, Field{"updatedExisting", Value::Bool(true)}};
    }
  } else if (upsert) {
    Document doc = update->Upserted(q);
    CheckStorableKeys(doc);
    if (!c) c = l.db->CreateCollection(coll);
    InsertDoc(*l.db, *c, ns, doc);
    last_error = {Field{"n", Value::Int32(1)}, Field{"updatedExisting", Value::Bool(false)},
                  Field{"upserted", doc.front().value}};
    if (return_new) value = Value::Doc(projection.Apply(doc));
  } else {
    last_error = {Field{"n", Value::Int32(0)}};
    if (!remove) last_error.push_back(Field{"updatedExisting", Value::Bool(false)});
  }
  txn.Commit();
  return Ok({Field{"lastErrorObject", Value::Doc(std::move(last_error))}, Field{"value", std::move(value)}});
}

Document Service::Aggregate(const Document& cmd, const std::string& dbname) {
  const Value& target = cmd.front().value;
  if (!target.IsString()) Throw(code::kInvalidNamespace, "aggregate on a database is not supported");
  const std::string& coll = CollectionArg(cmd);
  const Value* pipeline = Find(cmd, "pipeline");
  if (pipeline == nullptr || !pipeline->IsArray()) Throw(code::kTypeMismatch, "'pipeline' option must be specified as an array");
  const Document* cursor_opts = DocArg(cmd, "cursor");
  if (cursor_opts == nullptr && !BoolArg(cmd, "explain")) Throw(code::kFailedToParse, "The 'cursor' option is required, except for aggregate with the explain argument");
  int64_t batch_size = cursor_opts != nullptr ? IntArg(*cursor_opts, "batchSize", -1) : -1;
  auto collation = CollationArg(cmd);

  const Value* out_spec = nullptr;
  for (size_t k = 0; k < pipeline->arr.size(); ++k) {
    const Value& stage = pipeline->arr[k];
    if (!stage.IsDoc() || stage.doc.size() != 1) Throw(40323, "A pipeline stage object must contain exactly one field.");
    if (stage.doc.front().key == "$out") {
      if (k + 1 != pipeline->arr.size()) Throw(code::kLocation40601, "$out can only be the final stage in the pipeline");
      out_spec = &stage.doc.front().value;
    }
  }
  std::string out_db = dbname;
  std::string out_coll;
  if (out_spec != nullptr) {
    if (out_spec->IsString()) {
      out_coll = out_spec->s;
    } else if (out_spec->IsDoc() && Find(out_spec->doc, "coll") != nullptr && Find(out_spec->doc, "coll")->IsString()) {
      out_coll = Find(out_spec->doc, "coll")->s;
      if (const Value* d = Find(out_spec->doc, "db"); d != nullptr && d->IsString()) out_db = d->s;
    } else {
      Throw(16990, "$out only supports a string or object argument");
    }
    Store::CheckDatabaseName(out_db);
    Store::CheckCollectionName(out_coll);
  }

  // Validate every stage before reading.
  std::vector<Document> docs;
  static const Document kEmpty;
  std::vector<std::unique_ptr<Matcher>> matchers;
  for (const auto& stage : pipeline->arr) {
    const std::string& name = stage.doc.front().key;
    const Value& arg = stage.doc.front().value;
    if (name == "$match") {
      if (!arg.IsDoc()) Throw(15959, "the match filter must be an expression in an object");
      matchers.push_back(std::make_unique<Matcher>(arg.doc, collation.get()));
    } else if (name == "$sort") {
      if (!arg.IsDoc() || arg.doc.empty()) Throw(15976, "$sort stage must have at least one sort key");
      SortOrder check(arg.doc);
    } else if (name == "$limit" || name == "$skip") {
      int64_t n = 0;
      if (!arg.AsInt64(&n) || n < 0 || (name == "$limit" && n == 0)) Throw(15958, name + " must be a positive number");
    } else if (name == "$count") {
      if (!arg.IsString() || arg.s.empty() || arg.s[0] == '$' || arg.s.find('.') != std::string::npos) {
        Throw(40156, "the count field must be a non-empty string without '$' or '.'");
      }
    } else if (name != "$group" && name != "$project" && name != "$set" && name != "$addFields" && name != "$unset" &&
               name != "$replaceWith" && name != "$replaceRoot" && name != "$out") {
      Throw(40324, "Unrecognized pipeline stage name: '" + name + "'");
    }
  }
  bool per_document = out_spec != nullptr;
  bool only_matches = true;
  for (size_t k = 0; k + 1 < pipeline->arr.size() && per_document; ++k) {
    const std::string& name = pipeline->arr[k].doc.front().key;
    per_document = name == "$match" || name == "$set" || name == "$addFields" || name == "$unset" ||
                   name == "$project" || name == "$replaceWith" || name == "$replaceRoot";
    only_matches = only_matches && name == "$match";
  }
  if (per_document) return StreamOut(cmd, dbname, coll, out_db, out_coll, *pipeline, matchers, only_matches);
  {
    Lock l = LockDb(store_, dbname, false);
    if (l.db != nullptr) {
      if (auto c = l.db->GetCollection(coll)) {
        l.db->Scan(*c, false, [&](int64_t, const uint8_t* data, size_t size) {
          docs.push_back(ParseStored(data, size));
          return true;
        });
      }
    }
  }
  size_t match_index = 0;
  for (const auto& stage : pipeline->arr) {
    const std::string& name = stage.doc.front().key;
    const Value& arg = stage.doc.front().value;
    if (name == "$match") {
      const Matcher& m = *matchers[match_index++];
      std::erase_if(docs, [&](const Document& d) { return !m.Matches(d); });
    } else if (name == "$sort") {
      SortOrder(arg.doc).Sort(&docs, collation.get());
    } else if (name == "$limit") {
      int64_t n = 0;
      arg.AsInt64(&n);
      if (docs.size() > static_cast<size_t>(n)) docs.resize(static_cast<size_t>(n));
    } else if (name == "$skip") {
      int64_t n = 0;
      arg.AsInt64(&n);
      docs.erase(docs.begin(), docs.begin() + static_cast<ptrdiff_t>(std::min(docs.size(), static_cast<size_t>(n))));
    } else if (name == "$group") {
      docs = Group(arg, std::move(docs));
    } else if (name == "$count") {
      size_t n = docs.size();
      docs.clear();
      if (n > 0) docs.push_back(Document{Field{arg.s, Value::Int32(static_cast<int32_t>(n))}});
    } else if (name == "$out") {
      break;
    } else {
      for (auto& d : docs) ApplyTransformStage(stage.doc.front(), &d);
    }
  }
  if (out_spec == nullptr) return CursorReply(Ns(dbname, coll), std::move(docs), batch_size, false);

  // $out: build the new contents under a fresh name and swap it in within one
  // transaction, so a failure leaves the target as it was.
  Lock l = LockDb(store_, out_db, true);
  Database::Transaction txn(*l.db);
  std::string ns = Ns(out_db, out_coll);
  std::string temp_name = "tmp.agg_out." + std::to_string(std::random_device{}());
  CollectionInfo temp = l.db->CreateCollection(temp_name);
  for (auto& d : docs) {
    if (Find(d, "_id") == nullptr) d.insert(d.begin(), Field{"_id", NewObjectId()});
    IdFirst(&d);
    InsertDoc(*l.db, temp, ns, d);
  }
  if (auto old = l.db->GetCollection(out_coll)) l.db->DropCollection(*old);
  l.db->RenameCollection(temp, out_coll);
  txn.Commit();
  return CursorReply(Ns(dbname, coll), {}, batch_size, false);
}

Document Service::StreamOut(const Document& cmd, const std::string& dbname, const std::string& coll,
                            const std::string& out_db, const std::string& out_coll, const Value& pipeline,
                            const std::vector<std::unique_ptr<Matcher>>& matchers, bool only_matches) {
  // Documents flow one at a time from the source into a fresh collection
  // that replaces the target in one transaction: the source's size never sits
  // in memory, and a failure leaves the target as it was.
  std::shared_ptr<Database> dst = store_.Get(out_db, true);
  std::shared_ptr<Database> src = out_db == dbname ? dst : store_.Get(dbname, false);
  std::string ns = Ns(out_db, out_coll);
  std::vector<std::string> fields;
  for (const auto& m : matchers) {
    for (auto& f : m->TopLevelFields()) {
      if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(std::move(f));
    }
  }
  if (std::find(fields.begin(), fields.end(), "_id") == fields.end()) fields.push_back("_id");
  auto run = [&] {
    Database::Transaction txn(*dst);
    std::string temp_name = "tmp.agg_out." + std::to_string(std::random_device{}());
    CollectionInfo temp = dst->CreateCollection(temp_name);
    std::optional<CollectionInfo> source;
    if (src != nullptr) source = src->GetCollection(coll);
    if (source) {
      Document doc;
      std::string error;
      src->Scan(*source, false, [&](int64_t, const uint8_t* data, size_t size) {
        if (only_matches) {
          // Copied as stored: only the fields the filters read are decoded.
          if (!ParseBsonFields(data, size, fields, &doc, &error)) {
            Throw(code::kInternalError, "stored document is corrupt: " + error);
          }
          for (const auto& m : matchers) {
            if (!m->Matches(doc)) return true;
          }
          const Value* id = Find(doc, "_id");
          if (!dst->Insert(temp, IdKey(*id), std::string_view(reinterpret_cast<const char*>(data), size))) {
            ThrowDuplicate(ns, *id);
          }
          return true;
        }
        doc = ParseStored(data, size);
        size_t match_index = 0;
        for (size_t k = 0; k + 1 < pipeline.arr.size(); ++k) {
          const Field& stage = pipeline.arr[k].doc.front();
          if (stage.key == "$match") {
            if (!matchers[match_index++]->Matches(doc)) return true;
          } else {
            ApplyTransformStage(stage, &doc);
          }
        }
        if (Find(doc, "_id") == nullptr) doc.insert(doc.begin(), Field{"_id", NewObjectId()});
        IdFirst(&doc);
        InsertDoc(*dst, temp, ns, doc);
        return true;
      });
    }
    if (auto old = dst->GetCollection(out_coll)) dst->DropCollection(*old);
    dst->RenameCollection(temp, out_coll);
    txn.Commit();
  };
  if (src == nullptr || src == dst) {
    std::lock_guard lock(dst->mutex());
    run();
  } else {
    std::scoped_lock lock(src->mutex(), dst->mutex());
    run();
  }
  const Document* cursor_opts = DocArg(cmd, "cursor");
  int64_t batch_size = cursor_opts != nullptr ? IntArg(*cursor_opts, "batchSize", -1) : -1;
  return CursorReply(Ns(dbname, coll), {}, batch_size, false);
}

Document Service::CountCmd(const Document& cmd, const std::string& dbname) {
  const std::string& coll = CollectionArg(cmd);
  static const Document kEmpty;
  const Document* query = DocArg(cmd, "query");
  int64_t skip = IntArg(cmd, "skip", 0);
  int64_t limit = IntArg(cmd, "limit", 0);
  if (skip < 0) Throw(code::kBadValue, "skip value is negative in count query");
  if (limit < 0) limit = limit == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -limit;
  auto collation = CollationArg(cmd);
  Matcher check(query != nullptr ? *query : kEmpty, collation.get());
  int64_t n = 0;
  Lock l = LockDb(store_, dbname, false);
  if (l.db != nullptr) {
    if (auto c = l.db->GetCollection(coll)) {
      if (query == nullptr || query->empty()) {
        n = l.db->Count(*c);
      } else {
        n = static_cast<int64_t>(Select(*l.db, *c, *query, collation.get()).size());
      }
    }
  }
  n = std::max<int64_t>(0, n - skip);
  if (limit > 0) n = std::min(n, limit);
  return Ok({Field{"n", n <= INT32_MAX ? Value::Int32(static_cast<int32_t>(n)) : Value::Int64(n)}});
}

Document Service::Distinct(const Document& cmd, const std::string& dbname) {
  const std::string& coll = CollectionArg(cmd);
  const Value* key = Find(cmd, "key");
  if (key == nullptr || !key->IsString()) Throw(code::kTypeMismatch, "BSON field 'distinct.key' must be a string");
  static const Document kEmpty;
  const Document* query = DocArg(cmd, "query");
  auto collation = CollationArg(cmd);
  Value values = Value::Arr({});
  std::vector<std::string> path = SplitPath(key->s);
  Lock l = LockDb(store_, dbname, false);
  if (l.db != nullptr) {
    if (auto c = l.db->GetCollection(coll)) {
      for (const auto& row : Select(*l.db, *c, query != nullptr ? *query : kEmpty, collation.get())) {
        std::vector<PathValue> vals;
        bool missing = false;
        CollectPath(row.doc, path, &vals, &missing);
        for (const auto& pv : vals) {
          if (pv.value->IsArray() && !pv.from_array) continue;
          bool seen = std::any_of(values.arr.begin(), values.arr.end(),
                                  [&](const Value& e) { return Compare(e, *pv.value, collation.get()) == 0; });
          if (!seen) values.arr.push_back(*pv.value);
        }
      }
    }
  }
  std::stable_sort(values.arr.begin(), values.arr.end(),
                   [&](const Value& a, const Value& b) { return Compare(a, b, collation.get()) < 0; });
  return Ok({Field{"values", std::move(values)}});
}

Document Service::Create(const Document& cmd, const std::string& dbname) {
  const std::string& coll = CollectionArg(cmd);
  Lock l = LockDb(store_, dbname, true);
  Database::Transaction txn(*l.db);
  if (l.db->GetCollection(coll)) {
    Throw(code::kNamespaceExists, "Collection " + Ns(dbname, coll) + " already exists.");
  }
  l.db->CreateCollection(coll);
  txn.Commit();
  return Ok();
}

Document Service::Drop(const Document& cmd, const std::string& dbname) {
  const std::string& coll = CollectionArg(cmd);
  Lock l = LockDb(store_, dbname, false);
  std::optional<CollectionInfo> c;
  if (l.db != nullptr) c = l.db->GetCollection(coll);
  if (!c) Throw(code::kNamespaceNotFound, "ns not found");
  Database::Transaction txn(*l.db);
  l.db->DropCollection(*c);
  txn.Commit();
  return Ok({Field{"nIndexesWas", Value::Int32(1)}, Field{"ns", Value::String(Ns(dbname, coll))}});
}

Document Service::DropDatabase(const std::string& dbname) {
  Lock l = LockDb(store_, dbname, false);
  if (l.db != nullptr) {
    Database::Transaction txn(*l.db);
    for (const auto& c : l.db->ListCollections()) l.db->DropCollection(c);
    txn.Commit();
  }
  return Ok({Field{"dropped", Value::String(dbname)}});
}

Document Service::ListCollections(const Document& cmd, const std::string& dbname) {
  static const Document kEmpty;
  const Document* filter = DocArg(cmd, "filter");
  bool name_only = BoolArg(cmd, "nameOnly");
  const Document* cursor_opts = DocArg(cmd, "cursor");
  int64_t batch_size = cursor_opts != nullptr ? IntArg(*cursor_opts, "batchSize", -1) : -1;
  Matcher matcher(filter != nullptr ? *filter : kEmpty, nullptr);
  std::vector<CollectionInfo> colls;
  {
    Lock l = LockDb(store_, dbname, false);
    if (l.db != nullptr) colls = l.db->ListCollections();
  }
  std::vector<Document> docs;
  for (const auto& c : colls) {
    if (c.name.starts_with("tmp.agg_out.")) continue;
    Value uuid;
    uuid.type = Type::kBinary;
    uuid.i = 4;
    uuid.s = c.uuid;
    Document full{Field{"name", Value::String(c.name)}, Field{"type", Value::String("collection")},
                  Field{"options", Value::Doc({})},
                  Field{"info", Value::Doc({Field{"readOnly", Value::Bool(false)}, Field{"uuid", uuid}})},
                  Field{"idIndex", Value::Doc({Field{"v", Value::Int32(2)},
                                               Field{"key", Value::Doc({Field{"_id", Value::Int32(1)}})},
                                               Field{"name", Value::String("_id_")}})}};
    if (!matcher.Matches(full)) continue;
    if (name_only) {
      docs.push_back(Document{full[0], full[1]});
    } else {
      docs.push_back(std::move(full));
    }
  }
  return CursorReply(dbname + ".$cmd.listCollections", std::move(docs), batch_size, false);
}

Document Service::ListDatabases(const Document& cmd) {
  bool name_only = BoolArg(cmd, "nameOnly");
  Value dbs = Value::Arr({});
  for (const auto& name : store_.DatabaseNames()) {
    auto db = store_.Get(name, false);
    if (db == nullptr) continue;
    std::lock_guard lock(db->mutex());
    if (db->ListCollections().empty()) continue;
    Document entry{Field{"name", Value::String(name)}};
    if (!name_only) {
      entry.push_back(Field{"sizeOnDisk", Value::Int64(0)});
      entry.push_back(Field{"empty", Value::Bool(false)});
    }
    dbs.arr.push_back(Value::Doc(std::move(entry)));
  }
  Document reply{Field{"databases", std::move(dbs)}};
  if (!name_only) reply.push_back(Field{"totalSize", Value::Int64(0)});
  return Ok(std::move(reply));
}

Document Service::ListIndexes(const Document& cmd, const std::string& dbname) {
  const std::string& coll = CollectionArg(cmd);
  {
    Lock l = LockDb(store_, dbname, false);
    if (l.db == nullptr || !l.db->GetCollection(coll)) {
      Throw(code::kNamespaceNotFound, "ns does not exist: " + Ns(dbname, coll));
    }
  }
  std::vector<Document> docs{Document{Field{"v", Value::Int32(2)},
                                      Field{"key", Value::Doc({Field{"_id", Value::Int32(1)}})},
                                      Field{"name", Value::String("_id_")}}};
  return CursorReply(Ns(dbname, coll), std::move(docs), -1, false);
}

Document Service::RenameCollection(const Document& cmd, const std::string& dbname) {
  if (dbname != "admin") Throw(code::kUnauthorized, "renameCollection may only be run against the admin database.");
  const Value& from = cmd.front().value;
  const Value* to = Find(cmd, "to");
  if (!from.IsString() || to == nullptr || !to->IsString()) {
    Throw(code::kTypeMismatch, "renameCollection needs string namespaces in 'renameCollection' and 'to'");
  }
  auto split = [](const std::string& ns, std::string* db, std::string* coll) {
    size_t dot = ns.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == ns.size()) {
      Throw(code::kInvalidNamespace, "Invalid namespace specified '" + ns + "'");
    }
    *db = ns.substr(0, dot);
    *coll = ns.substr(dot + 1);
    Store::CheckDatabaseName(*db);
    Store::CheckCollectionName(*coll);
  };
  std::string from_db, from_coll, to_db, to_coll;
  split(from.s, &from_db, &from_coll);
  split(to->s, &to_db, &to_coll);
  bool drop_target = BoolArg(cmd, "dropTarget");
  if (from.s == to->s) Throw(code::kIllegalOperation, "Can't rename a collection to itself");

  std::shared_ptr<Database> src = store_.Get(from_db, false);
  if (src == nullptr) Throw(code::kNamespaceNotFound, "Source collection " + from.s + " does not exist");
  if (from_db == to_db) {
    std::lock_guard lock(src->mutex());
    auto c = src->GetCollection(from_coll);
    if (!c) Throw(code::kNamespaceNotFound, "Source collection " + from.s + " does not exist");
    Database::Transaction txn(*src);
    if (auto existing = src->GetCollection(to_coll)) {
      if (!drop_target) Throw(code::kNamespaceExists, "target namespace exists");
      src->DropCollection(*existing);
    }
    src->RenameCollection(*c, to_coll);
    txn.Commit();
    return Ok();
  }
  // Across databases: copy into the target, then drop the source. Two files
  // cannot share one transaction; the target is complete before the source
  // goes away.
  std::shared_ptr<Database> dst = store_.Get(to_db, true);
  std::scoped_lock lock(src->mutex(), dst->mutex());
  auto c = src->GetCollection(from_coll);
  if (!c) Throw(code::kNamespaceNotFound, "Source collection " + from.s + " does not exist");
  {
    Database::Transaction txn(*dst);
    if (auto existing = dst->GetCollection(to_coll)) {
      if (!drop_target) Throw(code::kNamespaceExists, "target namespace exists");
      dst->DropCollection(*existing);
    }
    CollectionInfo target = dst->CreateCollection(to_coll);
    src->Scan(*c, false, [&](int64_t, const uint8_t* data, size_t size) {
      Document d = ParseStored(data, size);
      dst->Insert(target, IdKey(d.front().value), std::string_view(reinterpret_cast<const char*>(data), size));
      return true;
    });
    txn.Commit();
  }
  Database::Transaction txn(*src);
  src->DropCollection(*c);
  txn.Commit();
  return Ok();
}

}  // namespace brivantelo::docstore
