#pragma once

// Routes requests by method and path to handlers, through guards.
//
// Patterns are absolute paths whose segments are literals or parameters
// written ":name" ("/api/invoices/:id/pdf"). At the same place in a path a
// literal segment wins over a parameter; a parameter matches one non-empty
// segment, percent-decoded. The route is found before any guard runs, so
// guards see Request::Pattern() ("" when nothing matched).
//
// A guard installed with Use() applies to the routes registered after it and
// to requests that match no route, which pass every guard of the router and
// are then answered 404 with a short plain-text body. Groups share a path
// prefix and may add guards of their own for their routes.
//
// A HEAD request takes the GET route of its path when no HEAD route is
// registered there; the server leaves the body out of the answer.
//
// Build the router before serving; Serve() is then safe from many threads.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/request.h"
#include "internal/http/response.h"

namespace brivantelo::http {

using Handler = std::function<void(Request&, Response&)>;
// A guard answers and returns, or calls next(req, res) to go on.
using Middleware = std::function<void(Request&, Response&, const Handler& next)>;

class Router;

// What a route's handler would otherwise wait for first, done by the gate for
// many requests at once and without holding a thread per request while it
// waits.
class Gate {
 public:
  virtual ~Gate() = default;
  // Calls `ready` exactly once, on any thread (on this one when there is
  // nothing to wait for), when the handler of the request that `ctx`
  // belongs to may run. It must not block.
  virtual void Wait(const base::Context& ctx, std::move_only_function<void()> ready) = 0;
};

// What is known of a request's route before it runs.
struct RouteInfo {
  // "" when no route matches.
  std::string_view pattern;
  // Set with Router::MarkNeverBlocks.
  bool never_blocks = false;
  // Set with Router::SetGate.
  Gate* gate = nullptr;
};

class RouteGroup {
 public:
  RouteGroup Group(std::string_view prefix) const;
  void Use(Middleware middleware);
  // `path` is relative to the group; "" is the group's own path.
  void Handle(std::string_view method, std::string_view path, Handler handler);
  void Get(std::string_view path, Handler h) { Handle("GET", path, std::move(h)); }
  void Post(std::string_view path, Handler h) { Handle("POST", path, std::move(h)); }
  void Put(std::string_view path, Handler h) { Handle("PUT", path, std::move(h)); }
  void Delete(std::string_view path, Handler h) { Handle("DELETE", path, std::move(h)); }

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, std::vector<Middleware> middlewares)
      : router_(router), prefix_(std::move(prefix)), middlewares_(std::move(middlewares)) {}

  Router* router_;
  std::string prefix_;
  std::vector<Middleware> middlewares_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Use(Middleware middleware);
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void Get(std::string_view path, Handler h) { Handle("GET", path, std::move(h)); }
  void Post(std::string_view path, Handler h) { Handle("POST", path, std::move(h)); }
  void Put(std::string_view path, Handler h) { Handle("PUT", path, std::move(h)); }
  void Delete(std::string_view path, Handler h) { Handle("DELETE", path, std::move(h)); }
  RouteGroup Group(std::string_view prefix);

  // Matches the request, records the pattern and parameters on it, and runs
  // the route's chain (or the whole guard chain and the 404).
  void Serve(Request& req, Response& res) const;

  // The route that Serve would take for `method` and the raw `path`.
  RouteInfo Find(std::string_view method, std::string_view path) const;
  // Declares that the registered route's whole chain, guards included, never
  // blocks (no lock, no database, no file), so a server may run it on an I/O
  // thread; or that what would block refuses to (base::RefuseToBlock) before
  // the body is read, so that the server runs the chain again where it may.
  // Throws std::invalid_argument for a route that is not registered.
  void MarkNeverBlocks(std::string_view method, std::string_view pattern);
  // Declares that a server runs the registered route's chain only once
  // `gate` lets it (the gate outlives the router's serving). Throws
  // std::invalid_argument for a route that is not registered.
  void SetGate(std::string_view method, std::string_view pattern, Gate& gate);

  struct Node;  // defined in router.cpp

 private:
  friend class RouteGroup;
  void Add(std::string_view method, std::string_view pattern, const std::vector<Middleware>& extra,
           Handler handler);

  std::vector<Middleware> middlewares_;
  std::unique_ptr<Node> root_;
  Handler not_found_;
};

}  // namespace brivantelo::http
