/*
 * Checks how domain records pass through their two encoded forms: JSON text, and the BSON
 * documents they are stored as. Sample builders supply filled records, which the tests encode,
 * decode and compare, or alter to show which keys are left out, which BSON types are chosen and
 * which inputs are refused. Most cases are table rows that carry a body and either a check of the
 * decoded record or a piece of the expected error message. nlohmann::json and libbson look into
 * the encoded forms directly, so that a fault shared by an encoder and its decoder can still show.
 */
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "internal/base/object_id.h"
#include "internal/codec/bson.h"
#include "internal/codec/json.h"
#include "internal/codec/tables.h"

namespace brivantelo::codec {
namespace {

using namespace domain;

// The result is dereferenced without a look at its error, so pass well-formed literals of 24 hex
// digits here; malformed ids are tested through DecodeJSON instead.
base::ObjectID Id(std::string_view hex) { return *base::ObjectID::FromHex(hex); }
// A moment on the given day of March 2025 at 10:30:15 UTC. The fraction is given in whole
// milliseconds and scaled to nanoseconds, so At(1, 123) passes 123,000,000. Stored dates keep
// milliseconds and no more, so a finer fraction would fail the BSON round trip.
base::Time At(int day, int64_t millis = 0) {
  return base::Time::FromCivil(2025, 3, day, 10, 30, 15, millis * 1'000'000);
}

// The values follow the order in which the fields are declared. Many neighbours are texts, so
// reordering the fields would still compile and put values in the wrong place; change both
// together.
EmitterData SampleEmitter() {
  return {"65f0c0ffee0000000000000a",
          "Estudio Ana",
          "self_employed",
          "Ana Pérez",
          "12345678Z",
          "Calle Mayor 1",
          "Madrid",
          "28001",
          "España",
          "ana@example.com",
          "+34 600",
          "ES9121000418450200051332",
          "/api/assets/logos/a.png",
          "EUR",
          21,
          15};
}
ClientData SampleClientData() {
  return {"65f0c0ffee0000000000000b",
          "Cliente SL",
          "B12345678",
          "Av. Sol 2",
          "Sevilla",
          "41001",
          "España",
          "cliente@example.com"};
}
// The first line has quotes in its text to exercise escaping, and amounts that agree: 10.5 * 40 =
// 420, 21% of it is 88.2, 15% is 63, and 420 + 88.2 - 63 = 445.2. The second has a fraction with
// no exact binary form, 0.1, beside zero rates.
std::vector<InvoiceLine> SampleLines() {
  return {{"Diseño \"web\"", 10.5, 40, 21, 15, 420, 88.2, 63, 445.2},
          {"Hosting", 1, 0.1, 0, 0, 0.1, 0, 0, 0.1}};
}
// The data holds a NUL and a byte that is not UTF-8, so it survives only as bytes, not as text.
// The length 7 is explicit because the literal would otherwise end at the NUL.
BackupAsset SampleAsset() {
  return {"invoice-pdf", "65f0c0ffee0000000000000c", "F-00001.pdf", "ab12",
          std::string("%PDF\0\xff\x01", 7)};
}
Profile SampleProfile() {
  return {Id("65f0c0ffee0000000000000a"),
          "profile-65f0c0ffee0000000000000a",
          "company",
          true,
          "Ana SL",
          "B1",
          "Calle 1",
          "Madrid",
          "28001",
          "España",
          "a@example.com",
          "600",
          "ES91",
          "/api/assets/logos/x.png",
          "EUR",
          21,
          15,
          "F",
          7,
          At(1, 123),
          At(2)};
}
Client SampleClient() {
  return {Id("65f0c0ffee0000000000000b"),
          "65f0c0ffee0000000000000a",
          "Cliente SL",
          "B2",
          "Av. Sol 2",
          "Sevilla",
          "41001",
          "España",
          "c@example.com",
          At(3),
          At(4, 999)};
}
Contact SampleContact() {
  return {Id("65f0c0ffee0000000000000d"),
          "65f0c0ffee0000000000000a",
          "Cliente SL",
          "Luis",
          "CTO",
          "700",
          "l@example.com",
          At(5),
          At(6)};
}
// Revision, NeedsPDF and OriginalPDF keep their defaults here: JSON does not carry them, so a JSON
// round trip of an invoice with them set would not compare equal. Tests of the stored form set
// them on a copy.
Invoice SampleInvoice() {
  Invoice invoice;
  invoice.CreationKey = "budget:65f0c0ffee0000000000000e";
  invoice.ScheduledFor = "2025-03-01";
  invoice.PDFStatus = "ready";
  invoice.ID = Id("65f0c0ffee0000000000000f");
  invoice.ProfileID = "65f0c0ffee0000000000000a";
  invoice.Number = "F-00042";
  invoice.Series = "F";
  invoice.Sequence = 42;
  invoice.IssueDate = At(7);
  invoice.DueDate = At(8);
  invoice.Status = "issued";
  invoice.Emitter = SampleEmitter();
  invoice.Client = SampleClientData();
  invoice.BillingUnit = "hours";
  invoice.Lines = SampleLines();
  // The totals are the sums over SampleLines: 420 + 0.1 for the subtotal and 445.2 + 0.1 for the
  // grand total.
  invoice.Subtotal = 420.1;
  invoice.VATAmount = 88.2;
  invoice.WithholdingAmount = 63;
  invoice.GrandTotal = 445.3;
  invoice.Notes = "Gracias\nSaludos";
  invoice.Currency = "EUR";
  invoice.PDFFilename = "F-00042.pdf";
  invoice.CreatedAt = At(7, 1);
  invoice.UpdatedAt = At(9);
  return invoice;
}
Budget SampleBudget() {
  Budget budget;
  budget.ID = Id("65f0c0ffee00000000000010");
  budget.ProfileID = "65f0c0ffee0000000000000a";
  budget.Number = "PRES-F-00003";
  budget.Series = "PRES-F";
  budget.Sequence = 3;
  budget.IssueDate = At(10);
  budget.ValidUntil = At(20);
  budget.Status = "converted";
  budget.Emitter = SampleEmitter();
  budget.Client = SampleClientData();
  budget.BillingUnit = "days";
  budget.Lines = SampleLines();
  // These amounts do not add up, and need not: the codec carries totals without computing them.
  // Four different values make a mix-up between two fields visible.
  budget.Subtotal = 1;
  budget.VATAmount = 2;
  budget.WithholdingAmount = 3;
  budget.GrandTotal = 4;
  budget.Notes = "n";
  budget.Currency = "EUR";
  budget.ConvertedInvoiceID = "65f0c0ffee0000000000000f";
  budget.ConvertedAt = At(11);
  budget.CreatedAt = At(10);
  budget.UpdatedAt = At(11);
  return budget;
}
InvoiceSchedule SampleSchedule() {
  InvoiceSchedule schedule;
  schedule.ID = Id("65f0c0ffee00000000000011");
  schedule.ProfileID = "65f0c0ffee0000000000000a";
  schedule.Name = "Mantenimiento";
  schedule.Client = SampleClientData();
  schedule.BillingUnit = "service";
  schedule.Lines = SampleLines();
  schedule.Notes = "mensual";
  schedule.Currency = "EUR";
  schedule.Status = "paid";
  schedule.Frequency = "monthly";
  // Beyond the 32-bit maximum of 2,147,483,647, so that the field needs the 64-bit BSON form;
  // StoredTypes relies on this and sets 3 for the 32-bit one.
  schedule.Interval = 5'000'000'000;
  schedule.StartDate = At(1);
  schedule.NextRunDate = At(15);
  schedule.EndDate = At(28);
  schedule.DueDays = 30;
  schedule.LastRunAt = At(14);
  schedule.Active = true;
  schedule.CreatedAt = At(1);
  schedule.UpdatedAt = At(14);
  return schedule;
}

// Reads with the library directly and not through DecodeJSON, so key checks do not depend on the
// record decoder. Malformed text throws, which fails the test.
nlohmann::json ParsedJSON(const std::string& text) { return nlohmann::json::parse(text); }

// Encodes the value, decodes it into a new record and encodes that again. Comparing the records
// finds lost or misread fields; comparing the two texts finds differences that operator== would
// pass over.
template <typename T>
void ExpectJSONRoundTrip(const T& value) {
  const std::string json = ToJSON(value);
  T back;
  // A failed ASSERT leaves this helper but not the test that called it, so the BSON check that
  // follows in a row still runs.
  ASSERT_TRUE(DecodeJSON(json, back)) << json;
  EXPECT_EQ(back, value) << json;
  EXPECT_EQ(ToJSON(back), json);
}

// Goes through the stored form once. The status is kept in a variable so that a failure can print
// the decoder's message.
template <typename T>
void ExpectBSONRoundTrip(const T& value) {
  const mongo::Document doc = ToBSON(value);
  T back;
  auto status = FromBSON(*doc, back);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(back, value) << doc.ToJSON();
}

TEST(RecordCodecTest, EveryRecordRoundTripsThroughBothForms) {
  Invoice invoice_json = SampleInvoice();  // internal state has no JSON form
  // The copy for BSON gets the three fields that JSON leaves out, so the stored form is tested
  // with them set and the JSON form without them.
  Invoice invoice_stored = SampleInvoice();
  invoice_stored.Revision = 3;
  invoice_stored.NeedsPDF = true;
  invoice_stored.OriginalPDF = SampleAsset();

  BackupData backup;
  backup.Scope = "profile";
  backup.ProfileID = "65f0c0ffee0000000000000a";
  backup.Schedules = {SampleSchedule()};
  // These elements are raw JSON texts. The odd spacing and the 12.50 must come back byte for byte,
  // so a codec that parsed and reprinted them would fail the comparison.
  backup.Expenses = {R"({"amount": 12.50, "tags":[ "a" ]})", "3"};
  // An empty list here is written as null and has to be read back as an empty list.
  backup.BankMovements = {};
  backup.Counters = {{"invoices:65f0c0ffee0000000000000a:F", 42}};
  backup.Assets = {SampleAsset()};
  backup.Version = 2;
  backup.ExportedAt = At(12, 5);
  backup.Settings = SampleProfile();
  // Lists also hold a zero record, so that a record's defaults are tested inside a list and not
  // just on their own.
  backup.Profiles = {SampleProfile(), Profile{}};
  backup.Clients = {SampleClient()};
  backup.Contacts = {SampleContact()};
  backup.Invoices = {invoice_json};
  backup.Budgets = {SampleBudget(), Budget{}};

  struct Row {
    const char* name;
    std::function<void()> check;
  };
  // The lambdas that take the invoices and the backup capture them by reference; those objects are
  // declared before the table and outlive it. BackupData and the list of clients are checked in
  // their JSON form alone.
  const Row rows[] = {
      {"Profile",
       [] {
         ExpectJSONRoundTrip(SampleProfile());
         ExpectBSONRoundTrip(SampleProfile());
       }},
      {"zero Profile",
       [] {
         ExpectJSONRoundTrip(Profile{});
         ExpectBSONRoundTrip(Profile{});
       }},
      {"Client",
       [] {
         ExpectJSONRoundTrip(SampleClient());
         ExpectBSONRoundTrip(SampleClient());
       }},
      {"Contact",
       [] {
         ExpectJSONRoundTrip(SampleContact());
         ExpectBSONRoundTrip(SampleContact());
       }},
      {"Invoice",
       [&] {
         ExpectJSONRoundTrip(invoice_json);
         ExpectBSONRoundTrip(invoice_stored);
       }},
      {"zero Invoice",
       [] {
         ExpectJSONRoundTrip(Invoice{});
         ExpectBSONRoundTrip(Invoice{});
       }},
      {"Budget",
       [] {
         ExpectJSONRoundTrip(SampleBudget());
         ExpectBSONRoundTrip(SampleBudget());
       }},
      {"zero Budget",
       [] {
         ExpectJSONRoundTrip(Budget{});
         ExpectBSONRoundTrip(Budget{});
       }},
      {"InvoiceSchedule",
       [] {
         ExpectJSONRoundTrip(SampleSchedule());
         ExpectBSONRoundTrip(SampleSchedule());
       }},
      {"zero InvoiceSchedule",
       [] {
         ExpectJSONRoundTrip(InvoiceSchedule{});
         ExpectBSONRoundTrip(InvoiceSchedule{});
       }},
      {"Counter",
       [] {
         ExpectJSONRoundTrip(Counter{"invoices:x:F", 1LL << 40});
         ExpectBSONRoundTrip(Counter{"invoices:x:F", 1LL << 40});
       }},
      {"BackupAsset",
       [] {
         ExpectJSONRoundTrip(SampleAsset());
         ExpectBSONRoundTrip(SampleAsset());
       }},
      {"BackupData", [&] { ExpectJSONRoundTrip(backup); }},
      {"list of clients",
       [] {
         ExpectJSONRoundTrip(std::vector<Client>{SampleClient(), Client{}});
       }},
  };
  for (const Row& row : rows) {
    // The trace also covers failures inside the helper templates, whose own line numbers are the
    // same for every record type.
    SCOPED_TRACE(row.name);
    row.check();
  }
}

TEST(RecordCodecTest, ZeroRecordJSONHasEveryKeyInOrder) {
  EXPECT_EQ(ToJSON(Client{}),
            R"({"id":"000000000000000000000000","profileId":"","name":"","taxId":"",)"
            R"("address":"","city":"","postalCode":"","country":"","email":"",)"
            R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");
  // A list on its own is "[]" when empty, unlike the backup's file lists, which are null.
  EXPECT_EQ(ToJSON(std::vector<Client>{}), "[]");
  EXPECT_EQ(ToJSON(Counter{"c", 5}), R"({"id":"c","value":5})");
}

TEST(RecordCodecTest, SampleJSONIsExact) {
  Contact contact = SampleContact();
  // The offset and the fraction must be written as they were read: neither turned into 09:00 UTC
  // nor padded to ".500". UpdatedAt, built in UTC, ends in "Z" and has no fraction.
  contact.CreatedAt = *base::Time::ParseRFC3339("2025-03-05T10:00:00.5+01:00");
  EXPECT_EQ(ToJSON(contact),
            R"({"id":"65f0c0ffee0000000000000d","profileId":"65f0c0ffee0000000000000a",)"
            R"("company":"Cliente SL","name":"Luis","role":"CTO","phone":"700",)"
            R"("email":"l@example.com","createdAt":"2025-03-05T10:00:00.5+01:00",)"
            R"("updatedAt":"2025-03-06T10:30:15Z"})");
  EXPECT_EQ(ToJSON(SampleLines()[1]),
            R"({"description":"Hosting","quantity":1,"unitPrice":0.1,"vat":0,"withholding":0,)"
            R"("subtotal":0.1,"vatAmount":0,"withholdingAmount":0,"lineTotal":0.1})");
  // The seven bytes make two groups of three and one byte left over, so the base64 text has 12
  // characters and ends in "==".
  EXPECT_EQ(ToJSON(SampleAsset()),
            R"({"kind":"invoice-pdf","reference":"65f0c0ffee0000000000000c",)"
            R"("filename":"F-00001.pdf","sha256":"ab12","data":"JVBERgD/AQ=="})");
}

// Takes a dotted path into nested documents. A key whose value is null counts as present, which is
// what tells a stored null from an omitted key.
bool HasStoredKey(const mongo::Document& doc, const char* path) {
  return bson_has_field(doc.get(), path);
}

TEST(RecordCodecTest, BackupFileListsAreNullWhenEmpty) {
  BackupData backup;
  backup.Version = 4;
  // 97 is the length of the expected text, 71 bytes in its first part and 26 in its second; change
  // it along with the keys. The text starts at "schedules" because an empty scope and an empty
  // profileId are left out.
  EXPECT_EQ(ToJSON(backup).substr(0, 97),
            R"({"schedules":null,"expenses":null,"bankMovements":null,"counters":null,)"
            R"("assets":null,"version":4,)");
  // The record lists at the end are "[]" when empty, whereas the file lists at the start are null.
  // If the key were missing, find would return npos and substr would throw, which fails the test.
  const std::string tail = ToJSON(backup).substr(ToJSON(backup).find(R"(,"profiles")"));
  EXPECT_EQ(tail, R"(,"profiles":[],"clients":[],"contacts":[],"invoices":[],"budgets":[]})");
  backup.Scope = "profile";
  backup.Expenses = {R"({"id":"x"})"};
  backup.Counters = {{"invoices:p:F", 3}};
  EXPECT_TRUE(ToJSON(backup).starts_with(
      R"({"scope":"profile","schedules":null,"expenses":[{"id":"x"}],"bankMovements":null,)"
      R"("counters":[{"id":"invoices:p:F","value":3}],"assets":null,)"));
}

TEST(RecordCodecTest, OmissionRules) {
  // The records below differ from the samples in just the optional fields that the rows ask about,
  // so a key's presence can be put down to that one value.
  Invoice empty_invoice;
  Invoice stored_invoice = SampleInvoice();
  stored_invoice.OriginalPDF = SampleAsset();
  Budget unconverted = SampleBudget();
  unconverted.ConvertedInvoiceID.clear();
  unconverted.ConvertedAt = {};
  InvoiceSchedule endless = SampleSchedule();
  endless.EndDate = {};
  endless.LastRunAt = {};
  Invoice anonymous = SampleInvoice();
  anonymous.Emitter.ProfileName.clear();
  anonymous.Client.ID.clear();

  struct Row {
    const char* name;
    std::string json;
    mongo::Document stored;
    const char* json_key;  // a JSON pointer
    bool in_json;
    const char* stored_key;  // a dotted path
    bool in_stored;
  };
  // JSON and the stored form follow separate rules, so a row states both. An empty creationKey is
  // stored but not in JSON; a zero convertedAt is in JSON but not stored; an empty profileName of
  // the emitter is in neither.
  const Row rows[] = {
      {"zero id: 24 zeros in JSON, no _id stored", ToJSON(Client{}), ToBSON(Client{}), "/id", true,
       "_id", false},
      {"real id is stored", ToJSON(SampleClient()), ToBSON(SampleClient()), "/id", true, "_id",
       true},
      {"empty creation key: stored, not in JSON", ToJSON(empty_invoice), ToBSON(empty_invoice),
       "/creationKey", false, "creationKey", true},
      {"empty scheduledFor", ToJSON(empty_invoice), ToBSON(empty_invoice), "/scheduledFor", false,
       "scheduledFor", true},
      {"empty pdfStatus", ToJSON(empty_invoice), ToBSON(empty_invoice), "/pdfStatus", false,
       "pdfStatus", true},
      {"empty pdfFilename", ToJSON(empty_invoice), ToBSON(empty_invoice), "/pdfFilename", false,
       "pdfFilename", true},
      {"set creation key in both", ToJSON(stored_invoice), ToBSON(stored_invoice), "/creationKey",
       true, "creationKey", true},
      {"revision never in JSON", ToJSON(stored_invoice), ToBSON(stored_invoice), "/revision", false,
       "revision", true},
      {"needsPDF never in JSON", ToJSON(stored_invoice), ToBSON(stored_invoice), "/needsPDF", false,
       "needsPDF", true},
      {"originalPDF never in JSON", ToJSON(stored_invoice), ToBSON(stored_invoice), "/originalPDF",
       false, "originalPDF.data", true},
      {"empty emitter profileName in neither", ToJSON(anonymous), ToBSON(anonymous),
       "/emitter/profileName", false, "emitter.profileName", false},
      {"set emitter profileName in both", ToJSON(stored_invoice), ToBSON(stored_invoice),
       "/emitter/profileName", true, "emitter.profileName", true},
      {"empty client id in neither", ToJSON(anonymous), ToBSON(anonymous), "/client/id", false,
       "client.id", false},
      {"unconverted budget: no convertedInvoiceId", ToJSON(unconverted), ToBSON(unconverted),
       "/convertedInvoiceId", false, "convertedInvoiceId", false},
      {"unconverted budget: zero convertedAt in JSON only", ToJSON(unconverted),
       ToBSON(unconverted), "/convertedAt", true, "convertedAt", false},
      {"converted budget: convertedAt stored", ToJSON(SampleBudget()), ToBSON(SampleBudget()),
       "/convertedAt", true, "convertedAt", true},
      {"no end date: zero time in JSON, nothing stored", ToJSON(endless), ToBSON(endless),
       "/endDate", true, "endDate", false},
      {"never run: zero lastRunAt in JSON, nothing stored", ToJSON(endless), ToBSON(endless),
       "/lastRunAt", true, "lastRunAt", false},
      {"end date stored when set", ToJSON(SampleSchedule()), ToBSON(SampleSchedule()), "/endDate",
       true, "endDate", true},
      {"empty backup scope", ToJSON(BackupData{}), mongo::Document(), "/scope", false, "", false},
      {"empty backup lists are written", ToJSON(BackupData{}), mongo::Document(), "/expenses", true,
       "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const nlohmann::json json = ParsedJSON(row.json);
    // A key with a null value is contained too, so "/expenses" of an empty backup passes as
    // present.
    EXPECT_EQ(json.contains(nlohmann::json::json_pointer(row.json_key)), row.in_json) << row.json;
    // An empty path marks the rows with no stored side: the backup rows pass an empty document
    // just to fill the column.
    if (*row.stored_key != '\0') {
      EXPECT_EQ(HasStoredKey(row.stored, row.stored_key), row.in_stored) << row.stored.ToJSON();
    }
  }
  EXPECT_EQ(ParsedJSON(ToJSON(endless))["endDate"], "0001-01-01T00:00:00Z");
  // Indexing a mutable object gives null for an absent key as well, so this line shows the value
  // while the "/expenses" row above shows that the key is written.
  EXPECT_EQ(ParsedJSON(ToJSON(BackupData{}))["expenses"], nullptr);
  EXPECT_EQ(ParsedJSON(ToJSON(BackupData{}))["clients"], nlohmann::json::array());
}

TEST(RecordCodecTest, StoredTypes) {
  const mongo::Document invoice = ToBSON(Invoice{});
  const mongo::Document schedule = ToBSON(SampleSchedule());
  // The same schedule with a small interval: the BSON type of this field follows the value, 32
  // bits for 3 and 64 bits for 5,000,000,000, whereas fields such as sequence are 64-bit even at
  // zero.
  InvoiceSchedule small = SampleSchedule();
  small.Interval = 3;
  const mongo::Document small_schedule = ToBSON(small);
  const mongo::Document client = ToBSON(SampleClient());
  Invoice with_pdf;
  with_pdf.OriginalPDF = SampleAsset();
  const mongo::Document invoice_with_pdf = ToBSON(with_pdf);

  struct Row {
    const char* name;
    // A reference, so the documents must be named variables that outlive the table; a temporary
    // from ToBSON would not do here.
    const mongo::Document& doc;
    const char* path;
    bson_type_t type;
  };
  const Row rows[] = {
      {"absent original PDF stored as null", invoice, "originalPDF", BSON_TYPE_NULL},
      {"original PDF as a document", invoice_with_pdf, "originalPDF", BSON_TYPE_DOCUMENT},
      {"bytes as binary", invoice_with_pdf, "originalPDF.data", BSON_TYPE_BINARY},
      {"int64 field always 64-bit", invoice, "sequence", BSON_TYPE_INT64},
      {"revision 64-bit", invoice, "revision", BSON_TYPE_INT64},
      {"int field that fits: 32-bit", small_schedule, "interval", BSON_TYPE_INT32},
      {"int field too large: 64-bit", schedule, "interval", BSON_TYPE_INT64},
      {"time as date", invoice, "issueDate", BSON_TYPE_DATE_TIME},
      {"id as object id", client, "_id", BSON_TYPE_OID},
      {"profileId as text", client, "profileId", BSON_TYPE_UTF8},
      {"float as double", schedule, "lines.0.quantity", BSON_TYPE_DOUBLE},
      {"lines as array", schedule, "lines", BSON_TYPE_ARRAY},
      {"nested record as document", schedule, "client", BSON_TYPE_DOCUMENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bson_iter_t iter;
    bson_iter_t found;
    ASSERT_TRUE(bson_iter_init(&iter, row.doc.get()));
    // The path may step into arrays by index, as in "lines.0.quantity", because BSON keeps an
    // array as a document with the keys "0", "1" and so on.
    ASSERT_TRUE(bson_iter_find_descendant(&iter, row.path, &found)) << row.doc.ToJSON();
    EXPECT_EQ(bson_iter_type(&found), row.type) << row.doc.ToJSON();
  }

  // Dates: UTC milliseconds, sub-millisecond parts truncated; the zero time
  // is the year-1 instant.
  Client precise = SampleClient();
  // One nanosecond short of 124 milliseconds: truncation stores ...123, where rounding would store
  // ...124.
  precise.CreatedAt = base::Time::FromUnix(1'700'000'000, 123'999'999);
  const mongo::Document stored = ToBSON(precise);
  bson_iter_t iter;
  ASSERT_TRUE(bson_iter_init_find(&iter, stored.get(), "createdAt"));
  EXPECT_EQ(bson_iter_date_time(&iter), 1'700'000'000'123);
  const mongo::Document zero = ToBSON(Client{});
  ASSERT_TRUE(bson_iter_init_find(&iter, zero.get(), "createdAt"));
  // Year 1 lies 719,162 days before 1970, and 719,162 * 86,400,000 ms is 62,135,596,800,000. The
  // zero time is therefore an ordinary stored date, which reads back as zero below.
  EXPECT_EQ(bson_iter_date_time(&iter), -62135596800000);
  Client back;
  ASSERT_TRUE(FromBSON(*zero, back));
  EXPECT_TRUE(back.CreatedAt.IsZero());
}

// A record read again from another document holds that document alone:
// nothing of the first survives where the second has no key or a null.
TEST(RecordCodecTest, ReusedRecordKeepsNothingOfTheDocumentBefore) {
  Budget reused;
  ASSERT_TRUE(FromBSONReusing(*ToBSON(SampleBudget()), reused));
  ASSERT_EQ(reused, SampleBudget());
  // Three ways for a value to be missing after the full budget: most keys are absent, notes is
  // null, and client is a document without keys. Each must bring the field back to its default.
  const mongo::Document sparse(
      BCON_NEW("number", BCON_UTF8("P-7"), "notes", BCON_NULL, "client", "{", "}"));
  ASSERT_TRUE(FromBSONReusing(*sparse, reused));
  // Fields not named here have their defaults, so the comparison also covers the lines, the totals
  // and the dates left over from the first read.
  EXPECT_EQ(reused, (Budget{.Number = "P-7"}));

  Invoice with_optional;
  // An Invoice is refused by this way of reading even though the sample has no original PDF, which
  // is stored as null. Invoices are read with FromBSON.
  EXPECT_FALSE(FromBSONReusing(*ToBSON(SampleInvoice()), with_optional));
}

TEST(RecordCodecTest, StoredFormReadsAcrossNumericTypes) {
  struct Row {
    const char* name;
    // Extended JSON names the BSON type of a number, as {"$numberInt": "2"} does, so a row
    // controls exactly which type the decoder meets.
    const char* extended_json;
    bool ok;
    std::function<void(const InvoiceSchedule&)> check;
    const char* error = "";
  };
  // An integer field takes a double if it has no fraction: 30.0 becomes 30, while 1.5 is refused.
  // Errors name the place by its path with list indexes, as in "lines[0].vat".
  const Row rows[] = {
      {"int32 into int", R"({"interval": {"$numberInt": "2"}})", true,
       [](const InvoiceSchedule& s) { EXPECT_EQ(s.Interval, 2); }},
      {"int64 into int", R"({"interval": {"$numberLong": "9000000000"}})", true,
       [](const InvoiceSchedule& s) { EXPECT_EQ(s.Interval, 9'000'000'000); }},
      {"integral double into int", R"({"dueDays": {"$numberDouble": "30.0"}})", true,
       [](const InvoiceSchedule& s) { EXPECT_EQ(s.DueDays, 30); }},
      {"int32 into float", R"({"lines": [{"quantity": {"$numberInt": "4"}}]})", true,
       [](const InvoiceSchedule& s) { EXPECT_EQ(s.Lines.at(0).Quantity, 4); }},
      {"null and unknown keys leave zero values", R"({"name": null, "other": 1})", true,
       [](const InvoiceSchedule& s) { EXPECT_EQ(s, InvoiceSchedule{}); }},
      {"fractional double into int", R"({"dueDays": {"$numberDouble": "1.5"}})", false, nullptr,
       "stored field \"dueDays\""},
      {"string into float", R"({"lines": [{"vat": "21"}]})", false, nullptr,
       "stored field \"lines[0].vat\": expected a number, found string"},
      {"string into date", R"({"startDate": "2025-01-01"})", false, nullptr, "startDate"},
      {"list item that is no document", R"({"lines": [{}, 3]})", false, nullptr,
       "stored field \"lines[1]\": expected a document"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto doc = mongo::Document::FromJSON(row.extended_json);
    ASSERT_TRUE(doc) << doc.error().message();
    InvoiceSchedule schedule;
    auto status = FromBSON(**doc, schedule);
    // Asserted before the branch because a row that expects failure has no check function, and
    // calling an empty std::function throws.
    ASSERT_EQ(status.has_value(), row.ok) << (status ? "" : status.error().message());
    if (row.ok) {
      row.check(schedule);
    } else {
      EXPECT_NE(status.error().message().find(row.error), std::string::npos)
          << status.error().message();
    }
  }
}

TEST(RecordCodecTest, LenientDecoding) {
  struct Row {
    const char* name;
    std::string body;
    std::function<void(const Invoice&)> check;  // null: decoding must fail
    const char* error = "";
  };
  // Integer fields judge the literal and not its value: 1e3 is refused although it is whole, and
  // 9223372036854775808 is one past the int64 maximum. A float field takes 12345678901234567890,
  // which is beyond int64 too. Dates may be a full time with an offset, a bare date read as
  // midnight UTC, or an empty text for no date.
  const Row rows[] = {
      {"keys in any case",
       R"({"NUMBER":"F-1","Series":"F","grandtotal":2.5,"CLIENT":{"NaMe":"x"}})",
       [](const Invoice& i) {
         EXPECT_EQ(i.Number, "F-1");
         EXPECT_EQ(i.Series, "F");
         EXPECT_EQ(i.GrandTotal, 2.5);
         EXPECT_EQ(i.Client.Name, "x");
       }},
      {"unknown keys ignored", R"({"foo":{"bar":[1,2]},"notes":"n"})",
       [](const Invoice& i) { EXPECT_EQ(i.Notes, "n"); }},
      {"null leaves zero values", R"({"notes":null,"lines":null,"issueDate":null,"id":null})",
       [](const Invoice& i) { EXPECT_EQ(i, Invoice{}); }},
      {"trailing bytes not read", R"({"notes":"n"} {"notes":"m"} garbage)",
       [](const Invoice& i) { EXPECT_EQ(i.Notes, "n"); }},
      {"internal state ignored", R"({"revision":9,"needsPDF":true,"originalPDF":{"kind":"x"}})",
       [](const Invoice& i) {
         // These keys exist in the record but not in its JSON form, so the lenient decoder skips
         // them like unknown ones, and a client's body cannot set internal state.
         EXPECT_EQ(i.Revision, 0);
         EXPECT_FALSE(i.NeedsPDF);
         EXPECT_FALSE(i.OriginalPDF.has_value());
       }},
      {"upper-case id read, written lower-case", R"({"id":"65F0C0FFEE0000000000000F"})",
       [](const Invoice& i) { EXPECT_EQ(i.ID.Hex(), "65f0c0ffee0000000000000f"); }},
      {"empty id is the zero id", R"({"id":""})",
       [](const Invoice& i) { EXPECT_TRUE(i.ID.IsZero()); }},
      {"time with offset and nanoseconds", R"({"issueDate":"2025-03-05T10:00:00.123456789+01:00"})",
       [](const Invoice& i) {
         // JSON keeps nanoseconds and the offset; the stored form would cut this time to its
         // milliseconds.
         EXPECT_EQ(i.IssueDate.FormatRFC3339(), "2025-03-05T10:00:00.123456789+01:00");
       }},
      {"null list element is a zero line", R"({"lines":[{"quantity":2},null]})",
       [](const Invoice& i) {
         // Ends the check early when the size is wrong, so that the indexing below stays within
         // the list. The null element is not dropped: it takes its place as a zero line.
         ASSERT_EQ(i.Lines.size(), 2u);
         EXPECT_EQ(i.Lines[0].Quantity, 2);
         EXPECT_EQ(i.Lines[1], InvoiceLine{});
       }},
      {"integer literal into float", R"({"subtotal":12345678901234567890})",
       [](const Invoice& i) { EXPECT_EQ(i.Subtotal, 12345678901234567890.0); }},
      {"null body leaves the record", "null", [](const Invoice& i) { EXPECT_EQ(i, Invoice{}); }},
      {"empty body", "", nullptr, "end of input"},
      {"only blanks", " \n ", nullptr, "end of input"},
      {"cut body", R"({"notes":"ab)", nullptr, "parse error"},
      {"malformed", R"({"notes" "x"})", nullptr, "parse error"},
      {"invalid UTF-8 in a string", "{\"notes\":\"\xff\"}", nullptr, "UTF-8"},
      {"array instead of object", "[]", nullptr, "expected an object, found an array"},
      {"text where a number is expected", R"({"grandTotal":"12"})", nullptr,
       R"(invalid value for "grandTotal": expected a number, found a string)"},
      {"number where a text is expected", R"({"client":{"name":5}})", nullptr,
       R"(invalid value for "client.name": expected a string, found a number)"},
      {"fraction into an integer", R"({"sequence":1.5})", nullptr,
       R"(invalid value for "sequence": number 1.5 is not an integer)"},
      {"exponent into an integer", R"({"sequence":1e3})", nullptr, "number 1e3 is not an integer"},
      {"integer beyond int64", R"({"sequence":9223372036854775808})", nullptr,
       "number 9223372036854775808 is out of range"},
      {"number beyond double", R"({"grandTotal":1e400})", nullptr,
       "number overflow parsing '1e400'"},
      {"a date alone, as answered, is midnight UTC", R"({"issueDate":"2025-03-05"})",
       [](const Invoice& i) { EXPECT_EQ(i.IssueDate.FormatRFC3339(), "2025-03-05T00:00:00Z"); }},
      {"an empty date, as answered, is no date", R"({"dueDate":""})",
       [](const Invoice& i) { EXPECT_TRUE(i.DueDate.IsZero()); }},
      {"a date that does not exist", R"({"issueDate":"2025-02-29"})", nullptr,
       R"(invalid value for "issueDate": parsing time "2025-02-29": field out of range)"},
      {"a date without its zeros", R"({"issueDate":"2025-3-5"})", nullptr,
       R"(invalid value for "issueDate": parsing time)"},
      {"time without offset refused", R"({"dueDate":"2025-03-05T10:00:00"})", nullptr, "dueDate"},
      {"short id", R"({"id":"abc"})", nullptr, "the provided hex string is not a valid ObjectID"},
      {"wrong element in a list", R"({"lines":[{"quantity":1},{"vat":"x"}]})", nullptr,
       R"(invalid value for "lines[1].vat")"},
      {"element that is not an object", R"({"lines":[3]})", nullptr,
       R"(invalid value for "lines[0]": expected an object, found a number)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Invoice invoice;
    auto status = DecodeJSON(row.body, invoice);
    // The presence of a check function decides what the row expects, so a success row without one
    // would be tested as a failure.
    if (row.check) {
      ASSERT_TRUE(status) << status.error().message();
      row.check(invoice);
    } else {
      ASSERT_FALSE(status);
      EXPECT_NE(status.error().message().find(row.error), std::string::npos)
          << status.error().message();
    }
  }
}

TEST(RecordCodecTest, IdErrorsKeepTheirIdentity) {
  Client client;
  auto short_id = DecodeJSON(R"({"id":"abc"})", client);
  ASSERT_FALSE(short_id);
  // Compares the error's identity and not its wording, so the cause has to survive whatever text
  // the decoder adds to it.
  EXPECT_TRUE(base::Is(short_id.error(), base::ErrInvalidObjectID));
  // This id has the right length, 24 characters, and fails on its "zz" instead; the two faults
  // keep different identities.
  auto bad_hex = DecodeJSON(R"({"id":"65f0c0ffee000000000000zz"})", client);
  ASSERT_FALSE(bad_hex);
  EXPECT_TRUE(base::Is(bad_hex.error(), base::ErrInvalidHexByte));
}

TEST(RecordCodecTest, KelvinSignFoldsToK) {
  Profile profile;
  // The sign is U+212A, three bytes in UTF-8, and Unicode folds it to "k"; a comparison that
  // folded ASCII letters alone would not find the key. The escape takes exactly four hex digits,
  // so the "e" after it is a letter of the key.
  ASSERT_TRUE(DecodeJSON("{\"\u212Aey\":\"profile-1\"}", profile));  // Kelvin sign
  EXPECT_EQ(profile.Key, "profile-1");
}

TEST(RecordCodecTest, StrictDecoding) {
  struct Row {
    const char* name;
    const char* body;
    bool ok;
    const char* error = "";
  };
  // Strict decoding still matches keys in any case and allows blanks at the end. It differs from
  // DecodeJSON in refusing unknown keys and anything but blanks after the value.
  const Row rows[] = {
      {"known keys, any case, trailing blanks", "{\"Name\":\"A\",\"type\":\"company\"} \n", true},
      {"unknown key", R"({"name":"A","nickname":"B"})", false, "unknown field \"nickname\""},
      {"trailing data", R"({"name":"A"} x)", false, "parse error"},
      {"second value", R"({"name":"A"}{})", false, "parse error"},
      {"wrong type", R"({"name":1})", false, "expected a string"},
      {"empty body", "", false, "end of input"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Profile profile;
    auto status = DecodeJSONStrict(row.body, profile);
    ASSERT_EQ(status.has_value(), row.ok) << (status ? "" : status.error().message());
    if (!row.ok) {
      EXPECT_NE(status.error().message().find(row.error), std::string::npos)
          << status.error().message();
    }
  }
  Invoice invoice;
  // The record has a Revision field, but its JSON form does not, so the strict decoder reports the
  // key as unknown where the lenient one skips it.
  auto internal = DecodeJSONStrict(R"({"revision":1})", invoice);
  ASSERT_FALSE(internal);
  EXPECT_NE(internal.error().message().find("unknown field \"revision\""), std::string::npos);
}

TEST(RecordCodecTest, RawJSONKeptByteForByte) {
  const std::string body =
      "{\"expenses\": [ {\"a\" : 1.50, \"b\":[1, 2,{}]} ,\"x\\u00e9\\\"\" ,-1e3,true,null,"
      "[ ]],\"bankMovements\":[12]}";
  BackupData backup;
  ASSERT_TRUE(DecodeJSON(body, backup));
  EXPECT_EQ(backup.Expenses,
            (std::vector<std::string>{R"({"a" : 1.50, "b":[1, 2,{}]})", R"("x\u00e9\"")", "-1e3",
                                      "true", "null", "[ ]"}));
  EXPECT_EQ(backup.BankMovements, std::vector<std::string>{"12"});
  const nlohmann::json written = ParsedJSON(ToJSON(backup));
  // A parser turns 1.50 into 1.5, so the parsed form cannot show that the bytes were kept; the
  // search in the text below does that.
  EXPECT_EQ(written["expenses"][0]["a"].dump(), "1.5");
  EXPECT_NE(ToJSON(backup).find(R"("expenses":[{"a" : 1.50, "b":[1, 2,{}]},"x\u00e9\"",-1e3,)"),
            std::string::npos);

  BackupData wrong;
  // Elements may be JSON values of different kinds, but what holds them must be an array.
  auto status = DecodeJSON(R"({"expenses":{"a":1}})", wrong);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("expected an array"), std::string::npos);
}

TEST(RecordCodecTest, BytesAreStandardBase64) {
  struct Row {
    const char* name;
    const char* body;
    bool ok;
    std::string data;
  };
  // Each refused body is valid JSON, so the fault lies in the base64 alone. The line break is a
  // JSON escape that decodes to a newline inside the text, and "JV==RgD/" has a proper length of 8
  // with its padding in the wrong place.
  const Row rows[] = {
      {"padded", R"({"data":"JVBERgD/AQ=="})", true, std::string("%PDF\0\xff\x01", 7)},
      {"empty", R"({"data":""})", true, ""},
      {"missing padding", R"({"data":"JVBERgD/AQ"})", false, ""},
      {"URL alphabet", R"({"data":"JVBERgD_AQ=="})", false, ""},
      {"line break", R"({"data":"JVBE\nRgD/AQ=="})", false, ""},
      {"padding inside", R"({"data":"JV==RgD/"})", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BackupAsset asset;
    auto status = DecodeJSON(row.body, asset);
    ASSERT_EQ(status.has_value(), row.ok) << (status ? "" : status.error().message());
    if (row.ok) {
      EXPECT_EQ(asset.Data, row.data);
    }
  }
}

TEST(RecordCodecTest, DeepNestingCostsNothingWhereNoFieldTakesIt) {
  // With 100,000 levels, a decoder that called itself once per level could exhaust the stack. The
  // same text is first skipped under an unknown key and then kept as one raw element.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Invoice invoice;
  ASSERT_TRUE(DecodeJSON("{\"ignored\":" + deep + ",\"notes\":\"n\"}", invoice));
  EXPECT_EQ(invoice.Notes, "n");
  BackupData backup;
  ASSERT_TRUE(DecodeJSON("{\"expenses\":[" + deep + "]}", backup));
  ASSERT_EQ(backup.Expenses.size(), 1u);
  EXPECT_EQ(backup.Expenses[0], deep);
  // The cut keeps the 100,000 opening brackets and 50,000 closing ones. The added "]" closes one
  // more level, and the "}" then meets an array that is still open.
  auto cut = DecodeJSON("{\"expenses\":[" + deep.substr(0, 150000) + "]}", backup);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("parse error"), std::string::npos);
}

TEST(RecordCodecTest, ACutFileIsRefusedWithAShortMessageNamingThePlace) {
  // 2 << 20 is 2,097,152 letters, so an error message that quoted the text read so far would run
  // to megabytes.
  const std::string asset = R"({"assets":[{"kind":"pdf","data":")" + std::string(2 << 20, 'A');
  // The three bodies end inside the long text, after the asset's closing brace with the list still
  // open, and after 30 bytes, which is within the key "data".
  for (const std::string& cut : {asset, asset + "\"}", asset.substr(0, 30)}) {
    BackupData backup;
    auto status = DecodeJSON(cut, backup);
    ASSERT_FALSE(status);
    const std::string& message = status.error().message();
    // The printed message is cut as well, so that a failure here does not flood the test log.
    EXPECT_LT(message.size(), 300u) << message.substr(0, 300);
    EXPECT_NE(message.find("line 1, column"), std::string::npos) << message.substr(0, 300);
  }
}

TEST(RecordCodecTest, SyntaxFaultsWinOverValueFaults) {
  Invoice invoice;
  // The wrong type comes first in the body and the syntax fault after it, yet the syntax fault
  // must be reported. The decoder therefore cannot return at the first bad value; it has to hold
  // that fault until the rest has been parsed.
  auto status = DecodeJSON(R"({"grandTotal":"x","notes":})", invoice);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("parse error"), std::string::npos)
      << status.error().message();
  // The first value fault is the one reported.
  status = DecodeJSON(R"({"grandTotal":"x","notes":5})", invoice);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("grandTotal"), std::string::npos)
      << status.error().message();
}

// Mutated bodies never crash the decoder, and whatever it accepts keeps each
// raw JSON element a complete JSON value and writes back valid JSON.
TEST(RecordCodecTest, MutatedBodiesAreRefusedOrDecodedSoundly) {
  BackupData backup;
  backup.Expenses = {R"({"amount": 12.50, "tags":[ "a", {"b": null} ], "s": "x\"y"})", "-3.5e2",
                     R"("text")", "[true,false]"};
  backup.Invoices = {SampleInvoice()};
  backup.Clients = {SampleClient()};
  const std::string original = ToJSON(backup);
  // Mostly characters that JSON gives a meaning to, so that edits hit the structure, numbers and
  // literals and many bodies stay close to valid.
  const std::string alphabet = "{}[],:\" 0-1.5eE\\nulltruefalse";
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string body = original;
    const int edits = 1 + static_cast<int>(random() % 4);
    // Erasing could empty the body, and a remainder by a size of zero is undefined, so the loop
    // tests for it before each edit.
    for (int e = 0; e < edits && !body.empty(); ++e) {
      const size_t at = random() % body.size();
      switch (random() % 3) {
        case 0:
          body[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          // Removes one to three bytes; erase stops at the end of the string by itself when fewer
          // are left.
          body.erase(at, 1 + random() % 3);
          break;
        default:
          body.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
      }
    }
    // Both decoders get the same mutated body, each with a new record, so nothing decoded by one
    // can hide a fault of the other.
    for (bool strict : {false, true}) {
      BackupData decoded;
      auto status = strict ? DecodeJSONStrict(body, decoded) : DecodeJSON(body, decoded);
      if (!status) {
        ASSERT_FALSE(status.error().message().empty());
        continue;
      }
      for (const std::string& raw : decoded.Expenses) {
        // The raw elements are checked one by one because ToJSON writes them as they are: two
        // broken pieces could still join into a valid whole.
        ASSERT_TRUE(nlohmann::json::accept(raw)) << "raw element: " << raw << "\nbody: " << body;
      }
      ASSERT_TRUE(nlohmann::json::accept(ToJSON(decoded))) << body;
    }
  }
}

TEST(RecordCodecTest, HasArrayMemberTellsAnAbsentListFromAnEmptyOne) {
  struct Row {
    std::string name;
    std::string body;
    bool found;
  };
  // Just a member of the outermost object counts, and its value must be an array, so null is
  // treated like an absent key. A malformed or empty body gives false instead of an error, and an
  // object after the first value is not searched.
  const Row rows[] = {
      {"empty array", R"({"status":"paid","lines":[]})", true},
      {"key matched by case folding", R"({"LINES":[{"description":"a"}]})", true},
      {"absent", R"({"status":"paid"})", false},
      {"null", R"({"lines":null,"status":"paid"})", false},
      {"not an array", R"({"lines":{"0":1}})", false},
      {"only nested", R"({"client":{"lines":[]},"notes":"x"})", false},
      {"inside an array of objects", R"([{"lines":[]}])", false},
      {"after trailing data", R"({"status":"paid"} {"lines":[]})", false},
      {"malformed before the key", R"({"status": paid, "lines":[]})", false},
      {"empty body", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HasArrayMember(row.body, "lines"), row.found);
  }
}

}  // namespace
}  // namespace brivantelo::codec
