#pragma once

// Request bodies are read as a stream, so that a guard can refuse or cut a
// body before the server holds all of it in memory.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace brivantelo::http {

// Returned once a body passes the limit set with Request::LimitBody.
extern const base::Error ErrBodyTooLarge;  // "request body too large"

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Fills up to buffer.size() bytes; 0 means the body has ended. Blocks until
  // some bytes arrive, the body ends or the read fails (client gone, timeout,
  // malformed chunk).
  virtual base::Result<size_t> Read(std::span<char> buffer) = 0;
};

// A body held in memory (tests, bodies already buffered).
std::unique_ptr<BodyReader> StringBody(std::string body);

// Delivers at most `limit` bytes of `inner`; a body with more fails with
// ErrBodyTooLarge and calls `on_limit` once.
std::unique_ptr<BodyReader> LimitedBody(std::unique_ptr<BodyReader> inner, size_t limit,
                                        std::function<void()> on_limit);

}  // namespace brivantelo::http
