// Many connections at once: incrementing one counter with findAndModify (the
// server must apply each increment atomically, so the values handed out are
// exactly 1..N with none repeated) and with updates by _id (none lost),
// failing writes among others that share their commit, and readers scanning
// while a writer commits (each reply one committed state).

#include <fmt/format.h>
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
  Pool pool = NewPool(server.uri(), kConnections);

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

// Databases open while other commands go on; clients creating one name in
// different cases at once must still get one database: those that spell it
// as it was made write to it, the others are refused with 13297.
TEST(ConcurrencyTest, NamesDifferingInCaseCreatedAtOnceMakeOneDatabase) {
  DocstoreServer& server = DocstoreServer::Shared();
  Pool pool = NewPool(server.uri(), 16);
  for (int round = 0; round < 8; ++round) {
    const std::string lower = server.FreshDatabaseName("casing");
    std::string upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::string spellings[] = {lower, upper, "C" + lower.substr(1)};
    std::mutex mu;
    std::map<std::string, std::set<std::string>> outcomes;  // spelling -> results
    std::vector<std::thread> threads;
    for (int t = 0; t < 15; ++t) {
      threads.emplace_back([&, t] {
        const std::string& name = spellings[t % 3];
        mongoc_client_t* client = mongoc_client_pool_pop(pool.get());
        bson_error_t error;
        Bson command = J(R"({"insert":"t","documents":[{"n":1}]})");
        const bool ok = mongoc_client_command_simple(client, name.c_str(), command.get(), nullptr,
                                                     nullptr, &error);
        mongoc_client_pool_push(pool.get(), client);
        std::lock_guard lock(mu);
        outcomes[name].insert(ok ? "ok" : std::to_string(error.code));
      });
    }
    for (auto& t : threads) t.join();
    int made = 0;
    for (const auto& name : spellings) {
      SCOPED_TRACE(name);
      const std::set<std::string>& results = outcomes[name];
      ASSERT_EQ(results.size(), 1U) << "one spelling, one outcome";
      if (*results.begin() == "ok") {
        ++made;
      } else {
        EXPECT_EQ(*results.begin(), "13297");
      }
    }
    EXPECT_EQ(made, 1);
  }
}

// An update of one document by _id is worked out before the writer is taken;
// one that another connection's update overtook meanwhile must not be lost.
TEST(ConcurrencyTest, UpdatesByIdAreAtomicAcrossConnections) {
  DocstoreServer& server = DocstoreServer::Shared();
  std::string db = server.FreshDatabaseName("concurrency");
  Pool pool = NewPool(server.uri(), kConnections);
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

// What a write command's reply says: "n=…", "nModified=…" when present, and
// "error=<index>:<code>" for each write error; or the error of one that failed.
std::string Command(mongoc_client_t* client, const std::string& db, const std::string& json) {
  bson_t reply;
  bson_error_t error;
  if (!mongoc_client_command_simple(client, db.c_str(), J(json).get(), nullptr, &reply, &error)) {
    bson_destroy(&reply);
    return std::string("failed: ") + error.message;
  }
  std::string out;
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, "n")) out += fmt::format("n={}", bson_iter_as_int64(&it));
  if (bson_iter_init_find(&it, &reply, "nModified"))
    out += fmt::format(" nModified={}", bson_iter_as_int64(&it));
  bson_iter_t errors;
  if (bson_iter_init_find(&it, &reply, "writeErrors") && bson_iter_recurse(&it, &errors)) {
    while (bson_iter_next(&errors)) {
      bson_iter_t index, code;
      if (bson_iter_recurse(&errors, &index) && bson_iter_find(&index, "index") &&
          bson_iter_recurse(&errors, &code) && bson_iter_find(&code, "code")) {
        out += fmt::format(" error={}:{}", bson_iter_as_int64(&index), bson_iter_as_int64(&code));
      }
    }
  }
  bson_destroy(&reply);
  return out;
}

// The writes/commits counts of serverStatus: their difference is how many
// write transactions shared a commit with another.
int64_t SharedCommits(mongoc_client_t* client) {
  bson_t reply;
  bson_error_t error;
  if (!mongoc_client_command_simple(client, "admin", J(R"({"serverStatus":1})").get(), nullptr,
                                    &reply, &error)) {
    return -1;
  }
  bson_iter_t writes, commits;
  int64_t shared = -1;
  if (bson_iter_init(&writes, &reply) &&
      bson_iter_find_descendant(&writes, "groupCommit.writes", &writes) &&
      bson_iter_init(&commits, &reply) &&
      bson_iter_find_descendant(&commits, "groupCommit.commits", &commits)) {
    shared = bson_iter_as_int64(&writes) - bson_iter_as_int64(&commits);
  }
  bson_destroy(&reply);
  return shared;
}

// Write commands arriving while another holds the writer share its
// transaction; each must be answered exactly as alone, and one that fails,
// wholly or part-way, must take none of the others' writes with it.
TEST(ConcurrencyTest, AFailingWriteLeavesTheWritesItSharedACommitWithCommitted) {
  constexpr int kWriters = 32;
  constexpr int kRounds = 40;
  DocstoreServer& server = DocstoreServer::Shared();
  std::string db = server.FreshDatabaseName("concurrency");
  Pool pool = NewPool(server.uri(), kWriters);
  mongoc_client_t* setup = mongoc_client_pool_pop(pool.get());
  ASSERT_EQ(
      Command(setup, db,
              R"({"createIndexes":"docs","indexes":[{"key":{"k":1},"name":"k_1","unique":true}]})"),
      "");
  ASSERT_EQ(Command(setup, db, R"({"insert":"docs","documents":[{"_id":"taken","k":-1}]})"), "n=1");
  const int64_t shared_before = SharedCommits(setup);

  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      mongoc_client_t* client = mongoc_client_pool_pop(pool.get());
      auto expect = [&](const std::string& json, const std::string& want) {
        std::string got = Command(client, db, json);
        if (got == want) return;
        std::lock_guard lock(mu);
        failures.push_back(json + " -> " + got);
      };
      for (int r = 0; r < kRounds; ++r) {
        const int key = t * 1000 + r;
        // An ordered batch stops at its second document, whose k is taken.
        expect(fmt::format(R"({{"insert":"docs","documents":[{{"_id":{0},"k":{0}}},)"
                           R"({{"_id":{1},"k":-1}},{{"_id":{2},"k":{2}}}]}})",
                           key, -key - 1, -key - 100000),
               "n=1 error=1:11000");
        // A command refused as a whole rolls back its own writes alone.
        expect(fmt::format(R"({{"findAndModify":"docs","query":{{"_id":{}}},)"
                           R"("update":{{"$set":{{"lost":true,"k":-1}}}}}})",
                           key),
               "failed: E11000 duplicate key error collection: " + db +
                   ".docs index: k_1 dup key: { k: -1 }");
        expect(fmt::format(R"({{"update":"docs","updates":[{{"q":{{"_id":{}}},)"
                           R"("u":{{"$set":{{"round":{}}}}}}}]}})",
                           key, r),
               "n=1 nModified=1");
      }
      mongoc_client_pool_push(pool.get(), client);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(failures, std::vector<std::string>{});

  Collection docs(mongoc_client_get_collection(setup, db.c_str(), "docs"));
  Cursor cursor(mongoc_collection_find_with_opts(docs.get(), J("{}").get(), nullptr, nullptr));
  std::set<int64_t> present;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t id, k, round;
    if (bson_iter_init_find(&id, doc, "_id") && BSON_ITER_HOLDS_UTF8(&id)) continue;  // "taken"
    ASSERT_TRUE(bson_iter_init_find(&id, doc, "_id") && bson_iter_init_find(&k, doc, "k") &&
                bson_iter_init_find(&round, doc, "round"))
        << Relaxed(doc);
    ASSERT_EQ(bson_iter_as_int64(&k), bson_iter_as_int64(&id)) << Relaxed(doc);
    ASSERT_EQ(bson_iter_as_int64(&round), bson_iter_as_int64(&id) % 1000) << Relaxed(doc);
    present.insert(bson_iter_as_int64(&id));
  }
  cursor.reset();
  docs.reset();
  std::set<int64_t> written;
  for (int t = 0; t < kWriters; ++t) {
    for (int r = 0; r < kRounds; ++r) written.insert(t * 1000 + r);
  }
  EXPECT_EQ(present, written);
  // Else the run proved nothing about shared commits.
  EXPECT_GT(SharedCommits(setup) - shared_before, 0);
  mongoc_client_pool_push(pool.get(), setup);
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
  Pool pool = NewPool(server.uri(), kReaders + 1);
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
