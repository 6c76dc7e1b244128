// Multi-step behaviours of the database server through libmongoc: $out and
// renameCollection replacing their targets atomically, cursors that are
// killed, size limits, and commands a standalone refuses.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/docstore/mongoc_helpers.h"
#include "tests/support/docstore/docstore_server.h"

namespace brivantelo::docstore_test {
namespace {

using testing::DocstoreServer;

class ScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = NewClient(DocstoreServer::Shared().uri());
    db_ = DocstoreServer::Shared().FreshDatabaseName("scenario");
  }

  Collection Coll(const std::string& name) {
    return Collection(mongoc_client_get_collection(client_.get(), db_.c_str(), name.c_str()));
  }

  void Insert(const std::string& coll, const std::vector<std::string>& docs) {
    Collection c = Coll(coll);
    bson_error_t error;
    for (const auto& d : docs) {
      ASSERT_TRUE(mongoc_collection_insert_one(c.get(), J(d).get(), nullptr, nullptr, &error))
          << error.message;
    }
  }

  std::vector<std::string> All(const std::string& coll) {
    Collection c = Coll(coll);
    Cursor cursor(mongoc_collection_find_with_opts(c.get(), J("{}").get(),
                                                   J(R"({"sort":{"_id":1}})").get(), nullptr));
    return Drain(cursor.get());
  }

  // The command's error code, 0 on success; *reply gets the reply.
  uint32_t Command(const std::string& db, const std::string& json,
                   std::string* reply_text = nullptr) {
    bson_t reply;
    bson_error_t error;
    bool ok = mongoc_client_command_simple(client_.get(), db.c_str(), J(json).get(), nullptr,
                                           &reply, &error);
    if (reply_text != nullptr) *reply_text = Relaxed(&reply);
    bson_destroy(&reply);
    return ok ? 0 : error.code;
  }

  Client client_;
  std::string db_;
};

TEST_F(ScenarioTest, OutReplacesTargetAndAFailingOutLeavesItUntouched) {
  Insert("src", {R"({"_id":1,"k":"a"})", R"({"_id":2,"k":"b"})", R"({"_id":3,"k":"a"})"});
  Insert("dst", {R"({"_id":"old"})"});
  Collection src = Coll("src");
  {
    Cursor c(mongoc_collection_aggregate(src.get(), MONGOC_QUERY_NONE,
                                         J(R"([{"$match":{"k":"a"}},{"$out":"dst"}])").get(),
                                         nullptr, nullptr));
    EXPECT_EQ(Drain(c.get()), std::vector<std::string>{});
  }
  EXPECT_EQ(All("dst"), (std::vector<std::string>{R"({ "_id" : 1, "k" : "a" })",
                                                  R"({ "_id" : 3, "k" : "a" })"}));

  // A stage over the whole input before $out.
  {
    Cursor g(mongoc_collection_aggregate(
        src.get(), MONGOC_QUERY_NONE,
        J(R"([{"$group":{"_id":"$k","n":{"$sum":1}}},{"$sort":{"_id":1}},{"$out":"groups"}])")
            .get(),
        nullptr, nullptr));
    EXPECT_EQ(Drain(g.get()), std::vector<std::string>{});
  }
  EXPECT_EQ(All("groups"), (std::vector<std::string>{R"({ "_id" : "a", "n" : 2 })",
                                                     R"({ "_id" : "b", "n" : 1 })"}));

  // Two documents with _id "a": the $out fails and dst keeps its contents.
  Cursor c(mongoc_collection_aggregate(src.get(), MONGOC_QUERY_NONE,
                                       J(R"([{"$project":{"_id":"$k"}},{"$out":"dst"}])").get(),
                                       nullptr, nullptr));
  uint32_t code = 0;
  Drain(c.get(), &code);
  EXPECT_EQ(code, 11000u);
  EXPECT_EQ(All("dst"), (std::vector<std::string>{R"({ "_id" : 1, "k" : "a" })",
                                                  R"({ "_id" : 3, "k" : "a" })"}));
}

TEST_F(ScenarioTest, RenameCollectionRespectsDropTarget) {
  Insert("a", {R"({"_id":1})"});
  Insert("b", {R"({"_id":2})"});
  std::string rename = R"({"renameCollection":")" + db_ + R"(.a","to":")" + db_ + R"(.b")";
  EXPECT_EQ(Command("admin", rename + "}"), 48u);
  EXPECT_EQ(All("b"), std::vector<std::string>{R"({ "_id" : 2 })"});
  EXPECT_EQ(Command("admin", rename + R"(,"dropTarget":true})"), 0u);
  EXPECT_EQ(All("b"), std::vector<std::string>{R"({ "_id" : 1 })"});
  EXPECT_EQ(All("a"), std::vector<std::string>{});

  // Across databases the documents move too.
  std::string other = DocstoreServer::Shared().FreshDatabaseName("scenario_other");
  EXPECT_EQ(
      Command("admin", R"({"renameCollection":")" + db_ + R"(.b","to":")" + other + R"(.moved"})"),
      0u);
  Collection moved(mongoc_client_get_collection(client_.get(), other.c_str(), "moved"));
  Cursor cursor(mongoc_collection_find_with_opts(moved.get(), J("{}").get(), nullptr, nullptr));
  EXPECT_EQ(Drain(cursor.get()), std::vector<std::string>{R"({ "_id" : 1 })"});
  EXPECT_EQ(All("b"), std::vector<std::string>{});
}

TEST_F(ScenarioTest, DropDatabaseRemovesEveryCollection) {
  Insert("x", {R"({"_id":1})"});
  Insert("y", {R"({"_id":1})"});
  std::string reply;
  EXPECT_EQ(Command(db_, R"({"dropDatabase":1})"), 0u);
  EXPECT_EQ(Command(db_, R"({"listCollections":1})", &reply), 0u);
  EXPECT_NE(reply.find(R"("firstBatch" : [  ])"), std::string::npos) << reply;
  EXPECT_EQ(All("x"), std::vector<std::string>{});
}

TEST_F(ScenarioTest, KilledCursorIsGone) {
  Insert("k", {R"({"_id":1})", R"({"_id":2})", R"({"_id":3})"});
  bson_t reply;
  bson_error_t error;
  ASSERT_TRUE(mongoc_client_command_simple(client_.get(), db_.c_str(),
                                           J(R"({"find":"k","batchSize":1})").get(), nullptr,
                                           &reply, &error));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, &reply) && bson_iter_find_descendant(&it, "cursor.id", &it));
  int64_t id = bson_iter_int64(&it);
  bson_destroy(&reply);
  ASSERT_NE(id, 0);
  std::string ids = R"({"$numberLong":")" + std::to_string(id) + R"("})";
  std::string killed;
  EXPECT_EQ(Command(db_, R"({"killCursors":"k","cursors":[)" + ids + "]}", &killed), 0u);
  EXPECT_NE(killed.find(std::to_string(id)), std::string::npos) << killed;
  EXPECT_EQ(Command(db_, R"({"getMore":)" + ids + R"(,"collection":"k"})"), 43u);
}

// A cursor that keeps rowids (a scan) sends the documents of the find's
// state; one that reads on from its last key (an exact range of _id, an
// exact index scan) sends later batches' documents as they are then.
TEST_F(ScenarioTest, LaterBatchesReadTheFindsStateOrReadOnFromTheLastKey) {
  struct Case {
    const char* coll;
    const char* filter;
    const char* opts;
    const char* index;
    bool finds_state;
  };
  const Case cases[] = {
      {"b", "{}", R"({"batchSize":2})", nullptr, true},
      {"r", R"({"_id":{"$gte":1}})", R"({"batchSize":2,"sort":{"_id":1}})", nullptr, false},
      {"p", R"({"p":1})", R"({"batchSize":2})", R"({"key":{"p":1},"name":"p_1"})", false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.filter);
    Insert(t.coll, {R"({"_id":1,"p":1})", R"({"_id":2,"p":1})", R"({"_id":3,"p":1,"v":"old"})",
                    R"({"_id":4,"p":1})", R"({"_id":5,"p":1})"});
    if (t.index != nullptr) {
      ASSERT_EQ(Command(db_, std::string(R"({"createIndexes":")") + t.coll + R"(","indexes":[)" +
                                 t.index + "]}"),
                0u);
    }
    Collection c = Coll(t.coll);
    Cursor cursor(
        mongoc_collection_find_with_opts(c.get(), J(t.filter).get(), J(t.opts).get(), nullptr));
    const bson_t* doc = nullptr;
    std::vector<std::string> got;
    ASSERT_TRUE(mongoc_cursor_next(cursor.get(), &doc));
    got.push_back(Relaxed(doc));
    EXPECT_EQ(Command(db_, std::string(R"({"delete":")") + t.coll +
                               R"(","deletes":[{"q":{"_id":4},"limit":1}]})"),
              0u);
    EXPECT_EQ(Command(db_, std::string(R"({"update":")") + t.coll +
                               R"(","updates":[{"q":{"_id":3},"u":{"$set":{"v":"new"}}}]})"),
              0u);
    while (mongoc_cursor_next(cursor.get(), &doc)) got.push_back(Relaxed(doc));
    bson_error_t error;
    EXPECT_FALSE(mongoc_cursor_error(cursor.get(), &error)) << error.message;
    if (t.finds_state) {
      EXPECT_EQ(got, (std::vector<std::string>{
                         R"({ "_id" : 1, "p" : 1 })", R"({ "_id" : 2, "p" : 1 })",
                         R"({ "_id" : 3, "p" : 1, "v" : "old" })", R"({ "_id" : 4, "p" : 1 })",
                         R"({ "_id" : 5, "p" : 1 })"}));
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{
                         R"({ "_id" : 1, "p" : 1 })", R"({ "_id" : 2, "p" : 1 })",
                         R"({ "_id" : 3, "p" : 1, "v" : "new" })", R"({ "_id" : 5, "p" : 1 })"}));
    }
  }
}

TEST_F(ScenarioTest, DroppingAnIndexKillsTheCursorsReadingIt) {
  Insert("ix", {R"({"_id":1,"p":1})", R"({"_id":2,"p":1})", R"({"_id":3,"p":1})"});
  ASSERT_EQ(Command(db_, R"({"createIndexes":"ix","indexes":[{"key":{"p":1},"name":"p_1"}]})"), 0u);
  Collection c = Coll("ix");
  Cursor cursor(mongoc_collection_find_with_opts(c.get(), J(R"({"p":1})").get(),
                                                 J(R"({"batchSize":1})").get(), nullptr));
  const bson_t* doc = nullptr;
  ASSERT_TRUE(mongoc_cursor_next(cursor.get(), &doc));
  EXPECT_EQ(Command(db_, R"({"dropIndexes":"ix","index":"p_1"})"), 0u);
  EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &doc));
  bson_error_t error;
  ASSERT_TRUE(mongoc_cursor_error(cursor.get(), &error));
  EXPECT_EQ(error.code, 175u) << error.message;
}

TEST_F(ScenarioTest, DroppingTheCollectionKillsItsCursors) {
  Insert("gone", {R"({"_id":1})", R"({"_id":2})", R"({"_id":3})"});
  Collection c = Coll("gone");
  Cursor cursor(mongoc_collection_find_with_opts(c.get(), J("{}").get(),
                                                 J(R"({"batchSize":1})").get(), nullptr));
  const bson_t* doc = nullptr;
  ASSERT_TRUE(mongoc_cursor_next(cursor.get(), &doc));
  EXPECT_EQ(Command(db_, R"({"drop":"gone"})"), 0u);
  EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &doc));
  bson_error_t error;
  ASSERT_TRUE(mongoc_cursor_error(cursor.get(), &error));
  EXPECT_EQ(error.code, 175u) << error.message;
}

TEST_F(ScenarioTest, OversizedDocumentsAndCommandsAreRefused) {
  Collection c = Coll("big");
  std::string big(16 * 1024 * 1024, 'x');
  Bson doc(bson_new());
  BSON_APPEND_UTF8(doc.get(), "s", big.c_str());
  bson_error_t error;
  EXPECT_FALSE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 2u) << error.message;

  // A command body above 16 MiB + 16 KiB.
  big.append(20 * 1024, 'y');
  Bson cmd(bson_new());
  BSON_APPEND_UTF8(cmd.get(), "insert", "big");
  bson_t docs, one;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "documents", &docs);
  BSON_APPEND_DOCUMENT_BEGIN(&docs, "0", &one);
  BSON_APPEND_UTF8(&one, "s", big.c_str());
  bson_append_document_end(&docs, &one);
  bson_append_array_end(cmd.get(), &docs);
  bson_t reply;
  EXPECT_FALSE(
      mongoc_client_command_simple(client_.get(), db_.c_str(), cmd.get(), nullptr, &reply, &error));
  bson_destroy(&reply);
  EXPECT_EQ(error.code, 10334u) << error.message;
  EXPECT_EQ(All("big"), std::vector<std::string>{});
}

TEST_F(ScenarioTest, DocumentsNestedTooDeeplyAreRefused) {
  Bson nested = J(R"({"a":1})");
  std::string path = "a";
  for (int k = 0; k < 120; ++k) {
    Bson outer(bson_new());
    BSON_APPEND_DOCUMENT(outer.get(), "a", nested.get());
    nested = std::move(outer);
    path += ".a";
  }
  Collection c = Coll("deep");
  bson_error_t error;
  EXPECT_FALSE(mongoc_collection_insert_one(c.get(), nested.get(), nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 15u) << error.message;
  Insert("deep", {R"({"_id":1})"});
  EXPECT_EQ(Command(db_, R"({"update":"deep","updates":[{"q":{"_id":1},"u":{"$set":{")" + path +
                             R"(":1}}}]})"),
            0u);
  EXPECT_EQ(All("deep"), std::vector<std::string>{R"({ "_id" : 1 })"});
}

// A command that fails after creating its collection leaves no trace of it.
TEST_F(ScenarioTest, ACollectionCreatedByAFailedCommandIsGone) {
  std::string path = "a";
  for (int k = 0; k < 120; ++k) path += ".a";
  EXPECT_EQ(Command(db_, R"({"findAndModify":"gone","query":{")" + path +
                             R"(":1},"update":{"$set":{"b":1}},"upsert":true})"),
            15u);
  std::string listed;
  EXPECT_EQ(Command(db_, R"({"listCollections":1,"nameOnly":true})", &listed), 0u);
  EXPECT_EQ(listed.find("gone"), std::string::npos) << listed;
  EXPECT_EQ(All("gone"), std::vector<std::string>{});
  Insert("gone", {R"({"_id":1})"});
  EXPECT_EQ(All("gone"), std::vector<std::string>{R"({ "_id" : 1 })"});
}

// A raw connection to the shared server; -1 when it cannot connect.
int ConnectRaw() {
  const std::string& uri = DocstoreServer::Shared().uri();
  int port = std::stoi(uri.substr(uri.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Raw bytes on a fresh connection: the server hangs up on frames it cannot
// take and goes on serving everyone else.
TEST_F(ScenarioTest, HostileFramesCloseOnlyTheirConnection) {
  auto header = [](int32_t length, int32_t op) {
    std::string h(16, '\0');
    std::memcpy(h.data(), &length, 4);
    std::memcpy(h.data() + 12, &op, 4);
    return h;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"length above the message limit", header(48'000'001, 2013)},
      {"length below the header size", header(8, 2013)},
      {"unknown opcode", header(20, 9999) + std::string(4, '\0')},
      {"an HTTP request", std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectRaw();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no hang-up within 5 s";
    char buf[64];
    EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0) << "expected the connection to be closed";
    ::close(fd);
    EXPECT_EQ(Command("admin", R"({"ping":1})"), 0u);
  }
}

// Requests that arrive several in one segment, or one in pieces, are each
// answered, in order.
TEST_F(ScenarioTest, RequestsTogetherOrInPiecesAreEachAnswered) {
  auto ping = [](int32_t request_id) {
    Bson body = J(R"({"ping":1,"$db":"admin"})");
    std::string msg(21, '\0');
    msg.append(reinterpret_cast<const char*>(bson_get_data(body.get())), body.get()->len);
    auto length = static_cast<int32_t>(msg.size());
    const int32_t op_msg = 2013;
    std::memcpy(msg.data(), &length, 4);
    std::memcpy(msg.data() + 4, &request_id, 4);
    std::memcpy(msg.data() + 12, &op_msg, 4);
    return msg;
  };
  int fd = ConnectRaw();
  ASSERT_GE(fd, 0);
  const std::string together = ping(1) + ping(2) + ping(3);
  ASSERT_EQ(::send(fd, together.data(), together.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(together.size()));
  const std::string pieces = ping(4);
  for (size_t at = 0; at < pieces.size(); at += 7) {
    size_t n = std::min<size_t>(7, pieces.size() - at);
    ASSERT_EQ(::send(fd, pieces.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    ::usleep(2000);
  }
  std::string received;
  std::vector<int32_t> answered;
  while (answered.size() < 4) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "answers missing after " << answered.size();
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "connection closed after " << answered.size() << " answers";
    received.append(buf, static_cast<size_t>(n));
    while (received.size() >= 4) {
      int32_t length = 0;
      std::memcpy(&length, received.data(), 4);
      if (received.size() < static_cast<size_t>(length)) break;
      int32_t response_to = 0;
      std::memcpy(&response_to, received.data() + 8, 4);
      answered.push_back(response_to);
      bson_t reply;
      ASSERT_TRUE(bson_init_static(&reply, reinterpret_cast<const uint8_t*>(received.data()) + 21,
                                   static_cast<size_t>(length) - 21));
      bson_iter_t ok;
      EXPECT_TRUE(bson_iter_init_find(&ok, &reply, "ok") && bson_iter_as_double(&ok) == 1.0);
      received.erase(0, static_cast<size_t>(length));
    }
  }
  ::close(fd);
  EXPECT_EQ(answered, (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_F(ScenarioTest, TransactionsAreRefusedOnAStandalone) {
  EXPECT_EQ(
      Command(
          db_,
          R"({"find":"t","txnNumber":{"$numberLong":"1"},"startTransaction":true,"autocommit":false})"),
      20u);
}

TEST_F(ScenarioTest, NaturalOrderSurvivesUpdatesAndReverses) {
  Insert("n", {R"({"_id":"c"})", R"({"_id":"a"})", R"({"_id":"b"})"});
  EXPECT_EQ(Command(db_, R"({"update":"n","updates":[{"q":{"_id":"c"},"u":{"$set":{"pad":")" +
                             std::string(5000, 'p') + R"("}}}]})"),
            0u);
  Collection c = Coll("n");
  Cursor cursor(mongoc_collection_find_with_opts(
      c.get(), J("{}").get(), J(R"({"sort":{"$natural":-1},"projection":{"_id":1}})").get(),
      nullptr));
  EXPECT_EQ(
      Drain(cursor.get()),
      (std::vector<std::string>{R"({ "_id" : "b" })", R"({ "_id" : "a" })", R"({ "_id" : "c" })"}));
}

}  // namespace
}  // namespace brivantelo::docstore_test
