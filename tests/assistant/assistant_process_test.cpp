// The assistant program run as a process: the real binary, whose system model
// is unavailable on this platform, and the same program built with the
// scripted model for the paths that need a usable one.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "assistant/receipt/testing/receipt_fixtures.h"
#include "tests/assistant/run_program.h"

namespace brivantelo::assistant {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxRequestBytes = 8'388'736;
const json kInvalid = {{"error", "Petición del asistente no válida."}};
const json kLength = {{"error", "Escribe entre 1 y 4000 caracteres."}};
const json kNoModel = {{"error", "Apple Intelligence no está disponible en este Mac."}};
const json kTextFailed = {
    {"error", "No se pudo interpretar el texto. Prueba con una frase más breve."}};
const json kReceiptFailed = {
    {"error",
     "No se pudo interpretar el justificante. Revisa la imagen o introduce el gasto manualmente."}};

std::string Request(const char* task, std::optional<std::string> prompt = std::nullopt) {
  json request = {{"task", task}};
  if (prompt) request["prompt"] = *prompt;
  return request.dump();
}

// A status request of exactly `size` bytes.
std::string StatusRequestOfSize(std::size_t size) {
  const std::string head = R"({"task":"status","prompt":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string ReceiptPdfBase64() {
  testing::PdfPage page;
  page.text = "PAPELERIA LUNA\nFecha 02/01/2025\nTotal 12,50 EUR";
  return testing::Base64(testing::PdfFile({page}));
}

class AssistantProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/assistant-process-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The real program when `script` is null, else the scripted one.
  testing::ProgramRun Run(const std::string& input, const json& script = nullptr) {
    if (script.is_null()) return testing::RunProgram(BRIVANTELO_ASSISTANT_PROGRAM, {}, input);
    const std::string script_path = (dir_ / "script.json").string();
    std::ofstream(script_path) << script.dump();
    return testing::RunProgram(BRIVANTELO_SCRIPTED_ASSISTANT_PROGRAM, {script_path, RecordPath()},
                               input);
  }

  json Record() const {
    std::ifstream in(RecordPath());
    return json::parse(in);
  }

  std::string RecordPath() const { return (dir_ / "record.json").string(); }

  // The run ended normally, silently on standard error, with `expected` as
  // its only output and no line feed after it.
  static void ExpectAnswer(const testing::ProgramRun& run, const json& expected) {
    EXPECT_FALSE(run.timed_out);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.out.empty());
    EXPECT_NE(run.out.back(), '\n');
    EXPECT_EQ(json::parse(run.out, nullptr, false), expected) << run.out;
  }

  std::filesystem::path dir_;
};

TEST_F(AssistantProcessTest, AnswersTheRequestProtocol) {
  const json usable = json::object();
  const std::string pair = "\U0001F600";  // two UTF-16 code units
  struct Row {
    const char* name;
    std::string input;
    json script;  // null: the real program
    json expected;
  };
  const Row rows[] = {
      {"empty input", "", nullptr, kInvalid},
      {"not an object", R"(["status"])", nullptr, kInvalid},
      {"a bare string", R"("status")", nullptr, kInvalid},
      {"task in the wrong case", Request("Draft", "10 horas"), nullptr, kInvalid},
      {"unknown task", Request("summarize", "10 horas"), nullptr, kInvalid},
      {"task of the wrong type", R"({"task":1})", nullptr, kInvalid},
      {"prompt of the wrong type", R"({"task":"draft","prompt":5})", nullptr, kInvalid},
      {"task missing", R"({"prompt":"10 horas"})", nullptr, kInvalid},
      {"invalid UTF-8", "{\"task\":\"draft\",\"prompt\":\"\xff\"}", nullptr, kInvalid},
      {"text after the object", R"({"task":"status"} {})", nullptr, kInvalid},
      {"unknown keys are ignored", R"({"task":"status","extra":[1,{"a":null}],"prompt":null})",
       usable, json{{"available", true}}},
      {"prompt absent", Request("draft"), nullptr, kLength},
      {"prompt null", R"({"task":"query","prompt":null})", nullptr, kLength},
      {"prompt blank", Request("rewrite", " \n\t\u3000\u2028 "), nullptr, kLength},
      {"4001 code units", Request("draft", std::string(3999, 'a') + pair), nullptr, kLength},
      {"4000 code units pass", Request("draft", std::string(3998, 'a') + pair), nullptr, kNoModel},
      {"length checked before a missing model", Request("draft", " "), json{{"framework", false}},
       kLength},
      {"a one-letter reminder passes", Request("reminder", "x"), nullptr, kNoModel},
      {"status ignores the prompt", Request("status", ""), nullptr,
       json{{"available", false},
            {"reason", "Apple Intelligence no está disponible en este Mac."}}},
      {"expense skips the length check", Request("expense", ""), nullptr, kNoModel},
      {"status with a usable model", Request("status"), usable, json{{"available", true}}},
      {"no Spanish", Request("status"), json{{"locales", {"en_US"}}},
       json{{"available", false}, {"reason", "El modelo de este Mac aún no admite español."}}},
      {"device not eligible", Request("draft", "10 horas"),
       json{{"availability", "deviceNotEligible"}},
       json{{"error", "Este Mac no es compatible con Apple Intelligence."}}},
      {"not enabled", Request("status"), json{{"availability", "appleIntelligenceNotEnabled"}},
       json{{"available", false}, {"reason", "Activa Apple Intelligence en Ajustes del Sistema."}}},
      {"not ready", Request("query", "facturas"), json{{"availability", "modelNotReady"}},
       json{{"error", "El modelo local aún se está preparando. Vuelve a intentarlo más tarde."}}},
      {"system too old, status", Request("status"), json{{"framework", false}},
       json{{"available", false},
            {"reason", "Se necesita macOS 26 o posterior para Apple Intelligence."}}},
      {"system too old, task", Request("rewrite", "diseño"), json{{"framework", false}},
       json{{"error", "Se necesita macOS 26 o posterior para Apple Intelligence."}}},
      {"model failure hides the model's text", Request("draft", "10 horas"),
       json{{"replies", {{{"fail", "Guardrail: contenido sensible"}}}}}, kTextFailed},
      {"undecodable model answer", Request("reminder", "x"),
       json{{"replies", {{{"answer", "no es JSON"}}}}}, kTextFailed},
      {"fault inside a task", Request("query", "facturas de Acme"),
       json{{"replies", {{{"throw", "boom"}}}}}, kTextFailed},
      {"expense model failure", Request("expense", ReceiptPdfBase64()),
       json{{"replies", {{{"fail", "context too long"}}}}}, kReceiptFailed},
      {"fault inside the expense task", Request("expense", ReceiptPdfBase64()),
       json{{"replies", {{{"throw", "boom"}}}}}, kReceiptFailed},
      {"a task's own error is an answer", Request("expense", "no es base64"), usable,
       json{{"error", "Usa un PDF, PNG o JPEG de hasta 6 MiB."}}},
      {"a draft answered", Request("draft", "10 horas para Acme"),
       json{{"replies", {{{"answer", R"({"cliente":"Acme","concepto":"diseño","horas":10})"}}}}},
       json{{"cliente", "Acme"},
            {"concepto", "diseño"},
            {"horas", 10},
            {"precioHora", nullptr},
            {"vencimientoDias", nullptr}}},
      {"an expense answered", Request("expense", ReceiptPdfBase64()),
       json{{"replies", {{{"answer", R"({"vendor":"Papeleria Luna","amount":12.5})"}}}}},
       json{{"vendor", "Papeleria Luna"},
            {"taxId", ""},
            {"invoiceNumber", ""},
            {"expenseDate", ""},
            {"currency", ""},
            {"amount", 12.5},
            {"baseAmount", nullptr},
            {"vatAmount", nullptr},
            {"category", ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectAnswer(Run(row.input, row.script), row.expected);
  }
}

TEST_F(AssistantProcessTest, ReadsAtMostTheLargestRequest) {
  const json unavailable = {{"available", false},
                            {"reason", "Apple Intelligence no está disponible en este Mac."}};
  ExpectAnswer(Run(StatusRequestOfSize(kMaxRequestBytes)), unavailable);
  ExpectAnswer(Run(StatusRequestOfSize(kMaxRequestBytes + 1)), kInvalid);
  // The rest of a far larger input is left unread: the program answers anyway.
  ExpectAnswer(Run(StatusRequestOfSize(kMaxRequestBytes + 4'000'000)), kInvalid);
}

TEST_F(AssistantProcessTest, ReplacesAnOversizedAnswerWithTheFixedText) {
  struct Row {
    const char* name;
    std::size_t concept_bytes;
    bool fits;
  };
  const std::size_t frame = json{{"cliente", ""},
                                 {"concepto", ""},
                                 {"horas", nullptr},
                                 {"precioHora", nullptr},
                                 {"vencimientoDias", nullptr}}
                                .dump()
                                .size();
  for (const Row& row : {Row{"largest answer", 32'768 - frame, true},
                         Row{"one byte over", 32'768 - frame + 1, false}}) {
    SCOPED_TRACE(row.name);
    const json proposal = {{"cliente", ""}, {"concepto", std::string(row.concept_bytes, 'a')}};
    const testing::ProgramRun run =
        Run(Request("draft", "diseño"), json{{"replies", {{{"answer", proposal.dump()}}}}});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    if (row.fits) {
      EXPECT_EQ(run.out.size(), 32'768u);
    } else {
      EXPECT_TRUE(run.out == "{\"error\":\"La respuesta del asistente no es válida.\"}\n")
          << run.out.size() << " bytes";
    }
  }
}

TEST_F(AssistantProcessTest, GivesTheModelTheTrimmedPromptInOneSession) {
  ExpectAnswer(Run(Request("draft", " \n 10 horas para Acme\u3000\n"),
                   json{{"replies", {{{"answer", R"({"cliente":"","concepto":""})"}}}}}),
               json{{"cliente", ""},
                    {"concepto", ""},
                    {"horas", nullptr},
                    {"precioHora", nullptr},
                    {"vencimientoDias", nullptr}});
  const json record = Record();
  EXPECT_EQ(record["sessions"], 1);
  ASSERT_EQ(record["calls"].size(), 1u);
  EXPECT_EQ(record["calls"][0]["prompt"], "10 horas para Acme");
  EXPECT_EQ(record["calls"][0]["maximumResponseTokens"], 512);

  // Invalid requests and unusable models never reach the model.
  ExpectAnswer(Run(Request("Draft", "10 horas"), json::object()), kInvalid);
  EXPECT_EQ(Record()["sessions"], 0);
}

}  // namespace
}  // namespace brivantelo::assistant
