#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brivantelo::base {

// A reader-writer lock that prefers writers: once a writer waits, readers that
// arrive later wait behind it, so a stream of readers cannot starve a writer
// (glibc's default rwlock prefers readers). A writer that lets go hands the
// lock to every reader waiting by then, ahead of the next writer, so a queue
// of writers cannot starve a reader either: a reader waits for at most the
// writer ahead of it and the one waiting beside it. Meets SharedMutex: use it
// with std::unique_lock and std::shared_lock.
class WriterPreferringLock {
 public:
  void lock();
  void unlock();
  void lock_shared();
  // False while a writer holds the lock or waits for it.
  bool try_lock_shared();
  void unlock_shared();

  // Readers waiting for the lock: lets a test know that one has arrived.
  int waiting_readers();

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int active_readers_ = 0;
  int waiting_readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_active_ = false;
  // Counts the writers' hand-overs to waiting readers; a waiting reader is in
  // once it moves.
  uint64_t handovers_ = 0;
};

}  // namespace brivantelo::base
