// Listings kept in memory by one server are never older than what another
// server wrote to the same database (or imported, or reset).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/api/api.h"
#include "tests/support/backend/backend_process.h"
#include "tests/support/backend/http_client.h"
#include "tests/support/docstore/docstore_server.h"

namespace brivantelo {
namespace {

using testing::BackendProcess;
using json = nlohmann::json;

struct Api {
  std::string address;
  std::string profile;

  json Call(std::string_view method, std::string_view target, const std::string& body = {}) const {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!profile.empty()) headers.push_back("X-Profile-Id: " + profile);
    auto res = testing::Request(address, method, target, headers, body);
    EXPECT_TRUE(res) << method << " " << target << ": " << res.error().message();
    if (!res) return {};
    EXPECT_LT(res->status, 300) << method << " " << target << ": " << res->body;
    return res->body.empty() ? json() : json::parse(res->body, nullptr, false);
  }
  std::vector<std::string> ClientNames() const {
    std::vector<std::string> names;
    for (const auto& client : Call("GET", "/api/clients")) names.push_back(client["name"]);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string AddClient(const std::string& name) const {
    return Call("POST", "/api/clients",
                json{{"name", name},
                     {"taxId", "B12345678"},
                     {"address", "Calle Mayor 1"},
                     {"postalCode", "28001"},
                     {"city", "Madrid"},
                     {"country", "España"}}
                    .dump())["id"];
  }
};

class ListingCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* proc : {&a_proc_, &b_proc_}) {
      auto started =
          BackendProcess::Start({.env = {{"MONGODB_URI", testing::DocstoreServer::Shared().uri()},
                                         {"DB_NAME", "listing_cache_test"},
                                         {"SERVER_PORT", "0"}}});
      ASSERT_TRUE(started) << started.error().message();
      *proc = std::move(*started);
    }
    auto a_address = a_proc_->WaitForAddress();
    auto b_address = b_proc_->WaitForAddress();
    ASSERT_TRUE(a_address && b_address);
    a_.address = *a_address;
    b_.address = *b_address;
    const json profile =
        a_.Call("POST", "/api/profiles", testing::ValidProfileBody("Banco de Pruebas SL").dump());
    a_.profile = b_.profile = profile["id"];
  }

  std::unique_ptr<BackendProcess> a_proc_, b_proc_;
  Api a_, b_;
};

TEST_F(ListingCacheTest, WritesThroughAnotherServerAreSeenAtOnce) {
  const std::string kept = a_.AddClient("Cliente Uno SA");
  a_.AddClient("Cliente Dos SA");
  // Kept by both servers from here on.
  ASSERT_EQ(a_.ClientNames(), (std::vector<std::string>{"Cliente Dos SA", "Cliente Uno SA"}));
  ASSERT_EQ(b_.ClientNames(), a_.ClientNames());
  const json backup = a_.Call("GET", "/api/settings/backup");

  struct Row {
    const char* write;
    std::function<void()> through_b;
    std::vector<std::string> listed;
  };
  const Row rows[] = {
      {"create",
       [&] { b_.AddClient("Cliente Tres SA"); },
       {"Cliente Dos SA", "Cliente Tres SA", "Cliente Uno SA"}},
      {"update",
       [&] {
         b_.Call("PUT", "/api/clients/" + kept,
                 json{{"name", "Cliente Cambiado SA"},
                      {"taxId", "B12345678"},
                      {"address", "Calle Mayor 1"},
                      {"postalCode", "28001"},
                      {"city", "Madrid"},
                      {"country", "España"}}
                     .dump());
       },
       {"Cliente Cambiado SA", "Cliente Dos SA", "Cliente Tres SA"}},
      {"delete",
       [&] { b_.Call("DELETE", "/api/clients/" + kept); },
       {"Cliente Dos SA", "Cliente Tres SA"}},
      {"import",
       [&] { b_.Call("POST", "/api/settings/import-backup", backup.dump()); },
       {"Cliente Dos SA", "Cliente Uno SA"}},
      {"reset", [&] { b_.Call("POST", "/api/settings/reset-clients"); }, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.write);
    row.through_b();
    EXPECT_EQ(a_.ClientNames(), row.listed);
    EXPECT_EQ(b_.ClientNames(), row.listed);
  }
}

// A listing made while another server writes must not be kept under the
// stamp of a write whose data it does not hold: with listings made without
// pause on one server, each write through the other is listed right after it.
TEST_F(ListingCacheTest, ListingsRacingWritesAlwaysHoldTheLastWrite) {
  constexpr int kWrites = 60;
  std::atomic<bool> done{false};
  std::vector<std::thread> listers;
  for (int i = 0; i < 3; ++i) {
    listers.emplace_back([&] {
      while (!done.load()) a_.ClientNames();
    });
  }
  for (int i = 0; i < kWrites; ++i) {
    b_.AddClient(fmt::format("Cliente {:02} SA", i));
    EXPECT_EQ(a_.ClientNames().size(), static_cast<size_t>(i + 1)) << "after write " << i;
  }
  done = true;
  for (auto& lister : listers) lister.join();
}

// Listings that wait together share one stamp read, which must have begun
// after each of them arrived: every listing asked for after a write through
// the other server was acknowledged holds it, while many listings are asked
// for at once.
TEST_F(ListingCacheTest, ListingsWaitingTogetherHoldEveryWriteAcknowledgedBefore) {
  constexpr int kWrites = 40;
  constexpr int kListers = 32;
  std::atomic<int> acknowledged{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::vector<std::thread> listers;
  for (int i = 0; i < kListers; ++i) {
    listers.emplace_back([&] {
      while (!done.load()) {
        const int before = acknowledged.load();
        if (a_.ClientNames().size() < static_cast<size_t>(before)) ++stale;
      }
    });
  }
  for (int i = 0; i < kWrites; ++i) {
    b_.AddClient(fmt::format("Cliente {:02} SA", i));
    acknowledged = i + 1;
  }
  done = true;
  for (auto& lister : listers) lister.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(a_.ClientNames().size(), static_cast<size_t>(kWrites));
}

}  // namespace
}  // namespace brivantelo
