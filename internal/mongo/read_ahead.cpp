#include "internal/mongo/read_ahead.h"

namespace brivantelo::mongo::detail {

namespace {

constexpr size_t kStretchesAhead = 2;

const base::Error ErrStopped = base::Error::Sentinel("read stopped by its reader");

}  // namespace

// Stretches from the reading thread to the reader of the stream; their
// buffers go back and forth rather than being made anew.
class DocumentStream::Stretches {
 public:
  // Reading thread: hands `bytes` over (leaving an empty buffer there);
  // false once the reader has stopped.
  bool Push(std::string& bytes) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stopped_ || full_.size() < kStretchesAhead; });
    if (stopped_) return false;
    full_.push_back(std::move(bytes));
    bytes.clear();
    if (!spare_.empty()) {
      bytes = std::move(spare_.back());
      spare_.pop_back();
      bytes.clear();
    }
    changed_.notify_all();
    return true;
  }
  void Finish(base::Status status) {
    std::lock_guard lock(mu_);
    finished_ = true;
    status_ = std::move(status);
    changed_.notify_all();
  }

  bool Pop(std::string& into) {
    std::unique_lock lock(mu_);
    if (into.capacity() > 0) spare_.push_back(std::move(into));
    changed_.wait(lock, [&] { return stopped_ || finished_ || !full_.empty(); });
    if (stopped_ || full_.empty()) return false;
    into = std::move(full_.front());
    full_.pop_front();
    changed_.notify_all();
    return true;
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
  }
  base::Status status() {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> full_;
  std::vector<std::string> spare_;
  bool finished_ = false;
  bool stopped_ = false;
  base::Status status_;
};

DocumentStream::DocumentStream(Collection& collection, const base::Context& ctx,
                               const bson_t& filter, const FindOptions& options,
                               size_t stretch_bytes)
    : stretches_(std::make_unique<Stretches>()) {
  reader_ = std::jthread([this, &collection, ctx, &filter, options, stretch_bytes] {
    std::string stretch;
    stretch.reserve(stretch_bytes);
    base::Status status =
        collection.Find(ctx, filter, options, [&](const bson_t& doc) -> base::Status {
          stretch.append(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
          if (stretch.size() >= stretch_bytes && !stretches_->Push(stretch)) {
            return base::Fail(ErrStopped);
          }
          return {};
        });
    if (status && !stretch.empty()) stretches_->Push(stretch);
    stretches_->Finish(std::move(status));
  });
}

DocumentStream::~DocumentStream() {
  stretches_->Stop();
  reader_.join();
}

bool DocumentStream::Next(std::string& into) { return stretches_->Pop(into); }

void DocumentStream::Stop() { stretches_->Stop(); }

base::Status DocumentStream::status() { return stretches_->status(); }

Batches::Batches(size_t count) {
  for (size_t i = count; i > 0; --i) free_.push_back(i - 1);
}

std::optional<std::pair<size_t, uint64_t>> Batches::Take(DocumentStream& documents,
                                                         std::string* stretches) {
  std::lock_guard take(take_mu_);
  size_t batch = 0;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stopped_ || end_ || !free_.empty(); });
    if (stopped_ || end_) return std::nullopt;
    batch = free_.back();
    free_.pop_back();
  }
  if (documents.Next(stretches[batch])) return std::pair(batch, taken_++);
  std::lock_guard lock(mu_);
  free_.push_back(batch);
  end_ = taken_;
  changed_.notify_all();
  return std::nullopt;
}

void Batches::Full(size_t batch, uint64_t number, size_t rows, base::Status status) {
  std::lock_guard lock(mu_);
  full_.emplace(number, Filled{batch, rows, std::move(status)});
  changed_.notify_all();
}

std::optional<Batches::Filled> Batches::Next() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return full_.contains(next_) || end_ == next_; });
  const auto found = full_.find(next_);
  if (found == full_.end()) return std::nullopt;
  Filled filled = std::move(found->second);
  full_.erase(found);
  ++next_;
  return filled;
}

void Batches::Done(size_t batch) {
  std::lock_guard lock(mu_);
  free_.push_back(batch);
  changed_.notify_all();
}

void Batches::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  changed_.notify_all();
}

}  // namespace brivantelo::mongo::detail
