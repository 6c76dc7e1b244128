// Time of turning a receipt into text.
//   build-x/bench/assistant_receipt/receipt_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "assistant/receipt/image_decoding.h"
#include "assistant/receipt/receipt_reader.h"
#include "assistant/receipt/testing/receipt_fixtures.h"
#include "assistant/receipt/text_recognition.h"

namespace brivantelo::assistant {
namespace {

void Read(benchmark::State& state, const std::vector<std::uint8_t>& document) {
  for (auto _ : state) {
    auto text = receiptText(document);
    if (!text) {
      state.SkipWithError("receipt not read");
      return;
    }
    benchmark::DoNotOptimize(text);
  }
}

void BM_OnePageTextPdf(benchmark::State& state) {
  const std::vector<std::uint8_t> pdf = testing::PdfFile(
      {{.text = "Suministros Levante S.L.  B12345678\nFactura 2025-0042   12/03/2025\n"
                "Papel A4 80 g, 5 cajas      62,00\nToner negro                 41,32\n"
                "Base imponible             103,32\nIVA 21 %                    21,70\nTotal       "
                "               125,02 EUR"}});
  Read(state, pdf);
}
BENCHMARK(BM_OnePageTextPdf)->Unit(benchmark::kMillisecond);

// A receipt photo at the working size: 2200 pixels on its longer side.
void BM_Image2200ThroughRecognition(benchmark::State& state) {
  const std::vector<std::uint8_t> png = testing::PngFile(
      testing::TextImage(1556, 2200,
                         {"Suministros Levante S.L.", "B12345678", "Factura 2025-0042",
                          "12/03/2025", "Papel A4 80 g   62,00", "Toner negro   41,32",
                          "Base imponible   103,32", "IVA 21 %   21,70", "Total   125,02 EUR"},
                         64));
  Read(state, png);
}
BENCHMARK(BM_Image2200ThroughRecognition)->Unit(benchmark::kMillisecond)->Iterations(5);

// A page without a text layer: rendered at 2200 pixels and recognised.
void BM_ScannedPdfPage(benchmark::State& state) {
  const std::vector<std::uint8_t> pdf = testing::PdfFile(
      {{.image = testing::TextImage(842, 1191,
                                    {"Suministros Levante S.L.", "Factura 2025-0042",
                                     "Base imponible 103,32", "Total 125,02 EUR"},
                                    40)}});
  Read(state, pdf);
}
BENCHMARK(BM_ScannedPdfPage)->Unit(benchmark::kMillisecond)->Iterations(5);

// Starting the engine with both languages, on an image with nothing to read.
void BM_RecognitionStart(benchmark::State& state) {
  const Bitmap blank{.width = 16, .height = 16, .rgb = std::vector<std::uint8_t>(16 * 16 * 3, 255)};
  for (auto _ : state) benchmark::DoNotOptimize(recognize(blank));
}
BENCHMARK(BM_RecognitionStart)->Unit(benchmark::kMillisecond)->Iterations(10);

// Decoding alone of the largest image accepted (8192 x 2929) down to 2200 x 787.
void BM_DecodeLargestPng(benchmark::State& state) {
  const std::vector<std::uint8_t> png = testing::BlankBilevelPng(8192, 2929);
  for (auto _ : state) benchmark::DoNotOptimize(DecodeReceiptImage(png));
}
BENCHMARK(BM_DecodeLargestPng)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brivantelo::assistant

BENCHMARK_MAIN();
