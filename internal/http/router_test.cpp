/*
 * Exercises routing without a socket: the router tests register handlers on a Router, build a
 * Request, call Serve and inspect the Response. The handlers made by Named echo their own name and
 * the captured parameters, so one body comparison shows both which route won and what it captured.
 * The last test leaves the router out and checks the body limit on a Request directly.
 */
#include "internal/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivantelo::http {
namespace {

Request MakeRequest(std::string method, std::string_view target) {
  auto req = Request::Make(std::move(method), target, {}, nullptr);
  EXPECT_TRUE(req.has_value());
  return std::move(*req);
}

// A handler that answers with its own name and the parameters it saw.
Handler Named(std::string name) {
  // The name is captured by copy because the handler outlives this call. A parameter the route
  // lacks is expected to read as empty, hence "id= file=" in the rows.
  return [name](Request& req, Response& res) {
    res.Text(200, name + " id=" + std::string(req.Param("id")) +
                      " file=" + std::string(req.Param("filename")));
  };
}

TEST(RouterTest, MatchesLiteralsBeforeParameters) {
  Router router;
  auto api = router.Group("/api");
  api.Post("/invoices", Named("create"));
  api.Get("/invoices", Named("list"));
  // Registered for POST only, so a GET of the same path has to fall back to /invoices/:id and
  // yields id=download-zip.
  api.Post("/invoices/download-zip", Named("zip"));
  api.Get("/invoices/:id", Named("get"));
  api.Get("/invoices/:id/pdf", Named("pdf"));
  api.Get("/invoices/:id/pdf/download", Named("download"));
  api.Post("/invoices/:id/duplicate", Named("duplicate"));
  api.Get("/assets/logos/:filename", Named("logo"));
  router.Get("/health", Named("health"));

  struct Row {
    const char* name;
    const char* method;
    const char* target;
    int status;
    std::string body;
  };
  // Decoding must come after the split into segments: a%2Fb stays one segment and gives id=a/b. An
  // empty segment does not satisfy :id, and a known path with an unregistered method gives 404,
  // not 405.
  const std::vector<Row> rows = {
      {"group path has no trailing slash", "POST", "/api/invoices", 200, "create id= file="},
      {"literal beats parameter", "POST", "/api/invoices/download-zip", 200, "zip id= file="},
      {"parameter then literal", "POST", "/api/invoices/abc/duplicate", 200,
       "duplicate id=abc file="},
      {"literal only for another method", "GET", "/api/invoices/download-zip", 200,
       "get id=download-zip file="},
      {"deeper route", "GET", "/api/invoices/42/pdf/download", 200, "download id=42 file="},
      {"parameter is decoded", "GET", "/api/invoices/%20x", 200, "get id= x file="},
      {"query is not part of the path", "GET", "/api/invoices/7?profileId=1", 200,
       "get id=7 file="},
      {"filename parameter", "GET", "/api/assets/logos/a.png", 200, "logo id= file=a.png"},
      {"trailing slash", "GET", "/api/invoices/", 404, "404 page not found\n"},
      {"empty parameter", "GET", "/api/invoices//pdf", 404, "404 page not found\n"},
      {"unregistered method", "DELETE", "/api/invoices", 404, "404 page not found\n"},
      {"unknown path", "GET", "/api/nothing", 404, "404 page not found\n"},
      {"case matters", "GET", "/HEALTH", 404, "404 page not found\n"},
      {"encoded slash stays in the segment", "GET", "/api/invoices/a%2Fb", 200, "get id=a/b file="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Request req = MakeRequest(row.method, row.target);
    Response res;
    router.Serve(req, res);
    EXPECT_EQ(res.Status(), row.status);
    EXPECT_EQ(res.body(), row.body);
    // Here the router itself answers, not a Named handler, so its content type is checked too.
    if (row.status == 404) {
      EXPECT_EQ(res.headers().Get("Content-Type"), kTextContentType);
    }
  }
}

TEST(RouterTest, GuardsSeeThePatternAndApplyToLaterRoutesAndToUnmatched) {
  Router router;
  std::vector<std::string> seen;
  auto record = [&seen](std::string tag) {
    return [&seen, tag](Request& req, Response& res, const Handler& next) {
      // The tag is recorded before next runs, so seen lists the guards from outermost to
      // innermost.
      seen.push_back(tag + ":" + req.Pattern());
      next(req, res);
    };
  };
  router.Use(record("outer"));
  router.Get("/health", Named("health"));
  // Added after /health, so that route keeps only the outer guard. An unmatched path still runs
  // both, with an empty pattern: "outer:", "inner:".
  router.Use(record("inner"));
  auto api = router.Group("/api");
  auto finance = api.Group("/expenses");
  // Stays within this group: /clients/:id is registered later on api, yet must not see it.
  finance.Use(record("finance"));
  finance.Get("/:id", Named("expense"));
  api.Get("/clients/:id", Named("client"));

  struct Row {
    const char* target;
    std::vector<std::string> guards;
  };
  const std::vector<Row> rows = {
      {"/health", {"outer:/health"}},
      {"/api/expenses/1",
       {"outer:/api/expenses/:id", "inner:/api/expenses/:id", "finance:/api/expenses/:id"}},
      {"/api/clients/1", {"outer:/api/clients/:id", "inner:/api/clients/:id"}},
      {"/api/unknown", {"outer:", "inner:"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    // The guards append to one shared vector, so each row has to start from an empty one.
    seen.clear();
    Request req = MakeRequest("GET", row.target);
    Response res;
    router.Serve(req, res);
    EXPECT_EQ(seen, row.guards);
  }
}

TEST(RouterTest, AGuardThatAnswersStopsTheChain) {
  Router router;
  // Answers without calling next, so the handler must not run and the 403 stands.
  router.Use([](Request&, Response& res, const Handler&) { res.Empty(403); });
  bool ran = false;
  router.Get("/x", [&ran](Request&, Response&) { ran = true; });
  Request req = MakeRequest("GET", "/x");
  Response res;
  router.Serve(req, res);
  EXPECT_EQ(res.Status(), 403);
  EXPECT_FALSE(ran);
}

TEST(RouterTest, LimitedBodyAcceptsExactlyTheLimitAndCutsOneByteMore) {
  for (size_t size : {size_t{10}, size_t{11}}) {
    SCOPED_TRACE(size);
    auto req = Request::Make("POST", "/x", {}, StringBody(std::string(size, 'a')));
    ASSERT_TRUE(req);
    // The limit is inclusive: 10 bytes pass and 11 fail.
    req->LimitBody(10);
    auto body = req->ReadBody();
    if (size == 10) {
      ASSERT_TRUE(body);
      EXPECT_EQ(body->size(), 10u);
      EXPECT_FALSE(req->close_connection());
    } else {
      ASSERT_FALSE(body);
      EXPECT_TRUE(base::Is(body.error(), ErrBodyTooLarge));
      // The server reads this flag as close_requested, which turns keep-alive off for the answer.
      EXPECT_TRUE(req->close_connection());
    }
  }
}

}  // namespace
}  // namespace brivantelo::http
