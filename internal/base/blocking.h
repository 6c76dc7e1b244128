#pragma once

// Work that must not block (an I/O thread answering from memory) runs inside
// a NoBlocking scope. Whatever would have to wait there (a lock that is
// taken, a database read) calls RefuseToBlock and fails instead, and the
// scope's owner runs the work again where it may block, discarding the
// refused run's answer.

#include "internal/base/error.h"

namespace brivantelo::base {

// What a refusal fails with.
extern const Error ErrWouldBlock;  // "would block"

class NoBlocking {
 public:
  NoBlocking();
  ~NoBlocking();
  NoBlocking(const NoBlocking&) = delete;
  NoBlocking& operator=(const NoBlocking&) = delete;

  // Something in the scope refused to block.
  bool refused() const { return refused_; }
  void Refuse() { refused_ = true; }

 private:
  NoBlocking* outer_;
  bool refused_ = false;
};

// False inside a NoBlocking scope on this thread.
bool MayBlock();
// Marks this thread's scope refused and returns ErrWouldBlock.
base::Error RefuseToBlock();
// Inside a scope whose work refused to block.
bool BlockingRefused();

}  // namespace brivantelo::base
