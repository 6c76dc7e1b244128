#pragma once

// Serving stored logos, and the static-content answer it is built on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/services/logo_asset_service.h"

namespace brivantelo::handlers {

// Answers a GET of `content` as a static file would be served: Accept-Ranges,
// Last-Modified (when `modified_unix` is set), If-Modified-Since → 304,
// If-Unmodified-Since → 412, If-Range by date, a single byte range → 206 with
// Content-Range, several → 206 multipart/byteranges, an unsatisfiable or
// malformed range → 416; otherwise 200 with the whole content.
void ServeContent(const http::Request& req, http::Response& res, std::string_view content_type,
                  std::optional<int64_t> modified_unix, std::string content);

// An HTTP-date in the preferred IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string FormatHTTPDate(int64_t unix_seconds);
// Seconds since the epoch of an HTTP-date in any of its three forms.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

class LogoAssetHandler {
 public:
  explicit LogoAssetHandler(const services::LogoAssetService& logos) : logos_(logos) {}

  // GET /api/assets/logos/:filename — any stored logo by its name, with the
  // content type of its extension; 404 {"error":"logo not found"} for a
  // name that is not a stored logo name, or that names a symbolic link,
  // a directory, a file over 5 MiB or nothing.
  void GetLogo(http::Request& req, http::Response& res);

 private:
  const services::LogoAssetService& logos_;
};

}  // namespace brivantelo::handlers
