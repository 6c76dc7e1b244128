// The invoice report over HTTP: the real brivantelo-backend on a fresh
// database of a real docstore, running in UTC so that "today" is the test's.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/support/api/api.h"
#include "tests/support/backend/http_client.h"

namespace brivantelo {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::Backend;
using testing::ProfileHeader;

constexpr std::string_view kNoBody;
constexpr std::string_view kNoProfile = "Selecciona un perfil para consultar sus facturas.";
constexpr std::string_view kBadFilter =
    "Revisa las fechas, el cliente, el estado y el importe del informe.";

std::string DaysFromToday(int days) {
  const std::time_t at = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm utc{};
  gmtime_r(&at, &utc);
  return fmt::format("{:04}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

struct Sale {
  std::string client;
  std::string tax_id;
  double amount;
  std::string currency;
  std::string issued;  // YYYY-MM-DD
  std::string due;     // YYYY-MM-DD, "" for the issue date
  std::string status = "issued";
};

class InvoiceReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = Backend::Start({{"TZ", "UTC"}}).release();
    ASSERT_TRUE(backend_);
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }

  void SetUp() override {
    profile_ = backend_->CreateProfile(testing::ValidProfileBody("Ana López"))["id"];
  }

  // Creates the invoice and returns its number.
  std::string Sell(const Sale& sale) const {
    json body = {
        {"client",
         {{"name", sale.client},
          {"taxId", sale.tax_id},
          {"address", "Calle Mayor 1"},
          {"city", "Madrid"},
          {"postalCode", "28001"},
          {"country", "España"}}},
        {"lines", {{{"description", "Servicio"}, {"quantity", 1}, {"unitPrice", sale.amount}}}},
        {"currency", sale.currency},
        {"status", sale.status},
        {"issueDate", sale.issued + "T00:00:00Z"}};
    if (!sale.due.empty()) body["dueDate"] = sale.due + "T00:00:00Z";
    const Answer created = backend_->Call("POST", "/api/invoices", body, {ProfileHeader(profile_)});
    EXPECT_EQ(created.status, 201) << created.raw;
    return created.body.value("number", "");
  }

  Answer Report(std::string_view query = "") const {
    return backend_->Call("GET", fmt::format("/api/reports/invoices{}", query), kNoBody,
                          {ProfileHeader(profile_)});
  }

  // The numbers of the report's items, in order.
  std::vector<std::string> Numbers(std::string_view query) const {
    const Answer answer = Report(query);
    EXPECT_EQ(answer.status, 200) << answer.raw;
    std::vector<std::string> numbers;
    for (const json& item : answer.body["items"]) numbers.push_back(item["number"]);
    return numbers;
  }

  static Backend* backend_;
  std::string profile_;
};

Backend* InvoiceReportTest::backend_ = nullptr;

TEST_F(InvoiceReportTest, SumsCentsPerCurrencyAndRanksClientGroups) {
  const std::string a = Sell({"Ana", "b-12.345.678", 0.10, "eur ", "2025-01-10", ""});
  const std::string b = Sell({"ANA SL", "B12345678", 0.20, "EUR", "2025-01-20", "2025-02-20"});
  const std::string c = Sell({"  pedro   GÓMEZ ", "", 5, "usd", "2025-02-01", ""});
  const std::string d = Sell({"Pedro Gómez", "", 7, "USD", "2025-02-05", "", "paid"});
  const std::string e = Sell({"Zeta", "Z1", 3, "EUR", "2025-01-15", ""});

  const Answer answer = Report();
  ASSERT_EQ(answer.status, 200) << answer.raw;
  EXPECT_EQ(answer.body["totals"], json::parse(R"([
      {"currency":"EUR","count":3,"amount":3.3},
      {"currency":"USD","count":2,"amount":12}])"));
  EXPECT_EQ(answer.body["ranking"], json::parse(R"([
      {"currency":"EUR","count":1,"amount":3,"client":{"name":"Zeta","taxId":"Z1"}},
      {"currency":"EUR","count":2,"amount":0.3,"client":{"name":"ANA SL","taxId":"B12345678"}},
      {"currency":"USD","count":2,"amount":12,"client":{"name":"Pedro Gómez","taxId":""}}])"));

  const json& items = answer.body["items"];
  ASSERT_EQ(items.size(), 5u);
  std::vector<std::string> numbers;
  for (const json& item : items) numbers.push_back(item["number"]);
  EXPECT_EQ(numbers, (std::vector<std::string>{d, c, b, e, a}));  // newest first
  const json& first = items[2];
  EXPECT_EQ(first["profileId"], profile_);
  EXPECT_EQ(first["client"], json({{"name", "ANA SL"}, {"taxId", "B12345678"}}));
  EXPECT_EQ(first["issueDate"], "2025-01-20");
  EXPECT_EQ(first["dueDate"], "2025-02-20");
  EXPECT_EQ(first["status"], "issued");
  EXPECT_EQ(first["currency"], "EUR");
  EXPECT_EQ(first["grandTotal"], 0.2);
  EXPECT_EQ(items[0]["status"], "paid");
  EXPECT_EQ(items[1]["currency"], "USD");

  // The answer's exact text: key order, number forms, UTF-8 as is.
  const auto item = [&](size_t at, std::string_view number, std::string_view client,
                        std::string_view issued, std::string_view status, std::string_view currency,
                        std::string_view total) {
    return fmt::format(R"({{"id":"{}","number":"{}","profileId":"{}","client":{},"issueDate":"{}",)"
                       R"("dueDate":"{}","status":"{}","currency":"{}","grandTotal":{}}})",
                       items[at]["id"].get<std::string>(), number, profile_, client, issued,
                       items[at]["dueDate"].get<std::string>(), status, currency, total);
  };
  EXPECT_EQ(
      answer.raw,
      R"({"items":[)" +
          item(0, d, R"({"name":"Pedro Gómez","taxId":""})", "2025-02-05", "paid", "USD", "7") +
          "," +
          item(1, c, R"({"name":"  pedro   GÓMEZ ","taxId":""})", "2025-02-01", "issued", "USD",
               "5") +
          "," +
          item(2, b, R"({"name":"ANA SL","taxId":"B12345678"})", "2025-01-20", "issued", "EUR",
               "0.2") +
          "," + item(3, e, R"({"name":"Zeta","taxId":"Z1"})", "2025-01-15", "issued", "EUR", "3") +
          "," +
          item(4, a, R"({"name":"Ana","taxId":"b-12.345.678"})", "2025-01-10", "issued", "EUR",
               "0.1") +
          R"(],"totals":[{"currency":"EUR","count":3,"amount":3.3},)"
          R"({"currency":"USD","count":2,"amount":12}],)"
          R"("ranking":[{"currency":"EUR","count":1,"amount":3,"client":{"name":"Zeta","taxId":"Z1"}},)"
          R"({"currency":"EUR","count":2,"amount":0.3,"client":{"name":"ANA SL","taxId":"B12345678"}},)"
          R"({"currency":"USD","count":2,"amount":12,"client":{"name":"Pedro Gómez","taxId":""}}]})");
}

TEST_F(InvoiceReportTest, FiltersByPeriodStatusClientAndMinimum) {
  const std::string yesterday = DaysFromToday(-1), today = DaysFromToday(0);
  const std::string overdue = Sell({"Ana", "A1", 100, "EUR", "2025-01-10", yesterday});
  const std::string due_today = Sell({"Beatriz", "B2", 100.01, "EUR", "2025-01-20", today});
  const std::string paid = Sell({"Carlos", "C3", 50, "EUR", "2025-02-01", yesterday, "paid"});

  struct Row {
    std::string name;
    std::string query;
    std::vector<std::string> numbers;
  };
  const Row rows[] = {
      {"period", "?from=2025-01-15&to=2025-01-31", {due_today}},
      {"from alone", "?from=2025-01-20", {paid, due_today}},
      {"to includes its day", "?to=2025-01-10", {overdue}},
      {"paid", "?status=paid", {paid}},
      {"issued", "?status=issued", {due_today, overdue}},
      {"overdue: issued and due before today", "?status=overdue", {overdue}},
      {"client name, any case", "?client=beaTRIZ", {due_today}},
      {"client tax id", "?client=c3", {paid}},
      {"client with spaces around", "?client=%20%20carl", {paid}},
      {"minimum is exclusive", "?min=100", {due_today}},
      {"negative minimum", "?min=-1", {paid, due_today, overdue}},
      {"nothing matches", "?client=nadie", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Numbers(row.query), row.numbers);
  }
}

TEST_F(InvoiceReportTest, RefusalsAndFailures) {
  const std::string other = backend_->CreateProfile(testing::ValidProfileBody("Vacía SL"))["id"];
  struct Row {
    std::string name;
    std::string query;
    std::vector<std::string> headers;
    int status;
    std::string error;
  };
  const Row rows[] = {
      {"no header", "?profileId=" + profile_, {}, 400, std::string(kNoProfile)},
      {"blank header", "", {"X-Profile-Id:   "}, 400, std::string(kNoProfile)},
      {"two headers",
       "",
       {ProfileHeader(profile_), ProfileHeader(profile_)},
       400,
       std::string(kNoProfile)},
      {"nil id", "", {ProfileHeader("000000000000000000000000")}, 400, std::string(kNoProfile)},
      {"malformed id", "", {ProfileHeader("xyz")}, 400, std::string(kNoProfile)},
      {"the query parameter is not a filter",
       "?profileId=" + profile_,
       {ProfileHeader(profile_)},
       400,
       std::string(kBadFilter)},
      {"reversed period",
       "?from=2025-02-01&to=2025-01-01",
       {ProfileHeader(profile_)},
       400,
       std::string(kBadFilter)},
      {"repeated",
       "?status=paid&status=paid",
       {ProfileHeader(profile_)},
       400,
       std::string(kBadFilter)},
      {"empty value", "?client=", {ProfileHeader(profile_)}, 400, std::string(kBadFilter)},
      {"malformed escape", "?client=%zz", {ProfileHeader(profile_)}, 400, std::string(kBadFilter)},
      {"malformed escape without a profile", "?client=%zz", {}, 400, std::string(kNoProfile)},
      {"unknown profile",
       "",
       {ProfileHeader("0123456789abcdef01234567")},
       404,
       "El perfil no está disponible."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Answer answer =
        backend_->Call("GET", "/api/reports/invoices" + row.query, kNoBody, row.headers);
    EXPECT_EQ(answer.status, row.status) << answer.raw;
    EXPECT_EQ(answer.Error(), row.error);
  }

  const Answer empty =
      backend_->Call("GET", "/api/reports/invoices", kNoBody, {"X-Profile-Id:  " + other + "  "});
  EXPECT_EQ(empty.status, 200) << empty.raw;
  EXPECT_EQ(empty.raw, R"({"items":[],"totals":[],"ranking":[]})");

  Sell({"Ana", "A1", 1, "EUR", "2025-01-10", ""});
  Sell({"Ana", "A1", 1, "EURO", "2025-01-11", ""});
  const Answer failed = Report();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Error(), "No se pudo calcular el informe de facturas.");
  // Left out by the period, the invoice no longer stops the report.
  EXPECT_EQ(Report("?to=2025-01-10").status, 200);
}

TEST_F(InvoiceReportTest, ALongReportGoesOutWholeAndAFailureInItCutsTheAnswer) {
  Sell({"Ana", "A1", 10, "EUR", "2025-01-10", ""});
  const Answer backup = backend_->Call("GET", "/api/settings/backup");
  ASSERT_EQ(backup.status, 200);
  // The suite's other profiles have invoices of their own in the backup.
  json sold;
  for (const json& invoice : backup.body["invoices"]) {
    if (invoice["profileId"] == profile_) sold = invoice;
  }
  ASSERT_TRUE(sold.is_object());
  // Enough invoices for an answer of more than a megabyte, sent in parts.
  constexpr int kCount = 6000;
  const auto import = [&](std::string_view oldest_currency) {
    json data = backup.body;
    const json base = sold;
    json& invoices = data["invoices"] = json::array();
    for (int i = 0; i < kCount; ++i) {
      json invoice = base;
      invoice["id"] = fmt::format("65{:022x}", i);
      invoice["number"] = fmt::format("F-{:06}", i + 1);
      // Newest first, one day apart: the first clone is the report's last item.
      invoice["issueDate"] = DaysFromToday(i - kCount) + "T00:00:00Z";
      invoice["client"]["name"] = fmt::format("Cliente {}", i % 50);
      invoice["client"]["taxId"] = fmt::format("B{:08}", i % 50);
      if (i == 0) invoice["currency"] = oldest_currency;
      invoice.erase("pdfPath");
      invoices.push_back(std::move(invoice));
    }
    for (json& counter : data["counters"]) counter["value"] = kCount + 1;
    // The PDFs of the one real invoice belong to no clone.
    json assets = json::array();
    for (const json& asset : data["assets"]) {
      if (asset.dump().find("invoice") == std::string::npos) assets.push_back(asset);
    }
    data["assets"] = std::move(assets);
    const Answer imported =
        backend_->Call("POST", "/api/settings/import-backup", std::string_view(data.dump()));
    ASSERT_EQ(imported.status, 200) << imported.raw;
  };

  import("EUR");
  const Answer whole = Report();
  ASSERT_EQ(whole.status, 200);
  ASSERT_GT(whole.raw.size(), 1200000u);
  const json& items = whole.body["items"];
  ASSERT_EQ(items.size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(items[i]["number"], fmt::format("F-{:06}", kCount - i)) << "item " << i;
  }
  const json& totals = whole.body["totals"];
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0]["count"], kCount);
  EXPECT_DOUBLE_EQ(totals[0]["amount"].get<double>(), kCount * sold["grandTotal"].get<double>());
  EXPECT_EQ(whole.body["ranking"].size(), 50u);

  // The bad currency is met after parts of the answer went out: the client
  // sees the connection end inside the body, never a complete answer.
  import("EURO");
  auto cut = testing::Request(backend_->address(), "GET", "/api/reports/invoices",
                              {ProfileHeader(profile_)});
  ASSERT_FALSE(cut) << cut->status;
  EXPECT_EQ(cut.error().message(), "connection closed inside the body");
}

}  // namespace
}  // namespace brivantelo
