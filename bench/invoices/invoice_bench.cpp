// Reservation latency of invoice numbers with a series already holding N
// invoices (the two seed reads scan the profile's invoices: the store creates
// no indexes), reservations from several threads at once on one counter, and
// one whole creation (validation, numbering, store, PDF rendering, record).
// The database is a docstore started on a free port with a temporary
// directory, or the server of MONGODB_URI.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "tests/support/fixtures/invoice_stack.h"

namespace brivantelo {
namespace {

constexpr std::string_view kProfile = "65f1a2b3c4d5e6f708192a3b";

void BM_ReserveSequence(benchmark::State& state) {
  testing::InvoiceStack stack("bench_reserve", false);
  const base::Context ctx = base::Context::Background();
  const int stored = static_cast<int>(state.range(0));
  const std::string series = "F";
  for (int i = 1; i <= stored; ++i) {
    domain::Invoice invoice = testing::FiveLineDraft();
    invoice.ProfileID = std::string(kProfile);
    invoice.Series = series;
    invoice.Sequence = i;
    invoice.Number = fmt::format("F-{:05d}", i);
    if (!stack.invoices.Create(ctx, invoice)) {
      state.SkipWithError("could not store the series");
      return;
    }
  }
  for (auto _ : state) {
    auto reserved = stack.invoices.ReserveSequence(ctx, kProfile, "F");
    if (!reserved) state.SkipWithError(reserved.error().message().c_str());
    benchmark::DoNotOptimize(reserved);
  }
}
BENCHMARK(BM_ReserveSequence)->Arg(0)->Arg(100)->Arg(1000)->UseRealTime();

void BM_ReserveSequenceContended(benchmark::State& state) {
  static std::unique_ptr<testing::InvoiceStack> stack;
  if (state.thread_index() == 0)
    stack = std::make_unique<testing::InvoiceStack>("bench_contended", false);
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto reserved = stack->invoices.ReserveSequence(ctx, kProfile, "F");
    if (!reserved) state.SkipWithError(reserved.error().message().c_str());
    benchmark::DoNotOptimize(reserved);
  }
}
BENCHMARK(BM_ReserveSequenceContended)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_CreateInvoice(benchmark::State& state) {
  testing::InvoiceStack stack("bench_create", false);
  const base::Context ctx = base::Context::Background();
  auto profile = stack.CreateProfile(ctx);
  if (!profile) {
    state.SkipWithError(profile.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    domain::Invoice invoice = testing::FiveLineDraft();
    auto status = stack.service.CreateInvoice(ctx, profile->ID.Hex(), invoice);
    if (!status) state.SkipWithError(status.error().message().c_str());
    if (invoice.NeedsPDF) state.SkipWithError("the PDF was not rendered");
  }
}
BENCHMARK(BM_CreateInvoice)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brivantelo

BENCHMARK_MAIN();
