// Wall time of whole assistant processes, start to exit: "status" on the real
// program, and "expense" through the scripted-model build (the system model is
// unavailable here, so the real program would stop before reading) on a
// one-page PDF with a text layer and on a 2200-pixel receipt image that goes
// through text recognition.
//
//   build/bench/assistant/assistant_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "assistant/receipt/testing/receipt_fixtures.h"
#include "tests/assistant/run_program.h"

namespace brivantelo::assistant {
namespace {

namespace fixtures = brivantelo::assistant::testing;

const std::vector<std::string> kReceiptLines = {
    "PAPELERIA LUNA S.L.",  "NIF B87654321",      "Factura T-2025/0107",
    "Fecha 02/01/2025",     "Cuaderno A4   3,50", "Boligrafos     2,90",
    "Base imponible 10,33", "IVA 21%   2,17",     "Total 12,50 EUR"};

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/assistant-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::ofstream(Script())
        << nlohmann::
               json{{"replies",
                     {{{"answer",
                        R"({"vendor":"PAPELERIA LUNA S.L.","amount":12.5,"category":"Oficina"})"}}}}}
                   .dump();
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::string Script() const { return (dir_ / "script.json").string(); }
  std::string Record() const { return (dir_ / "record.json").string(); }

 private:
  std::filesystem::path dir_;
};

void RunEach(benchmark::State& state, const std::string& program,
             const std::vector<std::string>& arguments, const std::string& input,
             std::string_view expected_part) {
  for (auto _ : state) {
    const fixtures::ProgramRun run = fixtures::RunProgram(program, arguments, input);
    if (run.exit_status != 0 || run.out.find(expected_part) == std::string::npos) {
      state.SkipWithError(("unexpected answer: " + run.out).c_str());
      return;
    }
  }
}

std::string ExpenseRequest(const std::vector<std::uint8_t>& document) {
  return nlohmann::json{{"task", "expense"}, {"prompt", fixtures::Base64(document)}}.dump();
}

// What starting any process costs through the same harness, for reading the
// figures below on a busy machine.
void BM_SpawnBaseline(benchmark::State& state) {
  for (auto _ : state) fixtures::RunProgram("/bin/true", {}, "");
}
BENCHMARK(BM_SpawnBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Status(benchmark::State& state) {
  RunEach(state, BRIVANTELO_ASSISTANT_PROGRAM, {}, R"({"task":"status"})", "\"available\"");
}
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExpenseTextPdf(benchmark::State& state) {
  Scratch scratch;
  fixtures::PdfPage page;
  for (const std::string& line : kReceiptLines) page.text += line + "\n";
  const std::string request = ExpenseRequest(fixtures::PdfFile({page}));
  RunEach(state, BRIVANTELO_SCRIPTED_ASSISTANT_PROGRAM, {scratch.Script(), scratch.Record()},
          request, "\"amount\":12.5");
}
BENCHMARK(BM_ExpenseTextPdf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExpenseImageThroughRecognition(benchmark::State& state) {
  Scratch scratch;
  const fixtures::GrayImage image = fixtures::TextImage(1556, 2200, kReceiptLines, 56);
  const std::string request = ExpenseRequest(fixtures::PngFile(image));
  RunEach(state, BRIVANTELO_SCRIPTED_ASSISTANT_PROGRAM, {scratch.Script(), scratch.Record()},
          request, "\"vendor\"");
}
BENCHMARK(BM_ExpenseImageThroughRecognition)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brivantelo::assistant

BENCHMARK_MAIN();
