// The guards as the real brivantelo-backend installs them, on its real routes.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include "tests/support/backend/backend_process.h"
#include "tests/support/backend/http_client.h"
#include "tests/support/docstore/docstore_server.h"

namespace brivantelo {
namespace {

using testing::BackendProcess;

// Starts the backend as a child process with chosen environment variables and sends it HTTP
// requests, to check that token, origin, profile and size rules hold on the routes it really
// serves. StartBackend gives each server its own database and port and returns the process with
// its address, which the tests then pass to Request or to a raw HttpConnection. The last test
// loads one server with stalled uploads and unread exports and checks that it still answers
// others.
const std::string kToken(40, 's');

// Keeps the process handle together with its address; a test holds on to it for as long as it
// needs the server.
struct Running {
  std::unique_ptr<BackendProcess> proc;
  std::string address;
};

// Takes the map by value and fills in what the caller left out; emplace does not replace a key
// that is there, so the caller's settings win. Port 0 lets the system choose a free one, which is
// why the address has to be waited for.
Running StartBackend(std::map<std::string, std::string> env) {
  auto& docstore = testing::DocstoreServer::Shared();
  env.emplace("MONGODB_URI", docstore.uri());
  // A new database for each call, so a test starts without data; the "[]" expected for the
  // profiles relies on that.
  env.emplace("DB_NAME", docstore.FreshDatabaseName("guards"));
  env.emplace("SERVER_PORT", "0");
  auto proc = BackendProcess::Start({.env = env});
  EXPECT_TRUE(proc) << proc.error().message();
  auto address = (*proc)->WaitForAddress();
  EXPECT_TRUE(address) << address.error().message();
  return {std::move(*proc), address.value_or("")};
}

// The foreign origin is refused on /health as well, and without the instance name, so the origin
// check comes before the health answer. The allowed origin in the preflight gets its 204 without a
// token.
TEST(ProcessGuardsTest, DesktopModeRequiresTheSessionTokenExceptForHealthAndPreflights) {
  Running backend = StartBackend({{"BRIVANTELO_MAC_DESKTOP", "1"},
                                  {"BRIVANTELO_MAC_TOKEN", kToken},
                                  {"BRIVANTELO_MAC_INSTANCE", "window-1"}});
  struct Row {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::string> headers;
    int status;
    const char* body;
    const char* instance;
  };
  const std::vector<Row> rows = {
      {"health without token", "GET", "/health", {}, 200, R"({"status":"OK"})", "window-1"},
      {"no token",
       "GET",
       "/api/profiles",
       {},
       401,
       R"({"error":"Desbloquea Brivantelo para continuar."})",
       ""},
      {"token plus one character",
       "GET",
       "/api/profiles",
       {"X-Brivantelo-Token: " + kToken + "x"},
       401,
       R"({"error":"Desbloquea Brivantelo para continuar."})",
       ""},
      {"right token", "GET", "/api/profiles", {"X-Brivantelo-Token: " + kToken}, 200, "[]", ""},
      {"preflight without token",
       "OPTIONS",
       "/api/invoices",
       {"Origin: http://127.0.0.1:5173"},
       204,
       "",
       ""},
      {"foreign origin", "GET", "/health", {"Origin: http://evil.example"}, 403, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = testing::Request(backend.address, row.method, row.target, row.headers);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, row.status);
    EXPECT_EQ(res->body, row.body);
    EXPECT_EQ(res->Header("X-Brivantelo-Instance"), row.instance);
  }
  // Every answer of the backup route names the instance, error answers too.
  auto backup = testing::Request(backend.address, "GET", "/api/settings/backup",
                                 {"X-Brivantelo-Token: " + kToken});
  // The status is left unchecked, because the instance name is due whether the export works or
  // not.
  ASSERT_TRUE(backup) << backup.error().message();
  EXPECT_EQ(backup->Header("X-Brivantelo-Instance"), "window-1");
  // The token has been sent several times by now, right and wrong, and must not have reached the
  // log.
  EXPECT_EQ(backend.proc->Stderr().find(kToken), std::string::npos);
  // Stopped explicitly to check that the server ends in an orderly way, with exit status 0.
  auto stopped = backend.proc->Stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, 0);

  // With an empty instance name the header must be missing altogether, hence HasHeader: comparing
  // the value with an empty string would not tell a missing header from an empty one.
  Running unnamed = StartBackend({{"BRIVANTELO_MAC_DESKTOP", "1"},
                                  {"BRIVANTELO_MAC_TOKEN", kToken},
                                  {"BRIVANTELO_MAC_INSTANCE", ""}});
  for (const char* target : {"/health", "/api/settings/backup"}) {
    SCOPED_TRACE(target);
    auto res = testing::Request(unnamed.address, "GET", target, {"X-Brivantelo-Token: " + kToken});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_FALSE(res->HasHeader("X-Brivantelo-Instance"));
  }
}

// The query parameter is refused even though it holds a well-formed id: a reset deletes data, so
// the profile has to be named in the header. Each row uses another reset route, so all three are
// shown to have the check.
TEST(ProcessGuardsTest, ResetsNeedTheProfileHeaderItself) {
  Running backend = StartBackend({});
  struct Row {
    const char* name;
    const char* target;
    std::vector<std::string> headers;
  };
  const std::vector<Row> rows = {
      {"query parameter only",
       "/api/settings/reset-clients?profileId=65f1c0ffee0000000000beef",
       {}},
      {"blank header", "/api/settings/reset-contacts", {"X-Profile-Id: \t "}},
      {"no profile at all", "/api/settings/reset-invoices", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = testing::Request(backend.address, "POST", row.target, row.headers);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, R"({"error":"Selecciona un perfil antes de eliminar datos."})");
    // Set on the refusal too, so the security headers do not depend on the request getting as far
    // as a handler.
    EXPECT_EQ(res->Header("Cache-Control"), "no-store");
  }
}

TEST(ProcessGuardsTest, BodiesAreCappedOnTheRealRoutes) {
  Running backend = StartBackend({});
  const std::string address = backend.address;

  auto declared = testing::HttpConnection::Dial(address);
  ASSERT_TRUE(declared);
  // One byte over 4 MiB (4194304 + 1), and only the headers are sent. An answer that comes without
  // any body can rest only on the declared length.
  ASSERT_TRUE(declared->Write(fmt::format(
      "POST /api/clients HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n\r\n", address, 4194305)));
  auto refused = declared->Read();
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, R"({"error":"El archivo o la petición supera el tamaño permitido."})");
  EXPECT_EQ(refused->Header("X-Content-Type-Options"), "nosniff");

  // The JSON around the name takes 11 bytes, 9 before it and 2 after it, so the whole body is
  // exactly 4194304 bytes.
  std::string exact = R"({"name":")" + std::string(4194304 - 11, 'n') + R"("})";
  ASSERT_EQ(exact.size(), 4194304u);
  auto accepted = testing::Request(address, "POST", "/api/clients", {}, exact);
  ASSERT_TRUE(accepted) << accepted.error().message();
  // The body lacks the other client fields, so the request may well be refused for its content.
  // Only a refusal for its size would be wrong, either from the declared length or from the
  // reader, whose text is looked for next.
  EXPECT_NE(accepted->status, 413);
  EXPECT_EQ(accepted->body.find("too large"), std::string::npos) << accepted->body.substr(0, 200);

  auto chunked = testing::HttpConnection::Dial(address);
  ASSERT_TRUE(chunked);
  ASSERT_TRUE(chunked->Write("POST /api/clients HTTP/1.1\r\nHost: " + address +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // 5242880 blanks in all. JSON allows white space before a value, so the content gives no cause
  // to stop before the limit does.
  auto cut = chunked->WriteChunksAndRead(80, 65536, ' ');
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->status, 400);
  EXPECT_EQ(cut->body, R"({"error":"request body too large"})");
  EXPECT_TRUE(chunked->WaitClosed());

  // On a new connection, since the server closed the last one: cutting off one client must not
  // affect the next.
  auto still = testing::Request(address, "GET", "/health");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
}

TEST(ProcessGuardsTest, StalledBodiesAndUnreadExportsLeaveTheServerAnswering) {
  // Each stalled client costs a descriptor here and one in the server.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // The soft limit may be moved up to the hard one without special rights. This is done before
  // StartBackend, so that the child process inherits it.
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  // Leaves 300 descriptors for everything else. With a limit of 4096 the formula gives 1898, so
  // 1000 clients are used; with 1024 it gives 362.
  const size_t stalled_bodies = std::min<size_t>(1000, (files.rlim_cur - 300) / 2);

  Running backend = StartBackend({});
  const std::string& address = backend.address;
  auto profile =
      testing::Request(address, "POST", "/api/profiles", {"Content-Type: application/json"},
                       R"({"type":"company","name":"Lenta SL","taxId":"B12345678",)"
                       R"("address":"Calle Mayor 1","postalCode":"28001","city":"Madrid",)"
                       R"("country":"España","email":"f@example.es","defaultSeries":"F"})");
  ASSERT_TRUE(profile && profile->status == 201) << (profile ? profile->body : "");

  // Holds each connection open to the end of the test, as a closed one would no longer burden the
  // server. Declared after backend, so they are closed before it goes.
  std::vector<testing::HttpConnection> held;
  for (size_t i = 0; i < stalled_bodies; ++i) {
    auto conn = testing::HttpConnection::Dial(address);
    ASSERT_TRUE(conn) << conn.error().message();
    // Declares 1000 bytes and sends one, the opening brace, which is doubled only for fmt. The
    // server is left waiting for the other 999.
    ASSERT_TRUE(
        conn->Write(fmt::format("POST /api/clients HTTP/1.1\r\nHost: {}\r\n"
                                "Content-Type: application/json\r\n"
                                "Content-Length: 1000\r\n\r\n{{",
                                address)));
    held.push_back(std::move(*conn));
  }
  // More exports than workers: they run one at a time, off the workers, and a
  // later request waits for one of them at most.
  for (int i = 0; i < 100; ++i) {
    auto conn = testing::HttpConnection::Dial(address);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(
        conn->Write(fmt::format("GET /api/settings/backup HTTP/1.1\r\nHost: {}\r\n\r\n", address)));
    held.push_back(std::move(*conn));
  }
  // The first target needs no data, the second does, so together they show that neither the
  // workers nor the data lock is held up by the clients above.
  for (const char* target : {"/health", "/api/clients"}) {
    SCOPED_TRACE(target);
    auto res = testing::Request(address, "GET", target);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200) << res->body;
  }
}

}  // namespace
}  // namespace brivantelo
