#include <cerrno>
#include <system_error>

#include "internal/base/log.h"
#include "internal/codec/json_writer.h"
#include "internal/middleware/middleware.h"

namespace brivantelo::middleware {

namespace {

bool IsBrokenConnection(const std::system_error& err) {
  const auto& code = err.code();
  return code == std::errc::broken_pipe || code == std::errc::connection_reset;
}

}  // namespace

http::Middleware Recovery() {
  return [](http::Request& req, http::Response& res, const http::Handler& next) {
    try {
      next(req, res);
      return;
    } catch (const std::system_error& err) {
      if (IsBrokenConnection(err)) {
        req.CloseConnection();
        return;
      }
    } catch (...) {
    }
    base::Logf("Error interno en {} {}", req.Method(), req.Pattern());
    res.Json(500, codec::ErrorBody("Error interno de Brivantelo."));
  };
}

}  // namespace brivantelo::middleware
