#include <unistd.h>

#include "assistant/assistant.h"
#include "assistant/language_model.h"

int main() {
  using brivantelo::assistant::Assistant;
  return Assistant::main(&brivantelo::assistant::SystemLanguageModel(), STDIN_FILENO,
                         STDOUT_FILENO);
}
