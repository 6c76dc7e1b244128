#include <charconv>
#include <chrono>
#include <string>

#include "internal/base/blocking.h"
#include "internal/base/log.h"
#include "internal/middleware/middleware.h"

namespace brivantelo::middleware {

namespace {

// What goes on the wire: an answer sent in parts counts them, a file answer
// states its length in the header, a buffered one is its body.
size_t AnswerBytes(const http::Response& res) {
  if (res.Streaming()) return res.StreamedBytes();
  if (auto length = res.headers().Get("Content-Length"); !length.empty()) {
    size_t bytes = 0;
    std::from_chars(length.data(), length.data() + length.size(), bytes);
    return bytes;
  }
  return res.body().size();
}

}  // namespace

http::Middleware AccessLog() {
  return [](http::Request& req, http::Response& res, const http::Handler& next) {
    const auto start = std::chrono::steady_clock::now();
    next(req, res);
    // The request runs again where it may block, and is logged then.
    if (base::BlockingRefused()) return;
    // Copied now: the request may be gone when the answer has been written.
    std::string route = req.Pattern().empty() ? "-" : req.Pattern();
    std::string method(req.Method());
    const int status = res.Status();
    const size_t bytes = AnswerBytes(res);
    res.OnWritten([start, route = std::move(route), method = std::move(method), status, bytes] {
      const auto elapsed =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
      base::Logf("{} {} {} {:.1f} ms {} B", method, route, status, elapsed.count(), bytes);
    });
  };
}

}  // namespace brivantelo::middleware
