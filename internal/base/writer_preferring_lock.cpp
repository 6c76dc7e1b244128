#include "internal/base/writer_preferring_lock.h"

namespace brivantelo::base {

void WriterPreferringLock::lock() {
  std::unique_lock guard(mu_);
  ++waiting_writers_;
  writers_cv_.wait(guard, [&] { return !writer_active_ && active_readers_ == 0; });
  --waiting_writers_;
  writer_active_ = true;
}

void WriterPreferringLock::unlock() {
  bool to_readers;
  {
    std::lock_guard guard(mu_);
    writer_active_ = false;
    // The waiting readers are counted in here, before a waiting writer can
    // take the lock again; the next writer then waits for them to finish.
    to_readers = waiting_readers_ > 0;
    if (to_readers) {
      active_readers_ += waiting_readers_;
      waiting_readers_ = 0;
      ++handovers_;
    }
  }
  if (to_readers) {
    readers_cv_.notify_all();
  } else {
    writers_cv_.notify_one();
  }
}

void WriterPreferringLock::lock_shared() {
  std::unique_lock guard(mu_);
  if (!writer_active_ && waiting_writers_ == 0) {
    ++active_readers_;
    return;
  }
  ++waiting_readers_;
  const uint64_t handover = handovers_;
  readers_cv_.wait(guard, [&] { return handovers_ != handover; });
}

bool WriterPreferringLock::try_lock_shared() {
  std::lock_guard guard(mu_);
  if (writer_active_ || waiting_writers_ > 0) return false;
  ++active_readers_;
  return true;
}

void WriterPreferringLock::unlock_shared() {
  bool last;
  {
    std::lock_guard guard(mu_);
    last = --active_readers_ == 0;
  }
  if (last) writers_cv_.notify_one();
}

int WriterPreferringLock::waiting_readers() {
  std::lock_guard guard(mu_);
  return waiting_readers_;
}

}  // namespace brivantelo::base
