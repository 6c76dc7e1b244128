// Many connections at once: incrementing one counter with findAndModify (the
// server must apply each increment atomically, so the values handed out are
// exactly 1..N with none repeated) and with updates by _id (none lost), and
// readers scanning while a writer commits (each reply one committed state).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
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
  Bson update = J(
      R"([{"$set":{"value":{"$add":[{"$max":["$value",{"$numberLong":"0"}]},{"$numberLong":"1"}]}}}])");
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&] {
      mongoc_client_t* client = mongoc_client_pool_pop(pool.get());
      Collection coll(mongoc_client_get_collection(client, db.c_str(), "counters"));
      std::vector<int64_t> mine;
      for (int k = 0; k < kIncrements; ++k) {
        bson_t reply;
        bson_error_t error;
        bool ok = mongoc_collection_find_and_modify(coll.get(), query.get(), nullptr, update.get(),
                                                    nullptr, false, true, true, &reply, &error);
        bson_iter_t it;
        if (ok && bson_iter_init(&it, &reply) &&
            bson_iter_find_descendant(&it, "value.value", &it)) {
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
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end())
      << "a value was handed out twice";
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen.back(), kConnections * kIncrements);
}

// An update of one document by _id is worked out before the writer is taken;
// one that another connection's update overtook meanwhile must not be lost.
TEST(ConcurrencyTest, UpdatesByIdAreAtomicAcrossConnections) {
  DocstoreServer& server = DocstoreServer::Shared();
  std::string db = server.FreshDatabaseName("concurrency");
  mongoc_init();
  std::unique_ptr<mongoc_uri_t, UriDeleter> uri(mongoc_uri_new(server.uri().c_str()));
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, kConnections);
  Pool pool(mongoc_client_pool_new(uri.get()));
  {
    mongoc_client_t* client = mongoc_client_pool_pop(pool.get());
    Collection coll(mongoc_client_get_collection(client, db.c_str(), "counters"));
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), J(R"({"_id":"counter","value":0})").get(),
                                             nullptr, nullptr, &error))
        << error.message;
    coll.reset();
    mongoc_client_pool_push(pool.get(), client);
  }
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  Bson query = J(R"({"_id":"counter"})");
  Bson update = J(R"({"$inc":{"value":1}})");
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&] {
      mongoc_client_t* client = mongoc_client_pool_pop(pool.get());
      Collection coll(mongoc_client_get_collection(client, db.c_str(), "counters"));
      for (int k = 0; k < kIncrements; ++k) {
        bson_t reply;
        bson_error_t error;
        bool ok = mongoc_collection_update_one(coll.get(), query.get(), update.get(), nullptr,
                                               &reply, &error);
        bson_iter_t it;
        if (!ok || !bson_iter_init_find(&it, &reply, "modifiedCount") ||
            bson_iter_as_int64(&it) != 1) {
          std::lock_guard lock(mu);
          failures.push_back(ok ? Relaxed(&reply) : error.message);
        }
        bson_destroy(&reply);
      }
      coll.reset();
      mongoc_client_pool_push(pool.get(), client);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures, std::vector<std::string>{});
  mongoc_client_t* client = mongoc_client_pool_pop(pool.get());
  Collection coll(mongoc_client_get_collection(client, db.c_str(), "counters"));
  Cursor cursor(mongoc_collection_find_with_opts(coll.get(), query.get(), nullptr, nullptr));
  const bson_t* doc = nullptr;
  ASSERT_TRUE(mongoc_cursor_next(cursor.get(), &doc));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, doc, "value"));
  EXPECT_EQ(bson_iter_as_int64(&it), kConnections * kIncrements);
  cursor.reset();
  coll.reset();
  mongoc_client_pool_push(pool.get(), client);
}

// The documents and the cursor id of a find or getMore reply.
struct Batch {
  std::vector<std::pair<int64_t, int64_t>> docs;  // _id, gen
  int64_t cursor = 0;
  std::string error;
};

Batch RunBatch(mongoc_client_t* client, const std::string& db, const std::string& json) {
  Batch out;
  bson_t reply;
  bson_error_t error;
  if (!mongoc_client_command_simple(client, db.c_str(), J(json).get(), nullptr, &reply, &error)) {
    out.error = error.message;
    bson_destroy(&reply);
    return out;
  }
  bson_iter_t it;
  if (bson_iter_init(&it, &reply) && bson_iter_find_descendant(&it, "cursor.id", &it))
    out.cursor = bson_iter_as_int64(&it);
  bson_iter_t batch;
  if ((bson_iter_init(&it, &reply) &&
       bson_iter_find_descendant(&it, "cursor.firstBatch", &batch)) ||
      (bson_iter_init(&it, &reply) && bson_iter_find_descendant(&it, "cursor.nextBatch", &batch))) {
    bson_iter_t docs;
    bson_iter_recurse(&batch, &docs);
    while (bson_iter_next(&docs)) {
      bson_iter_t fields, id, gen;
      bson_iter_recurse(&docs, &fields);
      id = fields;
      gen = fields;
      if (bson_iter_find(&id, "_id") && bson_iter_find(&gen, "gen")) {
        out.docs.emplace_back(bson_iter_as_int64(&id), bson_iter_as_int64(&gen));
      }
    }
  }
  bson_destroy(&reply);
  return out;
}

TEST(ConcurrencyTest, ReadersSeeOneCommittedStatePerReplyWhileAWriterCommits) {
  constexpr int kReaders = 32;
  constexpr int kDocuments = 300;
  constexpr int kRounds = 60;
  DocstoreServer& server = DocstoreServer::Shared();
  std::string db = server.FreshDatabaseName("snapshots");
  mongoc_init();
  std::unique_ptr<mongoc_uri_t, UriDeleter> uri(mongoc_uri_new(server.uri().c_str()));
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, kReaders + 1);
  Pool pool(mongoc_client_pool_new(uri.get()));
  {
    mongoc_client_t* client = mongoc_client_pool_pop(pool.get());
    std::string docs;
    for (int k = 0; k < kDocuments; ++k) {
      docs += (k > 0 ? "," : "") + std::string(R"({"_id":)") + std::to_string(k) +
              R"(,"gen":0,"pad":")" + std::string(200, 'x') + R"("})";
    }
    ASSERT_EQ(RunBatch(client, db, R"({"insert":"c","documents":[)" + docs + "]}").error, "");
    mongoc_client_pool_push(pool.get(), client);
  }

  std::atomic<bool> writing = true;
  std::mutex mu;
  std::vector<std::string> faults;
  auto fault = [&](std::string what) {
    std::lock_guard lock(mu);
    faults.push_back(std::move(what));
  };
  // Each round raises every document's gen in one command and adds a document.
  std::thread writer([&] {
    mongoc_client_t* client = mongoc_client_pool_pop(pool.get());
    for (int round = 1; round <= kRounds; ++round) {
      Batch b = RunBatch(
          client, db, R"({"update":"c","updates":[{"q":{},"u":{"$inc":{"gen":1}},"multi":true}]})");
      Batch i =
          RunBatch(client, db,
                   R"({"insert":"c","documents":[{"_id":)" + std::to_string(kDocuments + round) +
                       R"(,"gen":)" + std::to_string(round) + "}]}");
      if (!b.error.empty() || !i.error.empty()) fault("write: " + b.error + i.error);
    }
    writing = false;
    mongoc_client_pool_push(pool.get(), client);
  });
  std::vector<std::thread> readers;
  std::atomic<int> scans = 0;
  // Half the readers go through every document, half through a range of
  // _id that each batch reads on from the last key it sent.
  const std::string finds[] = {
      R"({"find":"c","filter":{"gen":{"$gte":0}},"batchSize":70})",
      R"({"find":"c","filter":{"_id":{"$gte":0}},"sort":{"_id":1},"batchSize":70})"};
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, find = finds[r % 2]] {
      mongoc_client_t* client = mongoc_client_pool_pop(pool.get());
      // At least one scan after the writer is done, so that none is empty.
      for (bool more = true; more; more = writing) {
        Batch b = RunBatch(client, db, find);
        std::map<int64_t, int> seen;
        int64_t last_gen = -1;
        while (b.error.empty()) {
          // One reply, one committed state: every old document at one gen,
          // and no later one than the documents added before it.
          std::set<int64_t> gens;
          for (auto [id, gen] : b.docs) {
            ++seen[id];
            if (id < kDocuments) gens.insert(gen);
          }
          if (gens.size() > 1)
            fault("one reply mixes generations " + std::to_string(*gens.begin()) + " and " +
                  std::to_string(*gens.rbegin()));
          if (!gens.empty() && *gens.begin() < last_gen) fault("a later reply went back in time");
          if (!gens.empty()) last_gen = *gens.begin();
          if (b.cursor == 0) break;
          b = RunBatch(client, db,
                       R"({"getMore":{"$numberLong":")" + std::to_string(b.cursor) +
                           R"("},"collection":"c","batchSize":70})");
        }
        if (!b.error.empty()) fault("read: " + b.error);
        for (int k = 0; k < kDocuments; ++k) {
          if (seen[k] != 1)
            fault("document " + std::to_string(k) + " seen " + std::to_string(seen[k]) + " times");
        }
        ++scans;
      }
      mongoc_client_pool_push(pool.get(), client);
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  faults.resize(std::min<size_t>(faults.size(), 5));
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_GE(scans, kReaders);
}

}  // namespace
}  // namespace brivantelo::docstore_test
