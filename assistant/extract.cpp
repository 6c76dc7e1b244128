/*
 * Sends one structured question to the language model and reads typed fields out of its JSON
 * reply. Ask opens a session, builds the schema, sends the prompt and hands the reply to Parse,
 * which accepts nothing but a JSON object. The typed getters share Find, so absent and null look
 * the same to each of them, while a value of the wrong type is an error that names the key.
 */
#include "assistant/extract.h"

#include <fmt/format.h>

#include <limits>

namespace brivantelo::assistant {
namespace {

base::Error WrongType(std::string_view key, std::string_view wanted) {
  return base::Error(fmt::format("the model's \"{}\" is not {}", key, wanted));
}

}  // namespace

base::Result<ModelAnswer> ModelAnswer::Parse(std::string_view json_text) {
  // With exceptions off, malformed text gives a discarded value instead of a throw, so that state
  // has to be tested before the value is used.
  nlohmann::json value = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return base::Fail("the model's answer is not JSON");
  if (!value.is_object()) return base::Fail("the model's answer is not a JSON object");
  return ModelAnswer(std::move(value));
}

// The pointer refers into `object_` and is valid only while this ModelAnswer lives unchanged.
const nlohmann::json* ModelAnswer::Find(std::string_view key) const {
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Result<std::optional<std::string>> ModelAnswer::OptionalString(std::string_view key) const {
  const nlohmann::json* value = Find(key);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return base::Fail(WrongType(key, "a string"));
  return value->get<std::string>();
}

// Only an absent or null value counts as missing; an empty string is accepted.
base::Result<std::string> ModelAnswer::RequiredString(std::string_view key) const {
  ASSIGN_OR_RETURN(std::optional<std::string> value, OptionalString(key));
  if (!value) return base::Fail(fmt::format("the model's answer has no \"{}\"", key));
  return std::move(*value);
}

base::Result<std::optional<double>> ModelAnswer::OptionalDouble(std::string_view key) const {
  const nlohmann::json* value = Find(key);
  if (value == nullptr) return std::optional<double>();
  if (!value->is_number()) return base::Fail(WrongType(key, "a number"));
  // Whole numbers are accepted as well, so 12 reads as 12.0.
  return value->get<double>();
}

base::Result<std::optional<std::int64_t>> ModelAnswer::OptionalInt(std::string_view key) const {
  const nlohmann::json* value = Find(key);
  if (value == nullptr) return std::optional<std::int64_t>();
  // The parser stores non-negative integers as unsigned, so this branch serves negative ones. The
  // next admits values up to 9223372036854775807, and one more is refused rather than wrapped to a
  // negative. Both 5.0 and 1e3 are stored as floating point and fall through to the error.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    return value->get<std::int64_t>();
  }
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  return base::Fail(WrongType(key, "a whole number"));
}

base::Result<ModelAnswer> Ask(std::string_view prompt, LanguageModel& model,
                              std::string instructions, DynamicGenerationSchema schema,
                              double temperature) {
  std::unique_ptr<LanguageModelSession> session = model.NewSession(std::move(instructions));
  ASSIGN_OR_RETURN(GenerationSchema generation_schema, GenerationSchema::Make(std::move(schema)));
  GenerationOptions options;
  options.temperature = temperature;
  ASSIGN_OR_RETURN(
      std::string json_text,
      session->Respond(prompt, generation_schema, /*include_schema_in_prompt=*/true, options));
  return ModelAnswer::Parse(json_text);
}

}  // namespace brivantelo::assistant
