#pragma once

// The on-device language model as the assistant sees it: the system model,
// its availability, sessions that carry instructions, generation schemas built
// at run time and the options of one call. These are all the operations the
// tasks need of the platform; on Linux the system model is unavailable for an
// unnamed reason, and tests use the scripted model of assistant/scripted/.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brivantelo::assistant {

// Why a model cannot be used. kOther stands for every reason the program does
// not know by name.
enum class UnavailableReason {
  kDeviceNotEligible,
  kAppleIntelligenceNotEnabled,
  kModelNotReady,
  kOther
};

class Availability {
 public:
  static Availability Available() { return Availability(true, UnavailableReason::kOther); }
  static Availability Unavailable(UnavailableReason reason) { return Availability(false, reason); }

  bool available() const { return available_; }
  // Meaningful only when !available().
  UnavailableReason reason() const { return reason_; }

 private:
  Availability(bool available, UnavailableReason reason) : available_(available), reason_(reason) {}
  bool available_;
  UnavailableReason reason_;
};

enum class ValueType { kString, kDouble, kInt };

// A schema assembled at run time: one value of a type, a choice of exactly one
// of a list of strings, or an object with named properties in order.
class DynamicGenerationSchema {
 public:
  struct Property;

  static DynamicGenerationSchema Value(ValueType type);
  static DynamicGenerationSchema Choice(std::string name, std::vector<std::string> any_of);
  // No description; properties keep their order.
  static DynamicGenerationSchema Object(std::string name, std::vector<Property> properties);

  // JSON Schema form, keys in a fixed order: what a model is shown when the
  // schema is included in the prompt, and what tests compare.
  nlohmann::ordered_json ToJson() const;

 private:
  friend class GenerationSchema;
  enum class Kind { kValue, kChoice, kObject };

  DynamicGenerationSchema() = default;

  Kind kind_ = Kind::kValue;
  ValueType type_ = ValueType::kString;
  std::string name_;
  std::vector<std::string> any_of_;
  std::vector<Property> properties_;
};

struct DynamicGenerationSchema::Property {
  std::string name;
  std::string description;  // for the model
  DynamicGenerationSchema schema;
  bool is_optional = false;  // the model may leave the key out
};

// A usable schema: the root checked once (names present, property names
// unique, choices neither empty nor repeated).
class GenerationSchema {
 public:
  // No dependencies. Fails with a message naming the fault.
  static base::Result<GenerationSchema> Make(DynamicGenerationSchema root);

  const DynamicGenerationSchema& root() const { return root_; }
  nlohmann::ordered_json ToJson() const { return root_.ToJson(); }

 private:
  explicit GenerationSchema(DynamicGenerationSchema root) : root_(std::move(root)) {}
  DynamicGenerationSchema root_;
};

// Sampling is always the model's default.
struct GenerationOptions {
  static constexpr int kMaximumResponseTokens = 512;
  double temperature = 0;
  int maximum_response_tokens = kMaximumResponseTokens;
};

// One conversation with fixed instructions and no tools; the assistant makes
// one call per session. Not thread-safe.
class LanguageModelSession {
 public:
  virtual ~LanguageModelSession() = default;

  // The generated content as JSON text: an object with the schema's keys,
  // where an optional property may be absent. Every failure of the model
  // (refusal, guardrail, context too long, cancellation) is an error.
  virtual base::Result<std::string> Respond(std::string_view prompt, const GenerationSchema& schema,
                                            bool include_schema_in_prompt,
                                            const GenerationOptions& options) = 0;
};

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;

  virtual Availability availability() const = 0;
  // `identifier` is a locale such as "es_ES".
  virtual bool SupportsLocale(std::string_view identifier) const = 0;
  // A fresh session that carries `instructions` and no tools.
  virtual std::unique_ptr<LanguageModelSession> NewSession(std::string instructions) = 0;
};

// The one system model. This platform has no on-device model: it is always
// unavailable for a reason the program does not know by name, and a session
// that is asked anyway fails.
LanguageModel& SystemLanguageModel();

}  // namespace brivantelo::assistant
