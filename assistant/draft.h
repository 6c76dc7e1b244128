#pragma once

// "draft": one Spanish sentence to the fields of one invoice line. The model
// proposes; only a client name written in the sentence and numbers written in
// it are answered.

#include <nlohmann/json.hpp>
#include <string_view>

#include "assistant/language_model.h"
#include "internal/base/error.h"

namespace brivantelo::assistant {

// `prompt` is the trimmed sentence. The answer has exactly the keys cliente,
// concepto (strings), horas, precioHora and vencimientoDias (numbers or
// null). Fails when the model fails or its answer does not decode.
base::Result<nlohmann::json> draft(std::string_view prompt, LanguageModel& model);

}  // namespace brivantelo::assistant
