#include <array>
#include <cstdlib>

#include "internal/base/blocking.h"
#include "internal/middleware/middleware.h"

namespace brivantelo::middleware {

bool IsWholeDataRoute(std::string_view pattern) {
  static constexpr std::array<std::string_view, 6> kRoutes = {
      "/api/settings/backup",         "/api/settings/import-backup", "/api/settings/sync-profiles",
      "/api/settings/reset-invoices", "/api/settings/reset-clients", "/api/settings/reset-contacts",
  };
  for (auto route : kRoutes) {
    if (pattern == route) return true;
  }
  return false;
}

bool LocksItself(std::string_view pattern) { return pattern == "/api/invoicing-system/send"; }

void SetInstanceHeader(http::Response& res) {
  const char* instance = std::getenv("BRIVANTELO_MAC_INSTANCE");
  if (instance != nullptr && *instance != '\0')
    res.headers().Set("X-Brivantelo-Instance", instance);
}

http::Middleware DataLock(bool desktop, base::WriterPreferringLock& lock) {
  return [desktop, &lock](http::Request& req, http::Response& res, const http::Handler& next) {
    if (desktop && req.Pattern() == "/api/settings/backup") SetInstanceHeader(res);
    if (LocksItself(req.Pattern())) return next(req, res);
    const bool exclusive = IsWholeDataRoute(req.Pattern());
    if (exclusive) {
      lock.lock();
    } else if (!base::MayBlock()) {
      if (!lock.try_lock_shared()) {
        base::RefuseToBlock();
        return;
      }
    } else {
      lock.lock_shared();
    }
    auto release = [&lock, exclusive] {
      if (exclusive) {
        lock.unlock();
      } else {
        lock.unlock_shared();
      }
    };
    try {
      next(req, res);
    } catch (...) {
      release();
      throw;
    }
    // An answer in a file is already complete, so the lock goes now and a
    // client that reads slowly holds only its own connection. Any other
    // answer lets go once it is written, so that a whole-data operation never
    // overlaps the writing of another answer.
    if (res.HasFileBody()) return release();
    res.OnWritten(std::move(release));
  };
}

}  // namespace brivantelo::middleware
