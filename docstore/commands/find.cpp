#include <bson/bson.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "docstore/commands.h"
#include "docstore/commands/support.h"

namespace brivantelo::docstore {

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

// Writes a batch up to a count and 16 MiB (one document at least) as the
// reply's BSON array, each document copied in once: stored bodies are never
// held one by one nor decoded.
class BatchBuilder {
 public:
  BatchBuilder(size_t limit, Value* batch) : BatchBuilder(limit, &own_) { batch_ = batch; }
  // The array appended to *out, as an element's value.
  BatchBuilder(size_t limit, std::string* out) : limit_(limit), bytes_(*out), start_(out->size()) {
    bytes_.append(4, '\0');
  }
  ~BatchBuilder() {
    bytes_.push_back('\0');
    auto length = static_cast<int32_t>(bytes_.size() - start_);
    std::memcpy(bytes_.data() + start_, &length, 4);
    if (batch_ != nullptr) *batch_ = Value::RawArr(std::move(own_));
  }
  BatchBuilder(const BatchBuilder&) = delete;
  BatchBuilder& operator=(const BatchBuilder&) = delete;

  bool Full() const { return count_ >= limit_; }
  // Room for `docs` more documents of `bytes` in all, so that the batch is
  // not copied as it grows.
  void Reserve(size_t docs, size_t bytes) {
    char key[24];
    auto digits =
        static_cast<size_t>(std::to_chars(key, key + sizeof key, count_ + docs).ptr - key);
    bytes_.reserve(bytes_.size() + bytes + docs * (2 + digits) + 1);
  }
  // False, leaving the batch as it was, when the document would pass 16 MiB.
  bool Add(const Document& doc) {
    if (!Room(BsonSize(doc))) return false;
    AppendBson(doc, &bytes_);
    return true;
  }
  bool AddBson(std::string_view bson) {
    if (!Room(bson.size())) return false;
    bytes_.append(bson);
    return true;
  }

 private:
  // Writes the element's header when the document fits.
  bool Room(size_t size) {
    if (count_ > 0 && docs_bytes_ + size > kBatchBytes) return false;
    // The documents of a batch tend to be of one size: room for a good many
    // like the first spares growing the buffer document by document.
    if (count_ == 0) {
      bytes_.reserve(std::min(kBatchBytes, (size + 8) * std::min<size_t>(limit_, 128)) + 5);
    }
    docs_bytes_ += size;
    bytes_.append(header_, header_size_);
    ++count_;
    NextKey();
    return true;
  }

  // The element header of the next document: its type, its index in
  // decimal, counted up in place, and the key's end.
  void NextKey() {
    size_t digit = header_size_ - 2;
    while (digit > 0 && header_[digit] == '9') header_[digit--] = '0';
    if (digit > 0) {
      ++header_[digit];
      return;
    }
    // All nines: one digit more.
    header_[1] = '1';
    header_[header_size_ - 1] = '0';
    header_[header_size_++] = '\0';
  }

  size_t limit_;
  Value* batch_ = nullptr;
  std::string own_;
  std::string& bytes_;
  size_t start_;
  size_t count_ = 0;
  size_t docs_bytes_ = 0;
  char header_[24] = {static_cast<char>(Type::kDocument), '0', '\0'};
  size_t header_size_ = 3;
};

// Whole documents go out as they were stored, checked only for the frame a
// client's parser relies on.
void CheckFrame(const uint8_t* body, size_t size) {
  if (size < 5 || body[size - 1] != 0 ||
      (static_cast<uint32_t>(body[0]) | static_cast<uint32_t>(body[1]) << 8 |
       static_cast<uint32_t>(body[2]) << 16 | static_cast<uint32_t>(body[3]) << 24) != size) {
    Throw(ErrorCode::kInternalError,
          "stored document is corrupt: its length does not match its frame");
  }
}

// A stored body as the projection leaves it: the body itself, or what
// *projected holds. Fields the projection drops whole are never decoded (a
// stored PDF); an inclusion, or an exclusion of top-level fields, copies the
// kept elements as they are.
std::string_view Projected(const Projection& projection, const std::vector<std::string>& fields,
                           bool except, std::string_view body, std::string* projected) {
  const auto* data = reinterpret_cast<const uint8_t*>(body.data());
  if (projection.empty()) {
    CheckFrame(data, body.size());
    return body;
  }
  if (projection.ApplyRaw(data, body.size(), projected)) return *projected;
  Document stored;
  std::string error;
  if (!ParseBsonFields(data, body.size(), fields, &stored, &error, except)) {
    Throw(ErrorCode::kInternalError, "stored document is corrupt: " + error);
  }
  *projected = ToBson(projection.Apply(stored));
  return *projected;
}

// A covered result is read in stretches of about this many bytes, each
// handed over whole from the scan to the cursor.
constexpr size_t kStretchBytes = 256 * 1024;

}  // namespace

// The stretches of covered results that were sent, kept for the next scans
// (up to 64 MiB): a result of tens of megabytes would otherwise be mapped
// and faulted in afresh, page by page, for every find.
class Service::SpareStretches {
 public:
  static SpareStretches& Get() {
    static SpareStretches spare;
    return spare;
  }
  Bodies Take() {
    {
      std::lock_guard lock(mu_);
      if (!kept_.empty()) {
        Bodies bodies = std::move(kept_.back());
        kept_.pop_back();
        bytes_ -= bodies.bytes.capacity();
        return bodies;
      }
    }
    Bodies bodies;
    bodies.bytes.reserve(kStretchBytes + 4096);
    return bodies;
  }
  void Give(Bodies bodies) {
    bodies.bytes.clear();
    bodies.ends.clear();
    std::lock_guard lock(mu_);
    if (bytes_ + bodies.bytes.capacity() > kKeptBytes) return;
    bytes_ += bodies.bytes.capacity();
    kept_.push_back(std::move(bodies));
  }

 private:
  static constexpr size_t kKeptBytes = 64 << 20;
  std::mutex mu_;
  std::vector<Bodies> kept_;
  size_t bytes_ = 0;
};

// A find's results, from the scan that reads them in its snapshot to the
// cursor that sends them, in stretches. Given a directory, the stretches
// past kHeldBytes not yet sent wait in an unnamed file there, so that a
// cursor whose client reads slowly or not at all holds neither its
// snapshot nor the whole result in memory.
class Service::ReadResults {
 public:
  ReadResults() = default;
  explicit ReadResults(std::string spill_dir) : spill_dir_(std::move(spill_dir)) {}
  ReadResults(const ReadResults&) = delete;
  ReadResults& operator=(const ReadResults&) = delete;
  ~ReadResults() {
    if (file_ >= 0) ::close(file_);
  }

  // The scan's side: hands the stretch over, leaving an empty one there.
  void Publish(Bodies& stretch) {
    {
      std::lock_guard lock(mu_);
      const size_t rows = stretch.size();
      const size_t bytes = stretch.bytes.size();
      if (spill_dir_.empty() || held_ + bytes <= kHeldBytes || !Spill(stretch)) {
        held_ += bytes;
        stretches_.push_back(Stretch{std::move(stretch), -1});
        stretch = SpareStretches::Get().Take();
      }
      rows_ += rows;
      bytes_ += bytes;
    }
    changed_.notify_all();
  }
  // After the last stretch; with the error that ended the scan early.
  void Finish(std::exception_ptr error) {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      error_ = std::move(error);
    }
    changed_.notify_all();
  }
  bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  // The cursor's side: the scan stops at its next row.
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  // Moves the next results into the batch, waiting for the scan until the
  // batch is what it would be with every result read, and until it is known
  // whether any are left after it. Throws the scan's error once the
  // results handed over before it are sent.
  void Take(BatchBuilder& builder, size_t limit) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return done_ || rows_ > limit || bytes_ > kBatchBytes; });
    if (rows_ == 0 && error_ != nullptr) std::rethrow_exception(error_);
    // Room for the batch at once, so that it is not copied as it grows.
    size_t docs = 0;
    size_t bytes = 0;
    size_t from = next_;
    for (auto stretch = stretches_.begin();
         stretch != stretches_.end() && docs < limit && bytes < kBatchBytes; ++stretch, from = 0) {
      const std::vector<size_t>& ends = stretch->bodies.ends;
      const size_t to = from + std::min(ends.size() - from, limit - docs);
      bytes += ends[to - 1] - (from == 0 ? 0 : ends[from - 1]);
      docs += to - from;
    }
    builder.Reserve(docs, std::min(bytes, kBatchBytes));
    while (rows_ > 0 && !builder.Full()) {
      Stretch& front = stretches_.front();
      if (front.at >= 0) Unspill(front);
      const std::string_view body = front.bodies[next_];
      if (!builder.AddBson(body)) break;
      --rows_;
      bytes_ -= body.size();
      if (++next_ == front.bodies.size()) {
        held_ -= front.bodies.bytes.size();
        SpareStretches::Get().Give(std::move(front.bodies));
        stretches_.pop_front();
        next_ = 0;
      }
    }
    // The reply's cursor id tells whether any are left.
    changed_.wait(lock, [&] { return done_ || rows_ > 0; });
  }
  bool Exhausted() const {
    std::lock_guard lock(mu_);
    return done_ && rows_ == 0 && error_ == nullptr;
  }

 private:
  // About what a cursor's next batch or two take.
  static constexpr size_t kHeldBytes = 8 << 20;

  struct Stretch {
    Bodies bodies;  // without bytes while they are in the file
    off_t at;       // where in the file they are; -1: in memory
  };

  // Under mu_: the stretch's bytes go to the end of the file, its ends
  // into the queue, leaving it empty. False when no file can be made there
  // (a file system without unnamed files): the results are then held in
  // memory, as covered ones are, rather than refused.
  bool Spill(Bodies& stretch) {
    if (file_ < 0) {
      file_ = ::open(spill_dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (file_ < 0) {
        spill_dir_.clear();
        return false;
      }
    }
    for (size_t done = 0; done < stretch.bytes.size();) {
      const ssize_t n = ::pwrite(file_, stretch.bytes.data() + done, stretch.bytes.size() - done,
                                 file_end_ + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Throw(ErrorCode::kInternalError, SpillError("write the results"));
      done += static_cast<size_t>(n);
    }
    stretches_.push_back(Stretch{Bodies{{}, std::move(stretch.ends)}, file_end_});
    file_end_ += static_cast<off_t>(stretch.bytes.size());
    stretch.bytes.clear();
    stretch.ends.clear();
    return true;
  }
  void Unspill(Stretch& stretch) {
    std::string& bytes = stretch.bodies.bytes;
    bytes.resize(stretch.bodies.ends.empty() ? 0 : stretch.bodies.ends.back());
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::pread(file_, bytes.data() + done, bytes.size() - done,
                                stretch.at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Throw(ErrorCode::kInternalError, SpillError("read back the results"));
      done += static_cast<size_t>(n);
    }
    held_ += bytes.size();
    stretch.at = -1;
  }
  static std::string SpillError(const char* what) {
    const int error = errno;
    return std::string("cannot ") + what +
           " of a cursor: " + std::generic_category().message(error);
  }

  std::string spill_dir_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Stretch> stretches_;
  size_t next_ = 0;   // in the first stretch
  size_t rows_ = 0;   // handed over and not yet sent
  size_t bytes_ = 0;  // of those
  size_t held_ = 0;   // the bytes of stretches_ in memory
  int file_ = -1;
  off_t file_end_ = 0;
  bool done_ = false;
  std::exception_ptr error_;
  std::atomic<bool> cancelled_{false};
};

// The scan of a covered find over the ranges of one index, in a snapshot
// of its own, which it may pause and go on with (on another thread).
class Service::CoveredScan {
 public:
  CoveredScan(ReadView& view, const CollectionInfo& c, const Plan& plan,
              std::shared_ptr<const Projection> projection, bool as_held, size_t skip,
              size_t wanted, std::shared_ptr<ReadResults> out)
      : view_(std::move(view)),
        collection_(c),
        index_(plan.scans.front().index),
        ranges_(plan.scans.front().ranges),
        reverse_(plan.reverse),
        projection_(std::move(projection)),
        as_held_(as_held),
        skip_(skip),
        wanted_(wanted),
        out_(std::move(out)),
        stretch_(SpareStretches::Get().Take()) {
    if (reverse_) std::reverse(ranges_.begin(), ranges_.end());
  }

  // Reads results until more than `rows` or `bytes` of them are handed
  // over; whether the scan ended (then its results are finished). Rows the
  // filter (reading `fields`) does not match are passed over.
  bool Run(size_t rows, size_t bytes, const std::vector<std::string>& fields,
           const Matcher* matcher) {
    Connection& conn = *view_;
    int64_t rid = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
    while (range_ < ranges_.size()) {
      if (!scan_) {
        scan_.emplace(conn, *index_, ranges_[range_].lo, ranges_[range_].hi, reverse_);
      }
      while (scan_->Next(&rid, &data, &size)) {
        if (out_->Cancelled()) return End();
        // A row without values stands for its whole document.
        whole_.reset();
        if (data == nullptr) {
          whole_ = conn.FindByRid(collection_, rid);
          if (!whole_) continue;
          data = reinterpret_cast<const uint8_t*>(whole_->data());
          size = whole_->size();
        }
        if (!fields.empty()) {
          if (!ParseBsonFields(data, size, fields, &partial_, &error_)) {
            Throw(ErrorCode::kInternalError, "stored index values are corrupt: " + error_);
          }
          if (!matcher->Matches(partial_)) continue;
        }
        if (skipped_ < skip_) {
          ++skipped_;
          continue;
        }
        if (!as_held_ || whole_) {
          if (!projection_->ApplyRaw(data, size, &projected_)) {
            projected_ = ToBson(projection_->Apply(ParseStored(data, size)));
          }
          data = reinterpret_cast<const uint8_t*>(projected_.data());
          size = projected_.size();
        }
        stretch_.Add(data, size);
        ++results_;
        bytes_ += size;
        if (wanted_ != 0 && skip_ + results_ >= wanted_) return End();
        if (stretch_.bytes.size() >= kStretchBytes) out_->Publish(stretch_);
        if (results_ > rows || bytes_ > bytes) {
          if (stretch_.size() > 0) out_->Publish(stretch_);
          return false;
        }
      }
      scan_.reset();
      ++range_;
    }
    return End();
  }

  // The rest of the results, on the scan's own thread: its failure goes to
  // the cursor.
  void Finish() {
    try {
      Run(std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max(), {}, nullptr);
    } catch (...) {
      scan_.reset();
      out_->Finish(std::current_exception());
    }
  }

 private:
  bool End() {
    scan_.reset();
    if (stretch_.size() > 0) out_->Publish(stretch_);
    out_->Finish(nullptr);
    return true;
  }

  ReadView view_;
  CollectionInfo collection_;
  const IndexInfo* index_;  // in collection_.indexes
  std::vector<KeyRange> ranges_;
  bool reverse_;
  std::shared_ptr<const Projection> projection_;
  bool as_held_;
  size_t skip_;
  size_t wanted_;
  std::shared_ptr<ReadResults> out_;
  // Ends before the snapshot that holds its statement.
  std::optional<Connection::ValueScan> scan_;
  size_t range_ = 0;
  size_t skipped_ = 0;
  size_t results_ = 0;
  size_t bytes_ = 0;
  Bodies stretch_;
  Document partial_;
  std::string error_;
  std::string projected_;
  std::optional<std::string> whole_;
};

// The rowid results of a find after its first batch, read by rowid in the
// find's snapshot.
class Service::StoredScan {
 public:
  StoredScan(ReadView& view, const Cursor& cursor, std::shared_ptr<ReadResults> out)
      : view_(std::move(view)),
        collection_(cursor.collection),
        rids_(cursor.rids.begin() + static_cast<ptrdiff_t>(cursor.next), cursor.rids.end()),
        projection_(cursor.projection),
        out_(std::move(out)),
        stretch_(SpareStretches::Get().Take()) {}

  // Its failure goes to the cursor; the snapshot goes back to the pool as
  // soon as the last result is read.
  void Run() {
    try {
      bool except = true;
      const std::vector<std::string> fields = projection_->TopLevelFields(&except);
      std::string projected;
      for (const int64_t rid : rids_) {
        if (out_->Cancelled()) break;
        const std::optional<std::string> body = view_->FindByRid(collection_, rid);
        if (!body) continue;
        const std::string_view result = Projected(*projection_, fields, except, *body, &projected);
        stretch_.Add(reinterpret_cast<const uint8_t*>(result.data()), result.size());
        if (stretch_.bytes.size() >= kStretchBytes) out_->Publish(stretch_);
      }
      if (stretch_.size() > 0) out_->Publish(stretch_);
      view_.snapshot.reset();
      out_->Finish(nullptr);
    } catch (...) {
      view_.snapshot.reset();
      out_->Finish(std::current_exception());
    }
  }

 private:
  ReadView view_;
  CollectionInfo collection_;
  std::vector<int64_t> rids_;
  std::shared_ptr<const Projection> projection_;
  std::shared_ptr<ReadResults> out_;
  Bodies stretch_;
};

void Service::ScanThreads::Start(std::function<void()> work) {
  std::lock_guard lock(mu_);
  for (auto done : done_) {
    done->join();
    threads_.erase(done);
  }
  done_.clear();
  auto at = threads_.emplace(threads_.end());
  try {
    *at = std::thread([this, at, work = std::move(work)] {
      work();
      std::lock_guard lock(mu_);
      done_.push_back(at);
    });
  } catch (...) {
    threads_.erase(at);
    throw;
  }
}

Service::ScanThreads::~ScanThreads() {
  for (auto& thread : threads_) thread.join();
}

bool Service::Cursor::Exhausted() const {
  if (keys) return keys->range >= keys->ranges.size();
  if (results) return results->Exhausted();
  return next >= (db != nullptr ? rids.size() : docs.size());
}

void Service::FillBatch(Cursor& cursor, size_t limit, Value* batch) {
  if (cursor.db != nullptr) {
    Database::Snapshot snapshot = cursor.db->Read();
    if (!snapshot->Exists(cursor.collection)) {
      Throw(ErrorCode::kQueryPlanKilled, "collection dropped between getMore calls: " + cursor.ns);
    }
    if (cursor.keys) {
      if (cursor.keys->index != nullptr &&
          !snapshot->HasIndex(cursor.collection, cursor.keys->index->id)) {
        Throw(ErrorCode::kQueryPlanKilled, "index dropped between getMore calls: " + cursor.ns);
      }
      FillFromKeys(*snapshot, cursor, limit, batch);
      return;
    }
  }
  BatchBuilder builder(limit, batch);
  if (cursor.results) cursor.results->Take(builder, limit);
  while (cursor.next < cursor.docs.size() && !builder.Full()) {
    if (!builder.Add(cursor.docs[cursor.next])) break;
    ++cursor.next;
  }
}

void Service::FillFromKeys(Connection& conn, Cursor& cursor, size_t limit, Value* batch) {
  Cursor::KeyScan& scan = *cursor.keys;
  BatchBuilder builder(limit, batch);
  std::string from;
  // Stops at the first document that does not go into this batch, so that
  // a cursor ends with the batch that sends its last document.
  auto send = [&](int64_t rid, std::string_view key, const uint8_t* data, size_t size) {
    if (scan.skip > 0) {
      --scan.skip;
    } else {
      CheckFrame(data, size);
      if (builder.Full() ||
          !builder.AddBson(std::string_view(reinterpret_cast<const char*>(data), size))) {
        return false;
      }
      --scan.left;
    }
    scan.after.assign(key);
    scan.after_rid = rid;
    return scan.left > 0;
  };
  // Keys of the _id index and of a unique one are each one row's.
  const bool unique = scan.index == nullptr || scan.index->unique;
  while (scan.range < scan.ranges.size() && scan.left > 0) {
    const KeyRange& range = scan.ranges[scan.range];
    std::string_view lo = range.lo;
    std::string_view hi = range.hi;
    std::string_view after_key;
    // No key is a proper prefix of another: those after the last one read
    // start from its prefix successor. Rows of one key come by rowid.
    if (!scan.after.empty()) {
      if (scan.reverse) {
        hi = scan.after;
      } else if (unique) {
        from = PrefixSuccessor(scan.after);
        lo = from;
      } else {
        lo = scan.after;
        after_key = scan.after;
      }
    }
    const bool read = scan.index == nullptr
                          ? conn.ScanIds(cursor.collection, lo, hi, scan.reverse, send)
                          : conn.ScanIndexKeyed(cursor.collection, *scan.index, lo, hi,
                                                scan.reverse, after_key, scan.after_rid, send);
    if (!read) break;
    ++scan.range;
    scan.after.clear();
  }
  if (scan.left == 0) scan.range = scan.ranges.size();
}

void Service::FillStored(Connection& conn, Cursor& cursor, size_t limit, Value* batch,
                         const Bodies& first_bodies) {
  bool except = true;
  const std::vector<std::string> fields = cursor.projection->TopLevelFields(&except);
  std::string projected;
  BatchBuilder builder(limit, batch);
  while (cursor.next < cursor.rids.size() && !builder.Full()) {
    std::optional<std::string> read;
    std::string_view body;
    if (cursor.next < first_bodies.size()) {
      body = first_bodies[cursor.next];
    } else {
      read = conn.FindByRid(cursor.collection, cursor.rids[cursor.next]);
      if (!read) {  // not found in the snapshot that found it: no result
        ++cursor.next;
        continue;
      }
      body = *read;
    }
    if (!builder.AddBson(Projected(*cursor.projection, fields, except, body, &projected))) break;
    ++cursor.next;
  }
}

void Service::ReadOnStored(ReadView& view, Cursor* cursor) {
  auto results = std::make_shared<ReadResults>(store_.dir());
  // When the cursor goes, so does the scan.
  cursor->results =
      std::shared_ptr<ReadResults>(results.get(), [results](ReadResults* gone) { gone->Cancel(); });
  auto scan = std::make_shared<StoredScan>(view, *cursor, std::move(results));
  cursor->rids.clear();
  cursor->next = 0;
  try {
    scans_.Start([scan] { scan->Run(); });
  } catch (const std::system_error&) {  // out of threads: the rest now
    scan->Run();
  }
}

void Service::FillCovered(ReadView& view, const CollectionInfo& c, const Plan& plan,
                          const Matcher& matcher, std::shared_ptr<const Projection> projection,
                          size_t skip, size_t wanted, size_t first_batch, bool single_batch,
                          Cursor* cursor) {
  std::vector<std::string> fields = matcher.TopLevelFields();
  auto results = std::make_shared<ReadResults>();
  // When the cursor goes, so does the scan.
  cursor->results =
      std::shared_ptr<ReadResults>(results.get(), [results](ReadResults* gone) { gone->Cancel(); });
  // A filter that reads no field holds for every document or for none.
  if (fields.empty() && !matcher.Matches(Document{})) {
    results->Finish(nullptr);
    return;
  }
  // An exact plan's rows all match.
  if (plan.exact) fields.clear();
  // A projection of just the index's paths is what each row holds already.
  std::vector<std::string> kept = projection->IncludedPaths();
  std::vector<std::string> held = plan.scans.front().index->values->IncludedPaths();
  std::sort(kept.begin(), kept.end());
  std::sort(held.begin(), held.end());
  const bool as_held = kept == held;
  auto scan = std::make_shared<CoveredScan>(view, c, plan, std::move(projection), as_held, skip,
                                            wanted, results);
  // The client works through the first batch while the scan goes on, unless
  // the command's filter must be tested on each row.
  const bool first_only = fields.empty() || single_batch;
  if (scan->Run(first_only ? first_batch : std::numeric_limits<size_t>::max(),
                first_only ? kBatchBytes : std::numeric_limits<size_t>::max(), fields, &matcher) ||
      single_batch) {
    return;
  }
  try {
    scans_.Start([scan] { scan->Finish(); });
  } catch (const std::system_error&) {  // out of threads: the rest now
    scan->Finish();
  }
}

Document Service::CursorReply(Cursor cursor, Value batch, bool single_batch) {
  std::string ns = cursor.ns;
  int64_t id = 0;
  if (!cursor.Exhausted() && !single_batch) {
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

Document Service::CursorReply(std::string ns, std::vector<Document> docs, int64_t batch_size,
                              bool single_batch) {
  Cursor cursor;
  cursor.ns = std::move(ns);
  cursor.docs = std::move(docs);
  Value batch = Value::Arr({});
  FillBatch(cursor, batch_size < 0 ? kDefaultBatch : static_cast<size_t>(batch_size), &batch);
  return CursorReply(std::move(cursor), std::move(batch), single_batch);
}

Document Service::FindCmd(const Document& cmd, const std::string& dbname) {
  CheckFields(cmd, "find",
              {"filter",
               "projection",
               "sort",
               "hint",
               "skip",
               "limit",
               "batchSize",
               "singleBatch",
               "max",
               "min",
               "returnKey",
               "showRecordId",
               "tailable",
               "oplogReplay",
               "noCursorTimeout",
               "awaitData",
               "allowPartialResults",
               "collation",
               "allowDiskUse",
               "let",
               "readOnce",
               "term"});
  const std::string& coll = CollectionArg(cmd);
  const Document* filter = DocArg(cmd, "filter");
  const Document* sort_spec = DocArg(cmd, "sort");
  const Document* proj_spec = DocArg(cmd, "projection");
  auto collation = CollationArg(cmd);
  int64_t skip = IntArg(cmd, "skip", 0);
  int64_t limit = IntArg(cmd, "limit", 0);
  int64_t batch_size = IntArg(cmd, "batchSize", -1);
  bool single_batch = BoolArg(cmd, "singleBatch");
  if (skip < 0)
    Throw(ErrorCode::kNegativeFindArgument,
          "BSON field 'skip' value must be >= 0, actual value '" + std::to_string(skip) + "'");
  if (limit < 0)
    Throw(ErrorCode::kNegativeFindArgument,
          "BSON field 'limit' value must be >= 0, actual value '" + std::to_string(limit) + "'");
  if (Find(cmd, "batchSize") != nullptr && batch_size < 0) {
    Throw(ErrorCode::kNegativeFindArgument,
          "BSON field 'batchSize' value must be >= 0, actual value '" + std::to_string(batch_size) +
              "'");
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
    ReadView r = ReadDb(store_, dbname);
    std::optional<CollectionInfo> c;
    if (r.db != nullptr) c = r->GetCollection(coll);
    if (!c) return CursorReply(cursor.ns, {}, batch_size, single_batch);
    Plan plan =
        ChoosePlan(*c, q, sort_spec != nullptr ? *sort_spec : kEmpty, Find(cmd, "collation"));
    // The scan decodes only the fields the filter and the sort read; results
    // are kept as rowids and read when batched. A sort with a limit keeps only
    // the best skip + limit of them as it goes, unless the plan reads the
    // documents in the sort's order already.
    bool keyed = !sort.empty() && !sort.natural_reverse() && !plan.sorted;
    size_t wanted = limit == 0 ? 0
                    : limit > std::numeric_limits<int64_t>::max() - skip
                        ? std::numeric_limits<size_t>::max()
                        : static_cast<size_t>(skip + limit);
    if (!keyed && Covers(plan, matcher, *projection)) {
      FillCovered(r, *c, plan, matcher, projection, static_cast<size_t>(skip), wanted, first_batch,
                  single_batch, &cursor);
      FillBatch(cursor, first_batch, &batch);
      return CursorReply(std::move(cursor), std::move(batch), single_batch);
    }
    // An exact scan's rows are the answer in its order: they go into the
    // batches as they are read, the cursor keeping where it stopped.
    const bool by_keys = plan.access == Plan::Access::kIdRange ||
                         (plan.access == Plan::Access::kIndexScan && !plan.dedup &&
                          (!plan.reverse || plan.scans.front().index->unique));
    if (by_keys && plan.exact && projection->empty() && !keyed) {
      Cursor::KeyScan& scan = cursor.keys.emplace();
      if (plan.access == Plan::Access::kIndexScan) scan.index = plan.scans.front().index;
      scan.ranges = std::move(plan.scans.front().ranges);
      if (plan.reverse) std::reverse(scan.ranges.begin(), scan.ranges.end());
      scan.reverse = plan.reverse;
      scan.skip = static_cast<size_t>(skip);
      scan.left = limit == 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(limit);
      cursor.db = r.db;
      cursor.collection = *c;
      FillFromKeys(*r, cursor, first_batch, &batch);
      return CursorReply(std::move(cursor), std::move(batch), single_batch);
    }
    std::optional<TopK> top;
    if (keyed) top.emplace(sort, collation.get(), wanted);
    std::vector<int64_t>& rids = cursor.rids;
    // An exact plan's documents all match: only a sort reads them before the batch.
    std::vector<std::string> fields;
    if (!plan.exact) fields = matcher.TopLevelFields();
    // A filter that reads no field holds for every document or for none.
    if (!plan.exact && fields.empty() && !matcher.Matches(Document{}))
      return CursorReply(cursor.ns, {}, batch_size, single_batch);
    if (keyed) {
      for (auto& f : sort.TopLevelFields()) {
        if (std::find(fields.begin(), fields.end(), f) == fields.end())
          fields.push_back(std::move(f));
      }
    }
    // When the scan's order is the answer's, the first batch's documents are
    // kept as they are read, so that none of them is read again by rowid.
    Bodies first_bodies;
    auto skipped = static_cast<size_t>(skip);
    Document partial;
    std::string error;
    auto consider = [&](int64_t rid, const uint8_t* data, size_t size) {
      if (!fields.empty()) {
        if (!ParseBsonFields(data, size, fields, &partial, &error)) {
          Throw(ErrorCode::kInternalError, "stored document is corrupt: " + error);
        }
        if (!plan.exact && !matcher.Matches(partial)) return true;
      }
      if (keyed) {
        top->Offer(partial, rid);
        return true;
      }
      rids.push_back(rid);
      if (rids.size() > skipped && first_bodies.size() < first_batch &&
          first_bodies.bytes.size() < kBatchBytes) {
        first_bodies.Add(data, size);
      }
      return wanted == 0 || rids.size() < wanted;
    };
    if (plan.access == Plan::Access::kIdLookup) {
      r->VisitById(*c, IdKey(*plan.id), consider);
    } else {
      RunPlan(*r, *c, plan, sort.natural_reverse(), consider);
    }
    if (keyed) rids = top->Take();
    rids.erase(rids.begin(), rids.begin() + static_cast<ptrdiff_t>(
                                                std::min(rids.size(), static_cast<size_t>(skip))));
    cursor.db = r.db;
    cursor.collection = *c;
    // Read from the same snapshot: most results fit one batch.
    FillStored(*r, cursor, first_batch, &batch, first_bodies);
    if (cursor.next < rids.size() && !single_batch) ReadOnStored(r, &cursor);
  }
  return CursorReply(std::move(cursor), std::move(batch), single_batch);
}

namespace {

// Commands larger than this are no plain lookup.
constexpr size_t kLookupCommandBytes = 4096;

bool NonNegativeInteger(const bson_iter_t& it, int64_t least) {
  if (BSON_ITER_HOLDS_INT32(&it)) return bson_iter_int32(&it) >= least;
  if (BSON_ITER_HOLDS_INT64(&it)) return bson_iter_int64(&it) >= least;
  return false;
}

// Appends {cursor: {firstBatch: [body?], id: 0, ns}, ok: 1.0}, as CursorDoc()
// and AppendBson() encode it, written in place once its size is known.
void AppendLookupReply(std::string_view ns, const uint8_t* body, size_t body_size,
                       std::string* out) {
  const size_t batch = 4 + (body != nullptr ? 3 + body_size : 0) + 1;
  const size_t cursor = 4 + 12 + batch + 12 + 4 + 4 + ns.size() + 1 + 1;
  const size_t total = 4 + 8 + cursor + 4 + 8 + 1;
  const size_t start = out->size();
  out->resize_and_overwrite(start + total, [&](char* p, size_t) {
    char* w = p + start;
    auto put = [&](const void* bytes, size_t n) {
      std::memcpy(w, bytes, n);
      w += n;
    };
    auto put32 = [&](size_t v) {
      auto n = static_cast<int32_t>(v);
      put(&n, 4);
    };
    put32(total);
    put("\x03"
        "cursor",
        8);
    put32(cursor);
    put("\x04"
        "firstBatch",
        12);
    put32(batch);
    if (body != nullptr) {
      put("\x03"
          "0",
          3);
      put(body, body_size);
    }
    *w++ = '\0';
    const int64_t id = 0;
    put("\x12"
        "id",
        4);
    put(&id, 8);
    put("\x02"
        "ns",
        4);
    put32(ns.size() + 1);
    put(ns.data(), ns.size());
    *w++ = '\0';
    *w++ = '\0';
    const double one = 1.0;
    put("\x01"
        "ok",
        4);
    put(&one, 8);
    *w++ = '\0';
    return start + total;
  });
}

// Whether a stored document's _id is the filter's: when its first element
// has the filter's bytes it is, without decoding; otherwise compared by value
// (1 and 1.0). False for a body that is no document.
bool SameId(const uint8_t* body, size_t size, const uint8_t* filter, size_t filter_size,
            const Value& id) {
  bson_t frame;
  if (!bson_init_static(&frame, body, size)) return false;
  // The filter holds one element: its bytes run from after the length to
  // before the terminating zero.
  const size_t element = filter_size - 5;
  if (size >= 4 + element && std::memcmp(body + 4, filter + 4, element) == 0) return true;
  static const std::vector<std::string> kId = {"_id"};
  Document stored;
  std::string error;
  return ParseBsonFields(body, size, kId, &stored, &error) && !stored.empty() &&
         Compare(stored.front().value, id) == 0;
}

}  // namespace

bool Service::RunGetMore(const uint8_t* command, size_t size, std::string* reply) {
  bson_iter_t it;
  if (size > kLookupCommandBytes || !bson_iter_init_from_data(&it, command, size) ||
      !bson_iter_next(&it) || std::strcmp(bson_iter_key(&it), "getMore") != 0 ||
      !BSON_ITER_HOLDS_INT64(&it)) {
    return false;
  }
  const int64_t id = bson_iter_int64(&it);
  std::string_view coll;
  std::string_view db;
  int64_t batch_size = 0;
  bool seen_coll = false;
  bool seen_db = false;
  bool seen_batch = false;
  // As for a find by _id: only what drivers send, everything else Run()'s.
  auto once = [](bool* seen) { return !std::exchange(*seen, true); };
  auto text = [&]() {
    uint32_t length = 0;
    const char* data = bson_iter_utf8(&it, &length);
    return std::string_view(data, length);
  };
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    if (key == "collection") {
      if (!once(&seen_coll) || !BSON_ITER_HOLDS_UTF8(&it)) return false;
      coll = text();
    } else if (key == "$db") {
      if (!once(&seen_db) || !BSON_ITER_HOLDS_UTF8(&it)) return false;
      db = text();
    } else if (key == "batchSize") {
      if (!once(&seen_batch) || !NonNegativeInteger(it, 1)) return false;
      batch_size = bson_iter_as_int64(&it);
    } else if (key != "lsid" && key != "$readPreference" && key != "$clusterTime") {
      return false;
    }
  }
  if (it.err_off != 0 || !seen_coll || !seen_db) return false;
  std::string ns;
  ns.reserve(db.size() + 1 + coll.size());
  ns.append(db).append(".").append(coll);
  // Only a cursor over covered results; it leaves the table while its batch
  // is written, as in GetMore().
  Cursor cursor;
  {
    std::lock_guard lock(cursors_mu_);
    auto found = cursors_.find(id);
    if (found == cursors_.end() || found->second.ns != ns || found->second.db != nullptr ||
        found->second.results == nullptr) {
      return false;
    }
    cursor = std::move(found->second);
    cursors_.erase(found);
  }
  ++counters_.getmore;
  const size_t limit =
      seen_batch ? static_cast<size_t>(batch_size) : std::numeric_limits<size_t>::max();
  // {cursor: {nextBatch, id, ns}, ok: 1.0}, as CursorDoc() and AppendBson() write it.
  auto put32 = [&](size_t at, size_t v) {
    auto n = static_cast<int32_t>(v);
    std::memcpy(reply->data() + at, &n, 4);
  };
  const size_t body = reply->size();
  reply->append(4, '\0');
  reply->append(
      "\x03"
      "cursor",
      8);
  const size_t cursor_doc = reply->size();
  reply->append(4, '\0');
  reply->append(
      "\x04"
      "nextBatch",
      11);
  try {
    BatchBuilder builder(limit, reply);
    cursor.results->Take(builder, limit);
  } catch (...) {
    // The scan failed: the general getMore reports it.
    reply->resize(body);
    std::lock_guard lock(cursors_mu_);
    cursors_.emplace(id, std::move(cursor));
    return false;
  }
  const int64_t left = cursor.Exhausted() ? 0 : id;
  reply->append(
      "\x12"
      "id",
      4);
  reply->append(reinterpret_cast<const char*>(&left), 8);
  reply->append(
      "\x02"
      "ns",
      4);
  const auto ns_size = static_cast<int32_t>(ns.size() + 1);
  reply->append(reinterpret_cast<const char*>(&ns_size), 4);
  reply->append(ns);
  reply->push_back('\0');
  reply->push_back('\0');
  put32(cursor_doc, reply->size() - cursor_doc);
  const double one = 1.0;
  reply->append(
      "\x01"
      "ok",
      4);
  reply->append(reinterpret_cast<const char*>(&one), 8);
  reply->push_back('\0');
  put32(body, reply->size() - body);
  if (left != 0) {
    cursor.last_used = std::chrono::steady_clock::now();
    std::lock_guard lock(cursors_mu_);
    cursors_.emplace(id, std::move(cursor));
  }
  return true;
}

bool Service::RunFindById(const uint8_t* command, size_t size, std::string* reply) {
  bson_iter_t it;
  if (size > kLookupCommandBytes || !bson_iter_init_from_data(&it, command, size) ||
      !bson_iter_next(&it) || std::strcmp(bson_iter_key(&it), "find") != 0 ||
      !BSON_ITER_HOLDS_UTF8(&it)) {
    return false;
  }
  uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  std::string_view coll(text, length);
  std::string_view db;
  const uint8_t* filter = nullptr;
  uint32_t filter_size = 0;
  bool seen_db = false;
  bool seen_limit = false;
  bool seen_batch = false;
  bool seen_single = false;
  // Only the fields a driver sends with such a find; any other (a
  // projection, a collation, a transaction, an unknown one) and each
  // refusal are Run()'s.
  auto once = [](bool* seen) { return !std::exchange(*seen, true); };
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    if (key == "filter") {
      if (filter != nullptr || !BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
      bson_iter_document(&it, &filter_size, &filter);
    } else if (key == "$db") {
      if (!once(&seen_db) || !BSON_ITER_HOLDS_UTF8(&it)) return false;
      text = bson_iter_utf8(&it, &length);
      db = std::string_view(text, length);
    } else if (key == "limit") {
      if (!once(&seen_limit) || !NonNegativeInteger(it, 0)) return false;
    } else if (key == "batchSize") {
      // batchSize 0 leaves the result behind an open cursor.
      if (!once(&seen_batch) || !NonNegativeInteger(it, 1)) return false;
    } else if (key == "singleBatch") {
      if (!once(&seen_single) || !BSON_ITER_HOLDS_BOOL(&it)) return false;
    } else if (key != "lsid" && key != "$readPreference" && key != "$clusterTime") {
      return false;
    }
  }
  if (it.err_off != 0 || filter == nullptr || !seen_db ||
      !bson_utf8_validate(coll.data(), coll.size(), false) ||
      !bson_utf8_validate(db.data(), db.size(), false)) {
    return false;
  }
  Value id;
  if (!ParseOnlyField(filter, filter_size, "_id", &id)) return false;
  // What the planner looks up by _id without a collation; an operator, a
  // document or a pattern is matched otherwise.
  if (id.IsDoc() || id.IsArray() || id.type == Type::kRegex || id.type == Type::kNull) return false;
  try {
    // Store::Get() checks the database's name.
    Store::CheckCollectionName(coll);
    std::string ns;
    ns.reserve(db.size() + 1 + coll.size());
    ns.append(db).append(".").append(coll);
    std::shared_ptr<Database> database = store_.Get(db, false);
    std::optional<Database::Snapshot> snapshot;
    const CollectionInfo* c = nullptr;
    if (database != nullptr) {
      snapshot.emplace(database->Read());
      c = (*snapshot)->FindCollection(coll);
    }
    if (c == nullptr) {
      AppendLookupReply(ns, nullptr, 0, reply);
    } else {
      const std::string key = IdKey(id);
      Connection::IdRow row = (*snapshot)->RowById(*c, key);
      if (!row) {
        AppendLookupReply(ns, nullptr, 0, reply);
      } else if (SameId(row.data(), row.size(), filter, filter_size, id)) {
        AppendLookupReply(ns, row.data(), row.size(), reply);
      } else {
        // A damaged body is reported, and an _id only equal by key matched, by Run().
        return false;
      }
    }
    ++counters_.query;
    return true;
  } catch (const CommandError&) {
    return false;
  }
}

Document Service::GetMore(const Document& cmd, const std::string& dbname) {
  CheckFields(cmd, "getMore", {"collection", "batchSize", "term", "lastKnownCommittedOpTime"});
  const Value& idv = cmd.front().value;
  if (idv.type != Type::kInt64 && idv.type != Type::kInt32) {
    Throw(ErrorCode::kTypeMismatch,
          "BSON field 'getMore.getMore' is the wrong type, expected type 'long'");
  }
  const Value* coll = Find(cmd, "collection");
  if (coll == nullptr || !coll->IsString()) {
    Throw(ErrorCode::kTypeMismatch, "BSON field 'getMore.collection' is missing or not a string");
  }
  int64_t batch_size = IntArg(cmd, "batchSize", 0);
  // The cursor leaves the table while its batch is read, so that no database
  // lock is taken under cursors_mu_.
  Cursor cursor;
  {
    std::lock_guard lock(cursors_mu_);
    auto it = cursors_.find(idv.i);
    if (it == cursors_.end())
      Throw(ErrorCode::kCursorNotFound, "cursor id " + std::to_string(idv.i) + " not found");
    if (it->second.ns != Ns(dbname, coll->s)) {
      Throw(ErrorCode::kUnauthorized, "Requested getMore on namespace '" + Ns(dbname, coll->s) +
                                          "', but cursor belongs to a different namespace " +
                                          it->second.ns);
    }
    cursor = std::move(it->second);
    cursors_.erase(it);
  }
  Value batch = Value::Arr({});
  FillBatch(cursor,
            batch_size > 0 ? static_cast<size_t>(batch_size) : std::numeric_limits<size_t>::max(),
            &batch);
  int64_t id = 0;
  std::string ns = cursor.ns;
  if (!cursor.Exhausted()) {
    id = idv.i;
    cursor.last_used = std::chrono::steady_clock::now();
    std::lock_guard lock(cursors_mu_);
    cursors_.emplace(id, std::move(cursor));
  }
  return CursorDoc("nextBatch", std::move(batch), id, std::move(ns));
}

Document Service::KillCursors(const Document& cmd, const std::string& dbname) {
  CheckFields(cmd, "killCursors", {"cursors"});
  const std::string& coll = CollectionArg(cmd);
  Value killed = Value::Arr({});
  Value not_found = Value::Arr({});
  std::lock_guard lock(cursors_mu_);
  for (const auto& v : ArrayArg(cmd, "cursors")) {
    if (v.type != Type::kInt64 && v.type != Type::kInt32)
      Throw(ErrorCode::kTypeMismatch, "cursor ids must be longs");
    auto it = cursors_.find(v.i);
    if (it != cursors_.end() &&
        (it->second.ns == Ns(dbname, coll) || it->second.ns.ends_with(".$cmd.listCollections"))) {
      cursors_.erase(it);
      killed.arr.push_back(Value::Int64(v.i));
    } else {
      not_found.arr.push_back(Value::Int64(v.i));
    }
  }
  return Ok({Field{"cursorsKilled", std::move(killed)},
             Field{"cursorsNotFound", std::move(not_found)}, Field{"cursorsAlive", Value::Arr({})},
             Field{"cursorsUnknown", Value::Arr({})}});
}

void Service::ExpireCursors() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(cursors_mu_);
  std::erase_if(cursors_,
                [&](const auto& entry) { return now - entry.second.last_used > cursor_timeout_; });
}

size_t Service::OpenCursorCount() {
  std::lock_guard lock(cursors_mu_);
  return cursors_.size();
}

Document Service::CountCmd(const Document& cmd, const std::string& dbname) {
  CheckFields(cmd, "count", {"query", "limit", "skip", "hint", "collation", "fields"});
  const std::string& coll = CollectionArg(cmd);
  static const Document kEmpty;
  const Document* query = DocArg(cmd, "query");
  int64_t skip = IntArg(cmd, "skip", 0);
  int64_t limit = IntArg(cmd, "limit", 0);
  if (skip < 0) Throw(ErrorCode::kBadValue, "skip value is negative in count query");
  if (limit < 0)
    limit =
        limit == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -limit;
  auto collation = CollationArg(cmd);
  Matcher check(query != nullptr ? *query : kEmpty, collation.get());
  int64_t n = 0;
  ReadView r = ReadDb(store_, dbname);
  if (r.db != nullptr) {
    if (auto c = r->GetCollection(coll)) {
      if (query == nullptr || query->empty()) {
        n = r->Count(*c);
      } else {
        int64_t stop_at =
            limit > 0 && limit <= std::numeric_limits<int64_t>::max() - skip ? skip + limit : 0;
        n = CountMatching(*r, *c, *query, collation.get(), Find(cmd, "collation"), stop_at);
      }
    }
  }
  n = std::max<int64_t>(0, n - skip);
  if (limit > 0) n = std::min(n, limit);
  return Ok({Field{"n", n <= INT32_MAX ? Value::Int32(static_cast<int32_t>(n)) : Value::Int64(n)}});
}

Document Service::Distinct(const Document& cmd, const std::string& dbname) {
  CheckFields(cmd, "distinct", {"key", "query", "collation", "hint"});
  const std::string& coll = CollectionArg(cmd);
  const Value* key = Find(cmd, "key");
  if (key == nullptr || !key->IsString())
    Throw(ErrorCode::kTypeMismatch, "BSON field 'distinct.key' must be a string");
  static const Document kEmpty;
  const Document* query = DocArg(cmd, "query");
  auto collation = CollationArg(cmd);
  Value values = Value::Arr({});
  std::vector<std::string> path = SplitPath(key->s);
  ReadView r = ReadDb(store_, dbname);
  if (r.db != nullptr) {
    if (auto c = r->GetCollection(coll)) {
      for (const auto& row : Select(*r, *c, query != nullptr ? *query : kEmpty, collation.get(),
                                    Find(cmd, "collation"))) {
        std::vector<PathValue> vals;
        bool missing = false;
        CollectPath(row.doc, path, &vals, &missing);
        for (const auto& pv : vals) {
          if (pv.value->IsArray() && !pv.from_array) continue;
          bool seen = std::any_of(values.arr.begin(), values.arr.end(), [&](const Value& e) {
            return Compare(e, *pv.value, collation.get()) == 0;
          });
          if (!seen) values.arr.push_back(*pv.value);
        }
      }
    }
  }
  std::stable_sort(values.arr.begin(), values.arr.end(), [&](const Value& a, const Value& b) {
    return Compare(a, b, collation.get()) < 0;
  });
  return Ok({Field{"values", std::move(values)}});
}

}  // namespace brivantelo::docstore
