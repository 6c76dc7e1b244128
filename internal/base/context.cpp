#include "internal/base/context.h"

namespace brivantelo::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  child->arrival = state_->arrival;
  child->parent = state_;
  return Context(std::move(child));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = WithCancel();
  if (!child.state_->deadline || deadline < *child.state_->deadline) {
    child.state_->deadline = deadline;
  }
  return child;
}

Context Context::WithArrival(Clock::time_point arrival) const {
  Context child = WithCancel();
  child.state_->arrival = arrival;
  return child;
}

void Context::Cancel() const { state_->cancelled.store(true, std::memory_order_release); }

std::optional<Error> Context::Err() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load(std::memory_order_acquire)) return ErrCanceled;
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

bool Context::Done() const { return Err().has_value(); }

Status Context::Check() const {
  if (auto err = Err()) return Fail(*err);
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

}  // namespace brivantelo::base
