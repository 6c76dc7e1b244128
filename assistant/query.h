#pragma once

// "query": a Spanish question about invoices to a small structured query.
// The model decides only the action and the client; status, period, month,
// year and minimum amount are read from the user's words by fixed patterns,
// and whatever cannot be read with certainty is refused.

#include <nlohmann/json.hpp>
#include <string_view>

#include "assistant/language_model.h"
#include "internal/base/error.h"

namespace brivantelo::assistant {

// `prompt` is the trimmed question. The answer has exactly the keys accion,
// cliente, estado, periodo (strings), mes, anio (whole numbers or null) and
// minimo (number or null); or it is the refusal or the date error, both
// {"error": ...} answers. Fails only when the model fails or its answer does
// not decode.
base::Result<nlohmann::json> query(std::string_view prompt, LanguageModel& model);

}  // namespace brivantelo::assistant
