#pragma once

// The one place that decides a handler's status code. The status follows the
// kind of operation, not the kind of error, and the error body carries the
// error's own text:
//
//   kind       body unreadable  service error  success
//   kCreate    400              400            201 with the created record
//   kReadOne   -                404            200 with the record
//   kList      -                500            200 with an array ([] when empty)
//   kUpdate    400              400            answer as kReadOne for the same id
//   kDelete    -                404            200 with a message body
//   kAction    -                400            201 with the new record
//   kReset     -                500            200 with a message body
//
// A resource that departs from the table says so in its handler.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/http/request.h"
#include "internal/http/response.h"

namespace brivantelo::handlers {

enum class Operation { kCreate, kReadOne, kList, kUpdate, kDelete, kAction, kReset };

// The status of a failed operation of this kind.
int ErrorStatus(Operation op);

// {"error": err.message()} with ErrorStatus(op).
void RespondError(http::Response& res, Operation op, const base::Error& err);
// 400 {"error": <the reader's or decoder's description>}.
void RespondBadBody(http::Response& res, const base::Error& err);
// A record or array already written as JSON: 201 for kCreate and kAction,
// 200 for the others.
void RespondJSON(http::Response& res, Operation op, std::string json);
// 200 {"message": text}, as deletions and resets answer.
void RespondMessage(http::Response& res, std::string_view text);

// The whole request body; on a read failure (cut at the size limit, client
// gone, malformed chunk) answers 400 with the reader's text and returns nothing.
std::optional<std::string> ReadBody(http::Request& req, http::Response& res);

}  // namespace brivantelo::handlers
