/*
 * Drives the HTTP server over real TCP connections and checks what a client sees. A typical test
 * fills a Router, starts a TestServer on it, writes raw requests through an HttpConnection and
 * reads the answers back, which leaves framing, pipelining and closing in the test's hands.
 * Handlers run on the server's threads, so promises, shared futures and atomics report their
 * progress to the test thread or hold them at a chosen point. State that handlers capture by
 * reference is declared ahead of the server and so destroyed after it.
 */
#include "internal/http/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/blocking.h"
#include "internal/base/files.h"
#include "tests/support/backend/http_client.h"
#include "tests/support/backend/test_server.h"

namespace brivantelo::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::TestServer;

// EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used in
// a function that returns one.
HttpConnection Dial(const std::string& address) {
  auto conn = HttpConnection::Dial(address);
  EXPECT_TRUE(conn) << conn.error().message();
  return std::move(*conn);
}

// Answers with the body itself.
void Mirror(Request& req, Response& res) {
  auto body = req.ReadBody();
  if (!body) return res.Text(400, body.error().message());
  res.Text(200, std::move(*body));
}

// Reports the method and the length of the body, so a test can tell from the answer alone where
// the server ended each body. A GET without a body reads as an empty one and gives "GET 0 bytes".
void Echo(Request& req, Response& res) {
  auto body = req.ReadBody();
  if (!body) return res.Text(400, body.error().message());
  res.Text(200, fmt::format("{} {} bytes", req.Method(), body->size()));
}

TEST(ServerTest, KeepAliveAndPipelinedRequestsOnOneConnection) {
  Router router;
  router.Post("/echo", Echo);
  router.Get("/echo", Echo);
  TestServer server(router);
  auto conn = Dial(server.address());
  ASSERT_TRUE(conn.Write("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = conn.Read();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->body, "GET 0 bytes");
  // Both requests go out in one write, so the second may already be in the server's buffer while
  // the first is handled. The first body must end after exactly 3 bytes, or the rest would be
  // parsed as a broken request line. The second body comes in chunks of 4 and 2 bytes, hence 6 in
  // its answer.
  ASSERT_TRUE(
      conn.Write("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                 "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n"));
  auto second = conn.Read();
  auto third = conn.Read();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->body, "POST 3 bytes");
  EXPECT_EQ(third->body, "POST 6 bytes");
  EXPECT_EQ(third->Header("Content-Type"), kTextContentType);

  // The client asks for the close here; the server has to repeat it in the answer and then really
  // close.
  ASSERT_TRUE(conn.Write("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto last = conn.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(conn.WaitClosed());
}

TEST(ServerTest, ContinueIsSentWhenTheBodyIsFirstReadAndHeadAnswersHaveNoBody) {
  Router router;
  router.Post("/echo", Echo);
  TestServer server(router);
  auto conn = Dial(server.address());
  // Only the header is sent. The client holds its 4 bytes back until the interim 100 answer
  // arrives, so a server that waited silently for the body would leave both sides waiting.
  ASSERT_TRUE(conn.Write(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto go_on = conn.Read();
  ASSERT_TRUE(go_on) << go_on.error().message();
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(conn.Write("abcd"));
  auto echoed = conn.Read();
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->body, "POST 4 bytes");

  // Unknown to the router, so 404; the body is announced but not sent, and
  // the connection stays usable.
  ASSERT_TRUE(
      conn.Write("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: "
                 "x\r\nContent-Length: 1\r\n\r\nz"));
  // The second argument marks the answer as one to a HEAD: its Content-Length of 19 describes a
  // body that does not follow. Were those bytes expected or sent, the answer to the POST pipelined
  // behind it could not be read correctly.
  auto head = conn.Read(10s, true);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->Header("Content-Length"), "19");
  auto after = conn.Read();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->body, "POST 1 bytes");
}

TEST(ServerTest, MalformedAndOversizedRequestsAreRefused) {
  Router router;
  router.Get("/echo", Echo);
  router.Post("/echo", Echo);
  TestServer server(router);
  struct Row {
    const char* name;
    std::string request;
    int status;
  };
  // The limit is the default of 32768 bytes for request line and fields together. Around the X-Big
  // value stand 40 more bytes, so 32000 letters make 32040 and pass, while 32768 letters make
  // 32808 and get 431. The row with a NUL gives its length, 32, because a string built from the
  // bare literal would stop at the NUL.
  const std::vector<Row> rows = {
      {"header just under the limit",
       "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(32000, 'a') + "\r\n\r\n", 200},
      {"header over the limit",
       "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(32768, 'a') + "\r\n\r\n", 431},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
      {"HTTP/1.0", "GET /echo HTTP/1.0\r\n\r\n", 200},
      {"request line over the limit",
       "GET /echo?q=" + std::string(33000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      // Handed on, for the guards to answer in their own form.
      {"bad percent-encoding in the query", "GET /echo?q=%zz HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"absolute target", "GET http://x/echo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"header line without a colon", "GET /echo HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"NUL in a header value", std::string("GET /echo HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 32), 400},
      {"Content-Length that is not a number", "POST /echo HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
       400},
      {"two different Content-Lengths",
       "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"Content-Length beside chunked",
       "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"bad chunk size",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400},
      {"trailer field too large to buffer",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-Big: " +
           std::string(70000, 't') + "\r\n\r\n",
       400},
  };
  // A fresh connection for each row, so that a refusal that ends one connection cannot affect the
  // next row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto conn = Dial(server.address());
    ASSERT_TRUE(conn.Write(row.request));
    auto res = conn.Read();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, row.status);
  }
}

// The body has no declared length, so the limit can only be noticed while reading: the chunks add
// up to 600, 1200 and 1800 bytes, and the second one crosses 1000. Echo passes the read error on
// as the text of its 400 answer.
TEST(ServerTest, ABodyCutAtItsLimitFailsTheReadAndClosesTheConnection) {
  Router router;
  router.Post("/limited", [](Request& req, Response& res) {
    req.LimitBody(1000);
    Echo(req, res);
  });
  TestServer server(router);
  auto conn = Dial(server.address());
  // Chunk sizes are written in hexadecimal: 600 becomes 258.
  std::string chunk = fmt::format("{:x}\r\n{}\r\n", 600, std::string(600, 'b'));
  ASSERT_TRUE(conn.Write("POST /limited HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         chunk + chunk + chunk + "0\r\n\r\n"));
  auto res = conn.Read();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "request body too large");
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(conn.WaitClosed());
}

TEST(ServerTest, SlowClientsAreCutOffByTheTimeouts) {
  Router router;
  // Carries the result of ReadBody out of the handler. A promise takes only one value, so the
  // route can serve a single request in this test.
  std::promise<std::string> body_error;
  router.Get("/echo", Echo);
  router.Post("/slow-body", [&body_error](Request& req, Response& res) {
    auto body = req.ReadBody();
    body_error.set_value(body ? "read" : body.error().message());
    res.Text(400, "unreadable");
  });
  // Three different limits, each met by its own connection below: an unfinished header, silence
  // after an answer, and an unfinished body. The 3 s given to WaitClosed is far above all of them.
  ServerOptions options;
  options.read_header_timeout = 200ms;
  options.idle_timeout = 300ms;
  options.read_timeout = 500ms;
  TestServer server(router, options);

  // The header breaks off inside the Host line, so the blank line that would end it never comes.
  auto half_header = Dial(server.address());
  ASSERT_TRUE(half_header.Write("GET /echo HTTP/1.1\r\nHost:"));
  EXPECT_TRUE(half_header.WaitClosed(3s));

  // Here the request is complete and answered; what runs out is the time allowed before the next
  // one.
  auto idle = Dial(server.address());
  ASSERT_TRUE(idle.Write("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  EXPECT_TRUE(idle.WaitClosed(3s));

  // Only 3 of the 10 declared bytes are sent. The handler still runs, and its ReadBody reports the
  // timeout instead of returning the 3 bytes as if they were the body.
  auto slow_body = Dial(server.address());
  ASSERT_TRUE(
      slow_body.Write("POST /slow-body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_EQ(body_error.get_future().get(), "i/o timeout");
  EXPECT_TRUE(slow_body.WaitClosed(3s));
}

// Answers far larger than the socket buffers take at once: the part a worker
// cannot write goes out from the I/O thread, under the write timeout.
TEST(ServerTest, LargeAnswersArriveWholeOrAreCutByTheWriteTimeout) {
  // 32 MiB, or 33554432 bytes. Being constexpr, it can be used in the handlers below without a
  // capture.
  constexpr size_t kSize = size_t{32} << 20;
  Router router;
  std::promise<void> done_with_answer;
  router.Get("/echo", Echo);
  router.Get("/large", [](Request&, Response& res) { res.Text(200, std::string(kSize, 'x')); });
  router.Get("/large-unread", [&done_with_answer](Request&, Response& res) {
    res.OnWritten([&done_with_answer] { done_with_answer.set_value(); });
    res.Text(200, std::string(kSize, 'x'));
  });
  // Two servers on the same routes: this one keeps the default write timeout of 300 s, which the
  // 60 s read below stays well within, and the other gives up after 300 ms.
  TestServer server(router);
  ServerOptions options;
  options.write_timeout = 300ms;
  TestServer impatient(router, options);

  auto reader = Dial(server.address());
  ASSERT_TRUE(reader.Write("GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
  // A generous cap: a loaded machine or a sanitizer build moves 32 MiB slowly.
  auto whole = reader.Read(60s);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body.size(), kSize);
  // A further request on the same connection shows that the large answer ended exactly at its
  // announced length and left nothing behind.
  ASSERT_TRUE(reader.Write("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = reader.Read();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->body, "GET 0 bytes");

  auto stalled = Dial(impatient.address());
  ASSERT_TRUE(stalled.Write("GET /large-unread HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Nothing is read until the server is done with the answer, which only
  // the write timeout can end.
  ASSERT_EQ(done_with_answer.get_future().wait_for(60s), std::future_status::ready);
  // Closed: otherwise the answer would now arrive whole and the connection
  // stay open for the next request.
  EXPECT_TRUE(stalled.WaitClosed());
}

TEST(ServerTest, AClientThatHangsUpCancelsTheRequestContext) {
  Router router;
  std::promise<void> entered;
  std::promise<bool> cancelled;
  router.Get("/wait", [&entered, &cancelled](Request& req, Response& res) {
    entered.set_value();
    // The handler polls for at most 30 s, so a cancellation that never comes makes the test fail
    // instead of hang.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!req.Context().Done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    // Reports the state of the context, not simply that the loop ended: after running out of time
    // this is false and the test fails.
    cancelled.set_value(req.Context().Done());
    res.Text(200, "late");
  });
  TestServer server(router);
  {
    auto conn = Dial(server.address());
    ASSERT_TRUE(conn.Write("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The connection closes at the end of this block. Waiting until the handler has been entered
    // makes sure the hang-up meets a running request, not one still to be started.
    entered.get_future().wait();
  }
  EXPECT_TRUE(cancelled.get_future().get());
}

TEST(ServerTest, ShutdownLetsRequestsInFlightFinishAndClosesIdleConnections) {
  Router router;
  std::promise<void> entered;
  std::promise<void> release;
  // A shared future can be copied into the handler's lambda, which a plain future cannot.
  auto released = release.get_future().share();
  router.Get("/slow", [&entered, released](Request&, Response& res) {
    entered.set_value();
    // The bound matters when a failed check leaves the test before the release: the server is then
    // destroyed first, with the promise still unset, and the handler must end by itself.
    released.wait_for(30s);
    res.Text(200, "done");
  });
  router.Get("/fast", [](Request&, Response& res) { res.Text(200, "fast"); });
  auto server = std::make_unique<TestServer>(router);
  std::string address = server->address();

  // Once its answer is read, this connection is idle but kept alive, the kind a shutdown closes at
  // once. The busy one next to it must survive until its answer is out.
  auto idle = Dial(address);
  ASSERT_TRUE(idle.Write("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  auto busy = Dial(address);
  ASSERT_TRUE(busy.Write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();

  // Shutdown blocks until the request in flight is done, and that request waits for the release
  // below, so it has to run on another thread.
  auto stopping = std::async(std::launch::async, [&] {
    return server->Shutdown(base::Context::Background().WithTimeout(10s));
  });
  // Closed idle means the shutdown is under way: only now may the request
  // in flight finish.
  EXPECT_TRUE(idle.WaitClosed(10s));
  release.set_value();
  auto res = busy.Read();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "done");
  // The request did not ask for a close; the header tells the client that the server is going away
  // and will take no more requests here.
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(stopping.get());
  // The listener is gone too: a new connection is refused, not just left unanswered.
  EXPECT_FALSE(HttpConnection::Dial(address));
}

TEST(ServerTest, ShutdownGivesUpAtItsDeadline) {
  Router router;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  router.Get("/stuck", [&entered, released](Request&, Response& res) {
    entered.set_value();
    released.wait_for(10s);
    res.Text(200, "done");
  });
  TestServer server(router);
  auto conn = Dial(server.address());
  ASSERT_TRUE(conn.Write("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();
  // The handler can wait up to 10 s, far longer than the 200 ms allowed here, so only the deadline
  // can end this call.
  auto status = server.Shutdown(base::Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), base::ErrDeadlineExceeded));
  release.set_value();
  // With the handler released, the request can finish, and waiting for it now succeeds.
  EXPECT_TRUE(server.Shutdown(base::Context::Background().WithTimeout(10s)));
}

TEST(ServerTest, BodiesAreReadAheadThroughMemoryAndATemporaryFile) {
  Router router;
  router.Post("/mirror", Mirror);
  ServerOptions options;
  // Two thresholds are lowered: above 1000 bytes a body read ahead goes to a file, and above 5000
  // declared bytes it is not read ahead at all. The rows fall on each side of both.
  options.body_memory_bytes = 1000;
  options.plan = [](const Request&) { return RequestPlan{.body_limit = 5000}; };
  TestServer server(router, options);
  std::string big;
  // Counting numbers instead of one repeated letter make a lost, repeated or misplaced piece show
  // up in the comparison. The entries 0 to 9 take 20 bytes, 10 to 99 take 270, 100 to 999 take
  // 3600 and 1000 to 1021 take 110, which is exactly 4000; the resize keeps the length right if
  // the target is changed to one the entries overshoot.
  for (int i = 0; big.size() < 4000; ++i) big += fmt::format("{},", i);
  big.resize(4000);
  // The same 4000 bytes in two chunks, of 9c4 (2500) and 5dc (1500) bytes. The first alone is
  // already past the memory threshold, and the second has to be appended behind it.
  const std::string chunked = fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", 2500,
                                          big.substr(0, 2500), 1500, big.substr(2500));
  struct Row {
    const char* name;
    std::string framing;
    std::string body;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"small, in memory", "Content-Length: 5\r\n", "hello", "hello"},
      {"declared, past memory", "Content-Length: 4000\r\n", big, big},
      {"chunked, past memory", "Transfer-Encoding: chunked\r\n", chunked, big},
      // Longer than the plan: left to the handler, which reads it from the connection.
      {"declared past the plan", "Content-Length: 6000\r\n", big + big.substr(0, 2000),
       big + big.substr(0, 2000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto conn = Dial(server.address());
    ASSERT_TRUE(
        conn.Write("POST /mirror HTTP/1.1\r\nHost: x\r\n" + row.framing + "\r\n" + row.body));
    auto res = conn.Read();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, row.expected);
  }
}

TEST(ServerTest, StalledBodiesHoldNoWorkerAndNeverBlockingRoutesSkipThePool) {
  Router router;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Counts the handlers that have been entered. It never goes down, so the test can wait for it to
  // reach the number of workers.
  std::atomic<int> busy_workers = 0;
  router.Post("/body", Echo);
  router.Get("/busy", [released, &busy_workers](Request&, Response& res) {
    ++busy_workers;
    busy_workers.notify_all();
    released.wait_for(30s);
    res.Text(200, "busy");
  });
  router.Get("/ping", [](Request&, Response& res) { res.Text(200, "pong"); });
  router.Get("/quick", [](Request&, Response& res) { res.Text(200, "quick"); });
  router.MarkNeverBlocks("GET", "/quick");
  ServerOptions options;
  options.worker_threads = 2;
  // The plan looks the route up for itself, since the server asks for it before the route is
  // recorded on the request.
  options.plan = [&router](const Request& req) {
    return RequestPlan{.never_blocks = router.Find(req.Method(), req.Path()).never_blocks};
  };
  TestServer server(router, options);

  // Far more stalled bodies than workers: each holds only its connection.
  std::vector<HttpConnection> stalled;
  // Each client declares 100 bytes and sends one. With two workers, 50 such requests would use up
  // the pool many times over if a handler started before its body was in, and the ping below would
  // get no answer. The default read timeout of 120 s leaves them stalled meanwhile.
  for (int i = 0; i < 50; ++i) {
    stalled.push_back(Dial(server.address()));
    ASSERT_TRUE(
        stalled.back().Write("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"));
  }
  auto ping = testing::Request(server.address(), "GET", "/ping");
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ(ping->body, "pong");

  // With every worker blocked, a never-blocking route still answers.
  std::vector<std::future<base::Result<testing::HttpResponse>>> busy;
  // Each request gets a thread of its own, because it is answered only after the release.
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::async(std::launch::async,
                              [&] { return testing::Request(server.address(), "GET", "/busy"); }));
  }
  // The wait returns when the count differs from the value last seen, which may be at 1. The loop
  // then waits again with 1 and ends at 2, when both workers are known to be held.
  for (int seen = 0; seen < 2; seen = busy_workers.load()) busy_workers.wait(seen);
  auto quick = testing::Request(server.address(), "GET", "/quick");
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ(quick->body, "quick");
  // Must come before the futures are collected, or each handler would sit out its 30 s first.
  release.set_value();
  for (auto& b : busy) EXPECT_TRUE(b.get());
}

// Holds every request it is asked about until Release.
class HeldGate final : public Gate {
 public:
  // Only stores the callback and returns, since it may be called on an I/O thread that has other
  // connections to serve. The context of a request at the gate must carry its arrival time.
  void Wait(const base::Context& ctx, std::move_only_function<void()> ready) override {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(ctx.Arrival().has_value());
    waiting_.push_back(std::move(ready));
  }
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }
  // Takes the whole list under the lock but runs the callbacks after letting it go, so a callback
  // that comes back to Wait does not deadlock. Such a newcomer lands in the emptied list and is
  // held for the next Release.
  void Release() {
    std::vector<std::move_only_function<void()>> ready;
    {
      std::lock_guard lock(mu_);
      ready.swap(waiting_);
    }
    for (auto& r : ready) r();
  }

 private:
  // Guards waiting_, which the server's threads fill and the test thread reads and empties.
  std::mutex mu_;
  std::vector<std::move_only_function<void()>> waiting_;
};

// A route that answers from memory on the I/O thread once its gate lets it,
// and that refuses to block there when it has nothing in memory: it then runs
// again on a worker, its refused run's answer dropped and its written
// callbacks run all the same. A draining shutdown waits for a request at the
// gate.
TEST(ServerTest, GatedRoutesWaitForTheirGateAndRunAgainOnAWorkerWhenTheyWouldBlock) {
  Router router;
  HeldGate gate;
  std::atomic<bool> in_memory{true};
  std::atomic<int> runs{0};
  std::atomic<int> written{0};
  router.Get("/listing", [&](Request&, Response& res) {
    ++runs;
    // Registered on every run, before the handler knows whether it will refuse, so that the
    // callback of a refused run is counted as well.
    res.OnWritten([&] { ++written; });
    // Asked first, so a run on a worker answers whatever in_memory says. On the I/O thread the
    // handler either answers from memory or refuses; the 500 it writes after refusing must never
    // reach the client.
    if (base::MayBlock()) return res.Text(200, "from a worker");
    if (!in_memory) {
      base::RefuseToBlock();
      return res.Text(500, "refused");
    }
    res.Text(200, "from memory");
  });
  router.MarkNeverBlocks("GET", "/listing");
  router.SetGate("GET", "/listing", gate);
  ServerOptions options;
  options.plan = [&router](const Request& req) {
    const RouteInfo route = router.Find(req.Method(), req.Path());
    return RequestPlan{.never_blocks = route.never_blocks, .gate = route.gate};
  };
  auto server = std::make_unique<TestServer>(router, options);
  auto conn = Dial(server->address());

  struct Row {
    bool in_memory;
    const char* body;
    int runs;
  };
  // With the data in memory a single run on the I/O thread is enough. Without it there are two,
  // the refused one and the one on a worker, and the client sees only the second answer.
  for (const Row& row : {Row{true, "from memory", 1}, Row{false, "from a worker", 2}}) {
    SCOPED_TRACE(row.body);
    in_memory = row.in_memory;
    // Resetting is sound because the previous row waited for its last written callback; one
    // arriving later would be counted in this row.
    runs = written = 0;
    ASSERT_TRUE(conn.Write("GET /listing HTTP/1.1\r\nHost: x\r\n\r\n"));
    while (gate.Waiting() == 0) std::this_thread::sleep_for(1ms);
    // The request has reached the gate, but its handler must not have started.
    EXPECT_EQ(runs, 0);
    gate.Release();
    auto res = conn.Read();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, row.body);
    EXPECT_EQ(runs, row.runs);
    // Written callbacks run once the answer is out, maybe after it was read.
    for (int i = 0; i < 5000 && written < row.runs; ++i) std::this_thread::sleep_for(1ms);
    // Two for the second row: the callback of the refused run counts along with that of the run
    // that answered.
    EXPECT_EQ(written, row.runs);
  }

  in_memory = true;
  ASSERT_TRUE(conn.Write("GET /listing HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (gate.Waiting() == 0) std::this_thread::sleep_for(1ms);
  auto stopping = std::async(std::launch::async, [&] {
    return server->Shutdown(base::Context::Background().WithTimeout(10s));
  });
  // Still not finished after 200 ms: the request held at the gate counts as in flight, though no
  // handler is running for it.
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
  gate.Release();
  auto res = conn.Read();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "from memory");
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(stopping.get());
}

TEST(ServerTest, RequestsQueuedBeyondTheWorkersAllRunAtMostThatManyAtOnce) {
  // Bursts from many clients on few workers: no request may be left waiting
  // for a worker that is never woken, and no more handlers run than workers.
  Router router;
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  router.Get("/work", [&](Request&, Response& res) {
    // Raises the maximum without a lock. A failed exchange loads the current value into seen, and
    // the loop ends once that is no lower than now. If handlers numbered 2 and 3 race and 3 is
    // stored first, the one with 2 fails, sees 3 and stops.
    const int now = ++running;
    int seen = most;
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Keeps handlers running long enough to overlap; without it the check for at least two at once
    // could fail on a server that works.
    std::this_thread::sleep_for(200us);
    // Counted out before the handler returns, so a worker that goes on to its next request is not
    // counted twice.
    --running;
    res.Text(200, "done");
  });
  ServerOptions options;
  options.worker_threads = 3;
  TestServer server(router, options);

  std::vector<std::future<int>> clients;
  // Each client has one request open at a time, so up to 24 compete for 3 workers and as many as
  // 21 wait in the queue, over 480 requests in all.
  for (int c = 0; c < 24; ++c) {
    clients.push_back(std::async(std::launch::async, [&] {
      HttpConnection conn = Dial(server.address());
      int answered = 0;
      for (int i = 0; i < 20; ++i) {
        // Any failure ends this client early, and its count below 20 then fails the check at the
        // end.
        if (!conn.Write("GET /work HTTP/1.1\r\nHost: x\r\n\r\n")) break;
        auto res = conn.Read();
        if (!res || res->body != "done") break;
        ++answered;
      }
      return answered;
    }));
  }
  // Collecting every client first also means that all the answers are in before the maximum is
  // read.
  for (auto& c : clients) EXPECT_EQ(c.get(), 20);
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2) << "the workers ran one request at a time";
}

TEST(ServerTest, HeadTakesTheGetRouteAndFileAnswersAnnounceTheirLength) {
  Router router;
  router.Get("/text", [](Request&, Response& res) { res.Text(200, "some text"); });
  // Creates a new file for every request and hands it over to the response, so the handler keeps
  // nothing to close.
  router.Get("/file", [](Request&, Response& res) {
    auto file = base::OpenTempFile();
    ASSERT_TRUE(file);
    ASSERT_TRUE(base::WriteAll(file->get(), std::string(300000, 'f')));
    res.WriteFile(200, "application/octet-stream", std::move(*file));
  });
  TestServer server(router);
  struct Row {
    const char* path;
    std::string body;
    const char* type;
  };
  const std::vector<Row> rows = {
      {"/text", "some text", "text/plain; charset=utf-8"},
      {"/file", std::string(300000, 'f'), "application/octet-stream"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto conn = Dial(server.address());
    ASSERT_TRUE(
        conn.Write(fmt::format("GET {0} HTTP/1.1\r\nHost: x\r\n\r\n"
                               "HEAD {0} HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET {0} HTTP/1.1\r\nHost: x\r\n\r\n",
                               row.path)));
    // The HEAD sits between two GETs on one connection: if the server sent any body with it, those
    // bytes would spoil the reading of the third answer.
    auto get = conn.Read();
    auto head = conn.Read(10s, true);
    auto again = conn.Read();
    ASSERT_TRUE(get && head && again);
    EXPECT_EQ(get->body, row.body);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers, get->headers);
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(row.body.size()));
    EXPECT_EQ(again->body, row.body);
  }
}

// Four parts of 100,000 bytes ("a…", "b…", …); with ?fail the handler gives
// up after two.
void InParts(Request& req, Response& res) {
  res.Stream(200, kTextContentType);
  for (char fill = 'a'; fill < 'e'; ++fill) {
    // By now the a and b parts, 200,000 bytes, have been handed over under status 200, so this 500
    // can no longer replace the answer.
    if (req.HasQuery("fail") && fill == 'c') return res.Text(500, "failed midway");
    std::string part(100000, fill);
    ASSERT_TRUE(res.WritePart(part));
    // WritePart takes the contents out of the string it is given, so a caller that reuses the
    // string has to fill it again.
    EXPECT_TRUE(part.empty());
  }
}

TEST(ServerTest, AnswersInPartsArriveWholeOrVisiblyCut) {
  Router router;
  router.Get("/parts", InParts);
  TestServer server(router);
  std::string whole;
  for (char fill = 'a'; fill < 'e'; ++fill) whole.append(100000, fill);

  // Chunked, then the connection goes on; a HEAD answer and an HTTP/1.0 one
  // are whole answers of the same bytes.
  auto conn = Dial(server.address());
  ASSERT_TRUE(
      conn.Write("GET /parts HTTP/1.1\r\nHost: x\r\n\r\n"
                 "HEAD /parts HTTP/1.1\r\nHost: x\r\n\r\n"
                 "GET /parts HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto get = conn.Read();
  auto head = conn.Read(10s, true);
  auto again = conn.Read();
  ASSERT_TRUE(get && head && again);
  // The header goes out before the total length is known, so the body is chunked and has no
  // Content-Length beside it.
  EXPECT_EQ(get->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(get->Header("Content-Length"), "");
  // A plain comparison, because EXPECT_EQ would print both 400,000-byte strings on a mismatch.
  EXPECT_TRUE(get->body == whole);
  EXPECT_EQ(head->status, 200);
  // The length, 400,000, is the sum of the four parts, so it can only be announced after the
  // handler has produced them all.
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(whole.size()));
  EXPECT_TRUE(again->body == whole);
  // HTTP/1.0 knows no chunked encoding, so the parts have to be gathered into one answer with a
  // length.
  auto old = Dial(server.address());
  ASSERT_TRUE(old.Write("GET /parts HTTP/1.0\r\n\r\n"));
  auto plain = old.Read();
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Header("Content-Length"), std::to_string(whole.size()));
  EXPECT_TRUE(plain->body == whole);

  // A handler that fails after parts went out cuts the connection rather
  // than end the body.
  auto failing = Dial(server.address());
  ASSERT_TRUE(failing.Write("GET /parts?fail HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto cut = failing.Read();
  // An error on the client's side is the wanted outcome: were the body ended normally, 200,000
  // bytes would pass for the whole answer.
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "connection closed inside the body");
}

TEST(ServerTest, PartsFailOnceTheClientLeavesOrStopsReading) {
  Router router;
  std::promise<std::string> outcome;
  router.Get("/endless", [&outcome](Request&, Response& res) {
    res.Stream(200, kTextContentType);
    std::string part;
    // Far more than socket buffers hold.
    for (int i = 0; i < 4096; ++i) {
      // Filled again on every round because WritePart leaves the string empty. All 4096 rounds of
      // 1 MiB would make 4 GiB.
      part.assign(1 << 20, 'x');
      if (auto sent = res.WritePart(part); !sent) return outcome.set_value(sent.error().message());
    }
    outcome.set_value("all written");
  });
  ServerOptions options;
  options.write_timeout = 300ms;
  TestServer server(router, options);
  struct Row {
    const char* name;
    bool leave;
  };
  for (const Row row : {Row{"client leaves", true}, Row{"client stops reading", false}}) {
    SCOPED_TRACE(row.name);
    // A used promise cannot be set again, so each row gets a new one. The handler holds a
    // reference to the variable and finds the new promise, provided it is in place before the
    // request is sent.
    outcome = {};
    std::optional<HttpConnection> conn(Dial(server.address()));
    ASSERT_TRUE(conn->Write("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Closes the client's end straight after the request. In the other row the connection stays
    // open but unread, so the writes must fail through the 300 ms timeout.
    if (row.leave) conn.reset();
    auto written = outcome.get_future();
    ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
    // The two rows may fail with different messages, so only the outcome of a complete write is
    // ruled out.
    EXPECT_NE(written.get(), "all written");
    if (conn) {
      EXPECT_TRUE(conn->WaitClosed());
    }
  }
}

TEST(ServerTest, ListenReportsTheAddressAndItsErrors) {
  Router router;
  TestServer first(router);
  Server second([](Request&, Response&) {});
  auto port = first.address().substr(first.address().rfind(':') + 1);
  auto status = second.Listen("127.0.0.1", port);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", port));
  // The brackets keep the colons of an IPv6 host apart from the one before the port; a host
  // without colons gets none.
  EXPECT_EQ(JoinHostPort("::1", "3000"), "[::1]:3000");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "3000"), "127.0.0.1:3000");
}

}  // namespace
}  // namespace brivantelo::http
