#pragma once

// The command layer: runs one database command (the body of an OP_MSG with
// its document sequences merged in) against the store and returns the reply
// document, {ok: 1.0, ...} or {ok: 0.0, errmsg, code, codeName}. Run() never
// throws. Thread-safe: connection threads call it concurrently; each command
// holds the lock of its database for its whole run, so each is atomic.
//
// Cursors of find, aggregate and listCollections live in a table shared by
// all connections; a cursor idle for ten minutes is removed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "docstore/planner.h"
#include "docstore/query.h"
#include "docstore/storage.h"
#include "docstore/value.h"

namespace brivantelo::docstore {

struct ReadView;

inline constexpr int32_t kMaxBsonObjectSize = 16 * 1024 * 1024;
// A command body may exceed a document by the room MongoDB leaves for the
// command's own fields.
inline constexpr int32_t kMaxCommandSize = kMaxBsonObjectSize + 16 * 1024;
inline constexpr int32_t kMaxMessageSize = 48'000'000;
inline constexpr int32_t kMaxWriteBatchSize = 100'000;
// Beyond this many connections new ones are closed at once: each holds a thread.
inline constexpr int64_t kMaxConnections = 2000;

class Service {
 public:
  explicit Service(Store& store,
                   std::chrono::milliseconds cursor_timeout = std::chrono::minutes(10));

  Document Run(const Document& command, int64_t connection_id);
  // Appends to *reply the reply body (BSON) to a plain find of one document
  // by _id, the commonest read, answered from the command's bytes without
  // decoding it into values; false for any other command or anything unusual
  // about this one, which Run() then answers as it answers every command.
  bool RunFindById(const uint8_t* command, size_t size, std::string* reply);
  // The same for a getMore of a cursor over results an index covered, whose
  // batch is written straight into the message.
  bool RunGetMore(const uint8_t* command, size_t size, std::string* reply);
  // The handshake reply (also for hello over OP_QUERY).
  Document Hello(const Document& command, int64_t connection_id) const;
  // The network front reports connections as they come and go (serverStatus).
  void ConnectionOpened();
  void ConnectionClosed();
  // ... and the bytes of each message and its reply.
  void CountTraffic(size_t bytes_in, size_t bytes_out);
  // Removes cursors idle longer than the timeout; called periodically.
  void ExpireCursors();
  size_t OpenCursorCount();

 private:
  class ReadResults;
  class CoveredScan;
  class StoredScan;
  class SpareStretches;

  // BSON documents one after another in one buffer.
  struct Bodies {
    std::string bytes;
    std::vector<size_t> ends;
    void Add(const uint8_t* data, size_t size) {
      bytes.append(reinterpret_cast<const char*>(data), size);
      ends.push_back(bytes.size());
    }
    size_t size() const { return ends.size(); }
    std::string_view operator[](size_t k) const {
      size_t begin = k == 0 ? 0 : ends[k - 1];
      return std::string_view(bytes).substr(begin, ends[k] - begin);
    }
  };

  struct Cursor {
    std::string ns;
    // Either results held in memory (aggregate, listCollections, ...) ...
    std::vector<Document> docs;
    // ... or the results of a find, as BSON, read in the find's own
    // snapshot: those an index covers from the index with the query, and
    // those the find found as rowids (a sort no index serves, documents an
    // index scan points at) by rowid once the first batch is sent, so that a
    // later write neither moves a result nor changes its content. A long read
    // goes on on a thread of its own once the first batch is read, and stops
    // when the cursor goes; rowid results past a few megabytes wait in an
    // unnamed file. With db and collection, a dropped collection ends the
    // cursor of rowid results as it ends that of keys.
    std::shared_ptr<ReadResults> results;
    std::shared_ptr<Database> db;
    CollectionInfo collection;
    // The find's rowids, of which the first batch is read in the find.
    std::vector<int64_t> rids;
    std::shared_ptr<const Projection> projection;
    size_t next = 0;
    // ... or, with db and collection, ranges of keys of the _id index or of
    // a secondary index that hold exactly the results: each batch reads on
    // from the last row it sent, copying the stored documents as they are.
    // (Value-initialised: no member initialisers, which the enclosing class
    // could not use yet.)
    struct KeyScan {
      const IndexInfo* index;        // in collection.indexes; nullptr: the _id index
      std::vector<KeyRange> ranges;  // in the order read
      bool reverse;                  // a secondary index only when it is unique
      size_t range;                  // the one being read; ranges.size() when done
      std::string after;             // the last key read from it, empty before the first
      int64_t after_rid;             // and its row's rowid
      size_t skip;                   // documents still to pass over
      size_t left;                   // documents still to send (the find's limit)
    };
    std::optional<KeyScan> keys;
    std::chrono::steady_clock::time_point last_used;

    bool Exhausted() const;
  };

  // Threads that go on with the reads of finds; joined when the
  // service goes, after its cursors (which stop the scans).
  class ScanThreads {
   public:
    ScanThreads() = default;
    ~ScanThreads();
    ScanThreads(const ScanThreads&) = delete;
    ScanThreads& operator=(const ScanThreads&) = delete;
    void Start(std::function<void()> work);

   private:
    std::mutex mu_;
    std::list<std::thread> threads_;
    std::vector<std::list<std::thread>::iterator> done_;
  };

  // Moves up to `limit` results (at least one while any remain, at most
  // 16 MiB) into batch. Call without holding cursors_mu_.
  static void FillBatch(Cursor& cursor, size_t limit, Value* batch);
  // The first batch of a find's rowid results, read through conn (its
  // snapshot); first_bodies are the stored bodies of the first rids.
  static void FillStored(Connection& conn, Cursor& cursor, size_t limit, Value* batch,
                         const Bodies& first_bodies);
  // The rest of cursor's rowid results after the first batch, into
  // cursor->results, read through the view's snapshot on a thread of scans_.
  void ReadOnStored(ReadView& view, Cursor* cursor);
  // FillBatch() for a cursor over ranges of keys, read through conn.
  static void FillFromKeys(Connection& conn, Cursor& cursor, size_t limit, Value* batch);
  // The results of a find that the rows of plan's index answer alone, after
  // `skip` and up to `wanted` (skip + limit, 0 for all), into cursor->results:
  // read through the view's snapshot here as far as the first batch needs
  // (`first_batch` results, or a batch's bytes), and the rest on a thread of
  // scans_ (with the snapshot) unless the filter must be tested row by row
  // or there is no second batch.
  void FillCovered(ReadView& view, const CollectionInfo& c, const Plan& plan,
                   const Matcher& matcher, std::shared_ptr<const Projection> projection,
                   size_t skip, size_t wanted, size_t first_batch, bool single_batch,
                   Cursor* cursor);
  // The reply with the first batch; a cursor with results left is kept.
  Document CursorReply(Cursor cursor, Value batch, bool single_batch);

  Document Dispatch(const std::string& name, const Document& cmd, const std::string& db,
                    int64_t connection_id);

  // Each command family lives in its own file under commands/; every handler
  // takes the command body and its database and may throw CommandError.

  // writes.cpp
  Document Insert(const Document& cmd, const std::string& db);
  Document UpdateCmd(const Document& cmd, const std::string& db);
  Document DeleteCmd(const Document& cmd, const std::string& db);
  Document FindAndModify(const Document& cmd, const std::string& db);

  // find.cpp: find, cursors, count, distinct
  Document FindCmd(const Document& cmd, const std::string& db);
  Document GetMore(const Document& cmd, const std::string& db);
  Document KillCursors(const Document& cmd, const std::string& db);
  Document CountCmd(const Document& cmd, const std::string& db);
  Document Distinct(const Document& cmd, const std::string& db);

  // aggregate.cpp
  Document Aggregate(const Document& cmd, const std::string& db);
  // $out after per-document stages only, streamed from source to target.
  Document StreamOut(const Document& cmd, const std::string& db, const std::string& coll,
                     const std::string& out_db, const std::string& out_coll, const Value& pipeline,
                     const std::vector<std::unique_ptr<Matcher>>& matchers, bool only_matches);

  // catalog.cpp
  Document Create(const Document& cmd, const std::string& db);
  Document Drop(const Document& cmd, const std::string& db);
  Document DropDatabase(const Document& cmd, const std::string& db);
  Document ListCollections(const Document& cmd, const std::string& db);
  Document ListDatabases(const Document& cmd, const std::string& db);
  Document RenameCollection(const Document& cmd, const std::string& db);

  // indexes.cpp
  Document CreateIndexes(const Document& cmd, const std::string& db);
  Document ListIndexes(const Document& cmd, const std::string& db);
  Document DropIndexes(const Document& cmd, const std::string& db);
  Document Explain(const Document& cmd, const std::string& db);

  Document DbStats(const Document& cmd, const std::string& db);
  Document CollStats(const Document& cmd, const std::string& db);

  // admin.cpp (Hello above)
  Document ServerStatus(const Document& cmd, const std::string& db);
  Document Ping(const Document& cmd, const std::string& db);
  Document BuildInfo(const Document& cmd, const std::string& db);
  Document GetLastError(const Document& cmd, const std::string& db);
  Document WhatsMyUri(const Document& cmd, const std::string& db);
  Document ConnectionStatus(const Document& cmd, const std::string& db);

  // A cursor reply holding the first batch of in-memory results.
  Document CursorReply(std::string ns, std::vector<Document> docs, int64_t batch_size,
                       bool single_batch);

  // Counts operations as the server's opcounters do: inserted documents,
  // update and delete statements, finds, getMores and other commands.
  void CountOperation(const std::string& name, const Document& cmd);

  struct Counters {
    std::atomic<int64_t> insert{0};
    std::atomic<int64_t> query{0};
    std::atomic<int64_t> update{0};
    std::atomic<int64_t> remove{0};
    std::atomic<int64_t> getmore{0};
    std::atomic<int64_t> command{0};
    std::atomic<int64_t> connections{0};
    std::atomic<int64_t> connections_created{0};
    std::atomic<int64_t> bytes_in{0};
    std::atomic<int64_t> bytes_out{0};
    std::atomic<int64_t> requests{0};
  };

  Store& store_;
  Counters counters_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds cursor_timeout_;
  ScanThreads scans_;
  std::mutex cursors_mu_;
  std::map<int64_t, Cursor> cursors_;
};

}  // namespace brivantelo::docstore
