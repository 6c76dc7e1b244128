#pragma once

// The answer a handler builds. The server writes it once the chain returns,
// or earlier when a guard calls Send() (DataLock keeps its lock until the
// answer is written). Not thread-safe.

#include <functional>
#include <string>
#include <string_view>

#include "internal/http/headers.h"

namespace brivantelo::http {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

class Response {
 public:
  using Sender = std::function<void(Response&)>;

  Response() = default;
  explicit Response(Sender sender) : sender_(std::move(sender)) {}
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int Status() const { return status_; }
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }

  // Sets status, Content-Type and body; replaces any earlier body.
  void Write(int status, std::string_view content_type, std::string body);
  void Json(int status, std::string json) { Write(status, kJSONContentType, std::move(json)); }
  void Text(int status, std::string text) { Write(status, kTextContentType, std::move(text)); }
  // A status without a body (204, 403 of CORS).
  void Empty(int status);

  // Writes the answer now and blocks until it is written or the connection
  // failed; later calls and changes have no effect on the wire.
  void Send();
  bool sent() const { return sent_; }

  // For the server, once sent: hands the body over without a copy.
  std::string ReleaseBody() { return std::move(body_); }

 private:
  int status_ = 200;
  Headers headers_;
  std::string body_;
  Sender sender_;
  bool sent_ = false;
};

}  // namespace brivantelo::http
