#include "internal/mongo/read_ahead.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brivantelo::mongo {

namespace {

// Documents are handed over in stretches of about this many bytes, and at
// most kStretchesAhead wait: enough to cover a reply, little memory.
constexpr size_t kStretchBytes = 256 * 1024;
constexpr size_t kStretchesAhead = 2;

const base::Error ErrStopped = base::Error::Sentinel("read stopped by its reader");

// Stretches of whole BSON documents, back to back, from the reading thread
// to the caller; their buffers go back and forth rather than being made anew.
class Stretches {
 public:
  // Reading thread: hands `bytes` over (leaving an empty buffer there);
  // false once the caller has stopped.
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

  // Caller: the next stretch in `into` (whose old buffer is kept for
  // reuse); false at the end.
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
  // After the end: how the read ended.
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

}  // namespace

base::Status FindReadingAhead(Collection& collection, const base::Context& ctx,
                              const bson_t& filter, const FindOptions& options,
                              const DocumentCallback& each) {
  Stretches stretches;
  std::jthread reader([&] {
    std::string stretch;
    stretch.reserve(kStretchBytes);
    base::Status status =
        collection.Find(ctx, filter, options, [&](const bson_t& doc) -> base::Status {
          stretch.append(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
          if (stretch.size() >= kStretchBytes && !stretches.Push(stretch)) {
            return base::Fail(ErrStopped);
          }
          return {};
        });
    if (status && !stretch.empty()) stretches.Push(stretch);
    stretches.Finish(std::move(status));
  });
  // Whatever way this returns (or throws), the reader stops before the
  // stretches go.
  struct StopReader {
    Stretches& stretches;
    std::jthread& reader;
    ~StopReader() {
      stretches.Stop();
      reader.join();
    }
  } stop{stretches, reader};

  std::string stretch;
  while (stretches.Pop(stretch)) {
    const auto* data = reinterpret_cast<const uint8_t*>(stretch.data());
    for (size_t at = 0; at < stretch.size();) {
      uint32_t length = 0;
      std::memcpy(&length, data + at, sizeof length);
      length = BSON_UINT32_FROM_LE(length);
      bson_t doc;
      bson_init_static(&doc, data + at, length);
      RETURN_IF_ERROR(ctx.Check());
      RETURN_IF_ERROR(each(doc));
      at += length;
    }
  }
  return stretches.status();
}

}  // namespace brivantelo::mongo
