#include <unistd.h>

#include "assistant/assistant.h"
#include "assistant/language_model.h"
#include "assistant/receipt_module.h"

int main() {
  using namespace brivantelo::assistant;
  const Platform platform{&SystemLanguageModel(),
                          ModuleReceiptReader(ReceiptModuleBesideProgram())};
  return Assistant::main(platform, STDIN_FILENO, STDOUT_FILENO);
}
