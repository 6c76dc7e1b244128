#pragma once

// RAII wrappers over the MongoDB C driver: the driver's global state, a
// client pool, and the database and collection operations the stores use.
//
// Errors: every failure of the driver becomes a base::Error whose text is the
// driver's (or the server's) message. A write refused for a duplicate key also
// matches ErrDuplicateKey, and an operation on a missing collection where the
// server reports "namespace not found" matches ErrNamespaceNotFound.
//
// Contexts: each operation fails with the context's error when the context is
// already done before it starts, waits for a pooled connection no longer than
// the context's deadline, and stops a cursor between documents when the
// context ends. The driver cannot interrupt a request already sent; its own
// socket and server-selection timeouts (from the URI) bound it.
//
// Thread-safety: Pool, Database and Collection are safe to share between
// threads; each operation borrows its own connection from the pool. A
// Database or Collection refers to its Pool and must not outlive it.

#include <bson/bson.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mongo/document.h"

// The driver's own struct tags, declared so that users of this header need no
// driver header. NOLINTBEGIN(bugprone-reserved-identifier)
struct _mongoc_client_pool_t;
struct _mongoc_client_t;
struct _mongoc_collection_t;
// NOLINTEND(bugprone-reserved-identifier)

namespace brivantelo::mongo {

// Matches a write refused because of a unique index (server code 11000).
extern const base::Error ErrDuplicateKey;
// Matches "ns not found" (server code 26), as dropping a missing collection.
extern const base::Error ErrNamespaceNotFound;
// Matches "index not found" (server code 27), as dropping a missing index.
extern const base::Error ErrIndexNotFound;

// The driver's process-wide state: initialised on first use, cleaned up when
// the process exits.
class Driver {
 public:
  static void Ensure();
};

class Pool;

// A connection borrowed from the pool, returned when the lease ends.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  _mongoc_client_t* client() const { return client_; }

 private:
  friend class Pool;
  Lease(_mongoc_client_pool_t* pool, _mongoc_client_t* client) : pool_(pool), client_(client) {}
  _mongoc_client_pool_t* pool_;
  _mongoc_client_t* client_;
};

class Pool {
 public:
  // Parses the URI and prepares the pool; no connection is made yet.
  static base::Result<std::unique_ptr<Pool>> Create(const std::string& uri);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Connects and runs {ping: 1} on `db`, retrying server selection until the
  // context's deadline (or the URI's server-selection timeout when the
  // context has none).
  base::Status Ping(const base::Context& ctx, const std::string& db);

  // Borrows a connection, waiting until one is free or the context ends.
  base::Result<Lease> Acquire(const base::Context& ctx);

 private:
  Pool() = default;
  struct UriDeleter {
    void operator()(void* uri) const;
  };
  std::unique_ptr<void, UriDeleter> uri_;
  _mongoc_client_pool_t* pool_ = nullptr;
};

struct FindOptions {
  const bson_t* sort = nullptr;
  const bson_t* projection = nullptr;
  const bson_t* collation = nullptr;
  int64_t limit = 0;  // 0: no limit
  int64_t skip = 0;
  // Documents per reply after the first; 0: as many as fit 16 MiB.
  int32_t batch_size = 0;
};

struct FindAndModifyOptions {
  const bson_t* sort = nullptr;
  const bson_t* projection = nullptr;
  bool upsert = false;
  bool return_new = false;  // the document after the update instead of before
};

struct UpdateResult {
  int64_t matched = 0;
  int64_t modified = 0;
  int64_t upserted = 0;
};

// Called for each document of a cursor; an error stops the iteration and is
// returned by the operation.
using DocumentCallback = std::function<base::Status(const bson_t& doc)>;

class Collection {
 public:
  Collection(Pool& pool, std::string db, std::string name)
      : pool_(&pool), db_(std::move(db)), name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // Another collection of the same database.
  Collection Sibling(std::string name) const { return Collection(*pool_, db_, std::move(name)); }

  // The same collection, whose single-document writes (InsertOne, UpdateOne,
  // ReplaceOne, DeleteOne, FindOneAndUpdate) the server may acknowledge
  // before they are on disk (writeConcern j: false). For writes that a
  // later journaled write of the same operation covers, or whose loss in a
  // crash the reader repairs; never for what the caller acknowledges.
  Collection WithoutJournal() const {
    Collection c = *this;
    c.journal_ = false;
    return c;
  }

  base::Status InsertOne(const base::Context& ctx, const bson_t& doc);
  // Ordered: stops at the first failure; documents inserted before it stay.
  base::Status InsertMany(const base::Context& ctx, const std::vector<Document>& docs);

  base::Status Find(const base::Context& ctx, const bson_t& filter, const FindOptions& options,
                    const DocumentCallback& each);
  base::Result<std::vector<Document>> FindAll(const base::Context& ctx, const bson_t& filter,
                                              const FindOptions& options = {});
  // The first matching document, or nothing.
  base::Result<std::optional<Document>> FindOne(const base::Context& ctx, const bson_t& filter,
                                                const FindOptions& options = {});

  // `update` is an update document ({$set: …}) or, for an aggregation
  // pipeline, an array document ({"0": {$set: …}, …}, as BCON_ARRAY builds).
  // Returns the document before or after the change, or nothing when none
  // matched (and none was upserted).
  base::Result<std::optional<Document>> FindOneAndUpdate(const base::Context& ctx,
                                                         const bson_t& filter, const bson_t& update,
                                                         const FindAndModifyOptions& options,
                                                         bool update_is_pipeline = false);

  base::Result<UpdateResult> UpdateOne(const base::Context& ctx, const bson_t& filter,
                                       const bson_t& update, bool upsert = false);
  base::Result<UpdateResult> UpdateMany(const base::Context& ctx, const bson_t& filter,
                                        const bson_t& update);
  base::Result<UpdateResult> ReplaceOne(const base::Context& ctx, const bson_t& filter,
                                        const bson_t& replacement, bool upsert = false);

  // The number of documents deleted.
  base::Result<int64_t> DeleteOne(const base::Context& ctx, const bson_t& filter);
  base::Result<int64_t> DeleteMany(const base::Context& ctx, const bson_t& filter);

  base::Result<int64_t> Count(const base::Context& ctx, const bson_t& filter);

  // `pipeline` is an array document of stages. A pipeline ending in $out
  // writes its result when the cursor is read, which this call does.
  base::Status Aggregate(const base::Context& ctx, const bson_t& pipeline,
                         const DocumentCallback& each);

  // ErrNamespaceNotFound when the collection does not exist.
  base::Status Drop(const base::Context& ctx);
  // Renames within the same database; `drop_target` replaces an existing
  // collection of the new name.
  base::Status Rename(const base::Context& ctx, const std::string& new_name, bool drop_target);

 private:
  template <typename Op>
  auto WithCollection(const base::Context& ctx, Op&& op) -> decltype(op(nullptr));
  // Adds the write concern of an unjournaled handle to a write's options.
  void AppendWriteConcern(bson_t* opts) const;

  Pool* pool_;
  std::string db_;
  std::string name_;
  bool journal_ = true;
};

class Database {
 public:
  Database(Pool& pool, std::string name) : pool_(&pool), name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  Pool& pool() const { return *pool_; }
  Collection collection(std::string name) const {
    return Collection(*pool_, name_, std::move(name));
  }

  // Runs a command and returns the server's reply; a reply with ok: 0 is an
  // error carrying the server's message.
  base::Result<Document> RunCommand(const base::Context& ctx, const bson_t& command);
  base::Status CreateCollection(const base::Context& ctx, const std::string& name);
  base::Result<std::vector<std::string>> ListCollectionNames(const base::Context& ctx);
  // Drops the whole database.
  base::Status Drop(const base::Context& ctx);

 private:
  Pool* pool_;
  std::string name_;
};

// Translates a driver error into a base::Error with the driver's message;
// duplicate keys and missing namespaces keep a recognisable identity.
base::Error ErrorFromBSON(const bson_error_t& error);

}  // namespace brivantelo::mongo
