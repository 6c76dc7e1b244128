// Cost of the JSON and stored forms of a typical invoice (20 lines) and of
// the address book's listing (100 clients); a listed invoice's answer written
// from its stored document, decoded first or transcoded.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "internal/codec/bson.h"
#include "internal/codec/bson_json.h"
#include "internal/codec/json.h"
#include "internal/codec/tables.h"

namespace brivantelo::codec {
namespace {

domain::Invoice TypicalInvoice() {
  domain::Invoice invoice;
  invoice.ID = base::ObjectID::Generate();
  invoice.ProfileID = base::ObjectID::Generate().Hex();
  invoice.Number = "F-00042";
  invoice.Series = "F";
  invoice.Sequence = 42;
  invoice.IssueDate = base::Time::FromUnixMilli(1'741'170'000'123);
  invoice.DueDate = invoice.IssueDate.AddDate(0, 1, 0);
  invoice.Status = "issued";
  invoice.Emitter = {"",
                     "Estudio Ana",
                     "self_employed",
                     "Ana Pérez",
                     "12345678Z",
                     "Calle Mayor 1",
                     "Madrid",
                     "28001",
                     "España",
                     "ana@example.com",
                     "+34 600 000 000",
                     "ES9121000418450200051332",
                     "",
                     "EUR",
                     21,
                     15};
  invoice.Client = {"",        "Cliente SL", "B12345678", "Av. Sol 2",
                    "Sevilla", "41001",      "España",    "cliente@example.com"};
  invoice.BillingUnit = "hours";
  for (int i = 0; i < 20; ++i) {
    invoice.Lines.push_back({"Desarrollo de la aplicación, sprint " + std::to_string(i), 7.5, 45.25,
                             21, 15, 339.38, 71.27, 50.91, 359.74});
  }
  invoice.Subtotal = 6787.5;
  invoice.VATAmount = 1425.38;
  invoice.WithholdingAmount = 1018.13;
  invoice.GrandTotal = 7194.75;
  invoice.Notes = "Pago por transferencia a 30 días.";
  invoice.Currency = "EUR";
  invoice.CreatedAt = invoice.IssueDate;
  invoice.UpdatedAt = invoice.IssueDate;
  return invoice;
}

void BM_InvoiceToJSON(benchmark::State& state) {
  const domain::Invoice invoice = TypicalInvoice();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = ToJSON(invoice);
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_InvoiceToJSON);

void BM_InvoiceDecodeJSON(benchmark::State& state) {
  const std::string json = ToJSON(TypicalInvoice());
  for (auto _ : state) {
    domain::Invoice invoice;
    benchmark::DoNotOptimize(DecodeJSON(json, invoice));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_InvoiceDecodeJSON);

void BM_InvoiceToBSON(benchmark::State& state) {
  const domain::Invoice invoice = TypicalInvoice();
  for (auto _ : state) {
    mongo::Document doc = ToBSON(invoice);
    benchmark::DoNotOptimize(doc.get());
  }
}
BENCHMARK(BM_InvoiceToBSON);

void BM_InvoiceFromBSON(benchmark::State& state) {
  const mongo::Document doc = ToBSON(TypicalInvoice());
  for (auto _ : state) {
    domain::Invoice invoice;
    benchmark::DoNotOptimize(FromBSON(doc, invoice));
  }
}
BENCHMARK(BM_InvoiceFromBSON);

// The report's row, read into one reused row from what the report's find
// answers: the invoice's fields that the report reads, in stored order.
void BM_ReportRowFromBSON(benchmark::State& state) {
  bson_oid_t id;
  bson_oid_init_from_string(&id, "650000000000000000018677");
  const mongo::Document doc(
      BCON_NEW("_id", BCON_OID(&id), "profileId", BCON_UTF8("6b293e519455a6a7f0a11286"), "number",
               BCON_UTF8("F-099960"), "issueDate", BCON_DATE_TIME(1766880000000), "dueDate",
               BCON_DATE_TIME(1797811200000), "status", BCON_UTF8("issued"), "client", "{", "name",
               BCON_UTF8("Cliente 159 SL"), "taxId", BCON_UTF8("B00000159"), "}", "grandTotal",
               BCON_DOUBLE(786.5), "currency", BCON_UTF8("EUR")));
  domain::InvoiceReportRow row;
  for (auto _ : state) benchmark::DoNotOptimize(FromBSONReusing(*doc, row));
}
BENCHMARK(BM_ReportRowFromBSON);

void BM_InvoiceAnswerDecoded(benchmark::State& state) {
  const mongo::Document doc = ToBSON(TypicalInvoice());
  JsonWriter writer;
  for (auto _ : state) {
    domain::Invoice invoice;
    benchmark::DoNotOptimize(FromBSON(doc, invoice));
    AppendJSON(writer, invoice, kInvoiceAnswer);
    if (writer.str().size() > (1 << 20)) writer = JsonWriter();
  }
}
BENCHMARK(BM_InvoiceAnswerDecoded);

void BM_InvoiceAnswerTranscoded(benchmark::State& state) {
  const mongo::Document doc = ToBSON(TypicalInvoice());
  JsonWriter writer;
  BSONToJSON<domain::Invoice> transcoder(kInvoiceAnswer);
  for (auto _ : state) {
    benchmark::DoNotOptimize(transcoder.Append(writer, doc));
    if (writer.str().size() > (1 << 20)) writer = JsonWriter();
  }
}
BENCHMARK(BM_InvoiceAnswerTranscoded);

std::vector<domain::Client> AddressBook() {
  const std::string profile = base::ObjectID::Generate().Hex();
  std::vector<domain::Client> clients;
  for (int i = 1; i <= 100; ++i) {
    domain::Client client;
    client.ID = base::ObjectID::Generate();
    client.ProfileID = profile;
    client.Name = "Cliente " + std::to_string(i) + " SA";
    client.TaxID = "A" + std::to_string(10000000 + i);
    client.Address = "Gran Vía " + std::to_string(i);
    client.City = "Madrid";
    client.PostalCode = "28013";
    client.Country = "España";
    client.Email = "cliente" + std::to_string(i) + "@example.es";
    client.CreatedAt = base::Time::FromUnixMilli(1'741'170'000'123 + i);
    client.UpdatedAt = client.CreatedAt;
    clients.push_back(std::move(client));
  }
  return clients;
}

void BM_ClientsToJSON(benchmark::State& state) {
  const std::vector<domain::Client> clients = AddressBook();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = ToJSON(clients);
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ClientsToJSON);

void BM_ClientsFromBSON(benchmark::State& state) {
  std::vector<mongo::Document> docs;
  for (const domain::Client& client : AddressBook()) docs.push_back(ToBSON(client));
  for (auto _ : state) {
    std::vector<domain::Client> clients;
    for (const mongo::Document& doc : docs) {
      benchmark::DoNotOptimize(FromBSON(doc, clients.emplace_back()));
    }
    benchmark::DoNotOptimize(clients);
  }
}
BENCHMARK(BM_ClientsFromBSON);

// The address book's listing from its stored documents.
void BM_ClientsTranscoded(benchmark::State& state) {
  std::vector<mongo::Document> docs;
  for (const domain::Client& client : AddressBook()) docs.push_back(ToBSON(client));
  BSONToJSON<domain::Client> transcoder;
  for (auto _ : state) {
    JsonWriter writer;
    writer.BeginArray();
    for (const mongo::Document& doc : docs)
      benchmark::DoNotOptimize(transcoder.Append(writer, doc));
    writer.EndArray();
    benchmark::DoNotOptimize(writer.str());
  }
}
BENCHMARK(BM_ClientsTranscoded);

void BM_FormatNumber(benchmark::State& state) {
  std::mt19937_64 random(1);
  std::uniform_real_distribution<double> amounts(0, 100000);
  std::vector<double> values(1024);
  for (double& value : values) value = std::round(amounts(random) * 100) / 100;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatNumber(values[i++ & 1023]));
  }
}
BENCHMARK(BM_FormatNumber);

}  // namespace
}  // namespace brivantelo::codec

BENCHMARK_MAIN();
