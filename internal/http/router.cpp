#include "internal/http/router.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <map>
#include <stdexcept>
#include <utility>

namespace brivantelo::http {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::string param_name;
  std::unique_ptr<Node> param;
  struct Route {
    std::string pattern;
    Handler chain;
    bool never_blocks = false;
    Gate* gate = nullptr;
  };
  std::map<std::string, Route, std::less<>> routes;  // by method
};

namespace {

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty() || path.front() != '/') return segments;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

// Wraps the handler in the guards, the first guard outermost.
Handler Chain(const std::vector<Middleware>& middlewares, Handler handler) {
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    handler = [middleware = *it, next = std::move(handler)](Request& req, Response& res) {
      middleware(req, res, next);
    };
  }
  return handler;
}

void NotFound(Request&, Response& res) { res.Text(404, "404 page not found\n"); }

std::string Decode(std::string_view segment) {
  auto pct = boost::urls::make_pct_string_view(segment);
  if (!pct) return std::string(segment);
  std::string out;
  for (char c : boost::urls::decode_view(*pct)) out.push_back(c);
  return out;
}

using Node = Router::Node;

const Node::Route* Match(const Node& node, const std::vector<std::string_view>& segments, size_t i,
                         std::string_view method, Request::Params& params) {
  if (i == segments.size()) {
    auto it = node.routes.find(method);
    if (it == node.routes.end() && method == "HEAD") it = node.routes.find("GET");
    return it == node.routes.end() ? nullptr : &it->second;
  }
  std::string decoded = Decode(segments[i]);
  if (auto it = node.literals.find(decoded); it != node.literals.end()) {
    if (const auto* route = Match(*it->second, segments, i + 1, method, params)) return route;
  }
  if (node.param && !segments[i].empty()) {
    params.emplace_back(node.param_name, std::move(decoded));
    if (const auto* route = Match(*node.param, segments, i + 1, method, params)) return route;
    params.pop_back();
  }
  return nullptr;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()), not_found_(NotFound) {}
Router::~Router() = default;

void Router::Use(Middleware middleware) {
  middlewares_.push_back(std::move(middleware));
  not_found_ = Chain(middlewares_, NotFound);
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  Add(method, pattern, {}, std::move(handler));
}

RouteGroup Router::Group(std::string_view prefix) {
  return RouteGroup(this, std::string(prefix), {});
}

void Router::Add(std::string_view method, std::string_view pattern,
                 const std::vector<Middleware>& extra, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  }
  Node* node = root_.get();
  for (std::string_view segment : Split(pattern)) {
    if (!segment.empty() && segment.front() == ':') {
      std::string name(segment.substr(1));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        throw std::invalid_argument("conflicting parameter names in " + std::string(pattern));
      }
      node = node->param.get();
    } else {
      auto& child = node->literals[std::string(segment)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  std::vector<Middleware> chain = middlewares_;
  chain.insert(chain.end(), extra.begin(), extra.end());
  auto [it, inserted] = node->routes.try_emplace(
      std::string(method), Node::Route{std::string(pattern), Chain(chain, std::move(handler))});
  if (!inserted)
    throw std::invalid_argument("route registered twice: " + std::string(method) + " " +
                                std::string(pattern));
}

void Router::Serve(Request& req, Response& res) const {
  Request::Params params;
  const Node::Route* route = Match(*root_, Split(req.Path()), 0, req.Method(), params);
  if (route == nullptr) {
    req.SetRoute({}, {});
    not_found_(req, res);
    return;
  }
  req.SetRoute(route->pattern, std::move(params));
  route->chain(req, res);
}

RouteInfo Router::Find(std::string_view method, std::string_view path) const {
  Request::Params params;
  const Node::Route* route = Match(*root_, Split(path), 0, method, params);
  if (route == nullptr) return {};
  return {.pattern = route->pattern, .never_blocks = route->never_blocks, .gate = route->gate};
}

namespace {

Router::Node::Route& Registered(Router::Node& root, std::string_view method,
                                std::string_view pattern) {
  Router::Node* node = &root;
  for (std::string_view segment : Split(pattern)) {
    if (!segment.empty() && segment.front() == ':') {
      node = node->param.get();
    } else {
      auto it = node->literals.find(segment);
      node = it == node->literals.end() ? nullptr : it->second.get();
    }
    if (node == nullptr) break;
  }
  if (node != nullptr) {
    auto it = node->routes.find(method);
    if (it != node->routes.end()) return it->second;
  }
  throw std::invalid_argument("no such route: " + std::string(method) + " " + std::string(pattern));
}

}  // namespace

void Router::MarkNeverBlocks(std::string_view method, std::string_view pattern) {
  Registered(*root_, method, pattern).never_blocks = true;
}

void Router::SetGate(std::string_view method, std::string_view pattern, Gate& gate) {
  Registered(*root_, method, pattern).gate = &gate;
}

RouteGroup RouteGroup::Group(std::string_view prefix) const {
  return RouteGroup(router_, prefix_ + std::string(prefix), middlewares_);
}

void RouteGroup::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

void RouteGroup::Handle(std::string_view method, std::string_view path, Handler handler) {
  router_->Add(method, prefix_ + std::string(path), middlewares_, std::move(handler));
}

}  // namespace brivantelo::http
