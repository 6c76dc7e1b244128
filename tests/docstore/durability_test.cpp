// Acknowledged writes survive kill -9: writers insert documents and
// increment a counter while the server is killed and restarted on the same
// data directory, again and again. After every restart each acknowledged
// insert is present, the counter lies between the acknowledged increments and
// those plus the unanswered attempts, and no document shows half an update.
// With one writer and with sixteen at once, whose writes share commits and
// syncs of the log and go on while it is copied into the database file.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "tests/docstore/mongoc_helpers.h"
#include "tests/support/docstore/docstore_server.h"

namespace brivantelo::docstore_test {
namespace {

using testing::DocstoreProcess;
using testing::TempDir;

constexpr int kCycles = 40;

struct Tally {
  int64_t next_id = 0;          // next document to insert (each writer its own range)
  std::vector<int64_t> acked;   // inserted and acknowledged
  int64_t acked_incs = 0;       // increments acknowledged
  int64_t unanswered_incs = 0;  // increments sent without an answer
};

Client Connect(const std::string& uri) {
  return NewClient(uri +
                   "/?serverSelectionTimeoutMS=2000&socketTimeoutMS=5000&connectTimeoutMS=2000");
}

// Writes until the first failure (the server was killed) or until stop.
void Write(const std::string& uri, Tally* tally, const std::atomic<bool>& stop) {
  Client client = Connect(uri);
  Collection docs(mongoc_client_get_collection(client.get(), "durable", "docs"));
  Collection counters(mongoc_client_get_collection(client.get(), "durable", "counters"));
  Bson counter_query = J(R"({"_id":"c"})");
  Bson counter_update = J(R"({"$inc":{"n":1,"m":1}})");
  Bson upsert = J(R"({"upsert":true})");
  bson_error_t error;
  while (!stop.load()) {
    int64_t id = tally->next_id++;
    Bson doc(bson_new());
    BSON_APPEND_INT64(doc.get(), "_id", id);
    BSON_APPEND_INT64(doc.get(), "a", id);
    BSON_APPEND_INT64(doc.get(), "b", -id);
    if (!mongoc_collection_insert_one(docs.get(), doc.get(), nullptr, nullptr, &error)) return;
    tally->acked.push_back(id);
    // The counter's two fields move together; a torn update would differ.
    if (!mongoc_collection_update_one(counters.get(), counter_query.get(), counter_update.get(),
                                      upsert.get(), nullptr, &error)) {
      ++tally->unanswered_incs;
      return;
    }
    ++tally->acked_incs;
  }
}

void Verify(const std::string& uri, const std::vector<Tally>& tallies) {
  Client client = Connect(uri);
  Collection docs(mongoc_client_get_collection(client.get(), "durable", "docs"));
  Cursor cursor(mongoc_collection_find_with_opts(docs.get(), J("{}").get(),
                                                 J(R"({"sort":{"_id":1}})").get(), nullptr));
  std::vector<int64_t> present;
  const bson_t* d = nullptr;
  while (mongoc_cursor_next(cursor.get(), &d)) {
    bson_iter_t id, a, b;
    ASSERT_TRUE(bson_iter_init_find(&id, d, "_id") && bson_iter_init_find(&a, d, "a") &&
                bson_iter_init_find(&b, d, "b"))
        << Relaxed(d);
    ASSERT_EQ(bson_iter_int64(&a), bson_iter_int64(&id));
    ASSERT_EQ(bson_iter_int64(&b), -bson_iter_int64(&id));
    present.push_back(bson_iter_int64(&id));
  }
  bson_error_t error;
  ASSERT_FALSE(mongoc_cursor_error(cursor.get(), &error)) << error.message;
  size_t lost = 0;
  int64_t acked_incs = 0;
  int64_t unanswered_incs = 0;
  for (const Tally& tally : tallies) {
    for (int64_t id : tally.acked)
      lost += std::binary_search(present.begin(), present.end(), id) ? 0 : 1;
    acked_incs += tally.acked_incs;
    unanswered_incs += tally.unanswered_incs;
  }
  ASSERT_EQ(lost, 0u) << "acknowledged inserts lost";

  Collection counters(mongoc_client_get_collection(client.get(), "durable", "counters"));
  Cursor c(mongoc_collection_find_with_opts(counters.get(), J("{}").get(), nullptr, nullptr));
  int64_t n = 0;
  if (mongoc_cursor_next(c.get(), &d)) {
    bson_iter_t in, im;
    ASSERT_TRUE(bson_iter_init_find(&in, d, "n") && bson_iter_init_find(&im, d, "m"));
    n = bson_iter_as_int64(&in);
    ASSERT_EQ(n, bson_iter_as_int64(&im)) << "torn update: " << Relaxed(d);
  }
  ASSERT_GE(n, acked_incs);
  ASSERT_LE(n, acked_incs + unanswered_incs);
}

class KillNineTest : public ::testing::TestWithParam<int> {};

TEST_P(KillNineTest, AcknowledgedWritesSurvive) {
  const int writers = GetParam();
  TempDir dir("docstore-durability");
  std::string dbpath = dir.path() + "/db";
  std::vector<Tally> tallies(static_cast<size_t>(writers));
  for (int w = 0; w < writers; ++w) tallies[static_cast<size_t>(w)].next_id = w * 1'000'000'000LL;
  std::mt19937 rng(12345);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    auto started = DocstoreProcess::Start({.dbpath = dbpath});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    std::unique_ptr<DocstoreProcess> server = std::move(*started);
    Verify(server->uri(), tallies);
    if (::testing::Test::HasFatalFailure()) return;

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& tally : tallies)
      threads.emplace_back([&, t = &tally] { Write(server->uri(), t, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 120));
    server->Kill();
    stop.store(true);
    for (auto& thread : threads) thread.join();
  }
  auto started = DocstoreProcess::Start({.dbpath = dbpath});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  Verify((*started)->uri(), tallies);
  size_t acked = 0;
  int64_t acked_incs = 0;
  for (const Tally& tally : tallies) {
    acked += tally.acked.size();
    acked_incs += tally.acked_incs;
  }
  EXPECT_GT(acked, static_cast<size_t>(kCycles)) << "the writers hardly wrote";
  std::cout << "durability: " << writers << " writer(s), " << kCycles << " kill -9 cycles, "
            << acked << " acknowledged inserts, " << acked_incs
            << " acknowledged increments, 0 lost\n";
}

INSTANTIATE_TEST_SUITE_P(Writers, KillNineTest, ::testing::Values(1, 16),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("OneWriter")
                                                  : std::to_string(info.param) + "Writers";
                         });

// Reads between writes keep pooled snapshots open; the log must still stay
// bounded while writes go on, fold back into the database file once they
// pause, and what it held must survive kill -9.
TEST(DurabilityTest, TheWriteAheadLogStaysBoundedAndShrinksOnceWritesPause) {
  TempDir dir("docstore-wal-fold");
  std::string dbpath = dir.path() + "/db";
  auto started = DocstoreProcess::Start({.dbpath = dbpath});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  std::unique_ptr<DocstoreProcess> server = std::move(*started);
  const std::string wal = dbpath + "/walfold.sqlite3-wal";
  std::error_code ec;
  auto wal_size = [&] {
    auto size = std::filesystem::file_size(wal, ec);
    return ec ? uintmax_t{0} : size;
  };

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    Client client = Connect(server->uri());
    Collection docs(mongoc_client_get_collection(client.get(), "walfold", "docs"));
    bson_error_t error;
    // Short reads, one after the other: each takes a snapshot that stays
    // current until the next commit.
    while (!stop.load())
      mongoc_collection_estimated_document_count(docs.get(), nullptr, nullptr, nullptr, &error);
  });
  // Of 1 MiB each: three times what the log may keep while writes go on.
  constexpr int kDocs = 192;
  constexpr uintmax_t kBound = 64U << 20;
  uintmax_t largest = 0;
  {
    Client client = Connect(server->uri());
    Collection docs(mongoc_client_get_collection(client.get(), "walfold", "docs"));
    std::string pad(1 << 20, 'x');
    bson_error_t error;
    for (int i = 0; i < kDocs; ++i) {
      Bson doc(bson_new());
      BSON_APPEND_INT32(doc.get(), "_id", i);
      BSON_APPEND_UTF8(doc.get(), "pad", pad.c_str());
      ASSERT_TRUE(mongoc_collection_insert_one(docs.get(), doc.get(), nullptr, nullptr, &error))
          << error.message;
      largest = std::max(largest, wal_size());
    }
  }
  // The log starts over once it passes its bound, which it may overshoot by
  // what comes in before the next look.
  EXPECT_LT(largest, 2 * kBound) << "the log grew with the writes";
  // Reads go on: the fold must not wait for a moment without them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (wal_size() > (1U << 20) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(wal_size(), 1U << 20) << "the log kept its size after the writes";
  stop.store(true);
  reader.join();

  server->Kill();
  started = DocstoreProcess::Start({.dbpath = dbpath});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  Client client = Connect((*started)->uri());
  Collection docs(mongoc_client_get_collection(client.get(), "walfold", "docs"));
  bson_error_t error;
  EXPECT_EQ(mongoc_collection_count_documents(docs.get(), J("{}").get(), nullptr, nullptr, nullptr,
                                              &error),
            kDocs)
      << error.message;
}

}  // namespace
}  // namespace brivantelo::docstore_test
