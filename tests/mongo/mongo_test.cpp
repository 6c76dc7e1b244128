// The driver wrappers and the stored forms of records against a real database
// server over a real socket.

#include <bson/bson.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/codec/bson.h"
#include "internal/codec/tables.h"
#include "internal/mongo/client.h"
#include "internal/mongo/read_ahead.h"
#include "tests/support/docstore/docstore_server.h"

namespace brivantelo::mongo {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

Document Json(std::string_view text) {
  auto doc = Document::FromJSON(text);
  EXPECT_TRUE(doc) << doc.error().message();
  return doc ? std::move(*doc) : Document();
}

// A loopback port that nothing listens on.
uint16_t ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

class MongoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& server = brivantelo::testing::DocstoreServer::Shared();
    auto pool = Pool::Create(server.uri());
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = std::move(*pool);
    db_ = std::make_unique<Database>(*pool_, server.FreshDatabaseName("mongo"));
  }

  std::vector<std::string> Names(Collection& collection, const Document& filter,
                                 const FindOptions& options = {}) {
    std::vector<std::string> names;
    auto status = collection.Find(ctx_, *filter, options, [&](const bson_t& doc) -> base::Status {
      bson_iter_t iter;
      if (bson_iter_init_find(&iter, &doc, "name"))
        names.emplace_back(bson_iter_utf8(&iter, nullptr));
      return {};
    });
    EXPECT_TRUE(status) << status.error().message();
    return names;
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Database> db_;
};

TEST(PoolTest, CreateParsesTheURIWithoutConnecting) {
  EXPECT_TRUE(Pool::Create("mongodb://127.0.0.1:" + std::to_string(ClosedPort())));
  auto bad = Pool::Create("http://127.0.0.1:27017");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message().empty());
}

TEST(PoolTest, PingHonoursTheDeadline) {
  auto pool = Pool::Create("mongodb://127.0.0.1:" + std::to_string(ClosedPort()));
  ASSERT_TRUE(pool);
  const auto start = steady_clock::now();
  auto status = (*pool)->Ping(base::Context::Background().WithTimeout(milliseconds(700)), "admin");
  const auto elapsed = steady_clock::now() - start;
  ASSERT_FALSE(status);
  EXPECT_FALSE(status.error().message().empty());
  EXPECT_GE(elapsed, milliseconds(300));  // retried, not given up after one try
  EXPECT_LT(elapsed, milliseconds(5000));

  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  auto refused = (*pool)->Ping(cancelled, "admin");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), base::ErrCanceled));
}

TEST_F(MongoTest, PingAndCommands) {
  EXPECT_TRUE(pool_->Ping(ctx_.WithTimeout(milliseconds(10'000)), db_->name()));
  auto reply = db_->RunCommand(ctx_, *Json(R"({"ping": 1})"));
  ASSERT_TRUE(reply) << reply.error().message();
  bson_iter_t iter;
  ASSERT_TRUE(bson_iter_init_find(&iter, reply->get(), "ok"));
  EXPECT_EQ(bson_iter_as_double(&iter), 1.0);
  EXPECT_FALSE(db_->RunCommand(ctx_, *Json(R"({"noSuchCommand": 1})")));
}

TEST_F(MongoTest, InsertFindCountUpdateDelete) {
  Collection people = db_->collection("people");
  ASSERT_TRUE(
      people.InsertOne(ctx_, *Json(R"({"_id": 1, "name": "Carla", "age": 30, "team": "a"})")));
  ASSERT_TRUE(
      people.InsertMany(ctx_, {Json(R"({"_id": 2, "name": "ana", "age": 25, "team": "a"})"),
                               Json(R"({"_id": 3, "name": "Berta", "age": 41, "team": "b"})"),
                               Json(R"({"_id": 4, "name": "Ána", "age": 19, "team": "b"})")}));
  EXPECT_TRUE(people.InsertMany(ctx_, {}));

  Document all;
  Document by_age = Json(R"({"age": 1})");
  EXPECT_EQ(Names(people, all, {.sort = by_age.get()}),
            (std::vector<std::string>{"Ána", "ana", "Carla", "Berta"}));
  EXPECT_EQ(Names(people, Json(R"({"team": "b"})"), {.sort = by_age.get()}),
            (std::vector<std::string>{"Ána", "Berta"}));
  Document by_age_desc = Json(R"({"age": -1})");
  EXPECT_EQ(Names(people, all, {.sort = by_age_desc.get(), .limit = 2}),
            (std::vector<std::string>{"Berta", "Carla"}));
  Document spanish = Json(R"({"locale": "es", "strength": 1})");
  EXPECT_EQ(
      Names(people, Json(R"({"name": "ANA"})"), {.sort = by_age.get(), .collation = spanish.get()}),
      (std::vector<std::string>{"Ána", "ana"}));

  Document only_name = Json(R"({"name": 1, "_id": 0})");
  auto one = people.FindOne(ctx_, *Json(R"({"_id": 3})"), {.projection = only_name.get()});
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->ToJSON(), R"({ "name" : "Berta" })");
  auto none = people.FindOne(ctx_, *Json(R"({"_id": 99})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto count = people.Count(ctx_, *Json(R"({"team": "a"})"));
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 2);

  auto updated = people.UpdateOne(ctx_, *Json(R"({"_id": 1})"), *Json(R"({"$set": {"age": 31}})"));
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->matched, 1);
  EXPECT_EQ(updated->modified, 1);
  auto missed = people.UpdateOne(ctx_, *Json(R"({"_id": 99})"), *Json(R"({"$set": {"age": 1}})"));
  ASSERT_TRUE(missed);
  EXPECT_EQ(missed->matched, 0);
  auto upserted =
      people.UpdateOne(ctx_, *Json(R"({"_id": 5})"), *Json(R"({"$set": {"name": "Eva"}})"), true);
  ASSERT_TRUE(upserted) << upserted.error().message();
  EXPECT_EQ(upserted->upserted, 1);
  auto many = people.UpdateMany(ctx_, *Json(R"({"team": "b"})"), *Json(R"({"$inc": {"age": 1}})"));
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_EQ(many->matched, 2);
  auto replaced =
      people.ReplaceOne(ctx_, *Json(R"({"_id": 5})"), *Json(R"({"name": "Eva", "age": 50})"));
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(replaced->matched, 1);

  auto deleted_one = people.DeleteOne(ctx_, *Json(R"({"team": "b"})"));
  ASSERT_TRUE(deleted_one) << deleted_one.error().message();
  EXPECT_EQ(*deleted_one, 1);
  auto deleted_none = people.DeleteOne(ctx_, *Json(R"({"_id": 99})"));
  ASSERT_TRUE(deleted_none);
  EXPECT_EQ(*deleted_none, 0);
  auto deleted_many = people.DeleteMany(ctx_, *Json(R"({"age": {"$gte": 30}})"));
  ASSERT_TRUE(deleted_many) << deleted_many.error().message();
  EXPECT_EQ(*deleted_many, 2);
  EXPECT_EQ(*people.Count(ctx_, all), 2);
}

TEST_F(MongoTest, DuplicateKeyIsRecognisable) {
  Collection things = db_->collection("things");
  ASSERT_TRUE(things.InsertOne(ctx_, *Json(R"({"_id": "a"})")));
  auto again = things.InsertOne(ctx_, *Json(R"({"_id": "a"})"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrDuplicateKey)) << again.error().message();
  EXPECT_NE(again.error().message().find("E11000"), std::string::npos) << again.error().message();

  // An ordered insert stops at the duplicate; what came before it stays.
  auto batch = things.InsertMany(
      ctx_, {Json(R"({"_id": "b"})"), Json(R"({"_id": "a"})"), Json(R"({"_id": "c"})")});
  ASSERT_FALSE(batch);
  EXPECT_TRUE(base::Is(batch.error(), ErrDuplicateKey)) << batch.error().message();
  EXPECT_EQ(*things.Count(ctx_, Document()), 2);
}

TEST_F(MongoTest, FindOneAndUpdateWithPipelineUpsert) {
  Collection counters = db_->collection("counters");
  // The next number of a series, never behind a floor: the shape the invoice
  // counter uses.
  Document filter = Json(R"({"_id": "invoices:p:F"})");
  Document pipeline = Json(
      R"({"0": {"$set": {"value": {"$add": [{"$max": [{"$ifNull": ["$value", 0]}, 7]}, 1]}}}})");
  for (int64_t want : {8, 9}) {
    auto after =
        counters.FindOneAndUpdate(ctx_, *filter, *pipeline, {.upsert = true, .return_new = true},
                                  /*update_is_pipeline=*/true);
    ASSERT_TRUE(after) << after.error().message();
    ASSERT_TRUE(after->has_value());
    bson_iter_t iter;
    ASSERT_TRUE(bson_iter_init_find(&iter, (*after)->get(), "value"));
    EXPECT_EQ(bson_iter_as_int64(&iter), want);
  }
  auto before = counters.FindOneAndUpdate(ctx_, *filter, *Json(R"({"$inc": {"value": 10}})"), {});
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_TRUE(before->has_value());
  bson_iter_t iter;
  ASSERT_TRUE(bson_iter_init_find(&iter, (*before)->get(), "value"));
  EXPECT_EQ(bson_iter_as_int64(&iter), 9);

  auto missing = counters.FindOneAndUpdate(ctx_, *Json(R"({"_id": "none"})"),
                                           *Json(R"({"$set": {"value": 1}})"), {});
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
}

TEST_F(MongoTest, CollectionsAggregateRenameDrop) {
  ASSERT_TRUE(db_->CreateCollection(ctx_, "live"));
  Collection live = db_->collection("live");
  ASSERT_TRUE(live.InsertMany(ctx_, {Json(R"({"p": "x", "n": 1})"), Json(R"({"p": "y", "n": 2})"),
                                     Json(R"({"p": "x", "n": 3})")}));

  std::vector<int64_t> seen;
  auto status =
      live.Aggregate(ctx_, *Json(R"({"0": {"$match": {"p": "x"}}, "1": {"$sort": {"n": -1}}})"),
                     [&](const bson_t& doc) -> base::Status {
                       bson_iter_t iter;
                       if (bson_iter_init_find(&iter, &doc, "n"))
                         seen.push_back(bson_iter_as_int64(&iter));
                       return {};
                     });
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(seen, (std::vector<int64_t>{3, 1}));

  ASSERT_TRUE(live.Aggregate(ctx_, *Json(R"({"0": {"$match": {"p": "x"}}, "1": {"$out": "copy"}})"),
                             [](const bson_t&) -> base::Status { return {}; }));
  EXPECT_EQ(*db_->collection("copy").Count(ctx_, Document()), 2);

  ASSERT_TRUE(db_->collection("copy").Rename(ctx_, "live", /*drop_target=*/true));
  auto names = db_->ListCollectionNames(ctx_);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, std::vector<std::string>{"live"});
  EXPECT_EQ(*live.Count(ctx_, Document()), 2);

  ASSERT_TRUE(live.Drop(ctx_));
  auto gone = live.Drop(ctx_);
  if (!gone) {
    EXPECT_TRUE(base::Is(gone.error(), ErrNamespaceNotFound)) << gone.error().message();
  }
  EXPECT_TRUE(db_->ListCollectionNames(ctx_)->empty());
}

TEST_F(MongoTest, CallbackErrorAndCancelledContextStopTheCursor) {
  Collection items = db_->collection("items");
  std::vector<Document> docs;
  for (int i = 0; i < 250; ++i) docs.push_back(Json(R"({"k": 1})"));
  ASSERT_TRUE(items.InsertMany(ctx_, docs));

  int calls = 0;
  const base::Error stop = base::Error::Sentinel("stop");
  auto status = items.Find(ctx_, *Json("{}"), {}, [&](const bson_t&) -> base::Status {
    return ++calls == 3 ? base::Fail(stop) : base::Status{};
  });
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), stop));
  EXPECT_EQ(calls, 3);

  base::Context cancellable = ctx_.WithCancel();
  calls = 0;
  auto cancelled = items.Find(cancellable, *Json("{}"), {}, [&](const bson_t&) -> base::Status {
    if (++calls == 5) cancellable.Cancel();
    return {};
  });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
  EXPECT_EQ(calls, 5);
}

TEST_F(MongoTest, ReadingAheadGivesEachRowOnceInOrderAndStopsLikeFind) {
  Collection items = db_->collection("items");
  // About 2 MB, many replies and batches of rows.
  constexpr int kCount = 6000;
  std::vector<Document> docs;
  for (int i = 0; i < kCount; ++i) {
    docs.emplace_back(
        BCON_NEW("i", BCON_INT32(i), "pad", BCON_UTF8(std::string(300, 'p').c_str())));
  }
  ASSERT_TRUE(items.InsertMany(ctx_, docs));
  const Document sort(BCON_NEW("i", BCON_INT32(1)));
  const FindOptions options{.sort = sort.get(), .batch_size = 700};
  const base::Error stop = base::Error::Sentinel("stop");
  // Rows are the documents' "i"; reading fails at `bad_row`, the caller at
  // `stop_at`. Stretches of about 50 documents, some slow to read, so that
  // the reading threads finish them out of order.
  const auto read = [&](const base::Context& ctx, int bad_row, int stop_at, int& calls) {
    calls = 0;
    return FindReadingAhead<int>(
        items, ctx, *Json("{}"), options,
        [&](const bson_t& doc, int& row) -> base::Status {
          bson_iter_t iter;
          if (!bson_iter_init_find(&iter, &doc, "i")) return base::Fail("no i");
          row = bson_iter_int32(&iter);
          if (row % 997 == 0) std::this_thread::sleep_for(milliseconds(2));
          if (row == bad_row) return base::Fail("unreadable");
          return {};
        },
        [&](const int& row) -> base::Status {
          EXPECT_EQ(row, calls);
          if (++calls == stop_at) return base::Fail(stop);
          return {};
        },
        {.stretch_bytes = 16 * 1024});
  };

  int calls = 0;
  ASSERT_TRUE(read(ctx_, -1, 0, calls));
  EXPECT_EQ(calls, kCount);

  auto stopped = read(ctx_, -1, 3000, calls);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::Is(stopped.error(), stop));
  EXPECT_EQ(calls, 3000);

  auto unreadable = read(ctx_, 4321, 0, calls);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "unreadable");
  EXPECT_EQ(calls, 4321);

  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  auto refused = read(cancelled, -1, 0, calls);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), base::ErrCanceled));
  EXPECT_EQ(calls, 0);

  auto bad = FindReadingAhead<int>(
      items, ctx_, *Json(R"({"$nosuch": 1})"), {},
      [](const bson_t&, int&) -> base::Status { return {}; },
      [](const int&) -> base::Status { return {}; });
  EXPECT_FALSE(bad);
}

TEST_F(MongoTest, ConcurrentOperationsShareThePool) {
  Collection hits = db_->collection("hits");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        Document doc(BCON_NEW("t", BCON_INT32(t), "i", BCON_INT32(i)));
        if (!hits.InsertOne(ctx_, *doc) || !hits.Count(ctx_, *doc)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*hits.Count(ctx_, Document()), 12 * 15);
}

TEST(PoolTest, WaitingForAConnectionEndsWithTheContext) {
  auto& server = brivantelo::testing::DocstoreServer::Shared();
  auto pool = Pool::Create(server.uri() + "/?maxPoolSize=1");
  ASSERT_TRUE(pool) << pool.error().message();
  Collection items((**pool), server.FreshDatabaseName("lease"), "items");
  {
    auto held = (*pool)->Acquire(base::Context::Background());
    ASSERT_TRUE(held);
    const auto start = steady_clock::now();
    auto waited =
        items.Count(base::Context::Background().WithTimeout(milliseconds(200)), Document());
    ASSERT_FALSE(waited);
    EXPECT_TRUE(base::Is(waited.error(), base::ErrDeadlineExceeded)) << waited.error().message();
    EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
  }
  auto counted =
      items.Count(base::Context::Background().WithTimeout(milliseconds(5000)), Document());
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(*counted, 0);
}

TEST_F(MongoTest, RecordsSurviveTheServer) {
  domain::Invoice invoice;
  invoice.Revision = 4;
  invoice.NeedsPDF = true;
  invoice.ID = base::ObjectID::Generate();
  invoice.ProfileID = base::ObjectID::Generate().Hex();
  invoice.Sequence = 1LL << 40;
  invoice.IssueDate = base::Time::FromUnixMilli(1'741'170'000'123);
  invoice.Emitter.ProfileName = "Ana";
  invoice.Lines = {{"Diseño", 1.5, 40, 21, 15, 60, 12.6, 9, 63.6}};
  invoice.GrandTotal = 63.6;
  invoice.OriginalPDF =
      domain::BackupAsset{"invoice-pdf", "r", "a.pdf", "00", std::string("%PDF\0", 5)};

  domain::InvoiceSchedule schedule;
  schedule.ID = base::ObjectID::Generate();
  schedule.Interval = 6'000'000'000;
  schedule.DueDays = 15;
  schedule.NextRunDate = base::Time::FromUnixMilli(1'741'170'000'000);

  Collection invoices = db_->collection("invoices");
  Collection schedules = db_->collection("invoice_schedules");
  ASSERT_TRUE(invoices.InsertOne(ctx_, *codec::ToBSON(invoice)));
  ASSERT_TRUE(schedules.InsertOne(ctx_, *codec::ToBSON(schedule)));

  const bson_oid_t oid = ToOID(invoice.ID);
  Document by_id(BCON_NEW("_id", BCON_OID(&oid)));
  auto stored = invoices.FindOne(ctx_, *by_id);
  ASSERT_TRUE(stored && stored->has_value());
  domain::Invoice back;
  ASSERT_TRUE(codec::FromBSON(***stored, back));
  EXPECT_EQ(back, invoice);

  auto stored_schedule = schedules.FindOne(ctx_, Document());
  ASSERT_TRUE(stored_schedule && stored_schedule->has_value());
  domain::InvoiceSchedule schedule_back;
  ASSERT_TRUE(codec::FromBSON(***stored_schedule, schedule_back));
  EXPECT_EQ(schedule_back, schedule);
  // A zero end date is not stored, so {$exists: false} finds the endless
  // schedule.
  EXPECT_EQ(*schedules.Count(ctx_, *Json(R"({"endDate": {"$exists": false}})")), 1);
}

}  // namespace
}  // namespace brivantelo::mongo
