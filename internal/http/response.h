#pragma once

// The answer a handler builds. The server writes it once the chain returns,
// unless the handler sends its body in parts while it makes it (WritePart).
// Callbacks registered with OnWritten
// run once the answer is on the wire or could not be written (DataLock lets
// go of its lock there). Not thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/http/headers.h"

namespace brivantelo::http {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

class Response {
 public:
  using Callbacks = std::vector<std::function<void()>>;
  using Sender = std::function<void(Response&, Callbacks written)>;
  // Takes a part of the body (leaving an empty buffer in its place); the
  // first part goes out after the status line and header fields.
  using PartSender = std::function<base::Status(Response&, std::string& part)>;

  Response() = default;
  explicit Response(Sender sender, PartSender parts = {})
      : sender_(std::move(sender)), parts_(std::move(parts)) {}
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
  // Sets status, Content-Type and a body that is the whole of `file`, read
  // from its start as the answer is written; replaces any earlier body. The
  // file is the answer: nothing may change it afterwards, so an answer made
  // under a lock can be written after the lock is let go.
  void WriteFile(int status, std::string_view content_type, base::UniqueFd file);
  // The same for the `length` bytes of `file` from `offset` (a byte range),
  // which must lie within the file.
  void WriteFile(int status, std::string_view content_type, base::UniqueFd file, uint64_t offset,
                 uint64_t length);
  bool HasFileBody() const { return file_.valid(); }

  // Sets status and Content-Type of an answer whose body the handler hands
  // over in parts (WritePart), so that a long body goes out while the rest
  // is made and is never held whole.
  void Stream(int status, std::string_view content_type);
  // Hands `part` over and leaves `part` empty, its room reused from an
  // earlier part. Blocks while the connection is a part behind; fails once
  // the connection can take no more (the client left, the write timed out),
  // and the handler should then stop. Without a server, or where the
  // connection takes only whole answers (HEAD, HTTP/1.0), the parts are
  // gathered into the body instead.
  //
  // Once a part has gone out, the answer is ended by Send. A later Write,
  // Json, Text, Empty or WriteFile means the handler failed after all: the
  // connection is then cut, so that no client takes the parts for the whole.
  base::Status WritePart(std::string& part);
  // A part has gone out: status and header fields can no longer change.
  bool Streaming() const { return streaming_; }
  // The handler changed its answer after parts had gone out.
  bool Broken() const { return broken_; }
  // The bytes of the parts written so far.
  uint64_t StreamedBytes() const { return streamed_bytes_; }

  // Hands the answer to the server for writing; later calls and changes
  // have no effect. The server calls it once the chain has returned; guards
  // and handlers do not.
  void Send();
  bool sent() const { return sent_; }

  // Runs `callback` once the answer has been written or has failed, on the
  // server's I/O thread: it must not block. Without a server (a Response
  // built in a test) callbacks run at Send().
  void OnWritten(std::function<void()> callback) { written_.push_back(std::move(callback)); }

  // For the server, once sent: hands the body over without a copy.
  std::string ReleaseBody() { return std::move(body_); }
  base::UniqueFd ReleaseFile() { return std::move(file_); }
  // The part of the file that is the body; no length: to the file's end.
  uint64_t FileOffset() const { return file_offset_; }
  std::optional<uint64_t> FileLength() const { return file_length_; }

 private:
  int status_ = 200;
  Headers headers_;
  std::string body_;
  base::UniqueFd file_;
  uint64_t file_offset_ = 0;
  std::optional<uint64_t> file_length_;
  Sender sender_;
  PartSender parts_;
  Callbacks written_;
  uint64_t streamed_bytes_ = 0;
  bool sent_ = false;
  bool streaming_ = false;
  bool broken_ = false;
};

}  // namespace brivantelo::http
