#include "internal/handlers/profile_context.h"

#include "internal/base/strings.h"

namespace brivantelo::handlers {

std::string getProfileID(const http::Request& req) {
  std::string_view header = base::TrimSpace(req.Header("X-Profile-Id"));
  if (!header.empty()) return std::string(header);
  return std::string(base::TrimSpace(req.Query("profileId")));
}

std::string_view pathID(const http::Request& req) { return req.Param("id"); }

}  // namespace brivantelo::handlers
