#pragma once

// Reads of a value that others change, made on a thread of their own and
// shared by everyone who waited for one. A caller that arrived at time t is
// answered only by a read that began after t: a read already in flight may
// have seen the value before a change the caller knows of. Waiting holds no
// thread of the caller's: Wait queues a callback, and the reading thread
// reads once for everyone queued while the read before ran, so under load
// one read serves many callers.
//
// Thread-safe. The destructor answers those still waiting before it returns.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace brivantelo::base {

template <typename T>
class SharedReads {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SharedReads(std::function<Result<T>()> read) : read_(std::move(read)) {}
  ~SharedReads() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (reader_.joinable()) reader_.join();
  }
  SharedReads(const SharedReads&) = delete;
  SharedReads& operator=(const SharedReads&) = delete;

  // Calls `ready` once, on the reading thread or at once, when a read that
  // began after `arrival` has ended, failed ones too (Since then has
  // nothing). Never blocks.
  void Wait(Clock::time_point arrival, std::move_only_function<void()> ready) {
    {
      std::lock_guard lock(mu_);
      if (!stopping_ && !(last_ && last_->began > arrival)) {
        waiting_.push_back(std::move(ready));
        if (!reader_.joinable()) reader_ = std::thread([this] { ReadWhileWaited(); });
        if (waiting_.size() == 1) wake_.notify_one();
        return;
      }
    }
    ready();
  }

  // What the last successful read found, if it began after `arrival`.
  std::optional<T> Since(Clock::time_point arrival) const {
    std::lock_guard lock(mu_);
    if (last_ && last_->began > arrival) return last_->value;
    return std::nullopt;
  }

 private:
  struct Read {
    Clock::time_point began;
    T value;
  };

  void ReadWhileWaited() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      std::vector<std::move_only_function<void()>> waited;
      waited.swap(waiting_);
      lock.unlock();
      // After every queued caller arrived, and before the read goes out.
      const Clock::time_point began = Clock::now();
      Result<T> value = read_();
      lock.lock();
      if (value) last_ = Read{began, std::move(*value)};
      lock.unlock();
      for (auto& ready : waited) ready();
      lock.lock();
    }
  }

  const std::function<Result<T>()> read_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::move_only_function<void()>> waiting_;  // for the next read
  std::optional<Read> last_;
  bool stopping_ = false;
  std::thread reader_;  // started by the first wait
};

}  // namespace brivantelo::base
