#pragma once

// Context carries a request's cancellation and optional deadline into every
// service and store operation. Copies share state: cancelling a parent cancels
// every context derived from it. Thread-safe.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/error.h"

namespace brivantelo::base {

// Returned by Context::Err(); recognisable with Is().
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that can be cancelled by Cancel() on it, or by its parent.
  Context WithCancel() const;
  // A child whose deadline is the earlier of the parent's and `deadline`.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }
  // A child that carries when the work was asked for (a request's arrival),
  // so that what it reads is known to have to be as new as that.
  Context WithArrival(Clock::time_point arrival) const;

  void Cancel() const;
  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded, or nothing while the context is live.
  std::optional<Error> Err() const;
  Status Check() const;
  std::optional<Clock::time_point> Deadline() const;
  // The nearest WithArrival's; nothing without one.
  std::optional<Clock::time_point> Arrival() const { return state_->arrival; }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
    std::optional<Clock::time_point> arrival;
    std::shared_ptr<State> parent;
  };
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace brivantelo::base
