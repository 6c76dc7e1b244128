#include "internal/http/request.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace brivantelo::http {

base::Result<Request> Request::Make(std::string method, std::string_view target, Headers headers,
                                    std::unique_ptr<BodyReader> body, base::Context context) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return base::Fail(base::Error("malformed request target: " + parsed.error().message()));
  Request req;
  req.method_ = std::move(method);
  req.path_ = std::string(parsed->encoded_path());
  for (const auto& param : parsed->params()) {
    req.query_.emplace_back(param.key, param.has_value ? param.value : std::string());
  }
  req.headers_ = std::move(headers);
  req.body_ = body ? std::move(body) : StringBody({});
  req.context_ = std::move(context);
  return req;
}

std::string_view Request::Query(std::string_view name) const {
  for (const auto& [key, value] : query_) {
    if (key == name) return value;
  }
  return {};
}

bool Request::HasQuery(std::string_view name) const {
  for (const auto& entry : query_) {
    if (entry.first == name) return true;
  }
  return false;
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

base::Result<std::string> Request::ReadBody() {
  std::string out;
  char buffer[16384];
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, body_->Read(buffer));
    if (n == 0) return out;
    out.append(buffer, n);
  }
}

void Request::LimitBody(size_t limit) {
  body_ = LimitedBody(std::move(body_), limit, [flag = close_connection_] { *flag = true; });
}

}  // namespace brivantelo::http
