// The assistant program with the scripted language model in place of the
// system one, for the process tests only: `brivantelo-assistant-scripted
// SCRIPT RECORD` reads the model's script (see ScriptedModel::FromJson; with
// "framework": false the system is taken to have no model at all), answers
// the request on standard input exactly as the real program does, and writes
// what the model was asked to RECORD.

#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "assistant/assistant.h"
#include "assistant/receipt/receipt_reader.h"
#include "assistant/scripted/scripted_model.h"

int main(int argc, char** argv) {
  using namespace brivantelo::assistant;
  if (argc != 3) return 2;
  std::ifstream script_file(argv[1]);
  const nlohmann::json script = nlohmann::json::parse(script_file);
  std::unique_ptr<ScriptedModel> model = ScriptedModel::FromJson(script);
  const Platform platform{script.value("framework", true) ? model.get() : nullptr, receiptText};
  const int status = Assistant::main(platform, STDIN_FILENO, STDOUT_FILENO);
  std::ofstream(argv[2]) << model->CallsToJson().dump();
  return status;
}
