// Many connections incrementing one counter with findAndModify: the server
// must apply each increment atomically, so the values handed out are exactly
// 1..N with none repeated.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/docstore/mongoc_helpers.h"
#include "tests/support/docstore/docstore_server.h"

namespace brivantelo::docstore_test {
namespace {

using testing::DocstoreServer;

constexpr int kConnections = 64;
constexpr int kIncrements = 200;

TEST(ConcurrencyTest, FindAndModifyIncrementsAreAtomicAcrossConnections) {
  DocstoreServer& server = DocstoreServer::Shared();
  std::string db = server.FreshDatabaseName("concurrency");
  mongoc_init();
  std::unique_ptr<mongoc_uri_t, UriDeleter> uri(mongoc_uri_new(server.uri().c_str()));
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, kConnections);
  Pool pool(mongoc_client_pool_new(uri.get()));

  std::mutex mu;
  std::vector<int64_t> seen;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  Bson query = J(R"({"_id":"counter"})");
  Bson update = J(R"([{"$set":{"value":{"$add":[{"$max":["$value",{"$numberLong":"0"}]},{"$numberLong":"1"}]}}}])");
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&] {
      mongoc_client_t* client = mongoc_client_pool_pop(pool.get());
      Collection coll(mongoc_client_get_collection(client, db.c_str(), "counters"));
      std::vector<int64_t> mine;
      for (int k = 0; k < kIncrements; ++k) {
        bson_t reply;
        bson_error_t error;
        bool ok = mongoc_collection_find_and_modify(coll.get(), query.get(), nullptr, update.get(), nullptr, false,
                                                    true, true, &reply, &error);
        bson_iter_t it;
        if (ok && bson_iter_init(&it, &reply) && bson_iter_find_descendant(&it, "value.value", &it)) {
          mine.push_back(bson_iter_as_int64(&it));
        } else {
          std::lock_guard lock(mu);
          failures.push_back(ok ? Relaxed(&reply) : error.message);
        }
        bson_destroy(&reply);
      }
      coll.reset();
      mongoc_client_pool_push(pool.get(), client);
      std::lock_guard lock(mu);
      seen.insert(seen.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures, std::vector<std::string>{});
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), static_cast<size_t>(kConnections * kIncrements));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a value was handed out twice";
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen.back(), kConnections * kIncrements);
}

}  // namespace
}  // namespace brivantelo::docstore_test
