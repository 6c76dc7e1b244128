// Secondary indexes seen from a client: an index changes how a query reads,
// never what it answers, and a unique index holds under concurrent writers.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/docstore/mongoc_helpers.h"
#include "tests/support/docstore/docstore_server.h"

namespace brivantelo::docstore_test {
namespace {

using testing::DocstoreProcess;
using testing::DocstoreServer;
using testing::TempDir;

// Runs a command on db; the reply as relaxed JSON, or "error <code>".
std::string Command(mongoc_client_t* client, const std::string& db, const std::string& json,
                    Bson* reply_out = nullptr) {
  bson_t reply;
  bson_error_t error;
  bool ok =
      mongoc_client_command_simple(client, db.c_str(), J(json).get(), nullptr, &reply, &error);
  std::string out = ok ? Relaxed(&reply) : "error " + std::to_string(error.code);
  if (reply_out != nullptr) *reply_out = Bson(bson_copy(&reply));
  bson_destroy(&reply);
  return out;
}

// The stage that reads the collection in explain's winning plan.
std::string AccessStage(mongoc_client_t* client, const std::string& db, const std::string& find) {
  Bson reply;
  Command(client, db, R"({"explain":)" + find + "}", &reply);
  bson_iter_t it;
  for (const char* path :
       {"queryPlanner.winningPlan.inputStage.inputStage.indexName",
        "queryPlanner.winningPlan.inputStage.indexName",
        "queryPlanner.winningPlan.inputStage.stage", "queryPlanner.winningPlan.stage"}) {
    if (bson_iter_init(&it, reply.get()) && bson_iter_find_descendant(&it, path, &it)) {
      return bson_iter_utf8(&it, nullptr);
    }
  }
  return "?";
}

std::vector<std::string> FindAll(mongoc_collection_t* coll, const std::string& filter,
                                 const std::string& opts) {
  Cursor cursor(mongoc_collection_find_with_opts(coll, J(filter).get(), J(opts).get(), nullptr));
  return Drain(cursor.get());
}

TEST(IndexTest, SortThroughAnIndexEqualsTheScanUnderEveryCollation) {
  DocstoreServer& server = DocstoreServer::Shared();
  std::string db = server.FreshDatabaseName("indexes");
  Client client = NewClient(server.uri());
  // Strings that collations order differently (case, accents, digits), the
  // numbers of four types (decimals a double would merge with their
  // neighbours), missing and null, a document and other types.
  const char* seed =
      R"([{"_id":1,"p":1,"n":"F-10"},{"_id":2,"p":1,"n":"F-9"},{"_id":3,"p":1,"n":"f-9"},{"_id":4,"p":1,"n":"Fáctura"},)"
      R"({"_id":5,"p":1,"n":"factura"},{"_id":6,"p":1,"n":"FACTURA"},{"_id":7,"p":1,"n":2},{"_id":8,"p":1,"n":{"$numberLong":"2"}},)"
      R"({"_id":9,"p":1,"n":1.5},{"_id":10,"p":1},{"_id":11,"p":1,"n":null},{"_id":12,"p":1,"n":{"k":"A"}},)"
      R"({"_id":13,"p":1,"n":true},{"_id":14,"p":2,"n":"F-1"},{"_id":15,"p":1,"n":"ñu"},{"_id":16,"p":1,"n":"nu"},)"
      R"({"_id":17,"p":1,"n":"F-100"},{"_id":18,"p":1,"n":"F-9"},{"_id":19,"p":1,"n":{"$numberDecimal":"1.50"}},)"
      R"({"_id":20,"p":1,"n":{"$numberDecimal":"1.500000000000000000000000000000001"}},{"_id":21,"p":1,"n":0.1},)"
      R"({"_id":22,"p":1,"n":{"$numberDecimal":"0.1"}}])";
  struct Case {
    const char* name;
    const char* collation;  // JSON, or "" for none
  };
  const Case cases[] = {
      {"bytewise", ""},
      {"numeric ordering", R"({"locale":"en","numericOrdering":true})"},
      {"case-insensitive", R"({"locale":"en","strength":2})"},
      {"accent-insensitive Spanish", R"({"locale":"es","strength":1})"},
      {"upper case first", R"({"locale":"en","caseFirst":"upper"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string coll = "sorted" + std::to_string(n++);
    std::string collation =
        *c.collation != '\0' ? std::string(R"(,"collation":)") + c.collation : "";
    ASSERT_EQ(Command(client.get(), db, R"({"insert":")" + coll + R"(","documents":)" + seed + "}")
                  .rfind("error", 0),
              std::string::npos);
    Collection handle(mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
    const std::string queries[][2] = {
        {R"({"p":1})", R"({"sort":{"n":1})" + collation + "}"},
        {R"({"p":1})", R"({"sort":{"n":-1})" + collation + "}"},
        {R"({"p":1})", R"({"sort":{"n":-1},"limit":3)" + collation + "}"},
        {R"({"p":1})", R"({"sort":{"p":1,"n":1},"skip":2,"limit":5)" + collation + "}"},
        {R"({"p":1,"n":{"$gte":"F"}})", R"({"sort":{"n":1})" + collation + "}"},
        {R"({"p":1,"n":{"$in":["F-9","factura",2,{"$numberDecimal":"1.5"},"nu"]}})",
         R"({"sort":{"n":1})" + collation + "}"},
        {R"({"p":{"$in":[2,1]}})", R"({"sort":{"p":-1,"n":1},"limit":9)" + collation + "}"},
    };
    std::vector<std::vector<std::string>> scanned;
    for (const auto& q : queries) scanned.push_back(FindAll(handle.get(), q[0], q[1]));

    std::string create = R"({"createIndexes":")" + coll +
                         R"(","indexes":[{"key":{"p":1,"n":-1},"name":"p_n")" + collation + "}]}";
    ASSERT_EQ(Command(client.get(), db, create).rfind("error", 0), std::string::npos);
    std::string explained =
        R"({"find":")" + coll + R"(","filter":{"p":1},"sort":{"n":1})" + collation + "}";
    EXPECT_EQ(AccessStage(client.get(), db, explained), "p_n");
    for (size_t k = 0; k < std::size(queries); ++k) {
      SCOPED_TRACE(queries[k][0] + " " + queries[k][1]);
      EXPECT_EQ(FindAll(handle.get(), queries[k][0], queries[k][1]), scanned[k]);
    }

    // A dropped index stops being used; the answers stay the same.
    ASSERT_EQ(Command(client.get(), db, R"({"dropIndexes":")" + coll + R"(","index":"p_n"})")
                  .rfind("error", 0),
              std::string::npos);
    EXPECT_EQ(AccessStage(client.get(), db, explained), "COLLSCAN");
    EXPECT_EQ(FindAll(handle.get(), queries[2][0], queries[2][1]), scanned[2]);
  }
}

// Every query through an index answers what the collection scan answered
// before the index existed: numbers of four types that are equal or not by
// value (the double 0.1 is not the decimal 0.1), arrays whose elements meet
// the bounds apart or more than once, $in lists, anchored prefixes and $or.
TEST(IndexTest, IndexScansAnswerWhatTheScanAnswers) {
  DocstoreServer& server = DocstoreServer::Shared();
  std::string db = server.FreshDatabaseName("scans");
  Client client = NewClient(server.uri());
  const char* seed =
      R"([{"_id":1,"p":1,"v":0.1},{"_id":2,"p":2,"v":{"$numberDecimal":"0.1"}},)"
      R"({"_id":3,"p":1,"v":{"$numberDecimal":"0.10"}},)"
      R"({"_id":4,"p":2,"v":{"$numberDecimal":"0.1000000000000000055511151231257827"}},)"
      R"({"_id":5,"p":1,"v":1},{"_id":6,"p":2,"v":{"$numberLong":"1"}},)"
      R"({"_id":7,"p":1,"v":{"$numberDecimal":"1.000"}},{"_id":8,"p":2,"v":2.5},)"
      R"({"_id":9,"p":1,"v":{"$numberDecimal":"-Infinity"}},{"_id":10,"p":2,"v":{"$numberDouble":"NaN"}},)"
      R"({"_id":11,"p":1,"v":{"$numberLong":"9007199254740993"}},{"_id":12,"p":2,"v":9007199254740992.0},)"
      R"({"_id":13,"p":1,"v":"F-10"},{"_id":14,"p":2,"v":"F-9"},{"_id":15,"p":1,"v":"f-1"},)"
      R"({"_id":16,"p":2,"v":[0.1,5,0.1]},{"_id":17,"p":1,"v":[{"$numberDecimal":"2.5"},"F-1"]},)"
      R"({"_id":18,"p":2,"v":[]},{"_id":19,"p":1,"v":[[1]]},{"_id":20,"p":2},{"_id":21,"p":1,"v":null},)"
      R"({"_id":22,"p":2,"v":{"x":1}},{"_id":23,"p":1,"v":[{"x":1},{"x":2}]},{"_id":24,"p":2,"v":"F-1é"},{"_id":25,"p":1,"v":[0,5]},)"
      R"({"_id":26,"p":2,"l":[{"q":1,"r":"a"},{"q":2,"r":"b"}]},{"_id":27,"p":1,"l":[{"q":1,"r":"b"}]},)"
      R"({"_id":28,"p":2,"l":{"q":2,"r":"a"}},{"_id":29,"p":1,"l":[]},)"
      // t never holds an array, so its index decides an equality by its keys alone.
      R"({"_id":30,"p":1,"t":1},{"_id":31,"p":2,"t":{"$numberLong":"1"}},{"_id":32,"p":1,"t":1.0},)"
      R"({"_id":33,"p":2,"t":{"$numberDecimal":"1.00"}},{"_id":34,"p":1,"t":"1"},{"_id":35,"p":2,"t":true},)"
      R"({"_id":36,"p":1,"t":{"$date":{"$numberLong":"1"}}},{"_id":37,"p":2,"t":null},)"
      R"({"_id":38,"p":1,"t":9007199254740992.0},{"_id":39,"p":2,"t":{"$numberLong":"9007199254740993"}},)"
      R"({"_id":40,"p":1,"t":9223372036854775808.0},{"_id":41,"p":2,"t":{"$numberLong":"9223372036854775807"}},)"
      R"({"_id":42,"p":1,"t":"a\u0000"},{"_id":43,"p":2,"t":"a"},{"_id":44,"p":1,"t":"A"},{"_id":45,"p":2,"t":"ab"},)"
      R"({"_id":46,"p":1,"t":{"$oid":"65f1a2b3c4d5e6f708192a3b"}},{"_id":47,"p":2,"t":{"x":1}}])";
  struct Row {
    const char* filter;
    const char* opts;
    const char* stage;  // the index (or stage) explain names once the indexes exist
  };
  const Row rows[] = {
      {R"({"v":{"$numberDecimal":"0.1"}})", "{}", "v_1"},
      {R"({"v":0.1})", "{}", "v_1"},
      {R"({"v":1})", "{}", "v_1"},
      {R"({"v":{"$numberLong":"9007199254740993"}})", "{}", "v_1"},
      {R"({"v":{"$gt":0.1,"$lte":2.5}})", "{}", "v_1"},
      {R"({"v":{"$lt":5}})", "{}", "v_1"},
      {R"({"v":{"$gt":1,"$lt":4}})", "{}", "v_1"},
      {R"({"v":{"$gte":{"$numberDecimal":"9007199254740992.5"}}})", "{}", "v_1"},
      {R"({"v":{"$in":[{"$numberDecimal":"0.10"},1,"F-9",5,1.0]}})", "{}", "v_1"},
      {R"({"v":{"$in":[{"$regularExpression":{"pattern":"^F-","options":""}},2.5]}})", "{}", "v_1"},
      {R"({"v":{"$in":[]}})", "{}", "v_1"},
      {R"({"v":{"$regularExpression":{"pattern":"^F-1","options":""}}})", "{}", "v_1"},
      {R"({"v":{"$regex":"^F-1é?"}})", "{}", "v_1"},
      {R"({"v":{"$regex":"^F","$options":"i"}})", "{}", "COLLSCAN"},
      {R"({"v":{"x":1}})", "{}", "v_1"},
      {R"({"$or":[{"v":2.5},{"p":2,"v":{"$lt":3}}]})", "{}", "OR"},
      {R"({"p":1,"$or":[{"v":1},{"v":{"$regex":"^F"}}]})", "{}", "OR"},
      {R"({"_id":{"$in":[3,1,99,1.0]},"p":1})", "{}", "_id_"},
      {R"({"p":1,"v":{"$regex":"^F"}})", "{}", "p_v"},
      {R"({"p":2,"v":{"$in":[1,"F-9",0.1,{"$regularExpression":{"pattern":"^F-1","options":""}}]}})",
       "{}", "p_v"},
      {R"({"p":1,"v":{"$gt":0.1,"$lte":2.5}})", "{}", "p_v"},
      {R"({"p":2,"v":{"$lt":{"$numberDecimal":"0.1000000000000000055511151231257827"}}})", "{}",
       "p_v"},
      {R"({"l.q":1,"l.r":"b"})", "{}", "l_q_r"},
      {R"({"l.q":{"$in":[2,3]},"l.r":{"$gte":"a"}})", "{}", "l_q_r"},
      {R"({"l":{"$elemMatch":{"q":1,"r":"b"}}})", "{}", "COLLSCAN"},
      {R"({"p":1})", R"({"sort":{"v":-1}})", "p_v"},
      {R"({"t":1})", "{}", "t_1"},
      {R"({"t":{"$eq":{"$numberLong":"1"}}})", "{}", "t_1"},
      {R"({"t":true})", "{}", "t_1"},
      {R"({"t":{"$date":{"$numberLong":"1"}}})", "{}", "t_1"},
      {R"({"t":{"$numberLong":"9007199254740993"}})", "{}", "t_1"},
      {R"({"t":{"$numberLong":"9007199254740992"}})", "{}", "t_1"},
      {R"({"t":{"$numberLong":"9223372036854775807"}})", "{}", "t_1"},
      {R"({"t":"a"})", "{}", "t_1"},
      {R"({"t":{"$oid":"65f1a2b3c4d5e6f708192a3b"}})", "{}", "t_1"},
      {R"({"t":null})", "{}", "COLLSCAN"},
      {R"({"t":1,"p":2})", "{}", "t_1"},
      {R"({"t":1,"t":"a"})", "{}", "t_1"},
      {R"({"t":"a"})", R"({"sort":{"_id":-1}})", "t_1"},
      {R"({"t":"a"})", R"({"collation":{"locale":"en","strength":2}})", "COLLSCAN"},
      {R"({"p":{"$in":[2,1]},"v":{"$gte":1}})", R"({"sort":{"v":1,"_id":1}})", "p_v"},
  };
  ASSERT_EQ(Command(client.get(), db, R"({"insert":"m","documents":)" + std::string(seed) + "}")
                .rfind("error", 0),
            std::string::npos);
  Collection handle(mongoc_client_get_collection(client.get(), db.c_str(), "m"));
  auto answers = [&](const Row& row) {
    std::vector<std::string> docs = FindAll(handle.get(), row.filter, row.opts);
    if (std::string(row.opts).find("sort") == std::string::npos)
      std::sort(docs.begin(), docs.end());
    bson_error_t error;
    int64_t counted = mongoc_collection_count_documents(handle.get(), J(row.filter).get(), nullptr,
                                                        nullptr, nullptr, &error);
    docs.push_back("count " + std::to_string(counted));
    return docs;
  };
  std::vector<std::vector<std::string>> scanned;
  for (const Row& row : rows) scanned.push_back(answers(row));
  ASSERT_EQ(
      Command(client.get(), db,
              R"({"createIndexes":"m","indexes":[{"key":{"v":1},"name":"v_1"},)"
              R"({"key":{"p":1,"v":-1},"name":"p_v"},{"key":{"l.q":1,"l.r":1},"name":"l_q_r"},)"
              R"({"key":{"t":1},"name":"t_1"}]})")
          .rfind("error", 0),
      std::string::npos);
  for (size_t k = 0; k < std::size(rows); ++k) {
    SCOPED_TRACE(std::string(rows[k].filter) + " " + rows[k].opts);
    std::string find = std::string(R"({"find":"m","filter":)") + rows[k].filter;
    std::string opts = rows[k].opts;
    if (opts != "{}") find += "," + opts.substr(1, opts.size() - 2);
    EXPECT_EQ(AccessStage(client.get(), db, find + "}"), rows[k].stage);
    EXPECT_EQ(answers(rows[k]), scanned[k]);
  }
}

TEST(IndexTest, ExplainNamesTheIndexOnlyWhereItServes) {
  DocstoreServer& server = DocstoreServer::Shared();
  std::string db = server.FreshDatabaseName("explain");
  Client client = NewClient(server.uri());
  ASSERT_EQ(
      Command(
          client.get(), db,
          R"({"createIndexes":"c","indexes":[{"key":{"p":1,"s":-1},"name":"p_s"},)"
          R"({"key":{"n":1},"name":"n_num","collation":{"locale":"en","numericOrdering":true}}]})")
          .rfind("error", 0),
      std::string::npos);
  struct Row {
    const char* find;
    const char* stage;
  };
  const Row rows[] = {
      {R"({"find":"c","filter":{"_id":5}})", "IDHACK"},
      {R"({"find":"c","filter":{"p":1}})", "p_s"},
      {R"({"find":"c","filter":{},"sort":{"p":-1,"s":1},"limit":1})", "p_s"},
      {R"({"find":"c","filter":{"p":{"$gt":1}}})", "p_s"},
      {R"({"find":"c","filter":{"s":1}})", "COLLSCAN"},               // not a prefix
      {R"({"find":"c","filter":{"p":{"$regex":"a"}}})", "COLLSCAN"},  // not anchored
      {R"({"find":"c","filter":{"p":{"$regex":"^a","$options":"i"}}})", "COLLSCAN"},
      {R"({"find":"c","filter":{"p":{"$in":[1,null]}}})", "COLLSCAN"},     // null matches missing
      {R"({"find":"c","filter":{"$or":[{"p":1},{"s":2}]}})", "COLLSCAN"},  // s alone has no index
      {R"({"find":"c","filter":{"_id":{"$in":[1,2]}}})", "_id_"},
      {R"({"find":"c","filter":{"$or":[{"p":1},{"p":{"$gt":5}}]}})", "OR"},
      {R"({"find":"c","filter":{"n":"F-9"}})", "COLLSCAN"},  // another collation than the index's
      {R"({"find":"c","filter":{"n":"F-9"},"collation":{"locale":"en","numericOrdering":true}})",
       "n_num"},
      {R"({"count":"c","query":{"p":2}})", "p_s"},
      {R"({"delete":"c","deletes":[{"q":{"p":2},"limit":1}]})", "p_s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.find);
    EXPECT_EQ(AccessStage(client.get(), db, row.find), row.stage);
  }
  // Once a document holds an array on an indexed path, the index still
  // bounds the filter but no longer serves a sort.
  Command(client.get(), db, R"({"insert":"c","documents":[{"p":[1,2]}]})");
  EXPECT_EQ(AccessStage(client.get(), db, R"({"find":"c","filter":{"p":1}})"), "p_s");
  Bson reply;
  Command(client.get(), db, R"({"explain":{"find":"c","filter":{"p":1},"sort":{"s":-1}}})", &reply);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, reply.get()) &&
              bson_iter_find_descendant(&it, "queryPlanner.winningPlan.stage", &it));
  EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "SORT");
}

// Makes a stopped server's database file look as an older server left it:
// runs the SQL that `sql` builds from the table of the file's only entry in
// `catalogue` ("indexes" or "collections").
void RewriteOnly(const std::string& path, const std::string& catalogue,
                 const std::function<std::string(const std::string& table)>& sql) {
  sqlite3* opened = nullptr;
  const int status = sqlite3_open(path.c_str(), &opened);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> file(opened, &sqlite3_close);
  ASSERT_EQ(status, SQLITE_OK);
  sqlite3_stmt* query = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(file.get(), ("SELECT id FROM " + catalogue).c_str(), -1, &query, nullptr),
      SQLITE_OK);
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> rows(query, &sqlite3_finalize);
  ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
  const std::string table =
      (catalogue == "indexes" ? "x" : "c") + std::to_string(sqlite3_column_int64(query, 0));
  ASSERT_EQ(sqlite3_step(query), SQLITE_DONE) << "more than one entry in " << catalogue;
  ASSERT_EQ(sqlite3_exec(file.get(), sql(table).c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(file.get());
}

// A file whose index holds keys of an older format has the index built
// again when it opens: the planner's bounds would not meet the old keys.
TEST(IndexTest, AnIndexOfAnOlderKeyFormatIsBuiltAgainOnOpen) {
  TempDir dir("docstore-key-format");
  const std::string find = R"({"find":"m","filter":{"v":{"$gte":0.1}}})";
  {
    auto server = DocstoreProcess::Start({.dbpath = dir.path()});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    Client client = NewClient((*server)->uri());
    ASSERT_EQ(Command(client.get(), "shop",
                      R"({"insert":"m","documents":[{"_id":1,"v":0.5},)"
                      R"({"_id":2,"v":{"$numberDecimal":"0.1"}},{"_id":3,"v":[2]}]})")
                  .rfind("error", 0),
              std::string::npos);
    ASSERT_EQ(Command(client.get(), "shop",
                      R"({"createIndexes":"m","indexes":[{"key":{"v":1},"name":"v_1"}]})")
                  .rfind("error", 0),
              std::string::npos);
    ASSERT_EQ((*server)->Stop().value_or(-1), 0);
  }
  // What such a file looks like to the new server: a format it no longer
  // writes, keys it cannot read (here none at all) and no multikey mark.
  ASSERT_NO_FATAL_FAILURE(
      RewriteOnly(dir.path() + "/shop.sqlite3", "indexes", [](const std::string& table) {
        return "UPDATE indexes SET key_format = 1, multikey = 0; DELETE FROM " + table;
      }));
  auto server = DocstoreProcess::Start({.dbpath = dir.path()});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  Client client = NewClient((*server)->uri());
  EXPECT_EQ(AccessStage(client.get(), "shop", find), "v_1");
  Collection handle(mongoc_client_get_collection(client.get(), "shop", "m"));
  std::vector<std::string> found = FindAll(handle.get(), R"({"v":{"$gte":0.1}})", "{}");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{R"({ "_id" : 1, "v" : 0.5 })",
                                             R"({ "_id" : 3, "v" : [ 2 ] })"}));
  Bson reply;
  Command(client.get(), "shop", R"({"explain":)" + find + "}", &reply);
  bson_iter_t it;
  ASSERT_TRUE(
      bson_iter_init(&it, reply.get()) &&
      bson_iter_find_descendant(&it, "queryPlanner.winningPlan.inputStage.isMultiKey", &it));
  EXPECT_TRUE(bson_iter_as_bool(&it));
}

// Inserts make their index rows before the writer is taken; a document with
// an array still marks the index multikey, so that a range meets it once.
TEST(IndexTest, AnArrayInsertedIntoAnIndexedCollectionMarksItsIndexMultikey) {
  DocstoreServer& server = DocstoreServer::Shared();
  std::string db = server.FreshDatabaseName("multikey");
  Client client = NewClient(server.uri());
  ASSERT_EQ(
      Command(client.get(), db, R"({"createIndexes":"m","indexes":[{"key":{"v":1},"name":"v_1"}]})")
          .rfind("error", 0),
      std::string::npos);
  ASSERT_EQ(Command(client.get(), db,
                    R"({"insert":"m","documents":[{"_id":1,"v":0.5},{"_id":2,"v":[1,2]}]})")
                .rfind("error", 0),
            std::string::npos);
  const std::string find = R"({"find":"m","filter":{"v":{"$gte":0}}})";
  EXPECT_EQ(AccessStage(client.get(), db, find), "v_1");
  Collection handle(mongoc_client_get_collection(client.get(), db.c_str(), "m"));
  std::vector<std::string> found = FindAll(handle.get(), R"({"v":{"$gte":0}})", "{}");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{R"({ "_id" : 1, "v" : 0.5 })",
                                             R"({ "_id" : 2, "v" : [ 1, 2 ] })"}));
  Bson reply;
  Command(client.get(), db, R"({"explain":)" + find + "}", &reply);
  bson_iter_t it;
  ASSERT_TRUE(
      bson_iter_init(&it, reply.get()) &&
      bson_iter_find_descendant(&it, "queryPlanner.winningPlan.inputStage.isMultiKey", &it));
  EXPECT_TRUE(bson_iter_as_bool(&it));
}

// A collection whose _id keys are of an older format (which equated _ids
// without ordering them) is keyed again when its file opens: ranges of _id
// read through the new keys, and _ids stay unique by value.
TEST(IndexTest, ACollectionOfAnOlderIdKeyFormatIsKeyedAgainOnOpen) {
  TempDir dir("docstore-id-format");
  {
    auto server = DocstoreProcess::Start({.dbpath = dir.path()});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    Client client = NewClient((*server)->uri());
    ASSERT_EQ(Command(client.get(), "shop",
                      R"({"insert":"m","documents":[{"_id":"b"},{"_id":"aa"},{"_id":"c"},)"
                      R"({"_id":10},{"_id":2}]})")
                  .rfind("error", 0),
              std::string::npos);
    ASSERT_EQ((*server)->Stop().value_or(-1), 0);
  }
  // Keys the new server cannot read, and no format recorded.
  ASSERT_NO_FATAL_FAILURE(
      RewriteOnly(dir.path() + "/shop.sqlite3", "collections", [](const std::string& table) {
        return "ALTER TABLE collections DROP COLUMN id_format; UPDATE " + table +
               " SET idkey = CAST(rid AS BLOB)";
      }));
  auto server = DocstoreProcess::Start({.dbpath = dir.path()});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  Client client = NewClient((*server)->uri());
  EXPECT_EQ(AccessStage(client.get(), "shop", R"({"find":"m","filter":{"_id":{"$gt":"a"}}})"),
            "_id_");
  Collection handle(mongoc_client_get_collection(client.get(), "shop", "m"));
  EXPECT_EQ(FindAll(handle.get(), R"({"_id":{"$gt":"a"}})", R"({"sort":{"_id":1}})"),
            (std::vector<std::string>{R"({ "_id" : "aa" })", R"({ "_id" : "b" })",
                                      R"({ "_id" : "c" })"}));
  EXPECT_EQ(FindAll(handle.get(), R"({"_id":10})", "{}"),
            (std::vector<std::string>{R"({ "_id" : 10 })"}));
  EXPECT_NE(
      Command(client.get(), "shop", R"({"insert":"m","documents":[{"_id":2.0}]})").find("11000"),
      std::string::npos);
}

// A file whose index rows hold no values yet (written before they did) gets
// them when it opens, and its covered finds answer the documents' values.
TEST(IndexTest, IndexRowsOfAnOlderFileGetTheirValuesOnOpen) {
  TempDir dir("docstore-row-values");
  const std::string find = R"({"find":"m","filter":{"p":1},"sort":{"_id":1},"projection":{"v":1}})";
  {
    auto server = DocstoreProcess::Start({.dbpath = dir.path()});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    Client client = NewClient((*server)->uri());
    ASSERT_EQ(
        Command(client.get(), "shop",
                R"({"createIndexes":"m","indexes":[{"key":{"p":1,"_id":1,"v":1},"name":"k"}]})")
            .rfind("error", 0),
        std::string::npos);
    ASSERT_EQ(Command(client.get(), "shop",
                      R"({"insert":"m","documents":[{"_id":1,"p":1,"v":"a"},{"_id":2,"p":1}]})")
                  .rfind("error", 0),
              std::string::npos);
    ASSERT_EQ((*server)->Stop().value_or(-1), 0);
  }
  ASSERT_NO_FATAL_FAILURE(RewriteOnly(
      dir.path() + "/shop.sqlite3", "indexes",
      [](const std::string& table) { return "ALTER TABLE " + table + " DROP COLUMN vals"; }));
  auto server = DocstoreProcess::Start({.dbpath = dir.path()});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  Client client = NewClient((*server)->uri());
  Bson reply;
  Command(client.get(), "shop", R"({"explain":)" + find + "}", &reply);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, reply.get()) &&
              bson_iter_find_descendant(&it, "queryPlanner.winningPlan.stage", &it));
  EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "PROJECTION_COVERED");
  Collection handle(mongoc_client_get_collection(client.get(), "shop", "m"));
  EXPECT_EQ(FindAll(handle.get(), R"({"p":1})", R"({"sort":{"_id":1},"projection":{"v":1}})"),
            (std::vector<std::string>{R"({ "_id" : 1, "v" : "a" })", R"({ "_id" : 2 })"}));
}

// An index that holds every field a find reads answers it without the
// documents, and answers what the documents answer: through updates that
// keep the key but change the value (1 to 1.0, a case a collation equates),
// missing, null and nested fields, deletions.
TEST(IndexTest, CoveredFindsAnswerWhatTheDocumentsAnswer) {
  DocstoreServer& server = DocstoreServer::Shared();
  std::string db = server.FreshDatabaseName("covered");
  Client client = NewClient(server.uri());
  const char* seed =
      R"([{"_id":1,"p":1,"v":1,"c":{"n":"Ana","x":1},"w":"not in the index"},)"
      R"({"_id":2,"p":1,"v":null,"c":{"x":2}},{"_id":3,"p":1,"c":"text"},)"
      R"({"_id":4,"p":1,"v":2.5,"c":{"n":"ana"}},{"_id":5,"p":2,"v":3,"c":{"n":"Eva"}},)"
      R"({"_id":6,"p":1,"v":{"$numberLong":"7"},"c":{"n":{"deep":[1,2]}}},{"_id":7,"p":1}])";
  for (const char* coll : {"plain", "covered", "folded"}) {
    ASSERT_EQ(Command(client.get(), db,
                      std::string(R"({"insert":")") + coll + R"(","documents":)" + seed + "}")
                  .rfind("error", 0),
              std::string::npos);
  }
  const std::string key = R"("key":{"p":1,"_id":-1,"c.n":1,"v":1})";
  ASSERT_EQ(Command(client.get(), db,
                    R"({"createIndexes":"covered","indexes":[{)" + key + R"(,"name":"k"}]})")
                .rfind("error", 0),
            std::string::npos);
  ASSERT_EQ(Command(client.get(), db,
                    R"({"createIndexes":"folded","indexes":[{)" + key +
                        R"(,"name":"k","collation":{"locale":"en","strength":2}}]})")
                .rfind("error", 0),
            std::string::npos);
  struct Query {
    const char* filter;
    std::string options;  // without the collation
  };
  const Query queries[] = {
      {R"({"p":1})", R"("sort":{"_id":-1},"projection":{"c.n":1,"v":1})"},
      {R"({"p":1})", R"("sort":{"_id":-1},"projection":{"v":1,"p":1,"c.n":1})"},  // the index's
      {R"({"p":1})", R"("sort":{"_id":-1},"projection":{"v":1,"_id":0})"},
      {R"({"p":1,"v":{"$gte":1}})", R"("sort":{"_id":-1},"projection":{"v":1})"},
      {R"({"p":1})", R"("sort":{"_id":-1},"skip":1,"limit":2,"projection":{"c.n":1})"},
      {R"({"p":{"$gte":1}})", R"("sort":{"p":1,"_id":-1},"projection":{"p":1,"c.n":1})"},
      {R"({"$nor":[{}]})", R"("sort":{"p":1,"_id":-1},"projection":{"p":1})"},  // reads no field
  };
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const Query& q : queries) {
      SCOPED_TRACE(std::string(q.filter) + " " + q.options);
      for (const char* coll : {"covered", "folded"}) {
        SCOPED_TRACE(coll);
        const std::string collation =
            std::string(coll) == "folded" ? R"(,"collation":{"locale":"en","strength":2})" : "";
        Collection plain(mongoc_client_get_collection(client.get(), db.c_str(), "plain"));
        Collection covered(mongoc_client_get_collection(client.get(), db.c_str(), coll));
        EXPECT_EQ(FindAll(covered.get(), q.filter, "{" + q.options + collation + "}"),
                  FindAll(plain.get(), q.filter, "{" + q.options + collation + "}"));
        Bson reply;
        Command(client.get(), db,
                std::string(R"({"explain":{"find":")") + coll + R"(","filter":)" + q.filter + "," +
                    q.options + collation + "}}",
                &reply);
        bson_iter_t it;
        ASSERT_TRUE(bson_iter_init(&it, reply.get()) &&
                    bson_iter_find_descendant(&it, "queryPlanner.winningPlan.stage", &it));
        EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "PROJECTION_COVERED");
      }
    }
  };
  check("as inserted");
  for (const char* coll : {"plain", "covered", "folded"}) {
    const std::string c = coll;
    for (const char* update : {
             R"({"q":{"_id":1},"u":{"$set":{"v":1.0,"c.n":"ANA"}}})",
             R"({"q":{"_id":4},"u":{"$unset":{"v":""}}})",
             R"({"q":{"_id":2},"u":{"p":1,"v":4,"c":{"n":"Bea"}}})",
             R"({"q":{"_id":7},"u":{"$set":{"c":{"n":null}}}})",
             R"({"q":{"_id":6},"u":{"$set":{"w":"a field no index reads"}}})",
         }) {
      ASSERT_EQ(Command(client.get(), db,
                        R"({"update":")" + c + R"(","updates":[)" + std::string(update) + "]}")
                    .rfind("error", 0),
                std::string::npos);
    }
    // findAndModify hands the storage no present content of its own.
    ASSERT_EQ(Command(client.get(), db,
                      R"({"findAndModify":")" + c +
                          R"(","query":{"_id":5},"update":{"$set":{"v":9,"c.n":"EVA"}}})")
                  .rfind("error", 0),
              std::string::npos);
    ASSERT_EQ(Command(client.get(), db,
                      R"({"delete":")" + c + R"(","deletes":[{"q":{"_id":3},"limit":1}]})")
                  .rfind("error", 0),
              std::string::npos);
  }
  check("after updates and a deletion");
  // A projection beyond the index's paths reads the documents.
  EXPECT_EQ(AccessStage(client.get(), db,
                        R"({"find":"covered","filter":{"p":1},"projection":{"w":1,"v":1}})"),
            "k");
}

// Rows written at the front of an index leave its pages half empty; once
// writes pause the index is written again in key order, and answers as
// before.
TEST(IndexTest, AnIndexWrittenOutOfKeyOrderIsPackedOnceWritesPause) {
  DocstoreServer& server = DocstoreServer::Shared();
  std::string db = server.FreshDatabaseName("packed");
  Client client = NewClient(server.uri());
  ASSERT_EQ(Command(client.get(), db,
                    R"({"createIndexes":"t","indexes":[{"key":{"k":1,"pad":1},"name":"k"},)"
                    R"({"key":{"u":1},"name":"u","unique":true}]})")
                .rfind("error", 0),
            std::string::npos);
  constexpr int kDocs = 6000;
  const std::string pad(110, 'p');
  std::vector<std::string> expected;
  for (int batch = 0; batch < kDocs; batch += 500) {
    std::string docs = "[";
    for (int i = batch; i < batch + 500; ++i) {
      const int k = kDocs - 1 - i;  // each one ahead of all the others
      docs += (i > batch ? "," : "") + std::string(R"({"_id":)") + std::to_string(i) + R"(,"k":)" +
              std::to_string(k) + R"(,"pad":")" + pad + R"(","u":)" + std::to_string(i) + "}";
    }
    ASSERT_EQ(
        Command(client.get(), db, R"({"insert":"t","documents":)" + docs + "]}").rfind("error", 0),
        std::string::npos);
  }
  for (int k = 0; k < kDocs; ++k) {
    expected.push_back(R"({ "k" : )" + std::to_string(k) + R"(, "pad" : ")" + pad + R"(" })");
  }
  const auto index_bytes = [&](const char* name) {
    Bson reply;
    Command(client.get(), db, R"({"collStats":"t"})", &reply);
    bson_iter_t it;
    if (!bson_iter_init(&it, reply.get()) ||
        !bson_iter_find_descendant(&it, (std::string("indexSizes.") + name).c_str(), &it)) {
      return int64_t{-1};
    }
    return bson_iter_as_int64(&it);
  };
  Collection coll(mongoc_client_get_collection(client.get(), db.c_str(), "t"));
  const std::string covered = R"({"sort":{"k":1},"projection":{"k":1,"pad":1,"_id":0}})";
  // Read once before, so that readers hold statements on the index's rows.
  EXPECT_EQ(FindAll(coll.get(), R"({"k":{"$gte":0}})", covered), expected);
  const int64_t before = index_bytes("k");
  ASSERT_GT(before, 1 << 20);
  int64_t after = before;
  for (int i = 0; i < 200 && after * 4 > before * 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = index_bytes("k");
  }
  EXPECT_LE(after * 4, before * 3) << before << " bytes before, " << after << " after";

  EXPECT_EQ(AccessStage(client.get(), db,
                        R"({"find":"t","filter":{"k":{"$gte":0}},"sort":{"k":1},)"
                        R"("projection":{"k":1,"pad":1,"_id":0}})"),
            "k");
  EXPECT_EQ(FindAll(coll.get(), R"({"k":{"$gte":0}})", covered), expected);
  // Both indexes are still kept: the unique one refuses a key it holds, and
  // a new row comes in key order.
  EXPECT_NE(Command(client.get(), db, R"({"insert":"t","documents":[{"u":17}]})").find("11000"),
            std::string::npos);
  ASSERT_EQ(Command(client.get(), db, R"({"insert":"t","documents":[{"k":-1,"pad":"","u":-1}]})")
                .rfind("error", 0),
            std::string::npos);
  expected.insert(expected.begin(), R"({ "k" : -1, "pad" : "" })");
  EXPECT_EQ(FindAll(coll.get(), R"({"k":{"$gte":-1}})", covered), expected);
  EXPECT_EQ(FindAll(coll.get(), R"({"u":4321})", R"({"projection":{"k":1,"_id":0}})"),
            std::vector<std::string>{R"({ "k" : 1678 })"});
}

// Runs statements on a database file that no server has open.
void ExecOnFile(const std::string& path, const std::string& sql) {
  sqlite3* opened = nullptr;
  const int status = sqlite3_open(path.c_str(), &opened);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> file(opened, &sqlite3_close);
  ASSERT_EQ(status, SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(file.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(file.get());
}

// The first column of each row a query answers on a database file (opened
// read-only, so a running server may have it open).
std::vector<std::string> QueryFile(const std::string& path, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* opened = nullptr;
  const int status = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> file(opened, &sqlite3_close);
  EXPECT_EQ(status, SQLITE_OK);
  sqlite3_stmt* query = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(file.get(), sql.c_str(), -1, &query, nullptr), SQLITE_OK)
      << sqlite3_errmsg(file.get());
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> rows(query, &sqlite3_finalize);
  while (query != nullptr && sqlite3_step(query) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)));
  return out;
}

// Every other document of the file deleted behind the server's back, with
// its index rows, leaving the pages half empty as an older server that
// never packed them left them.
void ThinOut(const std::string& path) {
  for (const std::string& table : QueryFile(
           path, "SELECT 'c' || id FROM collections UNION ALL SELECT 'x' || id FROM indexes")) {
    ASSERT_NO_FATAL_FAILURE(ExecOnFile(path, "DELETE FROM " + table + " WHERE rid % 2 = 0"));
  }
}

int64_t IndexBytes(mongoc_client_t* client, const std::string& db, const std::string& name) {
  Bson reply;
  Command(client, db, R"({"collStats":"t"})", &reply);
  bson_iter_t it;
  if (!bson_iter_init(&it, reply.get()) ||
      !bson_iter_find_descendant(&it, ("indexSizes." + name).c_str(), &it)) {
    return -1;
  }
  return bson_iter_as_int64(&it);
}

// Fills shop.t with `docs` documents {k, pad} under an index "k" on both
// fields: keys wide enough that how full the index's pages are shows.
void FillPaddedIndex(mongoc_client_t* client, int docs) {
  const std::string pad(110, 'p');
  ASSERT_EQ(Command(client, "shop",
                    R"({"createIndexes":"t","indexes":[{"key":{"k":1,"pad":1},"name":"k"}]})")
                .rfind("error", 0),
            std::string::npos);
  for (int batch = 0; batch < docs; batch += 1000) {
    std::string body;
    for (int k = batch; k < batch + 1000; ++k) {
      body += (k > batch ? "," : "") + std::string(R"({"k":)") + std::to_string(k) + R"(,"pad":")" +
              pad + "\"}";
    }
    ASSERT_EQ(
        Command(client, "shop", R"({"insert":"t","documents":[)" + body + "]}").rfind("error", 0),
        std::string::npos);
  }
}

// An index left sparse by an older server is packed once the new one has
// opened the file and no write came for a while.
TEST(IndexTest, ASparseIndexOfAnOlderFileIsPackedAfterItOpens) {
  TempDir dir("docstore-sparse");
  constexpr int kDocs = 6000;
  {
    auto server = DocstoreProcess::Start({.dbpath = dir.path()});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    Client client = NewClient((*server)->uri());
    ASSERT_NO_FATAL_FAILURE(FillPaddedIndex(client.get(), kDocs));
    ASSERT_EQ((*server)->Stop().value_or(-1), 0);
  }
  ASSERT_NO_FATAL_FAILURE(ThinOut(dir.path() + "/shop.sqlite3"));
  auto server = DocstoreProcess::Start({.dbpath = dir.path()});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  Client client = NewClient((*server)->uri());
  const auto index_bytes = [&] { return IndexBytes(client.get(), "shop", "k"); };
  const int64_t before = index_bytes();
  ASSERT_GT(before, 1 << 20);
  int64_t after = before;
  for (int i = 0; i < 200 && after * 4 > before * 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = index_bytes();
  }
  EXPECT_LE(after * 4, before * 3) << before << " bytes before, " << after << " after";
  Collection coll(mongoc_client_get_collection(client.get(), "shop", "t"));
  std::vector<std::string> found = FindAll(coll.get(), R"({"k":{"$gte":0}})",
                                           R"({"sort":{"k":1},"projection":{"k":1,"_id":0}})");
  ASSERT_EQ(found.size(), static_cast<size_t>(kDocs / 2));
  for (size_t n = 0; n < found.size(); n += 617) {
    EXPECT_EQ(found[n], R"({ "k" : )" + std::to_string(2 * n) + " }");
  }
}

// The numbers a find answers under `field` (int32 or int64), in its order.
std::vector<int64_t> Numbers(mongoc_collection_t* coll, const std::string& filter,
                             const std::string& opts, const char* field) {
  std::vector<int64_t> out;
  Cursor cursor(mongoc_collection_find_with_opts(coll, J(filter).get(), J(opts).get(), nullptr));
  const bson_t* doc = nullptr;
  bson_iter_t it;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    out.push_back(bson_iter_init_find(&it, doc, field) ? bson_iter_as_int64(&it) : INT64_MIN);
  }
  return out;
}

// A pack goes on while writes come: rows moved ahead of the rows copied so
// far and beyond them, in a plain and in a unique index, are all in the
// packed index, and every read meanwhile sees every document once, in order.
TEST(IndexTest, WritesDuringAPackAreKeptAndEveryReadSeesTheWholeIndex) {
  TempDir dir("docstore-pack-writes");
  constexpr int kDocs = 16000;
  const std::string pad(100, 'p');
  {
    auto server = DocstoreProcess::Start({.dbpath = dir.path()});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    Client client = NewClient((*server)->uri());
    ASSERT_EQ(Command(client.get(), "shop",
                      R"({"createIndexes":"t","indexes":[{"key":{"k":1,"pad":1},"name":"k"},)"
                      R"({"key":{"u":1,"pad":1},"name":"u","unique":true}]})")
                  .rfind("error", 0),
              std::string::npos);
    for (int batch = 0; batch < kDocs; batch += 1000) {
      std::string docs;
      for (int i = batch; i < batch + 1000; ++i) {
        docs += (i > batch ? "," : "") + std::string(R"({"_id":)") + std::to_string(i) +
                R"(,"k":)" + std::to_string(i) + R"(,"u":)" + std::to_string(i) + R"(,"pad":")" +
                pad + "\"}";
      }
      ASSERT_EQ(Command(client.get(), "shop", R"({"insert":"t","documents":[)" + docs + "]}")
                    .rfind("error", 0),
                std::string::npos);
    }
    ASSERT_EQ((*server)->Stop().value_or(-1), 0);
  }
  ASSERT_NO_FATAL_FAILURE(ThinOut(dir.path() + "/shop.sqlite3"));
  auto server = DocstoreProcess::Start({.dbpath = dir.path()});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  Client client = NewClient((*server)->uri());
  Collection coll(mongoc_client_get_collection(client.get(), "shop", "t"));
  const std::vector<int64_t> ids = Numbers(coll.get(), "{}", R"({"sort":{"_id":1}})", "_id");
  ASSERT_EQ(ids.size(), static_cast<size_t>(kDocs / 2));
  const int64_t k_before = IndexBytes(client.get(), "shop", "k");
  const int64_t u_before = IndexBytes(client.get(), "shop", "u");
  ASSERT_GT(k_before, 1 << 20);
  ASSERT_GT(u_before, 1 << 20);

  std::atomic<bool> done = false;
  std::map<int64_t, std::pair<int64_t, int64_t>> model;  // _id -> k, u
  for (int64_t id : ids) model[id] = {id, id};
  int writes = 0;
  std::string write_error;
  std::thread writer([&] {
    Client own = NewClient((*server)->uri());
    // Each moves a document's keys to the front of both indexes or past
    // their end, where a pack has copied its rows already or has not yet.
    for (int n = 0; !done; ++n) {
      const int64_t id = ids[static_cast<size_t>(n) * 7919 % ids.size()];
      const int64_t to = n % 2 == 0 ? -1 - n : 2 * kDocs + n;
      const std::string reply =
          Command(own.get(), "shop",
                  R"({"update":"t","updates":[{"q":{"_id":)" + std::to_string(id) +
                      R"(},"u":{"$set":{"k":)" + std::to_string(to) + R"(,"u":)" +
                      std::to_string(to) + "}}}]}");
      if (reply.find(R"("nModified" : 1)") == std::string::npos) {
        write_error = reply;
        return;
      }
      model[id] = {to, to};
      ++writes;
    }
  });
  std::atomic<int> reads = 0;
  std::string read_error;
  std::thread reader([&] {
    Client own = NewClient((*server)->uri());
    Collection t(mongoc_client_get_collection(own.get(), "shop", "t"));
    // Each read in one batch: what one snapshot of the index answers.
    while (!done && read_error.empty()) {
      for (const char* field : {"k", "u"}) {
        const std::string f(field);
        const std::vector<int64_t> seen =
            Numbers(t.get(), R"({")" + f + R"(":{"$gte":{"$numberLong":"-1000000000"}}})",
                    R"({"sort":{")" + f + R"(":1},"projection":{")" + f +
                        R"(":1,"_id":0},"batchSize":10000})",
                    field);
        if (seen.size() != ids.size() || !std::is_sorted(seen.begin(), seen.end()) ||
            std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
          read_error = f + ": " + std::to_string(seen.size()) + " rows, or out of order";
        }
      }
      ++reads;
    }
  });
  int64_t k_after = k_before;
  int64_t u_after = u_before;
  for (int i = 0; i < 600 && (k_after * 4 > k_before * 3 || u_after * 4 > u_before * 3); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    k_after = IndexBytes(client.get(), "shop", "k");
    u_after = IndexBytes(client.get(), "shop", "u");
  }
  // Writes go on a while after the packs too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  writer.join();
  reader.join();
  EXPECT_LE(k_after * 4, k_before * 3) << k_before << " bytes before, " << k_after << " after";
  EXPECT_LE(u_after * 4, u_before * 3) << u_before << " bytes before, " << u_after << " after";
  EXPECT_EQ(write_error, "");
  EXPECT_EQ(read_error, "");
  EXPECT_GT(writes, 0);
  EXPECT_GT(reads.load(), 0);

  std::vector<std::pair<int64_t, int64_t>> by_key;  // k, _id
  for (const auto& [id, keys] : model) by_key.emplace_back(keys.first, id);
  std::sort(by_key.begin(), by_key.end());
  std::vector<int64_t> keys;
  std::vector<int64_t> ids_by_key;
  for (const auto& [k, id] : by_key) {
    keys.push_back(k);
    ids_by_key.push_back(id);
  }
  const std::string all = R"({"$gte":{"$numberLong":"-1000000000"}})";
  for (const char* field : {"k", "u"}) {
    const std::string f(field);
    SCOPED_TRACE(f);
    EXPECT_EQ(AccessStage(client.get(), "shop",
                          R"({"find":"t","filter":{")" + f + R"(":)" + all + R"(},"sort":{")" + f +
                              R"(":1}})"),
              f);
    // From the index alone, and through it to the documents.
    EXPECT_EQ(
        Numbers(coll.get(), R"({")" + f + R"(":)" + all + "}",
                R"({"sort":{")" + f + R"(":1},"projection":{")" + f + R"(":1,"_id":0}})", field),
        keys);
    EXPECT_EQ(Numbers(coll.get(), R"({")" + f + R"(":)" + all + "}",
                      R"({"sort":{")" + f + R"(":1},"projection":{"_id":1}})", "_id"),
              ids_by_key);
  }
  // The packed unique index still refuses a key it holds.
  EXPECT_NE(Command(client.get(), "shop",
                    R"({"insert":"t","documents":[{"u":)" + std::to_string(keys.front()) +
                        R"(,"pad":")" + pad + R"("}]})")
                .find("11000"),
            std::string::npos);
}

// A pack cut short by a kill, at whatever step, leaves the index whole under
// its name; what it left beside it (a copy, or the table it replaced) is
// emptied and dropped after the file opens again, and the index is packed.
TEST(IndexTest, WhatAKilledPackLeftIsEmptiedAfterTheFileOpens) {
  TempDir dir("docstore-pack-killed");
  const std::string path = dir.path() + "/shop.sqlite3";
  constexpr int kDocs = 12000;
  int64_t sparse = 0;
  {
    auto server = DocstoreProcess::Start({.dbpath = dir.path()});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    Client client = NewClient((*server)->uri());
    ASSERT_NO_FATAL_FAILURE(FillPaddedIndex(client.get(), kDocs));
    sparse = IndexBytes(client.get(), "shop", "k");
    ASSERT_EQ((*server)->Stop().value_or(-1), 0);
  }
  ASSERT_NO_FATAL_FAILURE(ThinOut(path));
  const std::vector<std::string> index = QueryFile(path, "SELECT 'x' || id FROM indexes");
  ASSERT_EQ(index.size(), 1U);
  const std::string leftovers =
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND (name LIKE '%_packed' OR name LIKE "
      "'%_old')";
  for (int round = 0; round < 6; ++round) {
    auto server = DocstoreProcess::Start({.dbpath = dir.path()});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    Client client = NewClient((*server)->uri());
    ASSERT_EQ(Command(client.get(), "shop", R"({"count":"t"})").rfind("error", 0),
              std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 60 * round));
    (*server)->Kill();
  }
  // Both kinds of leftover, whatever the kills left.
  const std::string columns =
      " (key BLOB NOT NULL, rid INTEGER NOT NULL, vals BLOB, PRIMARY KEY (key, rid)) WITHOUT ROWID";
  ASSERT_NO_FATAL_FAILURE(ExecOnFile(
      path, "CREATE TABLE IF NOT EXISTS " + index[0] + "_packed" + columns +
                "; INSERT OR IGNORE INTO " + index[0] + "_packed SELECT * FROM " + index[0] +
                " WHERE rid < 3000; CREATE TABLE IF NOT EXISTS " + index[0] + "_old" + columns +
                "; INSERT OR IGNORE INTO " + index[0] + "_old SELECT * FROM " + index[0]));

  auto server = DocstoreProcess::Start({.dbpath = dir.path()});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  Client client = NewClient((*server)->uri());
  Collection coll(mongoc_client_get_collection(client.get(), "shop", "t"));
  const std::string covered = R"({"sort":{"k":1},"projection":{"k":1,"_id":0}})";
  std::vector<int64_t> expected;
  for (int64_t k = 0; k < kDocs; k += 2) expected.push_back(k);
  EXPECT_EQ(Numbers(coll.get(), R"({"k":{"$gte":0}})", covered, "k"), expected);
  int64_t after = IndexBytes(client.get(), "shop", "k");
  std::vector<std::string> left = QueryFile(path, leftovers);
  for (int i = 0; i < 300 && (after * 4 > sparse * 3 || !left.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = IndexBytes(client.get(), "shop", "k");
    left = QueryFile(path, leftovers);
  }
  EXPECT_LE(after * 4, sparse * 3) << sparse << " bytes before, " << after << " after";
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(Numbers(coll.get(), R"({"k":{"$gte":0}})", covered, "k"), expected);
  ASSERT_EQ((*server)->Stop().value_or(-1), 0);
  EXPECT_EQ(QueryFile(path, "PRAGMA quick_check"), std::vector<std::string>{"ok"});
}

// A getMore of covered results is written straight into the message; a
// generic field that leaves it to the general getMore (comment) must change
// nothing in the reply but the cursor's id.
TEST(IndexTest, GetMoreOfCoveredResultsAnswersAsTheGeneralGetMore) {
  DocstoreServer& server = DocstoreServer::Shared();
  std::string db = server.FreshDatabaseName("covered_more");
  Client client = NewClient(server.uri());
  ASSERT_EQ(Command(client.get(), db,
                    R"({"insert":"t","documents":[{"p":1,"v":3},{"p":1,"v":1,"w":"x"},)"
                    R"({"p":1,"v":"two"},{"p":2,"v":0},{"p":1,"v":{"$numberDecimal":"1.50"}},)"
                    R"({"p":1},{"p":1,"v":{"a":1}}]})")
                .rfind("error", 0),
            std::string::npos);
  ASSERT_EQ(Command(client.get(), db,
                    R"({"createIndexes":"t","indexes":[{"key":{"p":1,"v":1},"name":"pv"}]})")
                .rfind("error", 0),
            std::string::npos);
  // Two cursors over the same results: one read by the fast path, one by the general.
  const auto open = [&] {
    Bson reply;
    Command(client.get(), db,
            R"({"find":"t","filter":{"p":1},"sort":{"p":1,"v":1},"projection":{"v":1,"_id":0},)"
            R"("batchSize":1})",
            &reply);
    bson_iter_t it;
    EXPECT_TRUE(bson_iter_init(&it, reply.get()) &&
                bson_iter_find_descendant(&it, "cursor.id", &it));
    return bson_iter_as_int64(&it);
  };
  {
    Bson reply;
    Command(client.get(), db,
            R"({"explain":{"find":"t","filter":{"p":1},"sort":{"p":1,"v":1},)"
            R"("projection":{"v":1,"_id":0}}})",
            &reply);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init(&it, reply.get()) &&
                bson_iter_find_descendant(&it, "queryPlanner.winningPlan.stage", &it));
    ASSERT_STREQ(bson_iter_utf8(&it, nullptr), "PROJECTION_COVERED");
  }
  const int64_t fast = open();
  const int64_t general = open();
  ASSERT_NE(fast, 0);
  ASSERT_NE(general, 0);
  const auto more = [&](int64_t id, const std::string& coll, const std::string& rest) {
    std::string reply = Command(client.get(), db,
                                R"({"getMore":{"$numberLong":")" + std::to_string(id) +
                                    R"("},"collection":")" + coll + "\"" + rest + "}");
    for (size_t at; (at = reply.find(std::to_string(id))) != std::string::npos;) {
      reply.replace(at, std::to_string(id).size(), "ID");
    }
    return reply;
  };
  // Another collection's name is refused by the general path either way.
  EXPECT_EQ(more(fast, "other", ""), more(general, "other", R"(,"comment":"general")"));
  for (const char* rest : {R"(,"batchSize":2)", R"(,"batchSize":1)", ""}) {
    SCOPED_TRACE(rest);
    const std::string want = more(general, "t", std::string(rest) + R"(,"comment":"general")");
    EXPECT_EQ(more(fast, "t", rest), want);
    EXPECT_EQ(want.find("error"), std::string::npos) << want;
  }
  // Read to its end, the cursor is gone.
  EXPECT_EQ(more(fast, "t", ""), "error 43");
}

// A covered find reads on after its first batch while the client works
// through it: every later batch is still the state of the find, whatever
// batch sizes the client asks for (up to 16 MiB a batch) and whatever is
// written meanwhile; and a scan waits for no client, so cursors left unread
// hold back no other read.
TEST(IndexTest, CoveredResultsReadOnAfterTheFirstBatchAreTheStateOfTheFind) {
  DocstoreServer& server = DocstoreServer::Shared();
  std::string db = server.FreshDatabaseName("covered_stream");
  Client client = NewClient(server.uri());
  for (const char* coll : {"t", "small"}) {
    ASSERT_EQ(Command(client.get(), db,
                      R"({"createIndexes":")" + std::string(coll) +
                          R"(","indexes":[{"key":{"p":1,"v":1,"pad":1},"name":"pv"}]})")
                  .rfind("error", 0),
              std::string::npos);
  }
  // Past 16 MiB of results, so that a batch without a size is cut by bytes.
  constexpr int kDocs = 20000;
  const std::string pad(800, 'p');
  const auto doc = [&](int v) {
    return R"({"p":1,"v":)" + std::to_string(v) + R"(,"pad":")" + pad + "\"}";
  };
  // Each result's v, or -1 for one that is not the document's three fields.
  const auto v_of = [&](const bson_t* found) {
    bson_iter_t it;
    uint32_t length = 0;
    if (bson_count_keys(found) != 3 || !bson_iter_init_find(&it, found, "pad") ||
        bson_iter_utf8(&it, &length) == nullptr || length != pad.size() ||
        !bson_iter_init_find(&it, found, "v")) {
      return -1;
    }
    return bson_iter_int32(&it);
  };
  std::vector<int> present;
  for (int batch = 0; batch < kDocs; batch += 1000) {
    std::string docs;
    for (int v = batch; v < batch + 1000; ++v) {
      docs += (v > batch ? "," : "") + doc(v);
      present.push_back(v);
    }
    ASSERT_EQ(
        Command(client.get(), db, R"({"insert":"t","documents":[)" + docs + "]}").rfind("error", 0),
        std::string::npos);
  }
  Collection coll(mongoc_client_get_collection(client.get(), db.c_str(), "t"));
  const std::string covered =
      R"("sort":{"p":1,"v":1,"pad":1},"projection":{"p":1,"v":1,"pad":1,"_id":0})";
  ASSERT_NE(
      Command(client.get(), db, R"({"explain":{"find":"t","filter":{"p":1},)" + covered + "}}")
          .find("PROJECTION_COVERED"),
      std::string::npos);
  int written = kDocs;
  for (const char* batch_size : {R"("batchSize":7,)", R"("batchSize":5000,)", ""}) {
    SCOPED_TRACE(batch_size);
    Cursor cursor(mongoc_collection_find_with_opts(
        coll.get(), J(R"({"p":1})").get(), J("{" + std::string(batch_size) + covered + "}").get(),
        nullptr));
    const bson_t* first = nullptr;
    ASSERT_TRUE(mongoc_cursor_next(cursor.get(), &first));
    std::vector<int> got = {v_of(first)};
    // A document after all the others and one near the end, gone: read on
    // in a later state, the results would show them.
    const int gone = present[present.size() - 10];
    ASSERT_EQ(Command(client.get(), db, R"({"insert":"t","documents":[)" + doc(written) + R"(]})")
                  .rfind("error", 0),
              std::string::npos);
    ASSERT_EQ(Command(client.get(), db,
                      R"({"delete":"t","deletes":[{"q":{"v":)" + std::to_string(gone) +
                          R"(},"limit":1}]})")
                  .rfind("error", 0),
              std::string::npos);
    const bson_t* next = nullptr;
    while (mongoc_cursor_next(cursor.get(), &next)) got.push_back(v_of(next));
    bson_error_t error;
    EXPECT_FALSE(mongoc_cursor_error(cursor.get(), &error)) << error.message;
    EXPECT_EQ(got.size(), present.size());
    EXPECT_TRUE(got == present);
    present.erase(std::find(present.begin(), present.end(), gone));
    present.push_back(written++);
  }

  std::string docs;
  for (int v = 0; v < 2000; ++v)
    docs += (v > 0 ? "," : "") + std::string(R"({"p":1,"v":)") + std::to_string(v) + "}";
  ASSERT_EQ(Command(client.get(), db, R"({"insert":"small","documents":[)" + docs + "]}")
                .rfind("error", 0),
            std::string::npos);
  Collection small(mongoc_client_get_collection(client.get(), db.c_str(), "small"));
  const std::string opts =
      R"({"batchSize":1,"sort":{"p":1,"v":1,"pad":1},"projection":{"v":1,"_id":0}})";
  // More unread cursors than the server has readers.
  std::vector<Cursor> unread;
  for (int n = 0; n < 80; ++n) {
    unread.emplace_back(mongoc_collection_find_with_opts(small.get(), J(R"({"p":1})").get(),
                                                         J(opts).get(), nullptr));
    const bson_t* first = nullptr;
    ASSERT_TRUE(mongoc_cursor_next(unread.back().get(), &first));
  }
  EXPECT_EQ(FindAll(small.get(), R"({"p":1})", opts).size(), 2000u);
  // Killed halfway, one ends; the others still read to their ends.
  unread.erase(unread.begin());
  EXPECT_EQ(Drain(unread.back().get()).size(), 1999u);
}

// Results read as rowids (a sort no index serves, an index scan that reads
// the documents, a reverse scan of a non-unique index, a plain scan) go out
// as the find saw them: a later write moves no document to the old place of
// another, and none comes back in its newer state.
TEST(IndexTest, ResultsReadByRowidAfterTheFirstBatchAreTheStateOfTheFind) {
  DocstoreServer& server = DocstoreServer::Shared();
  std::string db = server.FreshDatabaseName("rowid_cursors");
  Client client = NewClient(server.uri());
  ASSERT_EQ(Command(client.get(), db,
                    R"({"createIndexes":"indexed","indexes":[{"key":{"v":1},"name":"v"}]})")
                .rfind("error", 0),
            std::string::npos);
  struct Case {
    const char* coll;
    const char* filter;
    const char* opts;
    const char* stage;       // what explain shows reading the collection
    std::vector<int> order;  // of the documents' v
  };
  const std::vector<int> up = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90};
  const std::vector<int> down(up.rbegin(), up.rend());
  const Case cases[] = {
      {"plain", "{}", R"("sort":{"v":1})", "COLLSCAN", up},
      {"plain", "{}", R"("sort":{"v":-1},"projection":{"_id":0})", "COLLSCAN", down},
      {"indexed", R"({"v":{"$gte":0}})", R"("sort":{"v":1},"projection":{"v":1,"w":1})", "v", up},
      {"indexed", R"({"v":{"$gte":0}})", R"("sort":{"v":-1})", "v", down},
      {"plain", "{}", "", "COLLSCAN", {30, 70, 10, 90, 0, 50, 20, 80, 40, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.coll) + " " + c.opts);
    // Inserted out of the order asked for, so that no rowid order hides one.
    std::string docs;
    for (int i : {3, 7, 1, 9, 0, 5, 2, 8, 4, 6}) {
      docs += std::string(docs.empty() ? "" : ",") + R"({"v":)" + std::to_string(i * 10) +
              R"(,"w":)" + std::to_string(i) + "}";
    }
    ASSERT_EQ(
        Command(client.get(), db,
                R"({"delete":")" + std::string(c.coll) + R"(","deletes":[{"q":{},"limit":0}]})")
            .rfind("error", 0),
        std::string::npos);
    ASSERT_EQ(Command(client.get(), db,
                      R"({"insert":")" + std::string(c.coll) + R"(","documents":[)" + docs + "]}")
                  .rfind("error", 0),
              std::string::npos);
    const std::string find = R"({"find":")" + std::string(c.coll) + R"(","filter":)" + c.filter +
                             (*c.opts != '\0' ? "," : "") + c.opts + "}";
    EXPECT_EQ(AccessStage(client.get(), db, find), c.stage);
    Collection coll(mongoc_client_get_collection(client.get(), db.c_str(), c.coll));
    Cursor cursor(mongoc_collection_find_with_opts(
        coll.get(), J(c.filter).get(),
        J(std::string(R"({"batchSize":2)") + (*c.opts != '\0' ? "," : "") + c.opts + "}").get(),
        nullptr));
    std::vector<int> got;
    const auto take = [&](const bson_t* found) {
      bson_iter_t it;
      got.push_back(bson_iter_init_find(&it, found, "v") ? bson_iter_as_int64(&it) : -1000);
      // Each document one version: w is v's tenth.
      EXPECT_TRUE(bson_iter_init_find(&it, found, "w") &&
                  bson_iter_as_int64(&it) * 10 == got.back())
          << Relaxed(found);
    };
    const bson_t* found = nullptr;
    for (int n = 0; n < 2 && mongoc_cursor_next(cursor.get(), &found); ++n) take(found);
    // The documents not read yet move to the other end of the order.
    ASSERT_EQ(Command(client.get(), db,
                      R"({"update":")" + std::string(c.coll) +
                          R"(","updates":[{"q":{},"u":{"$mul":{"v":-1,"w":-1}},"multi":true}]})")
                  .rfind("error", 0),
              std::string::npos);
    while (mongoc_cursor_next(cursor.get(), &found)) take(found);
    bson_error_t error;
    EXPECT_FALSE(mongoc_cursor_error(cursor.get(), &error)) << error.message;
    EXPECT_EQ(got, c.order);
  }

  // More unread cursors than the server has readers, and one past what a
  // cursor holds in memory (the rest waits in a file).
  Collection plain(mongoc_client_get_collection(client.get(), db.c_str(), "plain"));
  std::vector<Cursor> unread;
  for (int n = 0; n < 80; ++n) {
    unread.emplace_back(mongoc_collection_find_with_opts(
        plain.get(), J("{}").get(), J(R"({"batchSize":2,"sort":{"v":1}})").get(), nullptr));
    const bson_t* first = nullptr;
    ASSERT_TRUE(mongoc_cursor_next(unread.back().get(), &first));
  }
  constexpr int kLarge = 240;
  const std::string pad(100 * 1024, 'p');
  for (int from = 0; from < kLarge; from += 40) {
    std::string docs;
    for (int v = from; v < from + 40; ++v) {
      docs += std::string(docs.empty() ? "" : ",") + R"({"v":)" + std::to_string(v) +
              R"(,"pad":")" + pad + "\"}";
    }
    ASSERT_EQ(Command(client.get(), db, R"({"insert":"large","documents":[)" + docs + "]}")
                  .rfind("error", 0),
              std::string::npos);
  }
  Collection large(mongoc_client_get_collection(client.get(), db.c_str(), "large"));
  Cursor cursor(mongoc_collection_find_with_opts(
      large.get(), J("{}").get(), J(R"({"batchSize":2,"sort":{"v":-1}})").get(), nullptr));
  const bson_t* found = nullptr;
  ASSERT_TRUE(mongoc_cursor_next(cursor.get(), &found));
  ASSERT_EQ(Command(client.get(), db,
                    R"({"update":"large","updates":[{"q":{},"u":{"$set":{"v":-1,"pad":""}},)"
                    R"("multi":true}]})")
                .rfind("error", 0),
            std::string::npos);
  int expected = kLarge - 2;
  while (mongoc_cursor_next(cursor.get(), &found)) {
    bson_iter_t it;
    uint32_t length = 0;
    ASSERT_TRUE(bson_iter_init_find(&it, found, "v"));
    EXPECT_EQ(bson_iter_as_int64(&it), expected--);
    ASSERT_TRUE(bson_iter_init_find(&it, found, "pad"));
    bson_iter_utf8(&it, &length);
    EXPECT_EQ(length, pad.size());
  }
  bson_error_t error;
  EXPECT_FALSE(mongoc_cursor_error(cursor.get(), &error)) << error.message;
  EXPECT_EQ(expected, -1);
  // Killed, one ends; another still reads to its end.
  unread.erase(unread.begin());
  EXPECT_EQ(Drain(unread.back().get()).size(), 9u);
}

TEST(IndexTest, OneOfManyConcurrentInsertsOfAUniqueKeySucceeds) {
  constexpr int kThreads = 64;
  DocstoreServer& server = DocstoreServer::Shared();
  std::string db = server.FreshDatabaseName("unique");
  Pool pool = NewPool(server.uri(), kThreads);
  {
    mongoc_client_t* client = mongoc_client_pool_pop(pool.get());
    ASSERT_EQ(
        Command(client, db,
                R"({"createIndexes":"c","indexes":[{"key":{"n":1},"name":"n_1","unique":true}]})")
            .rfind("error", 0),
        std::string::npos);
    mongoc_client_pool_push(pool.get(), client);
  }
  std::atomic<int> successes = 0;
  std::atomic<int> duplicates = 0;
  std::mutex mu;
  std::vector<std::string> other;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      mongoc_client_t* client = mongoc_client_pool_pop(pool.get());
      Collection coll(mongoc_client_get_collection(client, db.c_str(), "c"));
      Bson doc = J(R"({"n":"F-1","t":)" + std::to_string(t) + "}");
      bson_error_t error;
      if (mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &error)) {
        ++successes;
      } else if (error.code == 11000 &&
                 std::string(error.message).find("index: n_1") != std::string::npos) {
        ++duplicates;
      } else {
        std::lock_guard lock(mu);
        other.push_back(error.message);
      }
      coll.reset();
      mongoc_client_pool_push(pool.get(), client);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(other, std::vector<std::string>{});
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(duplicates, kThreads - 1);
}

}  // namespace
}  // namespace brivantelo::docstore_test
