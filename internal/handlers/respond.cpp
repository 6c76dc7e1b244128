#include "internal/handlers/respond.h"

#include "internal/codec/json_writer.h"

namespace brivantelo::handlers {

int ErrorStatus(Operation op) {
  switch (op) {
    case Operation::kCreate:
    case Operation::kUpdate:
    case Operation::kAction:
      return 400;
    case Operation::kReadOne:
    case Operation::kDelete:
      return 404;
    case Operation::kList:
    case Operation::kReset:
      return 500;
  }
  return 500;
}

void RespondError(http::Response& res, Operation op, const base::Error& err) {
  res.Json(ErrorStatus(op), codec::ErrorBody(err.message()));
}

void RespondBadBody(http::Response& res, const base::Error& err) {
  res.Json(400, codec::ErrorBody(err.message()));
}

void RespondJSON(http::Response& res, Operation op, std::string json) {
  bool created = op == Operation::kCreate || op == Operation::kAction;
  res.Json(created ? 201 : 200, std::move(json));
}

void RespondMessage(http::Response& res, std::string_view text) {
  res.Json(200, codec::MessageBody(text));
}

std::optional<std::string> ReadBody(http::Request& req, http::Response& res) {
  auto body = req.ReadBody();
  if (!body) {
    RespondBadBody(res, body.error());
    return std::nullopt;
  }
  return std::move(*body);
}

}  // namespace brivantelo::handlers
