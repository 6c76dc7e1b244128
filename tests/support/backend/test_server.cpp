#include "tests/support/backend/test_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace brivantelo::testing {

TestServer::TestServer(const http::Router& router, http::ServerOptions options)
    : server_([&router](http::Request& req, http::Response& res) { router.Serve(req, res); },
              options) {
  if (auto listened = server_.Listen("127.0.0.1", "0"); !listened) {
    std::fprintf(stderr, "test server: %s\n", listened.error().message().c_str());
    std::abort();
  }
  serving_ = std::async(std::launch::async, [this] { return server_.Serve(); });
}

TestServer::~TestServer() {
  if (!stopped_) Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(30)));
}

base::Status TestServer::Shutdown(const base::Context& ctx) {
  auto status = server_.Shutdown(ctx);
  if (status) {
    stopped_ = true;
    return serving_.get();
  }
  return status;
}

}  // namespace brivantelo::testing
