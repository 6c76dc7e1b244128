/*
 * Carries out insert, update, delete and findAndModify. Each checks its arguments, then takes the
 * database's writer and opens a transaction, applies its statements and commits once. Work that
 * needs no writer, such as encoding documents and parsing updates, is done beforehand where
 * possible, since other writers wait meanwhile. In the batch commands a CommandError from a
 * statement becomes a writeErrors entry, and what succeeded before it is still committed; in
 * findAndModify it fails the command. Each transaction is declared after its lock, so it ends
 * before the writer is released.
 */
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docstore/commands.h"
#include "docstore/commands/support.h"
#include "docstore/index_key.h"
#include "docstore/update.h"

namespace brivantelo::docstore {

Document Service::Insert(const Document& cmd, const std::string& dbname) {
  CheckFields(cmd, "insert", {"documents", "ordered", "bypassDocumentValidation"});
  const std::string& coll = CollectionArg(cmd);
  const std::vector<Value>& docs = ArrayArg(cmd, "documents");
  if (docs.size() > static_cast<size_t>(kMaxWriteBatchSize)) {
    Throw(ErrorCode::kInvalidLength, "Write batch sizes must be between 1 and 100000. Got " +
                                         std::to_string(docs.size()) + " operations.");
  }
  // Absent means ordered; otherwise truthiness decides, so ordered: 0 is unordered.
  bool ordered = Find(cmd, "ordered") == nullptr || Find(cmd, "ordered")->Truthy();
  std::string ns = Ns(dbname, coll);
  // Each document is made ready to store (its _id, its key, its bytes)
  // before the writer is taken, which every other writer waits for; a fault
  // is reported where the document's turn comes, so that an ordered batch
  // reports none beyond its first.
  struct Ready {
    std::optional<Value> id;
    std::string key;
    std::string body;
    // Stays empty when the collection has no indexes yet, when the document is faulty or when
    // making the rows failed; Insert is then given a null pointer.
    std::optional<Database::IndexRows> rows;
    std::exception_ptr fault;
  };
  std::vector<Ready> ready(docs.size());
  for (size_t k = 0; k < docs.size(); ++k) {
    Ready& r = ready[k];
    try {
      if (!docs[k].IsDoc()) Throw(ErrorCode::kTypeMismatch, "document to insert must be an object");
      // A copy, because the command is const and the _id may have to be added or moved.
      Document doc = docs[k].doc;
      if (Find(doc, "_id") == nullptr) {
        // Put first, since the lines below take doc.front() to be the _id.
        doc.insert(doc.begin(), Field{"_id", NewObjectId()});
      } else {
        IdFirst(&doc);
      }
      // The first check to fail decides which error the document reports, so the order of these
      // checks shows in replies.
      CheckStorableKeys(doc);
      r.id = doc.front().value;
      CheckId(*r.id);
      CheckDocumentSize(doc);
      r.key = IdKey(*r.id);
      r.body = ToBson(doc);
    } catch (const CommandError&) {
      // Only a CommandError is kept for the document's turn; anything else, such as running out of
      // memory, ends the whole command before the writer is taken.
      r.fault = std::current_exception();
    }
  }
  // Their index rows too, by the indexes a snapshot sees (the writer makes
  // them again if the collection's indexes changed meanwhile).
  try {
    // The snapshot lives only inside this try, so it is gone before the writer is taken. The
    // collection may not exist yet, and then there are no rows to prepare.
    ReadView r = ReadDb(store_, dbname);
    const CollectionInfo* seen = r.db != nullptr ? r->FindCollection(coll) : nullptr;
    if (seen != nullptr && seen->indexes != nullptr && !seen->indexes->empty()) {
      for (Ready& doc : ready) {
        // If this throws, the documents before it keep their rows and the rest go without; each
        // document is looked at on its own later, so the mix does no harm.
        if (!doc.fault) doc.rows = Database::MakeIndexRows(*seen, doc.body);
      }
    }
  } catch (const CommandError&) {
    // Left to the writer.
  }
  Lock l = LockDb(store_, dbname, true);
  Database::Transaction txn(*l.db);
  CollectionInfo c = l.db->GetOrCreate(coll);
  int32_t n = 0;
  Value errors = Value::Arr({});
  for (size_t k = 0; k < docs.size(); ++k) {
    Ready& r = ready[k];
    try {
      // Brings a fault from the preparation into the same catch as a failed insert. With three
      // documents of which the second is faulty, an ordered batch gives n 1 and an error with
      // index 1 and never tries the third; an unordered one goes on and gives n 2.
      if (r.fault) std::rethrow_exception(r.fault);
      if (!l.db->Insert(c, r.key, r.body, r.rows ? &*r.rows : nullptr)) ThrowDuplicate(ns, *r.id);
      ++n;
    } catch (const CommandError& e) {
      errors.arr.push_back(WriteError(k, e));
      if (ordered) break;
    }
  }
  // Reached after an ordered batch breaks off too, so the documents before the fault are kept.
  txn.Commit();
  Document reply{Field{"n", Value::Int32(n)}};
  if (!errors.arr.empty()) reply.push_back(Field{"writeErrors", std::move(errors)});
  // ok is 1 even with writeErrors present: the command itself ran, and clients must look at the
  // list.
  return Ok(std::move(reply));
}

namespace {

// A lone update of one document by _id, worked out on a snapshot.
struct UpdateAhead {
  // Lets the writer tell that the name now belongs to another collection, whose rids mean nothing
  // here.
  int64_t collection = 0;
  int64_t rid = 0;
  std::string key;
  std::string stored;  // the document as the snapshot holds it
  std::string after;
  // False when the update leaves the document as it was: it then counts as matched, but nothing is
  // written.
  bool modified = false;
};

// The statement {q: {_id: v, ...}, u} applied to the document a snapshot holds,
// so that the writer, once taken, has only to find that document unchanged
// and store the result; nullopt wherever the general path must decide
// (another shape, no such document, a fault, which it then reports).
std::optional<UpdateAhead> WorkOutAhead(Store& store, const std::string& dbname,
                                        const std::string& coll, const Document& stmt,
                                        const Update& update) {
  // Only q, u and a boolean false for multi or upsert are let through. A collation, a hint or
  // multi: true goes the general way, and so does multi: 0.
  for (const auto& f : stmt) {
    const bool plain_false = f.value.type == Type::kBool && f.value.i == 0;
    if (f.key != "q" && f.key != "u" && !((f.key == "multi" || f.key == "upsert") && plain_false))
      return std::nullopt;
  }
  const Value* q = Find(stmt, "q");
  if (q == nullptr || !q->IsDoc()) return std::nullopt;
  // Counted because Find yields a single field: with _id given twice, the lookup would follow one
  // condition only.
  const auto ids =
      std::count_if(q->doc.begin(), q->doc.end(), [](const Field& f) { return f.key == "_id"; });
  const Value* id = Find(q->doc, "_id");
  // The count is tested first, as id is null when there is no _id. Limiting the types keeps out
  // operator forms such as {_id: {$gt: 5}}, which are documents and not a value to look up.
  if (ids != 1 || (id->type != Type::kString && id->type != Type::kObjectId &&
                   id->type != Type::kInt32 && id->type != Type::kInt64)) {
    return std::nullopt;
  }
  try {
    ReadView r = ReadDb(store, dbname);
    if (r.db == nullptr) return std::nullopt;
    const CollectionInfo* c = r->FindCollection(coll);
    if (c == nullptr) return std::nullopt;
    UpdateAhead ahead;
    ahead.collection = c->id;
    ahead.key = IdKey(*id);
    Connection::IdRow row = r->RowById(*c, ahead.key);
    if (!row) return std::nullopt;
    ahead.rid = row.rid();
    // Copied, because the snapshot ends with this function while the bytes are still to be
    // compared under the writer.
    ahead.stored.assign(reinterpret_cast<const char*>(row.data()), row.size());
    Document doc = ParseStored(row.data(), row.size());
    // The filter may ask for more than the _id, as in {_id: 5, v: 2}. No collation is passed
    // because a statement with one was turned away above.
    if (!Matcher(q->doc, nullptr).Matches(doc)) return std::nullopt;
    // Encoded again from the decoded document rather than taken from the stored bytes, so that
    // both sides of the comparison went through ToBson and differ only by what the update did.
    const std::string before = ToBson(doc);
    update.Apply(&doc, false);
    IdFirst(&doc);
    ahead.after = ToBson(doc);
    ahead.modified = ahead.after != before;
    // An unchanged document is not checked, as it will not be written; the general path does the
    // same.
    if (ahead.modified) CheckDocumentSize(doc);
    return ahead;
  } catch (const CommandError&) {
    return std::nullopt;
  }
}

}  // namespace

// Has two routes under the writer: storing the result worked out ahead if its document is still
// the same, or else running each statement in full. The second must give a correct answer by
// itself, since the first may fall through to it.
Document Service::UpdateCmd(const Document& cmd, const std::string& dbname) {
  CheckFields(cmd, "update", {"updates", "ordered", "bypassDocumentValidation", "let"});
  const std::string& coll = CollectionArg(cmd);
  const std::vector<Value>& updates = ArrayArg(cmd, "updates");
  if (updates.size() > static_cast<size_t>(kMaxWriteBatchSize)) {
    Throw(ErrorCode::kInvalidLength, "Write batch sizes must be between 1 and 100000");
  }
  // A statement's unknown field (sort, on 6.0, among them) fails the whole
  // command before anything is written, as the server's parser does.
  for (const auto& stmt : updates) {
    // A statement that is not a document is passed over here and reported in its turn in the main
    // loop.
    if (stmt.IsDoc()) {
      CheckFields(
          stmt.doc, "update.updates",
          {"q", "u", "c", "arrayFilters", "multi", "upsert", "upsertSupplied", "collation", "hint"},
          false);
    }
  }
  bool ordered = Find(cmd, "ordered") == nullptr || Find(cmd, "ordered")->Truthy();
  std::string ns = Ns(dbname, coll);
  // Each statement's update is read before the writer is taken, as reading
  // it is a good part of the work and every other writer waits meanwhile; a
  // fault is reported where the statement runs, so that an ordered batch
  // reports none beyond its first.
  std::vector<std::optional<Update>> parsed(updates.size());
  std::vector<std::exception_ptr> unparsed(updates.size());
  for (size_t k = 0; k < updates.size(); ++k) {
    const Value* u = updates[k].IsDoc() ? Find(updates[k].doc, "u") : nullptr;
    if (u == nullptr) continue;
    try {
      parsed[k].emplace(*u);
    } catch (const CommandError&) {
      unparsed[k] = std::current_exception();
    }
  }
  // The commonest update, of one document by its _id, is worked out before the
  // writer is taken, which then only checks it byte for byte.
  std::optional<UpdateAhead> ahead;
  // A filled parsed[0] also proves that updates[0] is a document. A command with `let` goes the
  // general way.
  if (updates.size() == 1 && parsed[0] && Find(cmd, "let") == nullptr) {
    ahead = WorkOutAhead(store_, dbname, coll, updates[0].doc, *parsed[0]);
  }
  Lock l = LockDb(store_, dbname, true);
  Database::Transaction txn(*l.db);
  std::optional<CollectionInfo> c = l.db->GetCollection(coll);
  if (ahead && c && c->id == ahead->collection) {
    bool unchanged = false;
    {
      // The row is confined to this block so that it is let go before Replace writes to the same
      // document.
      Connection::IdRow row = l.db->RowById(*c, ahead->key);
      // The same bytes under the same rid mean that the filter's verdict and the update's result
      // from the snapshot still hold, so neither is worked out again.
      unchanged =
          row && row.rid() == ahead->rid &&
          std::string_view(reinterpret_cast<const char*>(row.data()), row.size()) == ahead->stored;
    }
    if (unchanged) {
      try {
        // Without a change the commit has nothing to store, and the reply says n 1 and nModified
        // 0.
        if (ahead->modified) l.db->Replace(*c, ahead->rid, ahead->after, ahead->stored);
        txn.Commit();
        return Ok({Field{"n", Value::Int32(1)},
                   Field{"nModified", Value::Int32(ahead->modified ? 1 : 0)}});
      } catch (const CommandError& e) {
        // Refused before anything was written; the general path reports it.
        if (e.code() != ErrorCode::kDuplicateKey) throw;
      }
    }
  }
  int32_t n = 0;
  int32_t modified = 0;
  Value upserted = Value::Arr({});
  Value errors = Value::Arr({});
  for (size_t k = 0; k < updates.size(); ++k) {
    try {
      if (!updates[k].IsDoc())
        Throw(ErrorCode::kTypeMismatch, "update statement must be an object");
      const Document& stmt = updates[k].doc;
      const Document* q = DocArg(stmt, "q");
      const Value* u = Find(stmt, "u");
      if (q == nullptr)
        Throw(ErrorCode::kFailedToParse,
              "BSON field 'update.updates.q' is missing but a required field");
      if (u == nullptr)
        Throw(ErrorCode::kFailedToParse,
              "BSON field 'update.updates.u' is missing but a required field");
      // Known to the field check above but refused here, so it is an error of this statement and
      // not of the whole command.
      if (Find(stmt, "arrayFilters") != nullptr)
        Throw(ErrorCode::kBadValue, "arrayFilters are not supported");
      bool multi = BoolArg(stmt, "multi");
      bool upsert = BoolArg(stmt, "upsert");
      // Comes after the tests for q and u, so a missing field is reported ahead of a malformed
      // update. Past this line parsed[k] is set.
      if (unparsed[k]) std::rethrow_exception(unparsed[k]);
      const Update& update = *parsed[k];
      if (multi && update.is_replacement()) {
        Throw(ErrorCode::kFailedToParse,
              "multi update is not supported for replacement-style update");
      }
      auto collation = CollationArg(stmt);
      // Validate the filter even when the collection is missing.
      Matcher check(*q, collation.get());
      std::vector<Row> rows;
      // A limit of 0 selects every match. The rows are all read before the first is changed, so an
      // update cannot make the scan meet the same document again.
      if (c) rows = Select(*l.db, *c, *q, collation.get(), Find(stmt, "collation"), multi ? 0 : 1);
      // A multi update that fails part-way keeps, and counts, the documents
      // it already changed.
      for (auto& row : rows) {
        std::string before = ToBson(row.doc);
        update.Apply(&row.doc, false);
        IdFirst(&row.doc);
        std::string after = ToBson(row.doc);
        // A document left as it was counts in n but not in nModified: if three match and one
        // already has the new value, the reply says 3 and 2.
        if (after != before) {
          CheckDocumentSize(row.doc);
          l.db->Replace(*c, row.rid, after, before);
          ++modified;
        }
        ++n;
      }
      if (rows.empty() && upsert) {
        Document doc = update.Upserted(*q);
        CheckStorableKeys(doc);
        // Created only when an upsert really stores something. c then holds the new collection for
        // the later statements of the batch.
        if (!c) c = l.db->CreateCollection(coll);
        InsertDoc(*l.db, *c, ns, doc);
        // An entry carries the statement's position, so an upsert by the second statement alone
        // gives index 1. The _id is read from the front of the document.
        upserted.arr.push_back(Value::Doc({Field{"index", Value::Int32(static_cast<int32_t>(k))},
                                           Field{"_id", doc.front().value}}));
        n += 1;
      }
    } catch (const CommandError& e) {
      errors.arr.push_back(WriteError(k, e));
      if (ordered) break;
    }
  }
  // What earlier statements wrote is kept, whether the loop ran to its end or stopped at an error.
  txn.Commit();
  Document reply{Field{"n", Value::Int32(n)}, Field{"nModified", Value::Int32(modified)}};
  if (!upserted.arr.empty()) reply.push_back(Field{"upserted", std::move(upserted)});
  if (!errors.arr.empty()) reply.push_back(Field{"writeErrors", std::move(errors)});
  return Ok(std::move(reply));
}

// Never creates the database. When it is missing, txn and c stay empty, yet each statement is
// still checked, so a malformed one is reported just as it would be with data present.
Document Service::DeleteCmd(const Document& cmd, const std::string& dbname) {
  CheckFields(cmd, "delete", {"deletes", "ordered", "let"});
  const std::string& coll = CollectionArg(cmd);
  const std::vector<Value>& deletes = ArrayArg(cmd, "deletes");
  for (const auto& stmt : deletes) {
    if (stmt.IsDoc())
      CheckFields(stmt.doc, "delete.deletes", {"q", "limit", "collation", "hint"}, false);
  }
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
      if (!deletes[k].IsDoc())
        Throw(ErrorCode::kTypeMismatch, "delete statement must be an object");
      const Document& stmt = deletes[k].doc;
      const Document* q = DocArg(stmt, "q");
      if (q == nullptr)
        Throw(ErrorCode::kFailedToParse,
              "BSON field 'delete.deletes.q' is missing but a required field");
      const Value* limit = Find(stmt, "limit");
      if (limit == nullptr)
        Throw(ErrorCode::kFailedToParse,
              "BSON field 'delete.deletes.limit' is missing but a required field");
      // The limit must be given: 0 deletes every match and 1 the first one found. A value such as
      // 2, or one that is no number, fails this statement.
      int64_t lim = 0;
      if (!limit->AsInt64(&lim) || (lim != 0 && lim != 1))
        Throw(ErrorCode::kFailedToParse,
              "The limit field in delete objects must be 0 or 1. Got " + ToText(*limit));
      auto collation = CollationArg(stmt);
      // Not used afterwards; building it makes a bad filter fail even when the next line skips the
      // statement for want of a collection.
      Matcher check(*q, collation.get());
      if (!c) continue;
      std::vector<Row> rows =
          Select(*l.db, *c, *q, collation.get(), Find(stmt, "collation"), lim == 1 ? 1 : 0);
      // The matches were gathered beforehand, so no scan is under way while rows are removed.
      for (const auto& row : rows) l.db->Delete(*c, row.rid);
      n += static_cast<int32_t>(rows.size());
    } catch (const CommandError& e) {
      errors.arr.push_back(WriteError(k, e));
      if (ordered) break;
    }
  }
  if (txn) txn->Commit();
  Document reply{Field{"n", Value::Int32(n)}};
  if (!errors.arr.empty()) reply.push_back(Field{"writeErrors", std::move(errors)});
  return Ok(std::move(reply));
}

// Changes or removes one document at most and returns it. There is no batch, so an error from any
// step leaves the function before the commit and becomes the command's reply.
Document Service::FindAndModify(const Document& cmd, const std::string& dbname) {
  CheckFields(cmd, "findAndModify",
              {"query", "fields", "sort", "hint", "collation", "arrayFilters", "remove", "update",
               "new", "upsert", "bypassDocumentValidation", "let"});
  const std::string& coll = CollectionArg(cmd);
  static const Document kEmpty;
  const Document* query = DocArg(cmd, "query");
  const Document* sort_spec = DocArg(cmd, "sort");
  const Document* fields = DocArg(cmd, "fields");
  const Value* update_spec = Find(cmd, "update");
  bool remove = BoolArg(cmd, "remove");
  bool upsert = BoolArg(cmd, "upsert");
  bool return_new = BoolArg(cmd, "new");
  // After this run of checks exactly one of remove and update is in force, which is what allows
  // update-> to be used below without a test.
  if (Find(cmd, "arrayFilters") != nullptr)
    Throw(ErrorCode::kBadValue, "arrayFilters are not supported");
  if (remove && update_spec != nullptr)
    Throw(ErrorCode::kFailedToParse, "Cannot specify both an update and remove=true");
  if (!remove && update_spec == nullptr)
    Throw(ErrorCode::kFailedToParse, "Either an update or remove=true must be specified");
  if (remove && upsert)
    Throw(ErrorCode::kFailedToParse, "Cannot specify both upsert=true and remove=true");
  if (remove && return_new)
    Throw(ErrorCode::kFailedToParse,
          "Cannot specify both new=true and remove=true; 'remove' always returns the deleted "
          "document");
  // Collation, sort, projection, update and filter are all built before the writer is taken, so a
  // malformed one fails without holding up other writers.
  auto collation = CollationArg(cmd);
  SortOrder sort(sort_spec != nullptr ? *sort_spec : kEmpty);
  Projection projection(fields != nullptr ? *fields : kEmpty);
  std::optional<Update> update;
  if (update_spec != nullptr) update.emplace(*update_spec);
  const Document& q = query != nullptr ? *query : kEmpty;
  Matcher check(q, collation.get());
  std::string ns = Ns(dbname, coll);

  // The database is created only if an upsert might need it; a plain update or a removal on a
  // missing one answers with n 0 and a null value.
  Lock l = LockDb(store_, dbname, update.has_value() && upsert);
  Value value = Value::Null();
  Document last_error;
  if (l.db == nullptr) {
    last_error = {Field{"n", Value::Int32(0)}};
    if (!remove) last_error.push_back(Field{"updatedExisting", Value::Bool(false)});
    return Ok({Field{"lastErrorObject", Value::Doc(std::move(last_error))},
               Field{"value", std::move(value)}});
  }
  Database::Transaction txn(*l.db);
  std::optional<CollectionInfo> c = l.db->GetCollection(coll);
  std::vector<Row> rows;
  bool sorted = false;
  // Asks for one row. If the plan serves the sort, that row is the answer; if not, Select returns
  // every match and SortRows keeps the first.
  if (c)
    rows = Select(*l.db, *c, q, collation.get(), Find(cmd, "collation"), 1, sort_spec, &sorted);
  if (!sorted) SortRows(&rows, sort, collation.get(), 1);
  if (!rows.empty()) {
    Row& row = rows.front();
    if (remove) {
      l.db->Delete(*c, row.rid);
      value = Value::Doc(projection.Apply(row.doc));
      last_error = {Field{"n", Value::Int32(1)}};
    } else {
      // Apply changes row.doc in place, so the old state is saved for the reply, which shows it
      // unless new is true.
      Document before = row.doc;
      update->Apply(&row.doc, false);
      IdFirst(&row.doc);
      CheckStorableKeys(row.doc);
      // Stored without comparing it to the old document; updatedExisting tells that a document
      // matched, not that it changed.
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
    // Without new the value stays null, as no document existed before the upsert; its _id is still
    // given under upserted.
    if (return_new) value = Value::Doc(projection.Apply(doc));
  } else {
    last_error = {Field{"n", Value::Int32(0)}};
    if (!remove) last_error.push_back(Field{"updatedExisting", Value::Bool(false)});
  }
  txn.Commit();
  return Ok({Field{"lastErrorObject", Value::Doc(std::move(last_error))},
             Field{"value", std::move(value)}});
}

}  // namespace brivantelo::docstore
