#include "docstore/storage.h"

#include <bson/bson.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <random>
#include <thread>
#include <utility>

#include "docstore/errors.h"
#include "docstore/query.h"

namespace brivantelo::docstore {

namespace {

constexpr std::string_view kSuffix = ".sqlite3";

// The encoding of index keys (index_key.h) the index tables hold; an index
// written in an older one is built again when its file opens, as its keys
// would not compare with the planner's bounds. 1: numbers placed by their
// nearest double.
constexpr int kIndexKeyFormat = 2;
// The encoding of the _id keys a collection's table holds; older tables are
// keyed again when their file opens. 1: keys that equate _ids but do not
// order them, so that no range of _ids could be read through them.
constexpr int kIdKeyFormat = 2;
// What the WAL may grow to while writes keep coming: past it, the log
// starts over from its beginning.
constexpr off_t kWalBound = 64 << 20;
// From this size on (SQLite's own threshold of 1,000 pages), what the WAL
// holds is copied into the database file while writes go on.
constexpr off_t kCopyFrom = 4 << 20;
constexpr std::chrono::milliseconds kFoldPeriod{250};
// How long a fold holding the writer waits for readers to leave the log.
constexpr std::chrono::milliseconds kFoldWait{20};
// How long writes must have paused before indexes are looked at for
// packing (looking reads every page of one), and how many rows of an index
// must have been written since it was last looked at.
constexpr std::chrono::seconds kPackQuiet{2};
// A group's first command waits for the last: it commits once this many
// commands share it or it is this old, even while commands wait.
constexpr int kGroupMost = 64;
constexpr std::chrono::microseconds kGroupAge{2000};
constexpr int64_t kPackRows = 1000;
// What one step of a pack may hold the writer for (its rows are counted
// to fit), the least pause after it, in which waiting writes take the
// writer, and how long Housekeep() goes on before the next database's turn.
constexpr std::chrono::microseconds kStepTime{2000};
constexpr std::chrono::microseconds kStepPause{1000};
constexpr std::chrono::milliseconds kKeepSlice{500};

std::string Table(int64_t id) { return "c" + std::to_string(id); }
std::string IndexTable(int64_t id) { return "x" + std::to_string(id); }

std::string RandomUuid() {
  std::random_device rd;
  std::string out(16, '\0');
  for (auto& c : out) c = static_cast<char>(rd());
  out[6] = static_cast<char>((out[6] & 0x0F) | 0x40);
  out[8] = static_cast<char>((out[8] & 0x3F) | 0x80);
  return out;
}

void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

class Reset {
 public:
  explicit Reset(sqlite3_stmt* s) : s_(s) {}
  ~Reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3_stmt* s_;
};

char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void BindText(sqlite3_stmt* s, int at, std::string_view text) {
  sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// A zero-length blob for an empty one, not null.
void BindBlob(sqlite3_stmt* s, int at, std::string_view bytes) {
  sqlite3_bind_blob(s, at, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_STATIC);
}

}  // namespace

// A pooled read-only connection: its catalogue is kept while the writer's
// catalogue version stays what it was.
// A pooled read-only connection. Its read transaction stays open between
// snapshots while the database has no newer commit: the next snapshot is
// then the same state, without taking the file locks again. Its catalogue is
// kept while the writer's catalogue version stays what it was.
class Database::Snapshot::Reader : public Connection {
 public:
  explicit Reader(const std::string& path) : Connection(path, true) {
    Exec("PRAGMA cache_size=-8192");
  }

  // Whether the open transaction (if any) already shows every commit up to `seq`.
  bool Current(uint64_t seq) const { return InTransaction() && seq_ == seq; }
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

  // `seq`: the commits counted before the call, all of which the snapshot shows.
  void Begin(uint64_t seq) {
    End();
    Step(Prepare("BEGIN"));
    // The first read fixes the snapshot; the version read is the one of the
    // state every later read of this transaction sees.
    int64_t version = CatalogueVersion();
    if (version != version_) {
      ForgetCatalogue();
      // Statements of dropped tables would fail; the change is rare.
      ForgetAllStatements();
      version_ = version;
    }
    seq_ = seq;
  }

  void End() {
    if (!InTransaction()) return;
    sqlite3_stmt* s = Prepare("COMMIT");
    Reset reset(s);
    if (sqlite3_step(s) != SQLITE_DONE) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  void Step(sqlite3_stmt* s) {
    Reset reset(s);
    if (sqlite3_step(s) != SQLITE_DONE) Fail("storage: begin read");
  }

  int64_t version_ = -1;
  uint64_t seq_ = 0;
};

// A pack copies the index's rows in key order into a new table, a few at a
// time, while triggers on the index keep the rows copied so far as the
// index has them: the copy is the index once the last rows are copied, and
// takes its place in that step. Rows written ahead of one another
// (invoices by date, newest first) split pages that stay about half empty,
// and an index-only scan then reads twice the pages it needs; rows appended
// in key order fill each page.
struct Database::Pack {
  int64_t index_id = 0;
  std::string table;
  std::string copy;
  // The index's rows are unique by key alone (rid is no part of its key).
  bool unique = false;
  // The last row copied.
  std::string key;
  int64_t rid = std::numeric_limits<int64_t>::min();
};

IndexInfo IndexFromSpec(const Document& spec) {
  IndexInfo index;
  const Value* key = Find(spec, "key");
  const Value* name = Find(spec, "name");
  if (key == nullptr || !key->IsDoc())
    Throw(ErrorCode::kFailedToParse,
          "The 'key' field is a required property of an index definition");
  if (name == nullptr || !name->IsString())
    Throw(ErrorCode::kFailedToParse,
          "The 'name' field is a required property of an index definition");
  if (name->s.empty()) Throw(ErrorCode::kCannotCreateIndex, "index name cannot be empty");
  if (key->doc.empty()) Throw(ErrorCode::kCannotCreateIndex, "Index keys cannot be empty.");
  if (key->doc.size() > 32)
    Throw(ErrorCode::kCannotCreateIndex, "Index key pattern has more than 32 fields");
  index.name = name->s;
  index.spec = {Field{"v", Value::Int32(2)}, Field{"key", *key}, Field{"name", *name}};
  for (const auto& f : key->doc) {
    if (!f.value.IsNumber()) {
      Throw(ErrorCode::kCannotCreateIndex,
            "Index type '" + ToText(f.value) + "' of field '" + f.key + "' is not supported");
    }
    double direction = f.value.AsDouble();
    if (direction == 0 || std::isnan(direction)) {
      Throw(ErrorCode::kCannotCreateIndex, "Values in the index key pattern can't be 0");
    }
    if (f.key.empty() || f.key.front() == '$' || f.key.front() == '.' || f.key.back() == '.' ||
        f.key.find("..") != std::string::npos) {
      Throw(ErrorCode::kCannotCreateIndex,
            "Index key contains an illegal field name: '" + f.key + "'");
    }
    for (const auto& other : index.fields) {
      if (other.path == f.key)
        Throw(ErrorCode::kCannotCreateIndex, "Index key pattern repeats field '" + f.key + "'");
    }
    IndexField field{f.key, SplitPath(f.key), direction < 0};
    if (std::find(index.top_fields.begin(), index.top_fields.end(), field.parts.front()) ==
        index.top_fields.end()) {
      index.top_fields.push_back(field.parts.front());
    }
    index.fields.push_back(std::move(field));
  }
  for (const auto& f : spec) {
    if (f.key == "key" || f.key == "name" || f.key == "v" || f.key == "background" || f.key == "ns")
      continue;
    if (f.key == "unique") {
      if (f.value.type != Type::kBool && !f.value.IsNumber()) {
        Throw(ErrorCode::kTypeMismatch, "The field 'unique' must be a boolean");
      }
      index.unique = f.value.Truthy();
    } else if (f.key == "collation") {
      if (!f.value.IsDoc())
        Throw(ErrorCode::kTypeMismatch, "The field 'collation' must be an object");
      index.collation = Collation::FromSpec(f.value);
      if (index.collation != nullptr) index.collation_spec = f.value;
    } else {
      Throw(ErrorCode::kCannotCreateIndex, "The index option '" + f.key + "' is not supported");
    }
  }
  if (index.unique) index.spec.push_back(Field{"unique", Value::Bool(true)});
  if (index.collation != nullptr) index.spec.push_back(Field{"collation", index.collation_spec});
  Document kept{Field{"_id", Value::Int32(0)}};
  for (const auto& field : index.fields) {
    if (field.path == "_id") {
      kept.front().value = Value::Int32(1);
    } else {
      kept.push_back(Field{field.path, Value::Int32(1)});
    }
  }
  index.values = std::make_shared<const Projection>(kept);
  return index;
}

Connection::Connection(const std::string& path, bool read_only) {
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
              SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    Throw(ErrorCode::kInternalError, "cannot open database file " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 5000);
  // No memory-mapped reads: every page a scan touched would stay resident
  // in this process, once per connection that mapped it (a count over a
  // million documents added the whole file). Pages go through each
  // connection's bounded page cache instead; the kernel's cache keeps the
  // file warm for all of them.
  try {
    Exec("PRAGMA mmap_size=0");
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

Connection::~Connection() {
  ForgetAllStatements();
  sqlite3_close(db_);
}

Database::Database(const std::string& path, std::string name)
    : Connection(path, false), name_(std::move(name)), path_(path), wal_path_(path + "-wal") {
  try {
    // Readers share the WAL index through the -shm file; the data directory's
    // lock file keeps other processes out.
    Exec("PRAGMA journal_mode=WAL");
    // Commits do not fsync; WaitDurable() does, for a whole group of commits.
    Exec("PRAGMA synchronous=NORMAL");
    // A WAL that starts over from its beginning is cut back to this, instead
    // of keeping the size of its largest burst of writes.
    Exec("PRAGMA journal_size_limit=" + std::to_string(kWalBound));
    // No checkpoint inside a commit: it would copy pages and sync both files
    // while holding the writer (and, once the log cannot start over because
    // readers see it, on every commit). FoldLog() copies on its own
    // connection instead.
    Exec("PRAGMA wal_autocheckpoint=0");
    // What the log holds since it last started over, which its file's size
    // (kept at its largest) does not tell.
    sqlite3_wal_hook(
        db_,
        [](void* self, sqlite3*, const char*, int frames) {
          static_cast<Database*>(self)->log_frames_.store(frames);
          return SQLITE_OK;
        },
        this);
    {
      sqlite3_stmt* s = Prepare("PRAGMA page_size");
      Reset reset(s);
      if (sqlite3_step(s) != SQLITE_ROW) Fail("storage: page size");
      frame_bytes_ = sqlite3_column_int64(s, 0) + 24;  // a frame's header
    }
    Exec("PRAGMA foreign_keys=OFF");
    // The check reads every page once: through a small cache, so that it
    // leaves no file-sized page cache behind.
    Exec("PRAGMA cache_size=-2048");
    CheckIntegrity();
    Exec("PRAGMA cache_size=-65536");
    Exec(
        "CREATE TABLE IF NOT EXISTS collections(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT "
        "NOT NULL UNIQUE, "
        "uuid BLOB NOT NULL)");
    Exec(
        "CREATE TABLE IF NOT EXISTS indexes(id INTEGER PRIMARY KEY AUTOINCREMENT, collection "
        "INTEGER NOT NULL, "
        "name TEXT NOT NULL, spec BLOB NOT NULL, multikey INTEGER NOT NULL DEFAULT 0, "
        "UNIQUE(collection, name))");
    AddMissingRowValues();
    RebuildStaleIndexes();
    RekeyStaleCollections();
    // Indexes of a file from before packing may be sparse: each is looked at
    // soon after it opens, whatever the writes.
    {
      sqlite3_stmt* s = Prepare("SELECT id FROM indexes");
      Reset reset(s);
      while (sqlite3_step(s) == SQLITE_ROW) written_rows_[sqlite3_column_int64(s, 0)] = kPackRows;
      look_now_ = !written_rows_.empty();
    }
    // A pack cut short leaves its copy, or the index it replaced, which no
    // catalogue names: emptied in steps, like a replaced index.
    {
      sqlite3_stmt* s = Prepare(
          "SELECT name FROM sqlite_schema WHERE type = 'table' AND (name GLOB 'x[0-9]*_packed' OR "
          "name GLOB 'x[0-9]*_old')");
      Reset reset(s);
      while (sqlite3_step(s) == SQLITE_ROW)
        doomed_.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
  } catch (const CommandError& e) {
    int code = sqlite3_errcode(db_) & 0xFF;
    std::string what = e.what();
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
      Throw(ErrorCode::kInternalError, "database file " + path + " is damaged and is not served (" +
                                           what + "); restore it from a backup");
    }
    if (what.find(path) != std::string::npos) throw;
    Throw(ErrorCode::kInternalError, "cannot open database file " + path + ": " + what);
  }
  SyncDirectory(std::filesystem::path(path).parent_path().string());
}

void Database::CheckIntegrity() {
  // quick_check reads every page and checks the b-trees, without the index
  // cross-checks of integrity_check: linear in the file's size, instant for
  // a new file.
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA quick_check(5)", -1, &s, nullptr) != SQLITE_OK)
    Fail("storage: quick_check");
  std::string problems;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    std::string line(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    if (line == "ok") break;
    if (!problems.empty()) problems += "; ";
    problems += line;
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail("storage: quick_check");
  if (!problems.empty()) {
    Throw(ErrorCode::kInternalError, "database file " + path_ + " is damaged and is not served (" +
                                         problems + "); restore it from a backup");
  }
}

Database::~Database() {
  EndIdleSnapshots();
  idle_.clear();
  if (wal_fd_ >= 0) ::close(wal_fd_);
}

struct Database::Group {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  uint64_t seq = 0;  // the commit's count
};

namespace {
// A commit of this thread's to make durable: by its count, or by its group's
// once the group has committed.
struct Pending {
  Database* db;
  uint64_t seq;
  std::shared_ptr<Database::Group> group;
};
thread_local std::vector<Pending> pending_commits;

std::atomic<int64_t> write_count{0};
std::atomic<int64_t> commit_count{0};

// Whether the group committed, and its count.
std::pair<bool, uint64_t> Await(Database::Group& group) {
  std::unique_lock lock(group.mu);
  group.cv.wait(lock, [&] { return group.done; });
  return {group.ok, group.seq};
}

// Enough connections for every core to read at once.
size_t MaxReaders() {
  static const size_t n = std::clamp<size_t>(2 * std::thread::hardware_concurrency(), 16, 64);
  return n;
}

const std::vector<IndexInfo>& IndexesOf(const CollectionInfo& c) {
  static const std::vector<IndexInfo> kNone;
  return c.indexes != nullptr ? *c.indexes : kNone;
}

[[noreturn]] void ThrowIndexDuplicate(const std::string& ns, const IndexInfo& index,
                                      std::string_view body) {
  Document doc;
  std::string error;
  ParseBsonFields(reinterpret_cast<const uint8_t*>(body.data()), body.size(), index.top_fields,
                  &doc, &error);
  const Value* pattern = Find(index.spec, "key");
  throw DuplicateKeyError("E11000 duplicate key error collection: " + ns + " index: " + index.name +
                              " dup key: " + KeyText(doc, index.fields),
                          pattern != nullptr ? *pattern : Value::Doc({}),
                          Value::Doc(KeyDoc(doc, index.fields)));
}
}  // namespace

Database::Snapshot::Snapshot(Database& db, std::unique_ptr<Reader> conn)
    : db_(&db), conn_(std::move(conn)), view_(conn_.get()) {}

Database::Snapshot::Snapshot(Snapshot&& other) noexcept
    : db_(other.db_), conn_(std::move(other.conn_)), view_(other.view_) {}

Database::Snapshot::~Snapshot() {
  if (conn_ == nullptr) return;
  // A snapshot behind a commit goes now, so that it holds back no checkpoint;
  // so does every snapshot while a fold waits for the readers.
  if (!conn_->Current(db_->committed_seq_.load()) || db_->fold_wanted_.load()) conn_->End();
  db_->Release(std::move(conn_));
}

Database::Snapshot Database::Read() {
  uint64_t seq = committed_seq_.load();
  std::unique_ptr<Snapshot::Reader> conn;
  {
    std::unique_lock lock(pool_mu_);
    pool_cv_.wait(lock, [&] { return !idle_.empty() || readers_open_ < MaxReaders(); });
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++readers_open_;
    }
    // Idle snapshots behind the last commit would keep checkpoints from
    // folding the WAL past them.
    for (auto& idle : idle_) {
      if (idle->InTransaction() && !idle->Current(seq)) idle->End();
    }
  }
  if (conn == nullptr) {
    try {
      conn = std::make_unique<Snapshot::Reader>(path_);
    } catch (...) {
      std::lock_guard lock(pool_mu_);
      --readers_open_;
      pool_cv_.notify_one();
      throw;
    }
  }
  Snapshot snapshot(*this, std::move(conn));
  if (!snapshot.conn_->Current(seq)) {
    // No commit lands between reading the count and fixing the snapshot, so
    // that every snapshot tagged with one count shows the same state: the
    // one after exactly that many commits.
    std::shared_lock lock(commit_mu_);
    snapshot.conn_->Begin(committed_seq_.load());
  }
  return snapshot;
}

void Database::Release(std::unique_ptr<Snapshot::Reader> conn) {
  std::lock_guard lock(pool_mu_);
  idle_.push_back(std::move(conn));
  pool_cv_.notify_one();
}

void Database::EndIdleSnapshots() {
  std::lock_guard lock(pool_mu_);
  for (auto& idle : idle_) idle->End();
}

bool Database::WaitDurable(uint64_t seq) {
  std::unique_lock lock(sync_mu_);
  while (synced_seq_ < seq) {
    if (syncing_) {
      sync_cv_.wait(lock);
      continue;
    }
    syncing_ = true;
    uint64_t target = committed_seq_.load();
    lock.unlock();
    bool ok = true;
    struct stat st {};
    if (::stat(wal_path_.c_str(), &st) == 0) {
      if (wal_fd_ < 0 || st.st_ino != wal_inode_) {
        if (wal_fd_ >= 0) ::close(wal_fd_);
        wal_fd_ = ::open(wal_path_.c_str(), O_RDONLY | O_CLOEXEC);
        wal_inode_ = st.st_ino;
        // A new WAL file needs its directory entry on disk too.
        SyncDirectory(std::filesystem::path(wal_path_).parent_path().string());
      }
      ok = wal_fd_ >= 0 && ::fsync(wal_fd_) == 0;
    }
    // No WAL file: SQLite checkpointed and removed it, syncing the database.
    lock.lock();
    syncing_ = false;
    if (ok) synced_seq_ = std::max(synced_seq_, target);
    sync_cv_.notify_all();
    if (!ok) return false;
  }
  return true;
}

bool Database::SyncPending() {
  bool ok = true;
  for (auto& pending : pending_commits) {
    uint64_t seq = pending.seq;
    if (pending.group != nullptr) {
      const auto [committed, group_seq] = Await(*pending.group);
      if (!committed) {
        ok = false;
        continue;
      }
      seq = group_seq;
    }
    ok = pending.db->WaitDurable(seq) && ok;
  }
  pending_commits.clear();
  return ok;
}

bool Database::LeavePending() {
  bool ok = true;
  for (auto& pending : pending_commits) {
    if (pending.group != nullptr) ok = Await(*pending.group).first && ok;
  }
  pending_commits.clear();
  return ok;
}

Database::CommitCounts Database::Commits() {
  return {.writes = write_count.load(), .commits = commit_count.load()};
}

void Database::Writer::lock() {
  if (joins_) db_.joiners_waiting_.fetch_add(1);
  db_.writer_mu_.lock();
  if (joins_) db_.joiners_waiting_.fetch_sub(1);
  db_.holder_joins_ = joins_;
  if (!joins_ && db_.group_ != nullptr) db_.CommitGroup();
}

bool Database::Writer::try_lock() {
  if (!db_.writer_mu_.try_lock()) return false;
  db_.holder_joins_ = joins_;
  if (!joins_ && db_.group_ != nullptr) db_.CommitGroup();
  return true;
}

void Database::Writer::unlock() {
  if (db_.group_ != nullptr) {
    if (db_.KeepGroupOpen()) {
      ++db_.group_turns_;
      // Whatever the holder read under the writer may be the group's
      // writes: it is answered once they are committed, like them.
      pending_commits.push_back({&db_, 0, db_.group_});
    } else {
      db_.CommitGroup();
    }
  }
  db_.holder_joins_ = false;
  db_.writer_mu_.unlock();
}

bool Database::KeepGroupOpen() const {
  // The commands that were waiting when the group opened, and no more:
  // while commands keep coming, someone always waits, and a group taking
  // in every newcomer would keep its first ones unanswered for long.
  return holder_joins_ && joiners_waiting_.load() > 0 && group_turns_ < group_quota_ &&
         std::chrono::steady_clock::now() - group_opened_ < kGroupAge;
}

void Database::CommitGroup(bool commit) {
  std::shared_ptr<Group> group = std::move(group_);
  group_ = nullptr;
  bool ok = false;
  uint64_t seq = 0;
  // A failed statement may have made SQLite roll the whole transaction back.
  if (commit && sqlite3_get_autocommit(db_) == 0) {
    std::unique_lock lock(commit_mu_);
    ok = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok) seq = committed_seq_.fetch_add(1) + 1;
  }
  if (!ok) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    ForgetCatalogue();
  } else {
    commit_count.fetch_add(1);
  }
  {
    std::lock_guard lock(group->mu);
    group->done = true;
    group->ok = ok;
    group->seq = seq;
  }
  group->cv.notify_all();
}

void Connection::Fail(std::string_view what) {
  Throw(ErrorCode::kInternalError, std::string(what) + ": " + sqlite3_errmsg(db_));
}

void Connection::CopyLog() {
  // A connection opens the log at its first read: till then it has none to
  // copy, and a checkpoint does nothing.
  CatalogueVersion();
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void Connection::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    Throw(ErrorCode::kInternalError, "storage: " + msg);
  }
}

sqlite3_stmt* Connection::Prepare(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    Fail("storage: prepare");
  }
  statements_.emplace(sql, stmt);
  return stmt;
}

Connection::OneUse Connection::PrepareOnce(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    Fail("storage: prepare");
  }
  return OneUse(stmt);
}

void Connection::ForgetStatements(const std::string& table) {
  by_id_.clear();
  id_ranges_.clear();
  std::string marker = " " + table + " ";
  for (auto it = statements_.begin(); it != statements_.end();) {
    if (it->first.find(marker) != std::string::npos) {
      sqlite3_finalize(it->second);
      it = statements_.erase(it);
    } else {
      ++it;
    }
  }
}

void Connection::ForgetAllStatements() {
  by_id_.clear();
  id_ranges_.clear();
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
}

int64_t Connection::CatalogueVersion() {
  sqlite3_stmt* s = Prepare("PRAGMA user_version");
  Reset reset(s);
  if (sqlite3_step(s) != SQLITE_ROW) Fail("storage: catalogue version");
  return sqlite3_column_int64(s, 0);
}

void Database::BumpCatalogueVersion() {
  ForgetCatalogue();
  Exec("PRAGMA user_version = " + std::to_string((CatalogueVersion() + 1) & 0x7FFFFFFF));
}

void Connection::Step(const std::string& sql) {
  sqlite3_stmt* s = Prepare(sql);
  Reset reset(s);
  if (sqlite3_step(s) != SQLITE_DONE) Fail("storage");
}

Database::Transaction::Transaction(Database& db) : db_(db) {
  if (db_.group_ != nullptr) {
    db_.Step("SAVEPOINT member");
    joined_ = true;
    return;
  }
  db_.Step("BEGIN IMMEDIATE");
  if (db_.holder_joins_) {
    db_.group_ = std::make_shared<Group>();
    db_.group_opened_ = std::chrono::steady_clock::now();
    db_.group_turns_ = 0;
    db_.group_quota_ = std::min(db_.joiners_waiting_.load(), kGroupMost - 1);
  }
}

Database::Transaction::~Transaction() {
  if (done_) return;
  // The catalogue may hold what the rollback undoes.
  db_.ForgetCatalogue();
  if (!joined_) {
    sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // A group this transaction opened holds nothing else.
    db_.group_ = nullptr;
    return;
  }
  // The others' writes in the group stay.
  if (sqlite3_exec(db_.db_, "ROLLBACK TO member", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_.db_, "RELEASE member", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The group cannot be told apart from this transaction's writes: it fails.
    db_.CommitGroup(/*commit=*/false);
  }
}

void Database::Transaction::Commit() {
  write_count.fetch_add(1);
  if (db_.group_ != nullptr) {
    if (joined_) db_.Step("RELEASE member");
    done_ = true;
    pending_commits.push_back({&db_, 0, db_.group_});
    return;
  }
  uint64_t seq = 0;
  {
    std::unique_lock lock(db_.commit_mu_);
    db_.Step("COMMIT");
    seq = db_.committed_seq_.fetch_add(1) + 1;
  }
  commit_count.fetch_add(1);
  done_ = true;
  pending_commits.push_back({&db_, seq, nullptr});
}

const Connection::Catalogue& Connection::GetCatalogue() {
  if (!catalogue_) {
    std::map<int64_t, std::vector<IndexInfo>> indexes;
    {
      sqlite3_stmt* s =
          Prepare("SELECT collection, id, spec, multikey FROM indexes ORDER BY collection, id");
      Reset reset(s);
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        Document spec;
        std::string error;
        if (!ParseBson(static_cast<const uint8_t*>(sqlite3_column_blob(s, 2)),
                       static_cast<size_t>(sqlite3_column_bytes(s, 2)), &spec, &error)) {
          Throw(ErrorCode::kInternalError, "stored index definition is corrupt: " + error);
        }
        IndexInfo index = IndexFromSpec(spec);
        index.id = sqlite3_column_int64(s, 1);
        index.multikey = sqlite3_column_int64(s, 3) != 0;
        indexes[sqlite3_column_int64(s, 0)].push_back(std::move(index));
      }
      if (rc != SQLITE_DONE) Fail("storage: list indexes");
    }
    Catalogue loaded;
    sqlite3_stmt* s = Prepare("SELECT id, name, uuid FROM collections");
    Reset reset(s);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      CollectionInfo c;
      c.id = sqlite3_column_int64(s, 0);
      c.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                    static_cast<size_t>(sqlite3_column_bytes(s, 1)));
      c.uuid.assign(static_cast<const char*>(sqlite3_column_blob(s, 2)),
                    static_cast<size_t>(sqlite3_column_bytes(s, 2)));
      auto it = indexes.find(c.id);
      c.indexes = std::make_shared<const std::vector<IndexInfo>>(
          it != indexes.end() ? std::move(it->second) : std::vector<IndexInfo>{});
      loaded.emplace(c.name, std::move(c));
    }
    if (rc != SQLITE_DONE) Fail("storage: list collections");
    catalogue_ = std::move(loaded);
  }
  return *catalogue_;
}

std::optional<CollectionInfo> Connection::GetCollection(std::string_view name) {
  const auto& catalogue = GetCatalogue();
  auto it = catalogue.find(name);
  if (it == catalogue.end()) return std::nullopt;
  return it->second;
}

const CollectionInfo* Connection::FindCollection(std::string_view name) {
  const auto& catalogue = GetCatalogue();
  auto it = catalogue.find(name);
  return it != catalogue.end() ? &it->second : nullptr;
}

bool Connection::Exists(const CollectionInfo& c) {
  const auto& catalogue = GetCatalogue();
  return std::any_of(catalogue.begin(), catalogue.end(),
                     [&](const auto& entry) { return entry.second.id == c.id; });
}

std::vector<CollectionInfo> Connection::ListCollections() {
  std::vector<CollectionInfo> out;
  for (const auto& [name, c] : GetCatalogue()) out.push_back(c);
  return out;
}

CollectionInfo Database::CreateCollection(std::string_view name) {
  BumpCatalogueVersion();
  CollectionInfo c;
  c.name = std::string(name);
  c.uuid = RandomUuid();
  c.indexes = std::make_shared<const std::vector<IndexInfo>>();
  {
    sqlite3_stmt* s = Prepare("INSERT INTO collections(name, uuid, id_format) VALUES (?, ?, ?)");
    Reset reset(s);
    sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, c.uuid.data(), static_cast<int>(c.uuid.size()), SQLITE_STATIC);
    sqlite3_bind_int(s, 3, kIdKeyFormat);
    if (sqlite3_step(s) != SQLITE_DONE) Fail("storage: create collection");
  }
  c.id = sqlite3_last_insert_rowid(db_);
  Exec("CREATE TABLE " + Table(c.id) +
       " (rid INTEGER PRIMARY KEY, idkey BLOB NOT NULL UNIQUE, body BLOB NOT NULL)");
  return c;
}

CollectionInfo Database::GetOrCreate(std::string_view name) {
  if (auto c = GetCollection(name)) return *c;
  return CreateCollection(name);
}

void Database::DropCollection(const CollectionInfo& c) {
  BumpCatalogueVersion();
  for (const auto& index : IndexesOf(c)) {
    ForgetStatements(IndexTable(index.id));
    Exec("DROP TABLE IF EXISTS " + IndexTable(index.id));
  }
  {
    sqlite3_stmt* s = Prepare("DELETE FROM indexes WHERE collection = ?");
    Reset reset(s);
    sqlite3_bind_int64(s, 1, c.id);
    if (sqlite3_step(s) != SQLITE_DONE) Fail("storage: drop indexes");
  }
  ForgetStatements(Table(c.id));
  {
    sqlite3_stmt* s = Prepare("DELETE FROM collections WHERE id = ?");
    Reset reset(s);
    sqlite3_bind_int64(s, 1, c.id);
    if (sqlite3_step(s) != SQLITE_DONE) Fail("storage: drop collection");
  }
  Exec("DROP TABLE IF EXISTS " + Table(c.id));
}

void Database::RenameCollection(const CollectionInfo& c, std::string_view new_name) {
  BumpCatalogueVersion();
  sqlite3_stmt* s = Prepare("UPDATE collections SET name = ? WHERE id = ?");
  Reset reset(s);
  sqlite3_bind_text(s, 1, new_name.data(), static_cast<int>(new_name.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, c.id);
  if (sqlite3_step(s) != SQLITE_DONE) Fail("storage: rename collection");
}

void Connection::Scan(const CollectionInfo& c, bool reverse, const Visit& visit) {
  sqlite3_stmt* s =
      Prepare("SELECT rid, body FROM " + Table(c.id) + " ORDER BY rid" + (reverse ? " DESC" : ""));
  Reset reset(s);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(s, 1));
    auto size = static_cast<size_t>(sqlite3_column_bytes(s, 1));
    if (!visit(sqlite3_column_int64(s, 0), data, size)) return;
  }
  if (rc != SQLITE_DONE) Fail("storage: scan");
}

void Connection::ScanIndex(const CollectionInfo& c, const IndexInfo& index, std::string_view lo,
                           std::string_view hi, bool reverse, const Visit& visit) {
  std::string order = reverse ? " DESC" : "";
  if (!index.unique) order += ", k.rid";
  sqlite3_stmt* s =
      Prepare("SELECT c.rid, c.body FROM " + IndexTable(index.id) + " AS k JOIN " + Table(c.id) +
              " AS c ON c.rid = k.rid WHERE k.key >= ?1 AND k.key < ?2 ORDER BY k.key" + order);
  Reset reset(s);
  sqlite3_bind_blob(s, 1, lo.data(), static_cast<int>(lo.size()), SQLITE_STATIC);
  sqlite3_bind_blob(s, 2, hi.data(), static_cast<int>(hi.size()), SQLITE_STATIC);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(s, 1));
    auto size = static_cast<size_t>(sqlite3_column_bytes(s, 1));
    if (!visit(sqlite3_column_int64(s, 0), data, size)) return;
  }
  if (rc != SQLITE_DONE) Fail("storage: index scan");
}

Connection::ValueScan::ValueScan(Connection& conn, const IndexInfo& index, std::string_view lo,
                                 std::string_view hi, bool reverse)
    : conn_(conn) {
  std::string order = reverse ? " DESC" : "";
  if (!index.unique) order += ", rid";
  s_ = conn.Prepare("SELECT rid, vals FROM " + IndexTable(index.id) +
                    " WHERE key >= ?1 AND key < ?2 ORDER BY key" + order);
  // Copied: the scan may outlive the caller's keys.
  sqlite3_bind_blob(s_, 1, lo.data(), static_cast<int>(lo.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(s_, 2, hi.data(), static_cast<int>(hi.size()), SQLITE_TRANSIENT);
}

Connection::ValueScan::~ValueScan() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

bool Connection::ValueScan::Next(int64_t* rid, const uint8_t** data, size_t* size) {
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) conn_.Fail("storage: index scan");
  *rid = sqlite3_column_int64(s_, 0);
  *data = static_cast<const uint8_t*>(sqlite3_column_blob(s_, 1));
  *size = *data != nullptr ? static_cast<size_t>(sqlite3_column_bytes(s_, 1)) : 0;
  return true;
}

Connection::IdRow::~IdRow() { sqlite3_reset(s_); }

Connection::IdRow Connection::RowById(const CollectionInfo& c, std::string_view id_key) {
  auto cached = by_id_.find(c.id);
  sqlite3_stmt* s =
      cached != by_id_.end()
          ? cached->second
          : by_id_
                .emplace(c.id, Prepare("SELECT rid, body FROM " + Table(c.id) + " WHERE idkey = ?"))
                .first->second;
  // The key is bound by reference only while the row lives.
  sqlite3_bind_blob(s, 1, id_key.data(), static_cast<int>(id_key.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    sqlite3_reset(s);
    Fail("storage: find by id");
  }
  return IdRow(s, rc == SQLITE_ROW);
}

bool Connection::VisitById(const CollectionInfo& c, std::string_view id_key, const Visit& visit) {
  IdRow row = RowById(c, id_key);
  if (!row) return false;
  visit(row.rid(), row.data(), row.size());
  return true;
}

bool Connection::StepKeyed(sqlite3_stmt* s, const KeyedVisit& visit, std::string_view what) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    std::string_view key(static_cast<const char*>(sqlite3_column_blob(s, 1)),
                         static_cast<size_t>(sqlite3_column_bytes(s, 1)));
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(s, 2));
    auto size = static_cast<size_t>(sqlite3_column_bytes(s, 2));
    if (!visit(sqlite3_column_int64(s, 0), key, data, size)) return false;
  }
  if (rc != SQLITE_DONE) Fail(what);
  return true;
}

bool Connection::ScanIds(const CollectionInfo& c, std::string_view lo, std::string_view hi,
                         bool reverse, const KeyedVisit& visit) {
  sqlite3_stmt*& s = id_ranges_[{c.id, reverse}];
  if (s == nullptr) {
    s = Prepare("SELECT rid, idkey, body FROM " + Table(c.id) +
                " WHERE idkey >= ?1 AND idkey < ?2 ORDER BY idkey" + (reverse ? " DESC" : ""));
  }
  Reset reset(s);
  sqlite3_bind_blob(s, 1, lo.data(), static_cast<int>(lo.size()), SQLITE_STATIC);
  sqlite3_bind_blob(s, 2, hi.data(), static_cast<int>(hi.size()), SQLITE_STATIC);
  return StepKeyed(s, visit, "storage: scan by id");
}

bool Connection::ScanIndexKeyed(const CollectionInfo& c, const IndexInfo& index,
                                std::string_view lo, std::string_view hi, bool reverse,
                                std::string_view after_key, int64_t after_rid,
                                const KeyedVisit& visit) {
  std::string order = reverse ? " DESC" : "";
  if (!index.unique) order += ", k.rid";
  // A row value seeks the index to the position, as (key, rid) is its key.
  sqlite3_stmt* s = Prepare(
      "SELECT c.rid, k.key, c.body FROM " + IndexTable(index.id) + " AS k JOIN " + Table(c.id) +
      " AS c ON c.rid = k.rid WHERE k.key >= ?1 AND k.key < ?2" +
      (after_key.empty() ? "" : " AND (k.key, k.rid) > (?3, ?4)") + " ORDER BY k.key" + order);
  Reset reset(s);
  sqlite3_bind_blob(s, 1, lo.data(), static_cast<int>(lo.size()), SQLITE_STATIC);
  sqlite3_bind_blob(s, 2, hi.data(), static_cast<int>(hi.size()), SQLITE_STATIC);
  if (!after_key.empty()) {
    sqlite3_bind_blob(s, 3, after_key.data(), static_cast<int>(after_key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 4, after_rid);
  }
  return StepKeyed(s, visit, "storage: index scan");
}

bool Connection::HasIndex(const CollectionInfo& c, int64_t index_id) {
  for (const auto& [name, info] : GetCatalogue()) {
    if (info.id != c.id) continue;
    return std::any_of(info.indexes->begin(), info.indexes->end(),
                       [&](const IndexInfo& index) { return index.id == index_id; });
  }
  return false;
}

std::optional<std::pair<int64_t, std::string>> Connection::FindById(const CollectionInfo& c,
                                                                    std::string_view id_key) {
  std::optional<std::pair<int64_t, std::string>> found;
  VisitById(c, id_key, [&](int64_t rid, const uint8_t* data, size_t size) {
    found.emplace(rid, std::string(reinterpret_cast<const char*>(data), size));
    return true;
  });
  return found;
}

std::optional<std::string> Connection::FindByRid(const CollectionInfo& c, int64_t rid) {
  sqlite3_stmt* s = Prepare("SELECT body FROM " + Table(c.id) + " WHERE rid = ?");
  Reset reset(s);
  sqlite3_bind_int64(s, 1, rid);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) Fail("storage: find by rowid");
  return std::string(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(s, 0)));
}

int64_t Connection::Count(const CollectionInfo& c) {
  sqlite3_stmt* s = Prepare("SELECT count(*) FROM " + Table(c.id) + " ");
  Reset reset(s);
  if (sqlite3_step(s) != SQLITE_ROW) Fail("storage: count");
  return sqlite3_column_int64(s, 0);
}

Connection::Sizes Connection::CollectionSizes(const CollectionInfo& c) {
  Sizes sizes;
  {
    sqlite3_stmt* s = Prepare("SELECT count(*), total(length(body)) FROM " + Table(c.id));
    Reset reset(s);
    if (sqlite3_step(s) != SQLITE_ROW) Fail("storage: collection sizes");
    sizes.count = sqlite3_column_int64(s, 0);
    sizes.data_size = static_cast<int64_t>(sqlite3_column_double(s, 1));
  }
  sqlite3_stmt* pages = Prepare("SELECT total(pgsize) FROM dbstat WHERE name = ?");
  auto pages_of = [&](const std::string& btree) {
    Reset reset(pages);
    sqlite3_bind_text(pages, 1, btree.data(), static_cast<int>(btree.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(pages) != SQLITE_ROW) Fail("storage: collection sizes");
    return static_cast<int64_t>(sqlite3_column_double(pages, 0));
  };
  sizes.storage_size = pages_of(Table(c.id));
  // The unique idkey column's index is the _id index.
  sizes.index_sizes.emplace_back("_id_", pages_of("sqlite_autoindex_" + Table(c.id) + "_1"));
  for (const auto& index : IndexesOf(c))
    sizes.index_sizes.emplace_back(index.name, pages_of(IndexTable(index.id)));
  return sizes;
}

std::optional<Connection::PageUse> Connection::PagesOf(const std::string& table) {
  sqlite3_stmt* s = Prepare("SELECT pgsize, unused FROM dbstat('main', 1) WHERE name = ?");
  Reset reset(s);
  BindText(s, 1, table);
  if (sqlite3_step(s) != SQLITE_ROW) return std::nullopt;
  return PageUse{sqlite3_column_double(s, 0), sqlite3_column_double(s, 1)};
}

int64_t Connection::FileSize() {
  sqlite3_stmt* s =
      Prepare("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
  Reset reset(s);
  if (sqlite3_step(s) != SQLITE_ROW) Fail("storage: file size");
  return sqlite3_column_int64(s, 0);
}

namespace {

// The top-level fields the indexes of c read their keys and row values from.
std::vector<std::string> IndexedFields(const std::vector<IndexInfo>& indexes) {
  std::vector<std::string> fields;
  for (const auto& index : indexes) {
    for (const auto& f : index.top_fields) {
      if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
    }
  }
  return fields;
}

// The elements of a stored body under these top-level names, in order, as
// bytes; nullopt for a body that is not well formed.
std::optional<std::string> ElementsNamed(std::string_view body,
                                         const std::vector<std::string>& names) {
  const auto* data = reinterpret_cast<const uint8_t*>(body.data());
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data, body.size())) return std::nullopt;
  std::string out;
  while (bson_iter_next(&it)) {
    if (std::find(names.begin(), names.end(), bson_iter_key(&it)) == names.end()) continue;
    out.append(body.substr(it.off, it.next_off - it.off));
  }
  if (it.err_off != 0) return std::nullopt;
  return out;
}

}  // namespace

namespace {

// The keys of a stored body for each index (one vector per index), and
// whether it gave each several.
std::vector<std::vector<std::string>> KeysOf(const std::vector<IndexInfo>& indexes,
                                             std::string_view body, std::vector<bool>* several) {
  const std::vector<std::string> fields = IndexedFields(indexes);
  Document doc;
  std::string error;
  if (!ParseBsonFields(reinterpret_cast<const uint8_t*>(body.data()), body.size(), fields, &doc,
                       &error)) {
    Throw(ErrorCode::kInternalError, "document is corrupt: " + error);
  }
  std::vector<std::vector<std::string>> keys;
  keys.reserve(indexes.size());
  several->assign(indexes.size(), false);
  for (size_t n = 0; n < indexes.size(); ++n) {
    bool multikey = false;
    keys.push_back(DocumentKeys(doc, indexes[n].fields, indexes[n].collation.get(), &multikey));
    (*several)[n] = multikey;
  }
  return keys;
}

}  // namespace

std::vector<std::vector<std::string>> Database::Keys(const CollectionInfo& c,
                                                     std::string_view body) {
  const auto& indexes = IndexesOf(c);
  std::vector<bool> several;
  std::vector<std::vector<std::string>> keys = KeysOf(indexes, body, &several);
  for (size_t n = 0; n < indexes.size(); ++n) {
    if (several[n] && !indexes[n].multikey) MarkMultikey(c, indexes[n]);
  }
  return keys;
}

Database::IndexRows Database::MakeIndexRows(const CollectionInfo& c, std::string_view body) {
  const auto& indexes = IndexesOf(c);
  IndexRows rows;
  rows.keys = KeysOf(indexes, body, &rows.several);
  for (const auto& index : indexes) {
    rows.index_ids.push_back(index.id);
    rows.values.push_back(RowValues(index, body));
  }
  return rows;
}

void Database::MarkMultikey(const CollectionInfo& c, const IndexInfo& index) {
  // c may be a copy from before an earlier document of this command marked it.
  if (auto current = GetCollection(c.name)) {
    for (const auto& i : IndexesOf(*current)) {
      if (i.id == index.id && i.multikey) return;
    }
  }
  sqlite3_stmt* s = Prepare("UPDATE indexes SET multikey = 1 WHERE id = ?");
  Reset reset(s);
  sqlite3_bind_int64(s, 1, index.id);
  if (sqlite3_step(s) != SQLITE_DONE) Fail("storage: mark multikey");
  BumpCatalogueVersion();
}

void Database::CheckUnique(const CollectionInfo& c,
                           const std::vector<std::vector<std::string>>& keys,
                           const std::vector<std::vector<std::string>>* old_keys, int64_t rid,
                           std::string_view body) {
  const auto& indexes = IndexesOf(c);
  for (size_t n = 0; n < indexes.size(); ++n) {
    if (!indexes[n].unique) continue;
    sqlite3_stmt* s = Prepare("SELECT rid FROM " + IndexTable(indexes[n].id) + " WHERE key = ?");
    for (const auto& key : keys[n]) {
      if (old_keys != nullptr &&
          std::binary_search((*old_keys)[n].begin(), (*old_keys)[n].end(), key))
        continue;
      Reset reset(s);
      sqlite3_bind_blob(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      int rc = sqlite3_step(s);
      if (rc == SQLITE_ROW && sqlite3_column_int64(s, 0) != rid)
        ThrowIndexDuplicate(name_ + "." + c.name, indexes[n], body);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail("storage: unique check");
    }
  }
}

namespace {

void BindValues(sqlite3_stmt* s, int at, const std::optional<std::string>& values) {
  if (values) {
    sqlite3_bind_blob(s, at, values->data(), static_cast<int>(values->size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_null(s, at);
  }
}

}  // namespace

void Database::AddKeys(const IndexInfo& index, const std::vector<std::string>& keys, int64_t rid,
                       const std::optional<std::string>& values) {
  written_rows_[index.id] += static_cast<int64_t>(keys.size());
  sqlite3_stmt* s =
      Prepare("INSERT INTO " + IndexTable(index.id) + " (key, rid, vals) VALUES (?, ?, ?)");
  for (const auto& key : keys) {
    Reset reset(s);
    sqlite3_bind_blob(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, rid);
    BindValues(s, 3, values);
    if (sqlite3_step(s) != SQLITE_DONE) Fail("storage: index insert");
  }
}

std::optional<std::string> Database::RowValues(const IndexInfo& index, std::string_view body) {
  std::string values;
  if (!index.values->ApplyRaw(reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                              &values)) {
    return std::nullopt;
  }
  return values;
}

void Database::SetRowValues(const IndexInfo& index, int64_t rid,
                            const std::optional<std::string>& values) {
  sqlite3_stmt* s = Prepare("UPDATE " + IndexTable(index.id) + " SET vals = ? WHERE rid = ?");
  Reset reset(s);
  BindValues(s, 1, values);
  sqlite3_bind_int64(s, 2, rid);
  if (sqlite3_step(s) != SQLITE_DONE) Fail("storage: index values");
}

void Database::AddMissingRowValues() {
  std::vector<std::pair<CollectionInfo, IndexInfo>> missing;
  for (const auto& c : ListCollections()) {
    for (const auto& index : IndexesOf(c)) {
      sqlite3_stmt* s = Prepare("SELECT count(*) FROM pragma_table_info('" + IndexTable(index.id) +
                                "') WHERE name = 'vals'");
      Reset reset(s);
      if (sqlite3_step(s) != SQLITE_ROW) Fail("storage: index columns");
      if (sqlite3_column_int64(s, 0) == 0) missing.emplace_back(c, index);
    }
  }
  if (missing.empty()) return;
  Transaction txn(*this);
  for (const auto& entry : missing) {
    const IndexInfo& index = entry.second;
    Exec("ALTER TABLE " + IndexTable(index.id) + " ADD COLUMN vals BLOB");
    ForgetStatements(IndexTable(index.id));
    Scan(entry.first, false, [&](int64_t rid, const uint8_t* data, size_t size) {
      SetRowValues(index, rid,
                   RowValues(index, std::string_view(reinterpret_cast<const char*>(data), size)));
      return true;
    });
  }
  txn.Commit();
  if (!SyncPending()) Fail("storage: sync of the index values");
}

void Database::RemoveKeys(const IndexInfo& index, const std::vector<std::string>& keys,
                          int64_t rid) {
  written_rows_[index.id] += static_cast<int64_t>(keys.size());
  sqlite3_stmt* s = Prepare("DELETE FROM " + IndexTable(index.id) + " WHERE key = ? AND rid = ?");
  for (const auto& key : keys) {
    Reset reset(s);
    sqlite3_bind_blob(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, rid);
    if (sqlite3_step(s) != SQLITE_DONE) Fail("storage: index delete");
  }
}

bool Database::Insert(const CollectionInfo& c, std::string_view id_key, std::string_view body,
                      const IndexRows* rows) {
  const auto& indexes = IndexesOf(c);
  IndexRows made;
  if (!indexes.empty()) {
    const bool same_indexes =
        rows != nullptr &&
        std::ranges::equal(rows->index_ids, indexes,
                           [](int64_t id, const IndexInfo& index) { return id == index.id; });
    if (!same_indexes) {
      made = MakeIndexRows(c, body);
      rows = &made;
    }
    for (size_t n = 0; n < indexes.size(); ++n) {
      if (rows->several[n] && !indexes[n].multikey) MarkMultikey(c, indexes[n]);
    }
    CheckUnique(c, rows->keys, nullptr, 0, body);
  }
  sqlite3_stmt* s = Prepare("INSERT INTO " + Table(c.id) + " (idkey, body) VALUES (?, ?)");
  {
    Reset reset(s);
    sqlite3_bind_blob(s, 1, id_key.data(), static_cast<int>(id_key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) {
      if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) return false;
      Fail("storage: insert");
    }
  }
  int64_t rid = sqlite3_last_insert_rowid(db_);
  for (size_t n = 0; n < indexes.size(); ++n) {
    AddKeys(indexes[n], rows->keys[n], rid, rows->values[n]);
  }
  return true;
}

void Database::Replace(const CollectionInfo& c, int64_t rid, std::string_view body,
                       std::string_view old_body) {
  const auto& indexes = IndexesOf(c);
  std::vector<std::vector<std::string>> old_keys;
  std::vector<std::vector<std::string>> new_keys;
  // Holds the present content when the caller did not give it: the index
  // rows below are made from it.
  std::optional<std::string> old;
  if (!indexes.empty()) {
    if (old_body.empty()) {
      old = FindByRid(c, rid);
      if (!old) Throw(ErrorCode::kInternalError, "storage: the document to update is gone");
      old_body = *old;
    }
    // Keys and row values are made from the indexed fields alone: an update
    // that leaves their bytes as they were (the commonest kind: a field no
    // index reads) changes no index row.
    const std::vector<std::string> fields = IndexedFields(indexes);
    std::optional<std::string> old_fields = ElementsNamed(old_body, fields);
    if (!old_fields || old_fields != ElementsNamed(body, fields)) {
      old_keys = Keys(c, old_body);
      new_keys = Keys(c, body);
      CheckUnique(c, new_keys, &old_keys, rid, body);
    }
  }
  {
    sqlite3_stmt* s = Prepare("UPDATE " + Table(c.id) + " SET body = ? WHERE rid = ?");
    Reset reset(s);
    sqlite3_bind_blob(s, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, rid);
    if (sqlite3_step(s) != SQLITE_DONE) Fail("storage: update");
  }
  for (size_t n = 0; n < new_keys.size(); ++n) {
    // Equal keys may hold other values (1 and 1.0, or texts a collation
    // equates), so the values are compared on their own.
    std::optional<std::string> old_values = RowValues(indexes[n], old_body);
    std::optional<std::string> new_values = RowValues(indexes[n], body);
    if (old_keys[n] != new_keys[n]) {
      std::vector<std::string> gone;
      std::vector<std::string> added;
      std::set_difference(old_keys[n].begin(), old_keys[n].end(), new_keys[n].begin(),
                          new_keys[n].end(), std::back_inserter(gone));
      std::set_difference(new_keys[n].begin(), new_keys[n].end(), old_keys[n].begin(),
                          old_keys[n].end(), std::back_inserter(added));
      RemoveKeys(indexes[n], gone, rid);
      AddKeys(indexes[n], added, rid, new_values);
    }
    if (old_values != new_values) SetRowValues(indexes[n], rid, new_values);
  }
}

void Database::Delete(const CollectionInfo& c, int64_t rid) {
  const auto& indexes = IndexesOf(c);
  if (!indexes.empty()) {
    if (std::optional<std::string> old = FindByRid(c, rid)) {
      auto keys = Keys(c, *old);
      for (size_t n = 0; n < indexes.size(); ++n) RemoveKeys(indexes[n], keys[n], rid);
    }
  }
  sqlite3_stmt* s = Prepare("DELETE FROM " + Table(c.id) + " WHERE rid = ?");
  Reset reset(s);
  sqlite3_bind_int64(s, 1, rid);
  if (sqlite3_step(s) != SQLITE_DONE) Fail("storage: delete");
}

std::vector<int64_t> Database::StaleFormatIds(const std::string& table, const std::string& column,
                                              int format) {
  {
    sqlite3_stmt* s = Prepare("SELECT count(*) FROM pragma_table_info('" + table +
                              "') WHERE name = '" + column + "'");
    Reset reset(s);
    if (sqlite3_step(s) != SQLITE_ROW) Fail("storage: " + table + " format");
    // Files from before the column hold the first format.
    if (sqlite3_column_int64(s, 0) == 0)
      Exec("ALTER TABLE " + table + " ADD COLUMN " + column + " INTEGER NOT NULL DEFAULT 1");
  }
  std::vector<int64_t> stale;
  sqlite3_stmt* s = Prepare("SELECT id FROM " + table + " WHERE " + column + " <> ?");
  Reset reset(s);
  sqlite3_bind_int(s, 1, format);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) stale.push_back(sqlite3_column_int64(s, 0));
  if (rc != SQLITE_DONE) Fail("storage: " + table + " format");
  return stale;
}

void Database::RebuildStaleIndexes() {
  const std::vector<int64_t> stale = StaleFormatIds("indexes", "key_format", kIndexKeyFormat);
  if (stale.empty()) return;
  Transaction txn(*this);
  for (const auto& c : ListCollections()) {
    for (const auto& index : IndexesOf(c)) {
      if (std::find(stale.begin(), stale.end(), index.id) == stale.end()) continue;
      Exec("DELETE FROM " + IndexTable(index.id));
      bool multikey = FillIndex(c, index);
      sqlite3_stmt* s = Prepare("UPDATE indexes SET key_format = ?, multikey = ? WHERE id = ?");
      Reset reset(s);
      sqlite3_bind_int(s, 1, kIndexKeyFormat);
      sqlite3_bind_int(s, 2, multikey ? 1 : 0);
      sqlite3_bind_int64(s, 3, index.id);
      if (sqlite3_step(s) != SQLITE_DONE) Fail("storage: index key format");
    }
  }
  BumpCatalogueVersion();
  txn.Commit();
  if (!SyncPending()) Fail("storage: sync of the rebuilt indexes");
}

void Database::RekeyStaleCollections() {
  const std::vector<int64_t> stale = StaleFormatIds("collections", "id_format", kIdKeyFormat);
  if (stale.empty()) return;
  Transaction txn(*this);
  static const std::vector<std::string> kId = {"_id"};
  for (int64_t id : stale) {
    // Into a new table, as an old key may equal another document's new one.
    const std::string table = Table(id);
    const std::string fresh = table + "_rekeyed";
    Exec("CREATE TABLE " + fresh +
         " (rid INTEGER PRIMARY KEY, idkey BLOB NOT NULL UNIQUE, body BLOB NOT NULL)");
    {
      sqlite3_stmt* add = Prepare("INSERT INTO " + fresh + " (rid, idkey, body) VALUES (?, ?, ?)");
      sqlite3_stmt* rows = Prepare("SELECT rid, body FROM " + table + " ");
      Reset reset_rows(rows);
      Document doc;
      std::string error;
      int rc;
      while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(rows, 1));
        auto size = static_cast<size_t>(sqlite3_column_bytes(rows, 1));
        if (!ParseBsonFields(data, size, kId, &doc, &error) || doc.empty()) {
          Throw(ErrorCode::kInternalError, "stored document without a readable _id: " + error);
        }
        const std::string key = IdKey(doc.front().value);
        Reset reset(add);
        sqlite3_bind_int64(add, 1, sqlite3_column_int64(rows, 0));
        sqlite3_bind_blob(add, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_blob(add, 3, data, static_cast<int>(size), SQLITE_STATIC);
        if (sqlite3_step(add) != SQLITE_DONE) Fail("storage: id keys of " + table);
      }
      if (rc != SQLITE_DONE) Fail("storage: id keys of " + table);
    }
    ForgetStatements(table);
    ForgetStatements(fresh);
    Exec("DROP TABLE " + table);
    Exec("ALTER TABLE " + fresh + " RENAME TO " + table);
    sqlite3_stmt* s = Prepare("UPDATE collections SET id_format = ? WHERE id = ?");
    Reset reset(s);
    sqlite3_bind_int(s, 1, kIdKeyFormat);
    sqlite3_bind_int64(s, 2, id);
    if (sqlite3_step(s) != SQLITE_DONE) Fail("storage: id key format");
  }
  BumpCatalogueVersion();
  txn.Commit();
  if (!SyncPending()) Fail("storage: sync of the id keys");
}

void Database::CreateIndex(const CollectionInfo& c, const IndexInfo& index) {
  BumpCatalogueVersion();
  std::string spec = ToBson(index.spec);
  {
    sqlite3_stmt* s =
        Prepare("INSERT INTO indexes(collection, name, spec, key_format) VALUES (?, ?, ?, ?)");
    Reset reset(s);
    sqlite3_bind_int64(s, 1, c.id);
    sqlite3_bind_text(s, 2, index.name.data(), static_cast<int>(index.name.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 3, spec.data(), static_cast<int>(spec.size()), SQLITE_STATIC);
    sqlite3_bind_int(s, 4, kIndexKeyFormat);
    if (sqlite3_step(s) != SQLITE_DONE) Fail("storage: create index");
  }
  IndexInfo built = index;
  built.id = sqlite3_last_insert_rowid(db_);
  Exec("CREATE TABLE " + IndexTable(built.id) +
       (built.unique
            ? " (key BLOB NOT NULL PRIMARY KEY, rid INTEGER NOT NULL, vals BLOB) WITHOUT ROWID"
            : " (key BLOB NOT NULL, rid INTEGER NOT NULL, vals BLOB, PRIMARY KEY (key, rid)) "
              "WITHOUT ROWID"));
  if (FillIndex(c, built)) {
    sqlite3_stmt* s = Prepare("UPDATE indexes SET multikey = 1 WHERE id = ?");
    Reset reset(s);
    sqlite3_bind_int64(s, 1, built.id);
    if (sqlite3_step(s) != SQLITE_DONE) Fail("storage: mark multikey");
  }
}

bool Database::FillIndex(const CollectionInfo& c, const IndexInfo& built) {
  // A build writes the rows in rowid order.
  written_rows_[built.id] += kPackRows;
  sqlite3_stmt* add =
      Prepare("INSERT INTO " + IndexTable(built.id) + " (key, rid, vals) VALUES (?, ?, ?)");
  bool multikey = false;
  Document doc;
  std::string error;
  std::string ns = name_ + "." + c.name;
  Scan(c, false, [&](int64_t rid, const uint8_t* data, size_t size) {
    if (!ParseBsonFields(data, size, built.top_fields, &doc, &error)) {
      Throw(ErrorCode::kInternalError, "stored document is corrupt: " + error);
    }
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> values = RowValues(built, body);
    for (const auto& key : DocumentKeys(doc, built.fields, built.collation.get(), &multikey)) {
      Reset reset(add);
      sqlite3_bind_blob(add, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      sqlite3_bind_int64(add, 2, rid);
      BindValues(add, 3, values);
      if (sqlite3_step(add) == SQLITE_DONE) continue;
      if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_PRIMARYKEY) {
        ThrowIndexDuplicate(ns, built, body);
      }
      Fail("storage: index build");
    }
    return true;
  });
  return multikey;
}

void Database::DropIndex(const CollectionInfo& c, const IndexInfo& index) {
  BumpCatalogueVersion();
  ForgetStatements(IndexTable(index.id));
  sqlite3_stmt* s = Prepare("DELETE FROM indexes WHERE id = ? AND collection = ?");
  {
    Reset reset(s);
    sqlite3_bind_int64(s, 1, index.id);
    sqlite3_bind_int64(s, 2, c.id);
    if (sqlite3_step(s) != SQLITE_DONE) Fail("storage: drop index");
  }
  Exec("DROP TABLE IF EXISTS " + IndexTable(index.id));
}

void Database::Checkpoint() {
  EndIdleSnapshots();
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

void Database::FoldLog() {
  uint64_t seq = committed_seq_.load();
  const bool idle = seq == fold_seen_seq_;
  fold_seen_seq_ = seq;
  if (idle && seq == folded_seq_) return;
  struct stat st {};
  if (::stat(wal_path_.c_str(), &st) != 0 || st.st_size == 0) {
    if (idle) folded_seq_ = seq;
    return;
  }
  const off_t logged = LoggedBytes();
  if (!idle) {
    if (logged < kCopyFrom) return;
    // A passive checkpoint takes neither the writer nor waits for readers:
    // commits go on while it copies, and what it copied is what the log's
    // start-over below still has to do under the writer. SQLite syncs the
    // WAL before copying and the database file before counting the pages
    // copied, so every commit stays on disk in one of the two.
    if (copier_ == nullptr) {
      // Without one (no descriptor left), the start-over below copies it all.
      try {
        copier_ = std::make_unique<Connection>(path_, false);
      } catch (const CommandError&) {
      }
    }
    if (copier_ != nullptr) {
      EndIdleSnapshots();
      copier_->CopyLog();
    }
    if (logged <= kWalBound) return;
  }
  // Waits for the writer's present command: while commands keep coming, a
  // moment without one is rare.
  std::lock_guard lock(mu_);
  seq = committed_seq_.load();
  // The WAL starts over only when no reader still sees its frames: pooled
  // snapshots kept open between writes would hold it (and every read through
  // it) for as long as reads keep coming.
  EndIdleSnapshots();
  // Readers that finish a command meanwhile end their transactions too;
  // those that begin read the database file alone, as the writer is held. A
  // reader still in the middle of a command after kFoldWait makes the
  // checkpoint stop short rather than keep the writer waiting longer; the
  // next call goes on. Between writes the log is emptied; during them it is
  // kept at its size, so that the next commits write over allocated blocks.
  fold_wanted_.store(true);
  sqlite3_busy_timeout(db_, static_cast<int>(kFoldWait.count()));
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr,
                                     idle ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART,
                                     nullptr, nullptr);
  sqlite3_busy_timeout(db_, 5000);
  fold_wanted_.store(rc != SQLITE_OK);
  if (rc == SQLITE_OK && idle) folded_seq_ = seq;
}

namespace {

// The triggers of a pack, on the writer's connection only, which is the one
// every write of the index goes through.
constexpr const char* kPackTriggers[] = {"pack_added", "pack_removed", "pack_changed"};

int64_t NextStepRows(int64_t rows, std::chrono::steady_clock::duration held) {
  const double took = std::max<double>(
      1, static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(held).count()));
  const double fit = static_cast<double>(rows) * static_cast<double>(kStepTime.count()) / took;
  return std::clamp<int64_t>(static_cast<int64_t>(fit), 16, std::min<int64_t>(2 * rows, 16384));
}

}  // namespace

void Database::Housekeep(const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // Its own steps are no writes that should keep it waiting.
  const uint64_t others = committed_seq_.load() - kept_seq_;
  if (others != keep_seen_seq_) {
    keep_seen_seq_ = others;
    last_write_seen_ = now;
  }
  try {
    while (!stop.stop_requested() && Clock::now() - now < kKeepSlice) {
      std::optional<int64_t> sparse;
      if (doomed_.empty() && pack_ == nullptr) {
        // After opening, the file's indexes are looked at whatever the writes.
        if (!look_now_ && now - last_write_seen_ < kPackQuiet) return;
        sparse = FindSparseIndex();
        if (!sparse) {
          look_now_ = false;
          return;
        }
      }
      Clock::duration held{};
      {
        std::lock_guard lock(mu_);
        const auto start = Clock::now();
        const uint64_t seq = committed_seq_.load();
        if (sparse) {
          StartPack(*sparse);
        } else if (!doomed_.empty()) {
          EmptyDoomedTable();
        } else {
          CopyPackRows();
        }
        kept_seq_ += committed_seq_.load() - seq;
        held = Clock::now() - start;
      }
      // Not acknowledged, so not synced: the next sync of the log covers them.
      LeavePending();
      step_rows_ = NextStepRows(step_rows_, held);
      // Steps write the log far faster than the folds copy it: copied here,
      // without the writer, it starts over at a later commit, instead of
      // growing until a fold must restart it under the writer.
      if (LoggedBytes() >= kCopyFrom) {
        if (keeper_db_ == nullptr) keeper_db_ = std::make_unique<Connection>(path_, false);
        // Idle snapshots would keep it from copying what came after them.
        EndIdleSnapshots();
        keeper_db_->CopyLog();
      }
      // Writes that came meanwhile take the writer before the next step.
      std::this_thread::sleep_for(std::max<Clock::duration>(held, kStepPause));
    }
  } catch (const std::exception&) {
    // The step was rolled back, and the pack is as it was before it: it is
    // tried again at the next call.
    LeavePending();
  }
}

std::optional<int64_t> Database::FindSparseIndex() {
  // Small indexes are not worth the rewrite.
  constexpr double kPagesBytes = 1 << 20;
  constexpr double kMostlyEmpty = 0.4;
  std::vector<int64_t> written;
  {
    std::lock_guard lock(mu_);
    for (auto it = written_rows_.begin(); it != written_rows_.end();) {
      if (it->second < kPackRows) {
        ++it;
        continue;
      }
      written.push_back(it->first);
      it = written_rows_.erase(it);
    }
  }
  // Looking reads every page of the index: on a connection of its own, so
  // that writes go on meanwhile.
  if (keeper_db_ == nullptr && !written.empty())
    keeper_db_ = std::make_unique<Connection>(path_, false);
  for (size_t n = 0; n < written.size(); ++n) {
    const std::optional<PageUse> pages = keeper_db_->PagesOf(IndexTable(written[n]));
    if (!pages || pages->bytes < kPagesBytes || pages->unused < pages->bytes * kMostlyEmpty)
      continue;
    // The others are looked at once this one is packed.
    std::lock_guard lock(mu_);
    for (size_t later = n + 1; later < written.size(); ++later)
      written_rows_[written[later]] += kPackRows;
    return written[n];
  }
  return std::nullopt;
}

void Database::StartPack(int64_t index_id) {
  auto pack = std::make_unique<Pack>();
  pack->index_id = index_id;
  pack->table = IndexTable(index_id);
  pack->copy = pack->table + "_packed";
  const IndexInfo* index = nullptr;
  for (const auto& [name, c] : GetCatalogue()) {
    for (const auto& i : IndexesOf(c)) {
      if (i.id == index_id) index = &i;
    }
  }
  if (index == nullptr) return;  // dropped since the look
  pack->unique = index->unique;
  std::string sql;
  {
    sqlite3_stmt* s = Prepare("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?");
    Reset reset(s);
    BindText(s, 1, pack->table);
    if (sqlite3_step(s) == SQLITE_ROW) {
      if (const auto* text = sqlite3_column_text(s, 0)) sql = reinterpret_cast<const char*>(text);
    }
  }
  // The columns as created (a rename quotes the name before them).
  const size_t columns = sql.find('(');
  if (columns == std::string::npos) return;
  const std::string at_or_before = pack->unique
                                       ? "NEW.key <= (SELECT key FROM pack_at)"
                                       : "(NEW.key, NEW.rid) <= (SELECT key, rid FROM pack_at)";
  Transaction txn(*this);
  Exec("CREATE TABLE " + pack->copy + " " + sql.substr(columns));
  Exec("CREATE TEMP TABLE IF NOT EXISTS pack_at (key BLOB, rid INTEGER)");
  Exec("DELETE FROM temp.pack_at");
  {
    OneUse at = PrepareOnce("INSERT INTO temp.pack_at VALUES (?, ?)");
    BindBlob(at.get(), 1, pack->key);
    sqlite3_bind_int64(at.get(), 2, pack->rid);
    if (sqlite3_step(at.get()) != SQLITE_DONE) Fail("storage: pack");
  }
  const std::string on = " ON main." + pack->table + " ";
  const std::string add = "INSERT INTO " + pack->copy +
                          " (key, rid, vals) SELECT NEW.key, NEW.rid, NEW.vals WHERE " +
                          at_or_before + "; ";
  const std::string remove =
      "DELETE FROM " + pack->copy + " WHERE key = OLD.key AND rid = OLD.rid; ";
  Exec(std::string("CREATE TEMP TRIGGER ") + kPackTriggers[0] + " AFTER INSERT" + on + "BEGIN " +
       add + "END");
  Exec(std::string("CREATE TEMP TRIGGER ") + kPackTriggers[1] + " AFTER DELETE" + on + "BEGIN " +
       remove + "END");
  Exec(std::string("CREATE TEMP TRIGGER ") + kPackTriggers[2] + " AFTER UPDATE" + on + "BEGIN " +
       remove + add + "END");
  txn.Commit();
  pack_ = std::move(pack);
}

void Database::CopyPackRows() {
  Pack& pack = *pack_;
  {
    OneUse exists = PrepareOnce("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?");
    BindText(exists.get(), 1, pack.table);
    if (sqlite3_step(exists.get()) != SQLITE_ROW) {
      // The index was dropped, and its triggers with it.
      AbandonPack();
      return;
    }
  }
  Transaction txn(*this);
  const std::string order = pack.unique ? "key" : "key, rid";
  OneUse copy =
      PrepareOnce("INSERT INTO " + pack.copy + " (key, rid, vals) SELECT key, rid, vals FROM " +
                  pack.table + " WHERE " + (pack.unique ? "key > ?1" : "(key, rid) > (?1, ?2)") +
                  " ORDER BY " + order + " LIMIT ?3");
  BindBlob(copy.get(), 1, pack.key);
  sqlite3_bind_int64(copy.get(), 2, pack.rid);
  sqlite3_bind_int64(copy.get(), 3, step_rows_);
  if (sqlite3_step(copy.get()) != SQLITE_DONE) Fail("storage: pack");
  if (sqlite3_changes(db_) == step_rows_) {
    OneUse last = PrepareOnce("SELECT key, rid FROM " + pack.copy + " ORDER BY " +
                              (pack.unique ? "key DESC" : "key DESC, rid DESC") + " LIMIT 1");
    if (sqlite3_step(last.get()) != SQLITE_ROW) Fail("storage: pack");
    std::string key(static_cast<const char*>(sqlite3_column_blob(last.get(), 0)),
                    static_cast<size_t>(sqlite3_column_bytes(last.get(), 0)));
    const int64_t rid = sqlite3_column_int64(last.get(), 1);
    OneUse at = PrepareOnce("UPDATE temp.pack_at SET key = ?, rid = ?");
    BindBlob(at.get(), 1, key);
    sqlite3_bind_int64(at.get(), 2, rid);
    if (sqlite3_step(at.get()) != SQLITE_DONE) Fail("storage: pack");
    txn.Commit();
    pack.key = std::move(key);
    pack.rid = rid;
    return;
  }
  // Every row is copied: the copy takes the index's place, and readers see
  // the one or the other, whole.
  for (const char* trigger : kPackTriggers) Exec(std::string("DROP TRIGGER temp.") + trigger);
  const std::string replaced = pack.table + "_old";
  ForgetStatements(pack.table);
  Exec("ALTER TABLE " + pack.table + " RENAME TO " + replaced);
  Exec("ALTER TABLE " + pack.copy + " RENAME TO " + pack.table);
  txn.Commit();
  doomed_.push_back(replaced);
  pack_.reset();
}

void Database::AbandonPack() {
  // Before the copy goes, as the triggers write to it.
  for (const char* trigger : kPackTriggers) {
    Exec(std::string("DROP TRIGGER IF EXISTS temp.") + trigger);
  }
  doomed_.push_back(pack_->copy);
  pack_.reset();
}

void Database::EmptyDoomedTable() {
  const std::string table = doomed_.front();
  // The columns of its key: the key alone for a unique index.
  int64_t keyed_by = 0;
  {
    OneUse columns = PrepareOnce("SELECT count(*) FROM pragma_table_info(?) WHERE pk > 0");
    BindText(columns.get(), 1, table);
    if (sqlite3_step(columns.get()) != SQLITE_ROW) Fail("storage: pack");
    keyed_by = sqlite3_column_int64(columns.get(), 0);
  }
  if (keyed_by == 0) {  // gone
    doomed_.erase(doomed_.begin());
    return;
  }
  // Dropping a large table at once would read (and, with secure deletion,
  // write) every page of it under the writer; rows deleted from the front
  // free their pages a few at a time.
  const std::string key = keyed_by == 1 ? "key" : "(key, rid)";
  const std::string columns = keyed_by == 1 ? "key" : "key, rid";
  Transaction txn(*this);
  OneUse remove = PrepareOnce("DELETE FROM " + table + " WHERE " + key + " IN (SELECT " + columns +
                              " FROM " + table + " ORDER BY " + columns + " LIMIT ?)");
  sqlite3_bind_int64(remove.get(), 1, step_rows_);
  if (sqlite3_step(remove.get()) != SQLITE_DONE) Fail("storage: pack");
  const bool empty = sqlite3_changes(db_) < step_rows_;
  if (empty) {
    ForgetStatements(table);
    Exec("DROP TABLE " + table);
  }
  txn.Commit();
  if (empty) doomed_.erase(doomed_.begin());
}

Store::Store(std::string dir) : dir_(std::move(dir)) {
  // SQLite's allocation statistics take one process-wide mutex around every
  // allocation of every connection, which parallel readers would queue on;
  // nothing reads them. Refused (and harmless) once SQLite is initialised.
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  folder_ = std::jthread([this](const std::stop_token& stop) {
    EveryOpenDatabase(stop, [](Database& db, const std::stop_token&) { db.FoldLog(); });
  });
  keeper_ = std::jthread([this](const std::stop_token& stop) {
    EveryOpenDatabase(stop, [](Database& db, const std::stop_token& s) { db.Housekeep(s); });
  });
}
Store::~Store() = default;

void Store::CheckDatabaseName(std::string_view name) {
  if (name.empty()) Throw(ErrorCode::kInvalidNamespace, "database name cannot be empty");
  if (name.size() >= 64)
    Throw(ErrorCode::kInvalidNamespace, "db name is too long: " + std::string(name));
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '.' || c == ' ' || c == '"' || c == '$' || c == '*' ||
        c == '<' || c == '>' || c == ':' || c == '|' || c == '?' || c == '\0' ||
        static_cast<unsigned char>(c) < 0x20) {
      Throw(ErrorCode::kInvalidNamespace, "Invalid database name: '" + std::string(name) + "'");
    }
  }
}

void Store::CheckCollectionName(std::string_view name) {
  if (name.empty())
    Throw(ErrorCode::kInvalidNamespace, "Invalid namespace specified: collection name is empty");
  if (name.find('\0') != std::string_view::npos || name.find('$') != std::string_view::npos) {
    Throw(ErrorCode::kInvalidNamespace, "Invalid collection name: " + std::string(name));
  }
  if (name.size() > 200) Throw(ErrorCode::kInvalidNamespace, "collection name too long");
}

std::shared_ptr<Database> Store::Get(std::string_view name, bool create) {
  CheckDatabaseName(name);
  const std::string path = dir_ + "/" + std::string(name) + std::string(kSuffix);
  std::promise<std::shared_ptr<Database>> opened;
  {
    std::unique_lock lock(mu_);
    if (auto it = open_.find(name); it != open_.end()) return it->second;
    if (auto it = opening_.find(name); it != opening_.end()) {
      std::shared_future<std::shared_ptr<Database>> pending = it->second;
      lock.unlock();
      return pending.get();
    }
    if (!std::filesystem::exists(path)) {
      if (!create) return nullptr;
      // One database per name whatever its case, as on a server whose files
      // may live on a case-insensitive file system.
      std::vector<std::string> existing = DatabaseNames();
      for (const auto& [other, pending] : opening_) existing.push_back(other);
      for (const auto& other : existing) {
        if (std::ranges::equal(other, name,
                               [](char a, char b) { return ToLower(a) == ToLower(b); })) {
          Throw(ErrorCode::kDatabaseDifferCase,
                "db already exists with different case already have: [" + other +
                    "] trying to create [" + std::string(name) + "]");
        }
      }
    }
    opening_.emplace(std::string(name), opened.get_future().share());
  }
  // Opening checks (and may convert) the whole file: the other databases'
  // commands and folds go on meanwhile.
  std::shared_ptr<Database> db;
  try {
    db = std::make_shared<Database>(path, std::string(name));
  } catch (...) {
    {
      std::lock_guard lock(mu_);
      opening_.erase(opening_.find(name));
    }
    opened.set_exception(std::current_exception());
    throw;
  }
  {
    std::lock_guard lock(mu_);
    open_.emplace(std::string(name), db);
    opening_.erase(opening_.find(name));
  }
  opened.set_value(db);
  return db;
}

std::vector<std::string> Store::DatabaseNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    std::string file = entry.path().filename().string();
    if (file.size() > kSuffix.size() && file.ends_with(kSuffix)) {
      names.push_back(file.substr(0, file.size() - kSuffix.size()));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

void Store::EveryOpenDatabase(const std::stop_token& stop,
                              void (*each)(Database&, const std::stop_token&)) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!cv.wait_for(lock, stop, kFoldPeriod, [] { return false; }) && !stop.stop_requested()) {
    std::vector<std::shared_ptr<Database>> dbs;
    {
      std::lock_guard open_lock(mu_);
      for (auto& [name, db] : open_) dbs.push_back(db);
    }
    for (auto& db : dbs) {
      if (stop.stop_requested()) break;
      each(*db, stop);
    }
  }
}

void Store::CheckpointAll() {
  std::lock_guard lock(mu_);
  for (auto& [name, db] : open_) {
    std::lock_guard db_lock(db->mutex());
    db->Checkpoint();
  }
}

}  // namespace brivantelo::docstore
