#include <openssl/crypto.h>

#include "internal/codec/json_writer.h"
#include "internal/middleware/middleware.h"

namespace brivantelo::middleware {

namespace {

constexpr std::string_view kTokenHeader = "X-Brivantelo-Token";

// Unequal lengths fail at once; equal lengths take the same time wherever they differ.
bool TokenMatches(std::string_view given, const std::string& token) {
  return !token.empty() && given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

http::Middleware DesktopSession(std::string token) {
  return [token = std::move(token)](http::Request& req, http::Response& res,
                                    const http::Handler& next) {
    if (!TokenMatches(req.Header(kTokenHeader), token)) {
      return res.Json(401, codec::ErrorBody("Desbloquea Brivantelo para continuar."));
    }
    req.headers().Remove(kTokenHeader);
    next(req, res);
  };
}

}  // namespace brivantelo::middleware
