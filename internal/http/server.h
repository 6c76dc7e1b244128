#pragma once

// The HTTP/1.1 server (plain TCP, no TLS, no HTTP/2). Sockets are served by
// I/O threads, each with its own event loop and its share of the connections.
// A request's body is read by its I/O thread before the handler runs (small
// bodies in memory, larger ones in an unnamed temporary file), so a slow or
// stalled client holds only its own connection. The request is then handed to
// a bounded pool of worker threads that runs the handler, so handlers may
// block (database calls, locks) without stalling other connections; a route
// that never blocks may run on the I/O thread instead. Handlers never see the
// socket: they get a Request and answer through a Response.
//
// Thread-safety: Listen, Serve and Shutdown may be called from different
// threads, each at most once, in that order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/router.h"

namespace brivantelo::http {

// How the server treats one request before its handler runs.
struct RequestPlan {
  // The body is read before the handler runs when it is declared no longer
  // than this; a body declared longer goes to the handler unread (to be
  // refused from its length). A body without a declared length is read up to
  // one byte past this, so that a handler that cuts bodies at this limit sees
  // at once that it is too long; a longer one is left to the handler to read
  // from the connection.
  uint64_t body_limit = 4194304;
  // The handler never blocks: it runs on the I/O thread, without the hop to
  // a worker (only once the body is in). One that would have to wait after
  // all refuses to (base::RefuseToBlock), before it reads any of the body,
  // and then runs again on a worker.
  bool never_blocks = false;
  // Requests so planned run one at a time, in the order they came, each
  // waiting in a queue of its own rather than on a worker: handlers that only
  // wait for each other (under one exclusive lock) then cannot take every
  // worker from the requests that come after them.
  bool one_at_a_time = false;
  // The handler runs only once the gate lets it (only once the body is in):
  // on the I/O thread when it never blocks, else on a worker.
  Gate* gate = nullptr;
};

struct ServerOptions {
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(5);
  // From the first byte of a request to the end of its body.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(120);
  // For writing one answer.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(300);
  // Between two requests on a kept-alive connection.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Request line and header fields together; larger headers get 431.
  size_t max_header_bytes = 32768;
  // 0: one per core.
  size_t io_threads = 0;
  // 0 picks a number from the machine's cores.
  size_t worker_threads = 0;
  // Asked on the I/O thread once a request's header is in (its route not yet
  // recorded on it). Without it every request gets the default plan.
  std::function<RequestPlan(const Request&)> plan;
  // Bodies read ahead beyond this many bytes go to a temporary file.
  size_t body_memory_bytes = 64 * 1024;
  // Directory of those files; "" is TMPDIR, else /tmp.
  std::string body_spill_dir;
};

// "host:port", or "[host]:port" when the host contains a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::string_view port);

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the TCP listener. Errors read like
  // "listen tcp 127.0.0.1:3000: bind: Address already in use".
  base::Status Listen(std::string_view host, std::string_view port);
  // The listener's actual address, as JoinHostPort writes it.
  std::string Address() const;

  // Serves until Shutdown() has finished; returns nothing after an orderly
  // shutdown and an error when serving could not go on.
  base::Status Serve();

  // Stops accepting, closes idle connections and waits for the requests in
  // flight to finish and their connections to close. Fails with
  // base::ErrDeadlineExceeded (or ErrCanceled) when `ctx` ends first.
  base::Status Shutdown(const base::Context& ctx);

  class Impl;  // defined in server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brivantelo::http
