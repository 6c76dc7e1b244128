// The guard chain as start-up builds it (BuildRouter), on the real HTTP
// server in this process, with stand-in handlers on the real route patterns
// for the behaviours that need a handler: one that reads the body, one that
// throws, slow ones for the data lock.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/handlers/routes.h"
#include "tests/support/backend/http_client.h"
#include "tests/support/backend/test_server.h"

namespace brivantelo {
namespace {

using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::HttpResponse;

// Drives the guards over real sockets and checks both the answers and the order in which the
// guards act. A test either calls Build, which fills router_ and makes the server, and then uses
// Send or a raw HttpConnection, or makes a router and server of its own for each case, as the
// preflight and CORS tests do. Routes added after Build go on the same router before the first
// request is sent. The lock tests use promises and polling on lock_ to bring requests into a known
// order, then compare the recorded events.
const std::string kToken(32, 't');

// Answers with the size of the body it read, or 400 with the reader's text.
void ReadWholeBody(http::Request& req, http::Response& res) {
  // A body without a declared length can only be found too large while it is read, so that failure
  // surfaces here as a 400 with the reader's text. A declared length over the limit gets a 413 and
  // does not depend on this handler.
  auto body = req.ReadBody();
  if (!body) return res.Json(400, fmt::format(R"({{"error":"{}"}})", body.error().message()));
  res.Text(200, fmt::format("{} bytes", body->size()));
}

// Build has to come before Send, which uses server_. The allowed origins are taken from the
// environment inside Build, so a test that changes CORS_ALLOWED_ORIGINS does it first.
class GuardsTest : public ::testing::Test {
 protected:
  void Build(bool desktop, http::ServerOptions options = {}) {
    handlers::BuildRouter(
        router_,
        {.desktop = desktop, .token = kToken, .allowed_origins = middleware::AllowedOrigins()},
        lock_, handlers::Handlers{});
    auto api = router_.Group("/api");
    // The same handler serves a route with the normal limit and the import route, so a different
    // result for the same body comes from the route's limit and not from the handler.
    api.Post("/clients", ReadWholeBody);
    api.Post("/settings/import-backup", ReadWholeBody);
    api.Post("/settings/reset-clients",
             [](http::Request&, http::Response& res) { res.Text(200, "reset"); });
    // Tells the client what the handler could see, which is the only way to check from outside
    // that the token was removed on the way in.
    api.Get("/profiles", [](http::Request& req, http::Response& res) {
      res.Text(200, req.headers().Has("X-Brivantelo-Token") ? "token visible" : "token hidden");
    });
    // The exception text is a marker: the fault test looks for it in the log and fails if it is
    // there.
    api.Get("/invoices/:id", [](http::Request&, http::Response&) -> void {
      throw std::runtime_error("secret detail");
    });
    // The callback reads router_ through `this` for as long as the server runs, so the fixture
    // must outlive the server.
    options.plan = [this](const http::Request& req) { return handlers::PlanRequest(router_, req); };
    server_ = std::make_unique<testing::TestServer>(router_, std::move(options));
  }

  // Also called from std::async threads, so it keeps no state of its own. Failure to get an answer
  // comes back in the Result, which the caller checks before reading the response.
  base::Result<HttpResponse> Send(std::string_view method, std::string_view target,
                                  const std::vector<std::string>& headers = {},
                                  std::string_view body = {}) {
    return testing::Request(server_->address(), method, target, headers, body);
  }

  // Members are destroyed in reverse order, so the server goes first, while the router and the
  // lock that its requests use still exist. Keep server_ last.
  base::WriterPreferringLock lock_;
  http::Router router_;
  std::unique_ptr<testing::TestServer> server_;
};

// The rows also pin the order of the guards. A 401 carries Vary but not the security headers, so
// the origin check has run and the security headers come after the token check. The 404 for an
// unknown route has them, so it passed every guard before the route was found missing.
TEST_F(GuardsTest, DesktopSessionAndHeadersByRoute) {
  ::setenv("BRIVANTELO_MAC_INSTANCE", "instance-7", 1);
  ::unsetenv("CORS_ALLOWED_ORIGINS");
  Build(true);
  struct Row {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::string> headers;
    int status;
    std::string body;
    // Stands for both nosniff and no-store, which are expected together or not at all.
    bool security_headers;
    bool instance_header;
  };
  // The near misses are cut from or added to this whole header line: one character more or less at
  // its end changes only the token, to 33 or 31 characters.
  const std::string token = "X-Brivantelo-Token: " + kToken;
  const std::vector<Row> rows = {
      {"health needs no token", "GET", "/health", {}, 200, R"({"status":"OK"})", false, true},
      {"missing token",
       "GET",
       "/api/profiles",
       {},
       401,
       R"({"error":"Desbloquea Brivantelo para continuar."})",
       false,
       false},
      {"token with one extra character",
       "GET",
       "/api/profiles",
       {token + "x"},
       401,
       R"({"error":"Desbloquea Brivantelo para continuar."})",
       false,
       false},
      {"token one character short",
       "GET",
       "/api/profiles",
       {token.substr(0, token.size() - 1)},
       401,
       R"({"error":"Desbloquea Brivantelo para continuar."})",
       false,
       false},
      {"handler never sees the token",
       "GET",
       "/api/profiles",
       {token},
       200,
       "token hidden",
       true,
       false},
      {"preflight without token",
       "OPTIONS",
       "/api/invoices",
       {"Origin: http://localhost:5173"},
       204,
       "",
       false,
       false},
      {"unknown route after the guards",
       "GET",
       "/api/nothing",
       {token},
       404,
       "404 page not found\n",
       true,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = Send(row.method, row.target, row.headers);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, row.status);
    EXPECT_EQ(res->body, row.body);
    // Compares two booleans, so a row with false fails if the header does turn up with this value.
    EXPECT_EQ(res->Header("X-Content-Type-Options") == "nosniff", row.security_headers);
    EXPECT_EQ(res->Header("Cache-Control") == "no-store", row.security_headers);
    EXPECT_EQ(res->Header("X-Brivantelo-Instance"), row.instance_header ? "instance-7" : "");
    EXPECT_EQ(res->Header("Vary"), "Origin");
  }
  // Sent again apart from the table because only a preflight has these headers. The origin comes
  // back exactly as sent, not as a wildcard.
  auto preflight = Send("OPTIONS", "/api/invoices", {"Origin: http://localhost:5173"});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Methods"), "POST, OPTIONS, GET, PUT, DELETE");
  ::unsetenv("BRIVANTELO_MAC_INSTANCE");
}

// Covers a bad escape in the query and in the path, one cut short, and one on an unknown route,
// which gets 400 and not 404. The security and CORS headers on the answer show that it went
// through the guards. The origin used is on the default list, so CORS_ALLOWED_ORIGINS must not be
// set to something else.
TEST_F(GuardsTest, AMalformedEscapeIsAnsweredAsJSONThroughTheGuards) {
  Build(false);
  for (const char* target :
       {"/api/profiles?client=%zz", "/api/clients?x=%4", "/api/invoices/%zz", "/api/nothing?a=%"}) {
    SCOPED_TRACE(target);
    // /api/clients has only a POST handler here, so the method follows the target.
    auto res = Send(std::string_view(target).starts_with("/api/clients") ? "POST" : "GET", target,
                    {"Origin: http://localhost:5173"});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, R"({"error":"La dirección de la petición no es válida."})");
    EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), "http://localhost:5173");
  }
  // %41 is a well-formed escape for the letter A; it shows that the 400 is for broken escapes and
  // not for a percent sign as such.
  auto fine = Send("GET", "/api/profiles?client=%41");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
}

// Makes its own router for each mode, since the mode is fixed when BuildRouter runs. The whole
// header list is compared as one string, so its order and spacing count as well.
TEST_F(GuardsTest, PreflightAllowsTheTokenHeaderInDesktopModeOnly) {
  ::unsetenv("CORS_ALLOWED_ORIGINS");
  const std::string plain =
      "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, "
      "origin, Cache-Control, X-Requested-With, X-Profile-Id";
  for (const bool desktop : {false, true}) {
    SCOPED_TRACE(desktop ? "desktop" : "plain");
    http::Router router;
    handlers::BuildRouter(
        router,
        {.desktop = desktop, .token = kToken, .allowed_origins = middleware::AllowedOrigins()},
        lock_, handlers::Handlers{});
    // Declared after the router it serves, so it is destroyed before it in each round.
    testing::TestServer server(router);
    auto preflight = testing::Request(server.address(), "OPTIONS", "/api/invoices",
                                      {"Origin: http://localhost:5173"});
    ASSERT_TRUE(preflight) << preflight.error().message();
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(preflight->Header("Access-Control-Allow-Headers"),
              desktop ? plain + ", X-Brivantelo-Token" : plain);
  }
}

// Each row is sent as raw HTTP so that the declared length can differ from the body sent. The
// resets are refused for the missing profile, the uploads for their size.
TEST_F(GuardsTest, ResetRoutesNeedTheProfileHeaderAndBodiesAreCapped) {
  Build(false);
  // Exactly the limit, the largest body that still passes; adding one byte gives the smallest one
  // that is refused.
  const std::string limit_body(middleware::kBodyLimit, 'a');
  struct Row {
    const char* name;
    const char* target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string response;
  };
  const std::vector<Row> rows = {
      {"reset with the query parameter only",
       "/api/settings/reset-clients?profileId=abc",
       {},
       "",
       400,
       R"({"error":"Selecciona un perfil antes de eliminar datos."})"},
      {"reset with a blank header",
       "/api/settings/reset-clients",
       {"X-Profile-Id:  \t"},
       "",
       400,
       R"({"error":"Selecciona un perfil antes de eliminar datos."})"},
      {"reset check comes before the size check",
       "/api/settings/reset-clients",
       {"Content-Length: 99999999"},
       "",
       400,
       R"({"error":"Selecciona un perfil antes de eliminar datos."})"},
      {"reset with a profile",
       "/api/settings/reset-clients",
       {"X-Profile-Id: abc"},
       "",
       200,
       "reset"},
      {"body of exactly the limit",
       "/api/clients",
       {},
       limit_body,
       200,
       fmt::format("{} bytes", limit_body.size())},
      {"one byte more, refused from its length",
       "/api/clients",
       {},
       limit_body + "b",
       413,
       R"({"error":"El archivo o la petición supera el tamaño permitido."})"},
      {"the import allows more",
       "/api/settings/import-backup",
       {},
       limit_body + "b",
       200,
       fmt::format("{} bytes", limit_body.size() + 1)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text =
        fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n", row.target);
    for (const auto& h : row.headers) text += h + "\r\n";
    // Adds the true length unless the row brings its own, which must then be its first header. The
    // row declaring 99999999 bytes sends none, and its 400 instead of 413 shows that the profile
    // is checked before the size.
    if (row.headers.empty() || !row.headers[0].starts_with("Content-Length")) {
      text += fmt::format("Content-Length: {}\r\n", row.body.size());
    }
    text += "\r\n" + row.body;
    auto conn = HttpConnection::Dial(server_->address());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Write(text));
    auto res = conn->Read();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, row.status);
    EXPECT_EQ(res->body, row.response);
    // Holds for each row, so refusals from the guards carry the security headers too, not just
    // answers from a handler.
    EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
  }
}

// A chunked request declares no total, so nothing can be refused from its headers and the limit
// has to act while the body is read.
TEST_F(GuardsTest, AChunkedBodyPastTheLimitIsCutAndTheConnectionClosed) {
  Build(false);
  auto conn = HttpConnection::Dial(server_->address());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->Write("POST /api/clients HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // 80 chunks of 65536 bytes make 5242880 bytes, more than the 4194304 allowed on this route, so
  // the limit is passed after the 64th chunk.
  auto res = conn->WriteChunksAndRead(80, 65536, 'c');
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"error":"request body too large"})");
  // The rest of the body is never read; on a connection kept open, those bytes would be taken for
  // the next request.
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(conn->WaitClosed());
}

// Origins are compared as exact text: a slash at the end, another case or another port is a
// different origin. In the variable, pieces are split at commas, trimmed, and dropped when empty.
// So " , " leaves an empty list that refuses every origin, while a value of blanks alone counts as
// unset and keeps the default list.
TEST_F(GuardsTest, CORSAllowList) {
  struct Row {
    const char* name;
    const char* env;  // nullptr: unset
    const char* origin;
    int status;
  };
  const std::vector<Row> rows = {
      {"default list, allowed", nullptr, "http://localhost:5173", 200},
      {"trailing slash", nullptr, "http://localhost:5173/", 403},
      {"other case", nullptr, "http://LOCALHOST:5173", 403},
      {"other port", nullptr, "http://localhost:5175", 403},
      {"no origin", nullptr, "", 200},
      {"own list, trimmed pieces", " https://app.example , ,http://x ", "https://app.example", 200},
      {"own list replaces the default", "https://app.example", "http://localhost:5173", 403},
      {"a lone comma allows nothing", " , ", "http://localhost:5173", 403},
      {"a blank value keeps the default", "  ", "http://127.0.0.1:5174", 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.env != nullptr) {
      ::setenv("CORS_ALLOWED_ORIGINS", row.env, 1);
    } else {
      ::unsetenv("CORS_ALLOWED_ORIGINS");
    }
    // A new router for each row, because the list is read from the environment once, when the
    // router is built.
    http::Router router;
    handlers::BuildRouter(router, {.allowed_origins = middleware::AllowedOrigins()}, lock_,
                          handlers::Handlers{});
    testing::TestServer server(router);
    std::vector<std::string> headers;
    // An empty origin means that the header is left out, as in a request that does not come from a
    // page of another origin. Such a request is let through, even though it matches nothing on the
    // list.
    if (*row.origin != '\0') headers.push_back(std::string("Origin: ") + row.origin);
    auto res = testing::Request(server.address(), "GET", "/health", headers);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, row.status);
    // Expected on refusals and on requests without an origin too: the answer depends on that
    // header, so a cache must not hand one origin's answer to another.
    EXPECT_EQ(res->Header("Vary"), "Origin");
    if (row.status == 403) {
      EXPECT_EQ(res->body, "");
      EXPECT_FALSE(res->HasHeader("Access-Control-Allow-Origin"));
      EXPECT_FALSE(res->HasHeader("Access-Control-Allow-Methods"));
    } else {
      // For the row without an origin this expects an empty value, so nothing is allowed that was
      // not asked for.
      EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), row.origin);
    }
  }
  ::unsetenv("CORS_ALLOWED_ORIGINS");
}

TEST_F(GuardsTest, AFaultInAHandlerAnswers500ReleasesTheLockAndTheServerGoesOn) {
  Build(false);
  // A route that needs the lock exclusively, for the check at the end that the failed request let
  // go of its shared hold.
  router_.Group("/api").Get("/settings/backup",
                            [](http::Request&, http::Response& res) { res.Text(200, "backup"); });
  ::testing::internal::CaptureStderr();
  auto res = Send("GET", "/api/invoices/abc");
  // Works because the server runs in this process. The text is taken as soon as the answer is in,
  // so the log line has to be written before the answer goes out.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, R"({"error":"Error interno de Brivantelo."})");
  EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
  // The log names the route pattern, not the path requested: "abc" shows up as ":id", which keeps
  // identifiers out of it.
  EXPECT_NE(log.find("Error interno en GET /api/invoices/:id\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret detail"), std::string::npos);
  // An exclusive request would wait for ever if the fault had kept the shared lock.
  auto exclusive = Send("GET", "/api/settings/backup");
  ASSERT_TRUE(exclusive) << exclusive.error().message();
  EXPECT_EQ(exclusive->body, "backup");
}

TEST_F(GuardsTest, AWholeDataAnswerInAFileLetsTheLockGoBeforeItIsRead) {
  Build(false);
  // Held by shared pointer because the handler stays in the router after the test body has ended.
  auto made = std::make_shared<std::atomic<int>>(0);
  router_.Group("/api").Get("/settings/backup", [made](http::Request&, http::Response& res) {
    auto file = base::OpenTempFile();
    // A failed assertion here leaves only the handler. The count then stays below 3, and the check
    // after the wait fails the test.
    ASSERT_TRUE(file) << file.error().message();
    // Far more than the socket buffers hold, so the writing waits for a reader.
    ASSERT_TRUE(base::WriteAll(file->get(), std::string(size_t{48} << 20, 'b')));
    res.WriteFile(200, "application/json", std::move(*file));
    // Counted once the file has been handed to the response, which says nothing of its having been
    // sent.
    ++*made;
  });
  // Keeps the three connections open and unread; closing one would end the write that is meant to
  // be stuck. They are closed when the test body ends, before the fixture's server is destroyed.
  std::vector<HttpConnection> unread;
  for (int i = 0; i < 3; ++i) {
    auto conn = HttpConnection::Dial(server_->address());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Write("GET /api/settings/backup HTTP/1.1\r\nHost: x\r\n\r\n"));
    unread.push_back(std::move(*conn));
  }
  // Every answer made and none read; one export holding the lock until it is
  // read would stop the others.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       *made < 3 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(*made, 3);
  // The shared request alone would not prove enough, as it could run beside another shared holder.
  // The reset after it needs the lock to itself.
  auto shared = Send("GET", "/api/profiles");
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(shared->status, 200);
  auto exclusive = Send("POST", "/api/settings/reset-clients", {"X-Profile-Id: p"});
  ASSERT_TRUE(exclusive) << exclusive.error().message();
  EXPECT_EQ(exclusive->body, "reset");
}

// Three requests are brought into order: a slow shared one holds the lock, an exclusive one waits
// for it, and a second shared one arrives. The last could join the first at once, but must stay
// behind the exclusive one.
TEST_F(GuardsTest, AWaitingWholeDataRequestIsNotStarvedByLaterSharedOnes) {
  std::mutex mu;
  std::vector<std::string> events;
  auto record = [&](std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  };
  // Set by the slow handler once it is running, so that the exclusive request is sent only when
  // the lock is already held. A promise can be set once, so /contacts may be called only once.
  std::promise<void> slow_entered;
  std::promise<void> release_slow;
  auto released = release_slow.get_future().share();
  Build(false);
  auto api = router_.Group("/api");
  api.Get("/clients", [&](http::Request&, http::Response& res) {
    record("shared");
    res.Text(200, "ok");
  });
  api.Get("/contacts", [&](http::Request&, http::Response& res) {
    slow_entered.set_value();
    // The time limit lets the handler end even if the test stops before it releases it.
    released.wait_for(10s);
    record("slow shared done");
    res.Text(200, "ok");
  });
  api.Post("/settings/reset-invoices", [&](http::Request&, http::Response& res) {
    record("exclusive");
    res.Text(200, "ok");
  });

  // The handlers use the locals above by reference. The futures are declared after those locals,
  // and the destructor of a std::async future waits for its request.
  auto slow = std::async(std::launch::async, [&] { return Send("GET", "/api/contacts"); });
  slow_entered.get_future().wait();
  auto exclusive = std::async(std::launch::async, [&] {
    return Send("POST", "/api/settings/reset-invoices", {"X-Profile-Id: p"});
  });
  // Until the exclusive request waits for the lock.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       lock_.try_lock_shared() && std::chrono::steady_clock::now() < until;) {
    // A probe succeeds as long as only the slow request holds the lock, and fails once a writer is
    // waiting, although the lock is still only shared.
    lock_.unlock_shared();
    std::this_thread::sleep_for(5ms);
  }
  auto later = std::async(std::launch::async, [&] { return Send("GET", "/api/clients"); });
  // Gives the later request time to reach the lock. If it is slower than this, the check below may
  // miss an overtaking but cannot fail wrongly.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(events.empty()) << "a later shared request overtook the waiting exclusive one";
  }
  release_slow.set_value();
  for (auto* f : {&slow, &exclusive, &later}) {
    auto res = f->get();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
  }
  // Read without the mutex: all three answers are in, and each handler records its event before it
  // answers.
  EXPECT_EQ(events, (std::vector<std::string>{"slow shared done", "exclusive", "shared"}));
}

// The counterpart of the test before: waiting writers go ahead of new readers, but a reader that
// already waits gets its turn after the writer now running. Otherwise a steady row of resets could
// hold it back without end.
TEST_F(GuardsTest, ASharedRequestWaitsForOneWholeDataRequestNotForEveryQueuedOne) {
  // Shared with the handlers, which may outlive a failed test body.
  struct State {
    std::mutex mu;
    std::vector<std::string> events;
    std::promise<void> first_entered;
    std::promise<void> release_first;
    // Initialised from release_first, so it must be declared after it.
    std::shared_future<void> released = release_first.get_future().share();
    bool first = true;
  };
  auto state = std::make_shared<State>();
  auto record = [state](std::string event) {
    std::lock_guard lock(state->mu);
    state->events.push_back(std::move(event));
  };
  // Fewer workers than whole-data requests queued.
  Build(false, {.worker_threads = 2});
  auto api = router_.Group("/api");
  api.Post("/settings/reset-invoices", [state, record](http::Request&, http::Response& res) {
    bool first;
    {
      std::lock_guard lock(state->mu);
      // Reads and clears the flag in one step under the mutex, so exactly one reset takes the part
      // of the one that blocks.
      first = std::exchange(state->first, false);
    }
    if (first) {
      state->first_entered.set_value();
      state->released.wait_for(30s);
    }
    record(first ? "first exclusive" : "exclusive");
    res.Text(200, "ok");
  });
  api.Get("/clients", [record](http::Request&, http::Response& res) {
    record("shared");
    res.Text(200, "ok");
  });
  const std::string reset =
      "POST /api/settings/reset-invoices HTTP/1.1\r\nHost: x\r\n"
      "X-Profile-Id: p\r\nContent-Length: 0\r\n\r\n";

  std::vector<HttpConnection> resets;
  // Writes the request and leaves the answer unread, so many resets can be under way from this one
  // thread. The connections are kept for reading the answers later.
  auto dial_reset = [&] {
    auto conn = HttpConnection::Dial(server_->address());
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(conn->Write(reset));
    resets.push_back(std::move(*conn));
  };
  dial_reset();
  // The other resets are sent only after this one is inside its handler, which makes it certain
  // which of them holds the lock.
  state->first_entered.get_future().wait();
  constexpr int kQueued = 6;
  for (int i = 0; i < kQueued; ++i) dial_reset();
  auto shared = std::async(std::launch::async, [&] { return Send("GET", "/api/clients"); });
  auto until = std::chrono::steady_clock::now() + 5s;
  // With six resets queued and two workers, the shared request reaches the lock only if waiting
  // resets do not occupy the workers.
  while (lock_.waiting_readers() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  // An EXPECT and not an ASSERT, so that the first reset is released below in either case.
  EXPECT_EQ(lock_.waiting_readers(), 1) << "the shared request never got to the lock";
  state->release_first.set_value();

  auto res = shared.get();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  // The order of reading does not matter, as the order of running is taken from the recorded
  // events.
  for (auto& conn : resets) {
    auto answer = conn.Read(30s);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
  }
  std::vector<std::string> expected = {"first exclusive", "shared"};
  // The queued resets record the same text, so their order among themselves is left open: one
  // "first exclusive", one "shared", then six times "exclusive".
  expected.insert(expected.end(), kQueued, "exclusive");
  std::lock_guard lock(state->mu);
  EXPECT_EQ(state->events, expected);
}

}  // namespace
}  // namespace brivantelo
