// What invoicing records cost: one whole invoice creation (validation,
// numbering, store, PDF rendering) with the profile's records off and on
// (journal entry, chained record, head advance), alone and side by side in
// one loop (BM_CreateInvoiceSideBySide: the ratio of records on to off in
// wall time and in CPU, this process's and the docstore's, unmoved by the
// load of a shared machine drifting between runs), and the verification of
// a chain of 100,000 records (read, fingerprint and digest recomputed, links
// compared) beside the bare read of the chain, the same checks on a fresh
// record per document, and the signature check of the "local" mode. The
// database is a docstore started on a free port with a temporary directory,
// or the server of MONGODB_URI (then without the docstore's CPU).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/object_id.h"
#include "internal/certificate/credentials.h"
#include "internal/codec/bson.h"
#include "internal/codec/invoicing_tables.h"
#include "internal/mongo/client.h"
#include "internal/repositories/mongo_invoicing_repository.h"
#include "internal/services/invoicing_service.h"
#include "internal/verifactu/fingerprint.h"
#include "internal/verifactu/format.h"
#include "internal/verifactu/xml.h"
#include "internal/xades/xades.h"
#include "tests/support/agency/test_pki.h"
#include "tests/support/docstore/docstore_server.h"
#include "tests/support/fixtures/invoice_stack.h"

namespace brivantelo {
namespace {

// range(0): 0 records off, 1 records on ("verifactu").
void BM_CreateInvoice(benchmark::State& state) {
  testing::InvoiceStack stack(state.range(0) ? "bench_records_on" : "bench_records_off", true);
  const base::Context ctx = base::Context::Background();
  auto profile = stack.CreateProfile(ctx);
  if (!profile) return state.SkipWithError(profile.error().message().c_str());
  if (state.range(0)) {
    auto on = stack.invoicing.SetMode(ctx, profile->ID.Hex(), "verifactu");
    if (!on) return state.SkipWithError(on.error().message().c_str());
  }
  for (auto _ : state) {
    domain::Invoice invoice = testing::FiveLineDraft(10);
    auto status = stack.service.CreateInvoice(ctx, profile->ID.Hex(), invoice);
    if (!status) state.SkipWithError(status.error().message().c_str());
    if (invoice.NeedsPDF) state.SkipWithError("the PDF was not rendered");
  }
  state.SetLabel(state.range(0) ? "records on" : "records off");
}
BENCHMARK(BM_CreateInvoice)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// CPU time of every thread of a process, in nanoseconds (0 for pid -1).
double ThreadsCPUNanos(pid_t pid) {
  if (pid < 0) return 0;
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  double total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  ::closedir(dir);
  return total;
}

double ProcessCPUNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// One creation with the records off and one with them on per iteration, in
// alternating order, each timed alone.
void BM_CreateInvoiceSideBySide(benchmark::State& state) {
  const base::Context ctx = base::Context::Background();
  testing::InvoiceStack off("bench_side_off", true);
  testing::InvoiceStack on("bench_side_on", true);
  auto off_profile = off.CreateProfile(ctx);
  auto on_profile = on.CreateProfile(ctx);
  if (!off_profile || !on_profile) return state.SkipWithError("no profile");
  if (!on.invoicing.SetMode(ctx, on_profile->ID.Hex(), "verifactu")) {
    return state.SkipWithError("could not switch the records on");
  }
  const pid_t docstore = testing::DocstoreServer::Shared().pid();
  struct Side {
    double wall = 0, cpu = 0, docstore_cpu = 0;
  } sides[2];
  auto create = [&](int which) {
    testing::InvoiceStack& stack = which == 0 ? off : on;
    const std::string profile = (which == 0 ? off_profile : on_profile)->ID.Hex();
    domain::Invoice invoice = testing::FiveLineDraft(10);
    const double cpu = ProcessCPUNanos();
    const double docstore_cpu = ThreadsCPUNanos(docstore);
    const auto start = std::chrono::steady_clock::now();
    auto status = stack.service.CreateInvoice(ctx, profile, invoice);
    sides[which].wall +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    sides[which].docstore_cpu += (ThreadsCPUNanos(docstore) - docstore_cpu) / 1e6;
    sides[which].cpu += (ProcessCPUNanos() - cpu) / 1e6;
    if (!status) state.SkipWithError(status.error().message().c_str());
    if (invoice.NeedsPDF) state.SkipWithError("the PDF was not rendered");
  };
  int64_t n = 0;
  for (auto _ : state) {
    create(static_cast<int>(n % 2));
    create(static_cast<int>(1 - n % 2));
    ++n;
  }
  if (n == 0) return;
  const double count = static_cast<double>(n);
  state.counters["off_ms"] = sides[0].wall / count;
  state.counters["on_ms"] = sides[1].wall / count;
  state.counters["wall_on/off"] = sides[1].wall / sides[0].wall;
  state.counters["off_cpu_ms"] = (sides[0].cpu + sides[0].docstore_cpu) / count;
  state.counters["on_cpu_ms"] = (sides[1].cpu + sides[1].docstore_cpu) / count;
  state.counters["off_docstore_cpu_ms"] = sides[0].docstore_cpu / count;
  state.counters["on_docstore_cpu_ms"] = sides[1].docstore_cpu / count;
  state.counters["cpu_on/off"] =
      (sides[1].cpu + sides[1].docstore_cpu) / (sides[0].cpu + sides[0].docstore_cpu);
}
BENCHMARK(BM_CreateInvoiceSideBySide)->UseRealTime()->Unit(benchmark::kMillisecond);

// A chain of kChainRecords records written straight into the store once,
// shared by the verification benchmarks below.
constexpr int64_t kChainRecords = 100'000;

domain::InvoicingRecord ChainRecord(const services::InvoicingSystemState& system,
                                    const domain::Profile& profile,
                                    const domain::InvoicingRecord& previous, int64_t seq,
                                    std::time_t at) {
  domain::InvoicingRecord r{.Chain = system.Chain,
                            .Sequence = seq,
                            .ProfileID = profile.ID.Hex(),
                            .InvoiceID = base::ObjectID::Generate().Hex(),
                            .Operation = base::ObjectID::Generate().Hex(),
                            .Kind = "alta",
                            .Mode = "verifactu",
                            .Invoice = {"B87654321", fmt::format("F-{:06d}", seq), "21-12-2026"},
                            .IssuerName = "Estudio Lumen SL",
                            .InvoiceType = "F1",
                            .Description = "Trabajo 0; Trabajo 1; Trabajo 2",
                            .Recipients = {{.Name = "Cliente SL", .TaxID = "B12345678"}},
                            .Breakdown = {{.Tax = "01",
                                           .Regime = "01",
                                           .Qualification = "S1",
                                           .Rate = "21",
                                           .Base = "273.00",
                                           .Quota = "57.33"}},
                            .TotalTax = "57.33",
                            .TotalAmount = "330.33",
                            .Previous = previous.Invoice,
                            .PreviousFingerprint = previous.Fingerprint,
                            .Software = {"Productor de pruebas SL", "89890002E", "Brivantelo", "BV",
                                         "1.1.0", system.InstallationNumber, "N", "S", "N"},
                            .GeneratedAt = verifactu::LocalTimestamp(at),
                            .FingerprintType = "01"};
  r.ID = domain::RecordID(r.Chain, seq);
  r.Fingerprint = verifactu::ComputeFingerprint(r);
  std::string scratch;
  r.Digest = verifactu::ContentDigest(r, scratch);
  return r;
}

struct Chain {
  std::unique_ptr<testing::InvoiceStack> stack;
  std::string profile;
  std::string chain;
  std::string error;
};

// Fills `c`; the error, or "".
std::string BuildChain(Chain& c) {
  c.stack = std::make_unique<testing::InvoiceStack>("bench_verify", true);
  const base::Context ctx = base::Context::Background();
  auto profile = c.stack->CreateProfile(ctx);
  if (!profile) return profile.error().message();
  auto system = c.stack->invoicing.SetMode(ctx, profile->ID.Hex(), "verifactu");
  if (!system) return system.error().message();
  c.profile = profile->ID.Hex();
  c.chain = system->Chain;
  mongo::Collection collection =
      c.stack->db.collection(std::string(domain::kInvoicingRecordsCollection));
  std::vector<mongo::Document> batch;
  domain::InvoicingRecord previous;
  const std::time_t start = std::time(nullptr) - kChainRecords;
  for (int64_t seq = 1; seq <= kChainRecords; ++seq) {
    domain::InvoicingRecord r = ChainRecord(*system, *profile, previous, seq, start + seq);
    batch.push_back(codec::ToBSON(r));
    if (batch.size() == 1000 || seq == kChainRecords) {
      if (!collection.InsertMany(ctx, batch)) return "could not store";
      batch.clear();
    }
    previous = std::move(r);
  }
  const domain::ChainHead head{.Chain = previous.Chain,
                               .Sequence = previous.Sequence,
                               .RecordID = previous.ID,
                               .Fingerprint = previous.Fingerprint,
                               .Invoice = previous.Invoice,
                               .GeneratedAt = previous.GeneratedAt};
  if (!c.stack->db.collection(std::string(domain::kInvoicingChainsCollection))
           .InsertOne(ctx, *codec::ToBSON(head))) {
    return "could not store the head";
  }
  return "";
}

Chain& SharedChain() {
  static Chain shared = [] {
    Chain c;
    c.error = BuildChain(c);
    return c;
  }();
  return shared;
}

// Records/s over the chain, and where the CPU went per 100,000 records: this
// process and the docstore.
class ChainCounters {
 public:
  explicit ChainCounters(benchmark::State& state)
      : state_(state),
        docstore_(testing::DocstoreServer::Shared().pid()),
        cpu_(ProcessCPUNanos()),
        docstore_cpu_(ThreadsCPUNanos(docstore_)) {}
  ~ChainCounters() {
    const auto n = static_cast<double>(state_.iterations());
    if (n == 0) return;
    state_.counters["records/s"] =
        benchmark::Counter(static_cast<double>(kChainRecords) * n, benchmark::Counter::kIsRate);
    state_.counters["cpu_ms"] = (ProcessCPUNanos() - cpu_) / 1e6 / n;
    state_.counters["docstore_cpu_ms"] = (ThreadsCPUNanos(docstore_) - docstore_cpu_) / 1e6 / n;
  }

 private:
  benchmark::State& state_;
  pid_t docstore_;
  double cpu_, docstore_cpu_;
};

// The chain read from the database by its range of _id in order, as the
// repository reads it, each stored record handed to `each`.
base::Status ScanChain(const Chain& c, const mongo::DocumentCallback& each) {
  const std::string from = c.chain + ":", to = c.chain + ";";
  const mongo::Document filter(
      BCON_NEW("_id", "{", "$gt", BCON_UTF8(from.c_str()), "$lt", BCON_UTF8(to.c_str()), "}"));
  const mongo::Document sort(BCON_NEW("_id", BCON_INT32(1)));
  return c.stack->db.collection(std::string(domain::kInvoicingRecordsCollection))
      .Find(base::Context::Background(), *filter,
            {.sort = sort.get(),
             .batch_size = repositories::MongoInvoicingRecordRepository::kScanBatch},
            each);
}

// The floor: the chain read, nothing decoded.
void BM_ReadChain(benchmark::State& state) {
  Chain& c = SharedChain();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const ChainCounters counters(state);
  for (auto _ : state) {
    int64_t read = 0;
    auto scanned = ScanChain(c, [&](const bson_t&) -> base::Status {
      ++read;
      return {};
    });
    if (!scanned || read != kChainRecords) state.SkipWithError("the chain was not read");
  }
}
BENCHMARK(BM_ReadChain)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The same checks as the service made before the verification read into one
// reused record and hashed into reused buffers: each record decoded into a
// fresh record, each fingerprint and digest a new string.
void BM_VerifyChainFreshRecords(benchmark::State& state) {
  Chain& c = SharedChain();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const ChainCounters counters(state);
  for (auto _ : state) {
    int64_t whole = 0;
    std::string previous, scratch;
    auto scanned = ScanChain(c, [&](const bson_t& doc) -> base::Status {
      domain::InvoicingRecord r;
      RETURN_IF_ERROR(codec::FromBSON(doc, r));
      if (r.PreviousFingerprint == previous && verifactu::ComputeFingerprint(r) == r.Fingerprint &&
          verifactu::ContentDigest(r, scratch) == r.Digest) {
        ++whole;
      }
      previous = std::move(r.Fingerprint);
      return {};
    });
    if (!scanned || whole != kChainRecords) state.SkipWithError("the chain is not whole");
  }
}
BENCHMARK(BM_VerifyChainFreshRecords)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The service's verification, as the route and verify-records run it.
void BM_VerifyChain(benchmark::State& state) {
  Chain& c = SharedChain();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const base::Context ctx = base::Context::Background();
  const ChainCounters counters(state);
  for (auto _ : state) {
    auto verified = c.stack->invoicing.Verify(ctx, c.profile);
    if (!verified || !verified->Whole || verified->Records != kChainRecords) {
      state.SkipWithError("the chain is not whole");
    }
  }
}
BENCHMARK(BM_VerifyChain)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The "local" mode adds a signature check per record: one signed record
// verified over and over (records/s of the signature check alone).
void BM_VerifySignature(benchmark::State& state) {
  testing::TempDir dir("invoicing-bench-pki");
  auto pki = testing::MakeTestPki(dir.path());
  if (!pki) return state.SkipWithError(pki.error().message().c_str());
  auto credentials = certificate::LoadPkcs12(pki->client_p12, pki->password_file);
  if (!credentials) return state.SkipWithError(credentials.error().message().c_str());
  Chain& c = SharedChain();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  auto record = c.stack->records.Get(base::Context::Background(), c.chain, 1);
  if (!record || !*record) return state.SkipWithError("no first record");
  auto xml = verifactu::RecordXML(**record);
  if (!xml) return state.SkipWithError(xml.error().message().c_str());
  auto signed_xml = xades::Sign(*xml, **credentials, (*record)->GeneratedAt);
  if (!signed_xml) return state.SkipWithError(signed_xml.error().message().c_str());
  for (auto _ : state) {
    if (!xades::Verify(*signed_xml)) state.SkipWithError("the signature does not verify");
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifySignature)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brivantelo

BENCHMARK_MAIN();
