#pragma once

// The shared step that asks the language model for a structured answer and
// decodes it strictly into a task's record.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/language_model.h"
#include "internal/base/error.h"

namespace brivantelo::assistant {

// The model's JSON answer, which must be one object. Keys are matched exactly;
// a key that is absent or null reads as absent; a value of another JSON type
// is a decoding error, and so is a fraction or an exponent for a whole number.
class ModelAnswer {
 public:
  static base::Result<ModelAnswer> Parse(std::string_view json_text);

  base::Result<std::optional<std::string>> OptionalString(std::string_view key) const;
  base::Result<std::string> RequiredString(std::string_view key) const;
  base::Result<std::optional<double>> OptionalDouble(std::string_view key) const;
  base::Result<std::optional<std::int64_t>> OptionalInt(std::string_view key) const;

 private:
  explicit ModelAnswer(nlohmann::json object) : object_(std::move(object)) {}
  const nlohmann::json* Find(std::string_view key) const;
  nlohmann::json object_;
};

// One call on a fresh session of `model` with `instructions` and no tools: the
// schema is included in the prompt; sampling is the model's default, with
// `temperature` and at most 512 response tokens. Every failure of the schema,
// the model or the decoding is returned unchanged.
base::Result<ModelAnswer> Ask(std::string_view prompt, LanguageModel& model,
                              std::string instructions, DynamicGenerationSchema schema,
                              double temperature);

// Ask at temperature 0, decoded into `Record` through its
// `static base::Result<Record> Decode(const ModelAnswer&)`.
template <typename Record>
base::Result<Record> extract(std::string_view prompt, LanguageModel& model,
                             std::string instructions, DynamicGenerationSchema schema) {
  ASSIGN_OR_RETURN(ModelAnswer answer,
                   Ask(prompt, model, std::move(instructions), std::move(schema), 0));
  return Record::Decode(answer);
}

}  // namespace brivantelo::assistant
