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
    changed_.wait(lock, [&] { return finished_ || !full_.empty(); });
    if (full_.empty()) return false;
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

base::Status DocumentStream::status() { return stretches_->status(); }

Batches::Batches(size_t count) {
  for (size_t i = count; i > 0; --i) free_.push_back(i - 1);
}

std::optional<size_t> Batches::Free() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return stopped_ || !free_.empty(); });
  if (stopped_) return std::nullopt;
  const size_t batch = free_.back();
  free_.pop_back();
  return batch;
}

void Batches::Full(size_t batch, size_t rows) {
  std::lock_guard lock(mu_);
  full_.emplace_back(batch, rows);
  changed_.notify_all();
}

void Batches::Finish(base::Status status) {
  std::lock_guard lock(mu_);
  finished_ = true;
  status_ = std::move(status);
  changed_.notify_all();
}

std::optional<std::pair<size_t, size_t>> Batches::Next() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return finished_ || !full_.empty(); });
  if (full_.empty()) return std::nullopt;
  const auto next = full_.front();
  full_.pop_front();
  return next;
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

base::Status Batches::status() {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace brivantelo::mongo::detail
