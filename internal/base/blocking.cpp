#include "internal/base/blocking.h"

namespace brivantelo::base {

const Error ErrWouldBlock = Error::Sentinel("would block");

namespace {
thread_local NoBlocking* scope = nullptr;
}  // namespace

NoBlocking::NoBlocking() : outer_(scope) { scope = this; }
NoBlocking::~NoBlocking() { scope = outer_; }

bool MayBlock() { return scope == nullptr; }

base::Error RefuseToBlock() {
  if (scope != nullptr) scope->Refuse();
  return ErrWouldBlock;
}

bool BlockingRefused() { return scope != nullptr && scope->refused(); }

}  // namespace brivantelo::base
