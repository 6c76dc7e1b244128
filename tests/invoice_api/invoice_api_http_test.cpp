// The invoice and schedule routes over HTTP: the real brivantelo-backend on a
// fresh database of a real docstore.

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

// The shared body with notes, which these tests read back.
json InvoiceBody() {
  json body = testing::InvoiceBody();
  body["notes"] = "Gracias";
  return body;
}

json ScheduleBody(const std::string& start, int interval = 1) {
  json body = InvoiceBody();
  body["name"] = "Mantenimiento";
  body["frequency"] = "weekly";
  body["interval"] = interval;
  body["startDate"] = start;
  body["active"] = true;
  return body;
}

// Midnight UTC `days` days from today (UTC), as RFC 3339.
std::string DaysFromToday(int days) {
  const std::time_t at = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm utc{};
  gmtime_r(&at, &utc);
  return fmt::format("{:04}-{:02}-{:02}T00:00:00Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday);
}

class InvoiceAPITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = Backend::Start().release();
    ASSERT_TRUE(backend_);
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }

  // Each test acts on a profile of its own.
  void SetUp() override {
    profile_ = backend_->CreateProfile(testing::ValidProfileBody("Ana López"))["id"];
  }

  Answer Call(std::string_view method, std::string_view target, const json& body) const {
    return backend_->Call(method, target, body, {ProfileHeader(profile_)});
  }
  Answer Call(std::string_view method, std::string_view target) const {
    return backend_->Call(method, target, kNoBody, {ProfileHeader(profile_)});
  }

  json CreateInvoice(const json& body = InvoiceBody()) const {
    const Answer created = Call("POST", "/api/invoices", body);
    EXPECT_EQ(created.status, 201) << created.raw;
    return created.body;
  }

  static Backend* backend_;
  std::string profile_;
};

Backend* InvoiceAPITest::backend_ = nullptr;

TEST_F(InvoiceAPITest, CreatedInvoiceAnswersItsResponseForm) {
  json body = InvoiceBody();
  body["issueDate"] = "2025-03-05T23:30:00+01:00";
  body["scheduledFor"] = "2025-03-05";
  body["creationKey"] = "schedule:forged";
  body["revision"] = 9;
  const json invoice = CreateInvoice(body);

  EXPECT_EQ(invoice["number"], "F-00001");
  EXPECT_EQ(invoice["profileId"], profile_);
  EXPECT_EQ(invoice["issueDate"], "2025-03-05");  // in the offset the date was sent with
  EXPECT_EQ(invoice["dueDate"], "2025-03-05");
  EXPECT_EQ(invoice["status"], "issued");
  EXPECT_EQ(invoice["grandTotal"], 242);
  EXPECT_EQ(invoice["lines"][0]["lineTotal"], 242);
  EXPECT_EQ(invoice["emitter"]["name"], "Ana López");
  EXPECT_EQ(invoice["pdfFilename"], "invoice_" + invoice["id"].get<std::string>() + ".pdf");
  EXPECT_EQ(invoice["createdAt"].get<std::string>().size(), 10u) << invoice["createdAt"];
  for (const char* hidden :
       {"revision", "needsPDF", "originalPDF", "creationKey", "scheduledFor", "pdfStatus"}) {
    EXPECT_FALSE(invoice.contains(hidden)) << hidden;
  }
  const std::vector<std::string> keys = {
      "id",          "profileId", "number",   "series",      "sequence",
      "issueDate",   "dueDate",   "status",   "emitter",     "client",
      "billingUnit", "lines",     "subtotal", "vatAmount",   "withholdingAmount",
      "grandTotal",  "notes",     "currency", "pdfFilename", "createdAt",
      "updatedAt"};
  std::vector<std::string> order;
  for (const auto& [key, value] : invoice.items()) order.push_back(key);
  std::ranges::sort(order);
  std::vector<std::string> expected = keys;
  std::ranges::sort(expected);
  EXPECT_EQ(order, expected);
  const Answer raw = Call("GET", testing::Path("invoices", invoice["id"].get<std::string>()));
  EXPECT_TRUE(raw.raw.starts_with(R"({"id":")")) << raw.raw;
  EXPECT_EQ(raw.body, invoice);
}

TEST_F(InvoiceAPITest, StatusCodesFollowTheKindOfOperation) {
  const json invoice = CreateInvoice();
  const std::string path = testing::Path("invoices", invoice["id"].get<std::string>());
  const std::string other = backend_->CreateProfile(testing::ValidProfileBody("Otra SL"))["id"];
  json no_client = InvoiceBody();
  no_client.erase("client");

  struct Row {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    std::string profile;
    int status;
    std::string error;
  };
  const Row rows[] = {
      {"create without body", "POST", "/api/invoices", "", profile_, 400, ""},
      {"create refused", "POST", "/api/invoices", no_client.dump(), profile_, 400,
       "client name is required"},
      {"create for an unknown profile", "POST", "/api/invoices", InvoiceBody().dump(),
       "0123456789abcdef01234567", 400, "profile not found"},
      {"read of another profile", "GET", path, "", other, 404, "invoice not found"},
      {"read of a malformed id", "GET", "/api/invoices/abc", "", profile_, 404,
       "the provided hex string is not a valid ObjectID"},
      {"update of another profile", "PUT", path, InvoiceBody().dump(), other, 400,
       "invoice not found"},
      {"update with a bad body", "PUT", path, "{", profile_, 400, ""},
      {"only an overdue status", "PUT", path, R"({"status":"overdue"})", profile_, 400,
       "estado de factura no válido"},
      {"a status and an empty list is a full update", "PUT", path,
       R"({"status":"paid","lines":[]})", profile_, 400, "client name is required"},
      {"pdf of another profile", "GET", path + "/pdf", "", other, 404, "invoice not found"},
      {"duplicate of another profile", "POST", path + "/duplicate", "", other, 400,
       "invoice not found"},
      {"delete of another profile", "DELETE", path, "", other, 404, "invoice not found"},
      {"list of an unknown profile", "GET", "/api/invoices", "", "0123456789abcdef01234567", 500,
       "profile not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Answer answer = backend_->Call(row.method, row.target, std::string_view(row.body),
                                         {ProfileHeader(row.profile)});
    EXPECT_EQ(answer.status, row.status) << answer.raw;
    if (row.error.empty()) {
      EXPECT_FALSE(answer.Error().empty()) << answer.raw;
    } else {
      EXPECT_EQ(answer.Error(), row.error);
    }
  }
  // None of the refusals touched the invoice.
  EXPECT_EQ(Call("GET", path).body, invoice);
}

TEST_F(InvoiceAPITest, UpdatesDuplicatesAndDeletion) {
  const json invoice = CreateInvoice();
  const std::string id = invoice["id"];
  const std::string path = testing::Path("invoices", id);
  // Listed before and after each change: the listing never shows a state
  // that an earlier listing wrote.
  const auto expect_listed = [&](const json& answer) {
    const Answer listed = Call("GET", "/api/invoices");
    ASSERT_EQ(listed.body.size(), 1u) << listed.raw;
    EXPECT_EQ(listed.body[0], answer);
  };
  expect_listed(invoice);

  // A status alone changes only the status.
  Answer paid = Call("PUT", path, json{{"status", "paid"}});
  ASSERT_EQ(paid.status, 200) << paid.raw;
  EXPECT_EQ(paid.body["status"], "paid");
  EXPECT_EQ(paid.body["lines"], invoice["lines"]);
  expect_listed(paid.body);

  // A full update replaces the content and keeps the number; no status
  // makes it issued again.
  json body = InvoiceBody();
  body["lines"][0]["quantity"] = 1;
  body["number"] = "X-1";
  const Answer updated = Call("PUT", path, body);
  ASSERT_EQ(updated.status, 200) << updated.raw;
  EXPECT_EQ(updated.body["number"], "F-00001");
  EXPECT_EQ(updated.body["grandTotal"], 121);
  EXPECT_EQ(updated.body["status"], "issued");
  // Dates left out of a full update are stored as zero.
  EXPECT_EQ(updated.body["issueDate"], "0001-01-01");
  EXPECT_EQ(updated.body["dueDate"], "");
  expect_listed(updated.body);

  const Answer copy = Call("POST", path + "/duplicate");
  ASSERT_EQ(copy.status, 201) << copy.raw;
  EXPECT_EQ(copy.body["number"], "F-00002");
  EXPECT_EQ(copy.body["lines"], updated.body["lines"]);
  EXPECT_NE(copy.body["id"], id);

  const Answer deleted = Call("DELETE", path);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, json({{"message", "invoice deleted"}}));
  EXPECT_EQ(Call("GET", path).status, 404);
  EXPECT_EQ(Call("DELETE", path).status, 404);

  const Answer listed = Call("GET", "/api/invoices");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0],
            Call("GET", testing::Path("invoices", copy.body["id"].get<std::string>())).body);
}

TEST_F(InvoiceAPITest, PDFIsShownInPlaceOrOfferedAsADownload) {
  const json invoice = CreateInvoice();
  const std::string path = testing::Path("invoices", invoice["id"].get<std::string>());
  struct Row {
    std::string suffix;
    std::string disposition;
  };
  for (const Row& row : {Row{"/pdf", "inline; filename=invoice_F-00001.pdf"},
                         Row{"/pdf/download", "attachment; filename=invoice_F-00001.pdf"}}) {
    SCOPED_TRACE(row.suffix);
    auto answer =
        testing::Request(backend_->address(), "GET", path + row.suffix, {ProfileHeader(profile_)});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->Header("Content-Type"), "application/pdf");
    EXPECT_EQ(answer->Header("Content-Disposition"), row.disposition);
    EXPECT_TRUE(answer->body.starts_with("%PDF-"));
  }
  EXPECT_EQ(Call("GET", "/api/invoices/0123456789abcdef01234567/pdf").status, 404);
}

TEST_F(InvoiceAPITest, ListingFirstCreatesTheInvoicesOfDueSchedules) {
  const Answer schedule = Call("POST", "/api/invoice-schedules", ScheduleBody(DaysFromToday(-20)));
  ASSERT_EQ(schedule.status, 201) << schedule.raw;
  EXPECT_EQ(schedule.body["nextRunDate"], DaysFromToday(-20));
  EXPECT_EQ(schedule.body["endDate"], "0001-01-01T00:00:00Z");
  const std::string path =
      testing::Path("invoice-schedules", schedule.body["id"].get<std::string>());
  CreateInvoice();

  const Answer listed = Call("GET", "/api/invoices");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  // Runs of days -20, -13 and -6, made today, are issued today.
  ASSERT_EQ(listed.body.size(), 4u);
  for (const json& invoice : listed.body) {
    EXPECT_EQ(invoice["issueDate"], DaysFromToday(0).substr(0, 10)) << invoice["number"];
  }

  const Answer stored = Call("GET", path);
  EXPECT_EQ(stored.body["nextRunDate"], DaysFromToday(1));
  EXPECT_NE(stored.body["lastRunAt"], "0001-01-01T00:00:00Z");
  // A second listing finds nothing due.
  EXPECT_EQ(Call("GET", "/api/invoices").body.size(), 4u);
}

TEST_F(InvoiceAPITest, AScheduleWhoseInvoicesAreRefusedFailsTheListings) {
  json body = ScheduleBody(DaysFromToday(-3));
  body["client"].erase("address");
  const Answer schedule = Call("POST", "/api/invoice-schedules", body);
  ASSERT_EQ(schedule.status, 201) << schedule.raw;
  const std::string path =
      testing::Path("invoice-schedules", schedule.body["id"].get<std::string>());

  for (const char* listing : {"/api/invoices", "/api/invoice-schedules"}) {
    SCOPED_TRACE(listing);
    const Answer listed = Call("GET", listing);
    EXPECT_EQ(listed.status, 500);
    EXPECT_EQ(listed.Error(), "client address is required");
  }
  const Answer run = Call("POST", path + "/generate-due");
  EXPECT_EQ(run.status, 400);
  EXPECT_EQ(run.Error(), "client address is required");

  json fixed = body;
  fixed["client"]["address"] = "Calle Mayor 1";
  ASSERT_EQ(Call("PUT", path, fixed).status, 200);
  EXPECT_EQ(Call("GET", "/api/invoices").body.size(), 1u);
}

TEST_F(InvoiceAPITest, ScheduleRoutes) {
  json inactive = ScheduleBody(DaysFromToday(-30));
  inactive.erase("active");
  const Answer created = Call("POST", "/api/invoice-schedules", inactive);
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_EQ(created.body["active"], false);
  EXPECT_EQ(created.body["status"], "issued");
  EXPECT_EQ(created.body["currency"], "EUR");
  const std::string id = created.body["id"];
  const std::string path = testing::Path("invoice-schedules", id);

  // Inactive: the listing runs nothing.
  Answer listed = Call("GET", "/api/invoice-schedules");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0], created.body);
  EXPECT_EQ(Call("GET", "/api/invoices").body, json::array());

  // Moved on and given an end date: the run makes the periods up to it.
  json update = ScheduleBody(DaysFromToday(-30));
  update["endDate"] = DaysFromToday(-16);
  update["name"] = "  Semanal ";
  const Answer updated = Call("PUT", path, update);
  ASSERT_EQ(updated.status, 200) << updated.raw;
  EXPECT_EQ(updated.body["name"], "Semanal");
  EXPECT_EQ(updated.body["endDate"], DaysFromToday(-16));

  const Answer run = Call("POST", path + "/generate-due");
  ASSERT_EQ(run.status, 200) << run.raw;
  EXPECT_EQ(run.body["generatedCount"], 3);  // days -30, -23 and -16
  EXPECT_EQ(run.body["schedule"]["active"], false);
  EXPECT_EQ(run.body["schedule"]["nextRunDate"], DaysFromToday(-9));
  EXPECT_EQ(Call("GET", path).body, run.body["schedule"]);
  EXPECT_EQ(Call("GET", "/api/invoices").body.size(), 3u);

  const Answer again = Call("POST", path + "/generate-due");
  EXPECT_EQ(again.body["generatedCount"], 0);

  struct Row {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string error;
  };
  json no_interval = ScheduleBody(DaysFromToday(0));
  no_interval.erase("interval");
  const Row rows[] = {
      {"create refused", "POST", "/api/invoice-schedules", no_interval.dump(), 400,
       "interval must be greater than 0"},
      {"create with a bare date", "POST", "/api/invoice-schedules",
       R"({"name":"x","startDate":"2025-03-01"})", 400, "client name is required"},
      {"interval of 2^31 - 1 weeks", "POST", "/api/invoice-schedules",
       ScheduleBody(DaysFromToday(0), 2147483647).dump(), 400,
       "interval must be at most 520 weeks"},
      {"start in year 1", "POST", "/api/invoice-schedules",
       ScheduleBody("0001-01-02T00:00:00Z").dump(), 400, "start date must be 2000-01-01 or later"},
      {"read unknown", "GET", "/api/invoice-schedules/0123456789abcdef01234567", "", 404,
       "invoice schedule not found"},
      {"read malformed", "GET", "/api/invoice-schedules/xyz", "", 404,
       "the provided hex string is not a valid ObjectID"},
      {"update refused", "PUT", path, R"({"name":"x"})", 400, "client name is required"},
      {"run unknown", "POST", "/api/invoice-schedules/0123456789abcdef01234567/generate-due", "",
       400, "invoice schedule not found"},
      {"delete unknown", "DELETE", "/api/invoice-schedules/0123456789abcdef01234567", "", 404,
       "invoice schedule not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Answer answer = backend_->Call(row.method, row.target, std::string_view(row.body),
                                         {ProfileHeader(profile_)});
    EXPECT_EQ(answer.status, row.status) << answer.raw;
    if (!row.error.empty()) {
      EXPECT_EQ(answer.Error(), row.error);
    }
  }

  const Answer deleted = Call("DELETE", path);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, json({{"message", "invoice schedule deleted"}}));
  EXPECT_EQ(Call("GET", "/api/invoice-schedules").body, json::array());
  EXPECT_EQ(Call("GET", "/api/invoices").body.size(), 3u);  // its invoices stay
}

// What GET answers can be sent back with PUT as it is: every date in the
// form the API writes it is read again, and saving it back changes nothing.
TEST_F(InvoiceAPITest, WhatIsReadCanBeSavedBackUnchanged) {
  json budget = InvoiceBody();
  budget["validUntil"] = "2026-06-30T00:00:00Z";
  json schedule = ScheduleBody("2030-01-31T00:00:00Z");
  schedule["frequency"] = "monthly";
  schedule["endDate"] = "2031-01-31T00:00:00Z";
  struct Row {
    const char* name;
    std::string resource;
    json body;
  };
  const Row rows[] = {
      {"invoice", "invoices", InvoiceBody()},
      {"budget", "budgets", budget},
      {"schedule", "invoice-schedules", schedule},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Answer created = Call("POST", "/api/" + row.resource, row.body);
    ASSERT_EQ(created.status, 201) << created.raw;
    const std::string path = testing::Path(row.resource, created.body["id"].get<std::string>());
    const Answer read = Call("GET", path);
    ASSERT_EQ(read.status, 200) << read.raw;
    const Answer saved = Call("PUT", path, read.body);
    ASSERT_EQ(saved.status, 200) << saved.raw;
    json before = read.body;
    json after = Call("GET", path).body;
    if (row.resource != "invoices") {  // a timestamp there, a date for invoices
      before.erase("updatedAt");
      after.erase("updatedAt");
    }
    EXPECT_EQ(after, before);
  }

  // An invoice without a due date answers it empty, and takes it back so.
  const json invoice = CreateInvoice();
  const std::string path = testing::Path("invoices", invoice["id"].get<std::string>());
  json cleared = invoice;
  cleared["dueDate"] = "";
  ASSERT_EQ(Call("PUT", path, cleared).status, 200);
  const json read = Call("GET", path).body;
  EXPECT_EQ(read["dueDate"], "");
  const Answer saved = Call("PUT", path, read);
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.body, read);
}

TEST(InvoiceStartupTest, StartUpRunsTheDueSchedulesOfEveryProfile) {
  std::string database;
  std::string schedule_path;
  std::string profile;
  {
    const auto first = Backend::Start();
    ASSERT_TRUE(first);
    database = first->database();
    profile = first->CreateProfile(testing::ValidProfileBody("Ana López"))["id"];
    const Answer created = first->Call("POST", "/api/invoice-schedules",
                                       ScheduleBody(DaysFromToday(-8)), {ProfileHeader(profile)});
    ASSERT_EQ(created.status, 201) << created.raw;
    schedule_path = testing::Path("invoice-schedules", created.body["id"].get<std::string>());
  }
  const auto second = Backend::Start({{"DB_NAME", database}});
  ASSERT_TRUE(second);
  // Reading one schedule runs nothing: the start-up pass moved it on.
  const Answer stored = second->Call("GET", schedule_path, kNoBody, {ProfileHeader(profile)});
  ASSERT_EQ(stored.status, 200) << stored.raw;
  EXPECT_EQ(stored.body["nextRunDate"], DaysFromToday(6));
}

TEST(InvoiceWithoutPDFTest, AnInvoiceWhosePDFCannotBeWrittenHasNoFileName) {
  const auto backend = Backend::Start({{"PDF_OUTPUT_DIR", "/dev/null/pdfs"}});
  ASSERT_TRUE(backend);
  const std::string profile = backend->CreateProfile(testing::ValidProfileBody("Ana López"))["id"];
  const Answer created =
      backend->Call("POST", "/api/invoices", InvoiceBody(), {ProfileHeader(profile)});
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_FALSE(created.body.contains("pdfFilename")) << created.raw;
  const std::string path = testing::Path("invoices", created.body["id"].get<std::string>());
  const Answer pdf = backend->Call("GET", path + "/pdf", kNoBody, {ProfileHeader(profile)});
  EXPECT_EQ(pdf.status, 404);
  EXPECT_FALSE(pdf.Error().empty()) << pdf.raw;
}

}  // namespace
}  // namespace brivantelo
