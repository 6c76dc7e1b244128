#pragma once

// "rewrite" and "reminder": the model writes one line; the program checks its
// form. A rewrite must keep every figure of the user's text, in order; a
// reminder is one courtesy sentence of a fixed shape.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/language_model.h"
#include "internal/base/error.h"

namespace brivantelo::assistant {

// `prompt` is the trimmed text (required for the reminder but never sent to
// the model). The answer is {"text": ...} or one of the three {"error": ...}
// answers of an unusable proposal, changed figures or a malformed reminder.
// Fails when the model fails or its answer does not decode.
base::Result<nlohmann::json> writing(std::string_view prompt, bool reminder, LanguageModel& model);

// The figures of a text as written, left to right: signed (+, − U+2212 or -)
// digit groups joined by . , : / or -, with an optional trailing %.
std::vector<std::string> figures(std::string_view text);

}  // namespace brivantelo::assistant
