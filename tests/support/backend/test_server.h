#pragma once

// The real HTTP server in the test's own process, on a free loopback port,
// serving a router from a background thread; shut down gracefully when it
// goes out of scope.

#include <future>
#include <string>

#include "internal/base/context.h"
#include "internal/http/router.h"
#include "internal/http/server.h"

namespace brivantelo::testing {

class TestServer {
 public:
  // `router` must outlive the server.
  explicit TestServer(const http::Router& router, http::ServerOptions options = {});
  ~TestServer();

  // Graceful shutdown under `ctx`; may be called again after it failed.
  base::Status Shutdown(const base::Context& ctx);
  std::string address() const { return server_.Address(); }

 private:
  http::Server server_;
  std::future<base::Status> serving_;
  bool stopped_ = false;
};

}  // namespace brivantelo::testing
