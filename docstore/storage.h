#pragma once

// Durable storage: one SQLite file per database in the data directory, in WAL
// mode. Commits write their frames to the WAL; WaitDurable() then fsyncs the
// WAL, one fsync serving every transaction committed before it started (group
// commit). A write is acknowledged only after WaitDurable() returned true;
// checkpoints sync the WAL before and the database file after copying, so a
// frame is on disk in one of the two before it can be overwritten. A database
// file holds a `collections` catalogue, an `indexes` catalogue, one table per
// collection (rowid = natural order, never changed by updates; a unique
// canonical `_id` key; the BSON body) and one table per secondary index (the
// key of index_key.h and the document's rowid), kept in the transaction of
// the document write that changes them.
//
// Each database has one writer connection (the Database itself) and a pool
// of read-only connections handed out as Snapshots. A Snapshot reads the
// state of the last commit before it was taken, whatever the writer does
// meanwhile, so reads run in parallel with each other and with the writer.
//
// Thread-safety: Store is thread-safe. A Database's own reads and writes must
// be used only while holding its writer (mutex() or joining()); a write
// command holds it from its first read to its commit, which makes every write
// command atomic with respect to the others on that database. Read() is thread-safe and needs no
// lock; a Snapshot belongs to one thread at a time. Errors from SQLite are
// thrown as CommandError(InternalError).

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "docstore/collation.h"
#include "docstore/index_key.h"
#include "docstore/query.h"
#include "docstore/value.h"

namespace brivantelo::docstore {

// A secondary index as its collection's catalogue holds it.
struct IndexInfo {
  int64_t id = 0;
  std::string name;
  Document spec;  // {v, key, name, unique?, collation?} as listIndexes shows it
  std::vector<IndexField> fields;
  bool unique = false;
  Value collation_spec;  // null without a collation
  std::shared_ptr<const Collation> collation;
  // Some document gave it several keys (an array on an indexed path).
  bool multikey = false;
  // The top-level fields its keys are read from.
  std::vector<std::string> top_fields;
  // The inclusion of its paths (with _id only when it is one of them): what
  // each of its rows keeps of the document besides the key, so that a query
  // reading nothing else is answered from the index alone.
  std::shared_ptr<const Projection> values;
};

// Checks an index definition of createIndexes and builds the index it
// describes (id 0). Throws CommandError: 67 CannotCreateIndex for a key
// pattern or option this store does not support, BadValue, TypeMismatch.
IndexInfo IndexFromSpec(const Document& spec);

struct CollectionInfo {
  int64_t id = 0;
  std::string name;
  std::string uuid;  // 16 bytes
  // Its secondary indexes in the order they were created; never null in what a catalogue returns.
  std::shared_ptr<const std::vector<IndexInfo>> indexes;
};

using Visit = std::function<bool(int64_t rid, const uint8_t* data, size_t size)>;

// The reads of one SQLite connection to a database file.
class Connection {
 public:
  Connection(const std::string& path, bool read_only);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::optional<CollectionInfo> GetCollection(std::string_view name);
  std::vector<CollectionInfo> ListCollections();
  // Whether the collection (under any name) still exists.
  bool Exists(const CollectionInfo& c);

  // Visits documents in natural order (reverse when asked) until visit
  // returns false.
  void Scan(const CollectionInfo& c, bool reverse, const Visit& visit);
  // Visits the documents with a key of `index` in [lo, hi), in key order or
  // its reverse (documents with equal keys by rowid either way), until visit
  // returns false. A document with several keys in the range comes once per
  // key.
  void ScanIndex(const CollectionInfo& c, const IndexInfo& index, std::string_view lo,
                 std::string_view hi, bool reverse, const Visit& visit);
  // ScanIndex() reading the index alone, one row at a time while it lives,
  // so that a long scan may pause and go on later, on another thread (the
  // connection is its own meanwhile). Each row gives its values (the
  // document under index.values, as a BSON document), or nullptr and 0 for a
  // row whose document could not be given one (it passed 16 MiB or is not
  // well formed) and must be read whole.
  class ValueScan {
   public:
    ValueScan(Connection& conn, const IndexInfo& index, std::string_view lo, std::string_view hi,
              bool reverse);
    ~ValueScan();
    ValueScan(const ValueScan&) = delete;
    ValueScan& operator=(const ValueScan&) = delete;
    // False at the end of the range; the row's bytes last until the next call.
    bool Next(int64_t* rid, const uint8_t** data, size_t* size);

   private:
    Connection& conn_;
    sqlite3_stmt* s_;
  };
  // Visits the documents with an _id key in [lo, hi), in key order or its
  // reverse, with each one's key, until visit returns false; false when it
  // did.
  using KeyedVisit =
      std::function<bool(int64_t rid, std::string_view key, const uint8_t* data, size_t size)>;
  bool ScanIds(const CollectionInfo& c, std::string_view lo, std::string_view hi, bool reverse,
               const KeyedVisit& visit);
  // The same over a secondary index (ScanIndex()'s order), from just after
  // the row of after_key and after_rid when after_key is not empty (forward
  // only).
  bool ScanIndexKeyed(const CollectionInfo& c, const IndexInfo& index, std::string_view lo,
                      std::string_view hi, bool reverse, std::string_view after_key,
                      int64_t after_rid, const KeyedVisit& visit);
  // Whether the collection (under any name) still has this index.
  bool HasIndex(const CollectionInfo& c, int64_t index_id);
  // The document with this canonical _id key.
  std::optional<std::pair<int64_t, std::string>> FindById(const CollectionInfo& c,
                                                          std::string_view id_key);
  // The same lookup, visiting the stored body in place (false when none).
  bool VisitById(const CollectionInfo& c, std::string_view id_key, const Visit& visit);
  // The same lookup's row, read in place while it lives (ending it ends the
  // lookup): the commonest read, without a callback.
  class IdRow {
   public:
    IdRow(sqlite3_stmt* s, bool found) : s_(s), found_(found) {}
    ~IdRow();
    IdRow(const IdRow&) = delete;
    IdRow& operator=(const IdRow&) = delete;
    explicit operator bool() const { return found_; }
    int64_t rid() const { return sqlite3_column_int64(s_, 0); }
    const uint8_t* data() const { return static_cast<const uint8_t*>(sqlite3_column_blob(s_, 1)); }
    size_t size() const { return static_cast<size_t>(sqlite3_column_bytes(s_, 1)); }

   private:
    sqlite3_stmt* s_;
    bool found_;
  };
  IdRow RowById(const CollectionInfo& c, std::string_view id_key);
  // The collection by name without copying it; valid until this connection
  // next reloads its catalogue (for a snapshot, while the snapshot lives).
  const CollectionInfo* FindCollection(std::string_view name);
  // The stored body of the document at this rowid.
  std::optional<std::string> FindByRid(const CollectionInfo& c, int64_t rid);
  int64_t Count(const CollectionInfo& c);

  // What dbStats and collStats report: sizes in bytes.
  struct Sizes {
    int64_t count = 0;
    int64_t data_size = 0;     // the stored BSON bodies
    int64_t storage_size = 0;  // the pages of the collection's table
    std::vector<std::pair<std::string, int64_t>>
        index_sizes;  // "_id_" first, then in creation order
  };
  Sizes CollectionSizes(const CollectionInfo& c);
  // The bytes of a table's pages and how many of them are unused (nullopt
  // for a table that does not exist). Reads every page.
  struct PageUse {
    double bytes = 0;
    double unused = 0;
  };
  std::optional<PageUse> PagesOf(const std::string& table);
  // The pages the database file holds, in bytes.
  int64_t FileSize();
  // Copies into the database file what the WAL holds, as far as no reader
  // still needs the file's older pages; waits for nothing.
  void CopyLog();

 protected:
  using Catalogue = std::map<std::string, CollectionInfo, std::less<>>;

  sqlite3_stmt* Prepare(const std::string& sql);
  // A statement for one use, finalized when it goes: for statements that
  // name tables which are renamed and dropped soon after.
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  using OneUse = std::unique_ptr<sqlite3_stmt, Finalize>;
  OneUse PrepareOnce(const std::string& sql);
  void Exec(const std::string& sql);
  // Exec() of a statement without results through Prepare(): for the ones
  // run with every write, which would otherwise be parsed each time.
  void Step(const std::string& sql);
  void ForgetStatements(const std::string& table);
  void ForgetAllStatements();
  // The collections by name, read from the database once and again after
  // ForgetCatalogue().
  const Catalogue& GetCatalogue();
  void ForgetCatalogue() { catalogue_.reset(); }
  // PRAGMA user_version: the writer raises it with every change of the
  // catalogues, so that readers know when theirs is stale.
  int64_t CatalogueVersion();
  [[noreturn]] void Fail(std::string_view what);
  // Steps a statement whose columns are (rid, key, body) through visit;
  // fails naming `what` when SQLite does.
  bool StepKeyed(sqlite3_stmt* s, const KeyedVisit& visit, std::string_view what);

  sqlite3* db_ = nullptr;

 private:
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
  // The _id lookup of each collection, by collection id: the hottest
  // statement, found without building its text. Owned by statements_.
  std::map<int64_t, sqlite3_stmt*> by_id_;
  // ScanIds()' statements, forward and reverse, alike.
  std::map<std::pair<int64_t, bool>, sqlite3_stmt*> id_ranges_;
  std::optional<Catalogue> catalogue_;
};

class Database : public Connection {
 public:
  // Opens (creating) the file after checking it: a damaged one is refused
  // with a message naming it.
  Database(const std::string& path, std::string name);
  ~Database() override;

  const std::string& name() const { return name_; }

  // The writer, as a lockable. Write commands take it through joining()
  // instead: while one holds it and others wait, its transaction is left
  // open for them (a group), each command's writes inside a savepoint of
  // their own, so that one COMMIT and one sync serve them all; a command
  // that fails rolls back its savepoint alone. The group commits when its
  // last holder leaves with no command waiting, or once it is large or old
  // enough, and also when mutex() is locked, so that every other holder
  // (folds, packs, catalogue moves) finds no transaction open and commits
  // its own at once as before.
  class Writer {
   public:
    explicit Writer(Database& db, bool joins) : db_(db), joins_(joins) {}
    void lock();
    bool try_lock();
    void unlock();

   private:
    Database& db_;
    bool joins_;
  };
  Writer& mutex() { return mu_; }
  Writer& joining() { return joining_; }

  // A transaction around several writes; rolled back unless committed.
  // Commit() records the commit in the calling thread's pending list, which
  // SyncPending() makes durable once the database locks are released; in a
  // group, the commit is that of the group, made when the group commits.
  class Transaction {
   public:
    explicit Transaction(Database& db);
    ~Transaction();
    void Commit();

   private:
    Database& db_;
    bool joined_ = false;  // inside a savepoint of a group's transaction
    bool done_ = false;
  };

  // Write transactions committed so far by every database, and the SQLite
  // commits that made them (fewer when groups shared one).
  struct CommitCounts {
    int64_t writes = 0;
    int64_t commits = 0;
  };
  static CommitCounts Commits();

  // A read-only connection from the pool, inside one read transaction: a
  // state no older than the last commit counted before Read() was called
  // (every acknowledged write). Returns the connection to the pool when
  // destroyed.
  class Snapshot {
   public:
    Snapshot(Snapshot&& other) noexcept;
    Snapshot& operator=(Snapshot&&) = delete;
    ~Snapshot();
    Connection& operator*() const { return *view_; }
    Connection* operator->() const { return view_; }

   private:
    friend class Database;
    class Reader;
    Snapshot(Database& db, std::unique_ptr<Reader> conn);
    Database* db_;
    std::unique_ptr<Reader> conn_;
    Connection* view_;
  };
  // Waits while every pooled connection is taken.
  Snapshot Read();

  // Creates the collection; the caller checks it does not exist.
  CollectionInfo CreateCollection(std::string_view name);
  CollectionInfo GetOrCreate(std::string_view name);
  void DropCollection(const CollectionInfo& c);
  void RenameCollection(const CollectionInfo& c, std::string_view new_name);

  // The rows a document adds to the indexes of c, which need no writer: made
  // from a snapshot's catalogue before the writer is taken, they are used
  // while the collection still has those indexes.
  struct IndexRows {
    std::vector<int64_t> index_ids;
    std::vector<std::vector<std::string>> keys;
    std::vector<std::optional<std::string>> values;
    std::vector<bool> several;  // the document gave the index several keys
  };
  // Throws InternalError for a body that is not well formed.
  static IndexRows MakeIndexRows(const CollectionInfo& c, std::string_view body);

  // False when a document with this _id exists already; throws DuplicateKey
  // (naming the index) when a unique index has the document's key, leaving
  // the collection as it was. `rows`: MakeIndexRows() of the body, if made.
  bool Insert(const CollectionInfo& c, std::string_view id_key, std::string_view body,
              const IndexRows* rows = nullptr);
  // Throws DuplicateKey as Insert() does, leaving the document as it was.
  // `old_body`, when the caller holds it, is the document's present content
  // (spares reading it again for the index keys it drops).
  void Replace(const CollectionInfo& c, int64_t rid, std::string_view body,
               std::string_view old_body = {});
  void Delete(const CollectionInfo& c, int64_t rid);

  // Builds the index over the collection's documents and records it; throws
  // DuplicateKey when a unique index meets a key twice. The caller checks
  // that no index of that name or key pattern exists.
  void CreateIndex(const CollectionInfo& c, const IndexInfo& index);
  void DropIndex(const CollectionInfo& c, const IndexInfo& index);

  // Folds the WAL into the database file.
  void Checkpoint();
  // Called every few hundred milliseconds by one thread: while commits come,
  // copies the WAL into the database file on a connection of its own (the
  // writer goes on meanwhile) and makes the WAL start over once it has grown
  // past kWalBound; folds and empties it once no commit came since the last
  // call. Takes the writer between two commands for that, and waits at most
  // kFoldWait for readers (it tries again at the next call).
  void FoldLog();
  // Called every few hundred milliseconds by one thread, which it holds for
  // a slice of time at most: writes again, in key order, an index whose
  // pages are mostly empty, in steps that each hold the writer a couple of
  // milliseconds and leave it to waiting writes between them. Readers see
  // the index as it was until the last step puts the packed copy in its
  // place; a crash in between leaves the copy to be emptied after the file
  // opens again.
  void Housekeep(const std::stop_token& stop);

  // Blocks until every commit up to `seq` is on disk; false when fsync failed.
  // Call without holding mutex().
  bool WaitDurable(uint64_t seq);
  // Makes the commits of this thread's transactions durable, waiting first
  // for the groups they are in to commit; false when a group's commit or an
  // fsync failed (the writes must then not be acknowledged). Call without
  // holding the writer.
  static bool SyncPending();
  // Waits only for this thread's groups to commit, leaving the fsync to the
  // next SyncPending() of any thread: the WAL is one file written in commit
  // order, so its next fsync covers them. False when a group's commit failed.
  static bool LeavePending();

  struct Group;

 private:
  // Throws, naming the file, when SQLite's quick_check finds damage.
  void CheckIntegrity();
  // The keys of a stored body for each index of c (one vector per index).
  std::vector<std::vector<std::string>> Keys(const CollectionInfo& c, std::string_view body);
  // Throws DuplicateKey when another document than `rid` holds a key that
  // `keys` adds to a unique index.
  void CheckUnique(const CollectionInfo& c, const std::vector<std::vector<std::string>>& keys,
                   const std::vector<std::vector<std::string>>* old_keys, int64_t rid,
                   std::string_view body);
  void AddKeys(const IndexInfo& index, const std::vector<std::string>& keys, int64_t rid,
               const std::optional<std::string>& values);
  // The row values of a stored body under index.values (nullopt where the
  // raw inclusion does not apply).
  static std::optional<std::string> RowValues(const IndexInfo& index, std::string_view body);
  void SetRowValues(const IndexInfo& index, int64_t rid, const std::optional<std::string>& values);
  // Gives the index tables of files from before row values their column and
  // fills it.
  void AddMissingRowValues();
  void RemoveKeys(const IndexInfo& index, const std::vector<std::string>& keys, int64_t rid);
  void MarkMultikey(const CollectionInfo& c, const IndexInfo& index);
  // Adds the keys of every document of c to the (empty) table of `index`;
  // true when some document gave several keys. Throws DuplicateKey.
  bool FillIndex(const CollectionInfo& c, const IndexInfo& index);
  // The ids of the catalogue `table`'s rows whose `column` is not `format`;
  // the column is added first to a file from before it (which holds format 1).
  std::vector<int64_t> StaleFormatIds(const std::string& table, const std::string& column,
                                      int format);
  // Builds again the index tables whose keys are of an older format.
  void RebuildStaleIndexes();
  // Keys again the collection tables whose _id keys are of an older format.
  void RekeyStaleCollections();
  void BumpCatalogueVersion();
  // Housekeep()'s steps, each under the writer in a transaction of its own.
  struct Pack;
  // The id of an index written since its last look whose pages are mostly
  // empty, looked at on a connection of its own.
  std::optional<int64_t> FindSparseIndex();
  void StartPack(int64_t index_id);
  // Copies the next rows; the last step also swaps the tables.
  void CopyPackRows();
  void AbandonPack();
  // Deletes the first rows of the first doomed table, and drops it once empty.
  void EmptyDoomedTable();
  void Release(std::unique_ptr<Snapshot::Reader> conn);
  // Closes the read transactions of the pooled connections not in use.
  void EndIdleSnapshots();

  // Under the writer: whether the group, if one is open, stays open for the
  // next holder.
  bool KeepGroupOpen() const;
  // Under the writer: commits (or rolls back) the open group and tells its
  // members.
  void CommitGroup(bool commit = true);

  std::string name_;
  std::string path_;
  std::string wal_path_;
  std::mutex writer_mu_;
  Writer mu_{*this, false};
  Writer joining_{*this, true};
  // Write commands waiting for the writer through joining().
  std::atomic<int> joiners_waiting_{0};
  // Under writer_mu_: whether the holder came through joining(), and the
  // group open, if any: since when, how many holders passed it on, and to
  // how many at most.
  bool holder_joins_ = false;
  std::shared_ptr<Group> group_;
  std::chrono::steady_clock::time_point group_opened_;
  int group_turns_ = 0;
  int group_quota_ = 0;
  // Commits so far; counted together with the commit itself under
  // commit_mu_, which snapshots take shared while they fix their state.
  std::atomic<uint64_t> committed_seq_{0};
  std::shared_mutex commit_mu_;
  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
  bool syncing_ = false;
  uint64_t synced_seq_ = 0;
  int wal_fd_ = -1;
  ino_t wal_inode_ = 0;
  // FoldLog()'s own: the commit count it saw last, the one it folded, and
  // the connection it copies the WAL with (destroyed before the writer's,
  // which is the last to close and so folds the WAL away).
  uint64_t fold_seen_seq_ = 0;
  uint64_t folded_seq_ = 0;
  std::unique_ptr<Connection> copier_;
  // Rows written to each index since Housekeep() last looked at it (under
  // mu_).
  std::map<int64_t, int64_t> written_rows_;
  // Housekeep()'s own: the pack under way, tables left to empty and drop
  // (a replaced index, or the copy of a pack that did not finish), the
  // connection it looks at pages with, the commits it made itself, the
  // others' count it saw last and when it changed, and whether the indexes
  // written before the file opened are still to be looked at.
  std::unique_ptr<Pack> pack_;
  std::vector<std::string> doomed_;
  std::unique_ptr<Connection> keeper_db_;
  uint64_t kept_seq_ = 0;
  uint64_t keep_seen_seq_ = 0;
  std::chrono::steady_clock::time_point last_write_seen_;
  // Rows per step, adapted to what the last step took.
  int64_t step_rows_ = 256;
  bool look_now_ = false;
  // The frames of the log since it last started over (set at each commit)
  // and the bytes of one.
  std::atomic<int64_t> log_frames_{0};
  int64_t frame_bytes_ = 0;
  off_t LoggedBytes() const { return static_cast<off_t>(log_frames_.load() * frame_bytes_); }
  // Set while a fold waits for readers: a snapshot then ends its read
  // transaction when it is released instead of keeping it for the next
  // command, so a reader that never pauses still lets the log start over.
  std::atomic<bool> fold_wanted_{false};

  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::vector<std::unique_ptr<Snapshot::Reader>> idle_;
  size_t readers_open_ = 0;
};

class Store {
 public:
  // The data directory must exist and be writable.
  explicit Store(std::string dir);
  ~Store();

  // MongoDB's rules for database names, stricter where a file name needs it.
  // Throws InvalidNamespace.
  static void CheckDatabaseName(std::string_view name);
  static void CheckCollectionName(std::string_view name);

  // The database, opened on first use; nullptr when it does not exist and
  // create is false. Creating a name that differs only in case from an
  // existing database throws DatabaseDifferCase.
  std::shared_ptr<Database> Get(std::string_view name, bool create);
  std::vector<std::string> DatabaseNames();
  void CheckpointAll();
  const std::string& dir() const { return dir_; }

 private:
  // Each calls one Database function for every open database, every few
  // hundred milliseconds.
  void EveryOpenDatabase(const std::stop_token& stop,
                         void (*each)(Database&, const std::stop_token&));

  std::string dir_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Database>, std::less<>> open_;
  // The databases being opened (outside mu_, as opening a large file may
  // take seconds), whose Get() waits for the same opening.
  std::map<std::string, std::shared_future<std::shared_ptr<Database>>, std::less<>> opening_;
  // Last, so that they stop before the databases close. Folding the logs
  // and packing indexes run on threads of their own, so that a long pack
  // never delays a fold.
  std::jthread folder_;
  std::jthread keeper_;
};

}  // namespace brivantelo::docstore
