#include "assistant/language_model.h"

#include <fmt/format.h>

#include <set>

namespace brivantelo::assistant {
namespace {

const char* TypeName(ValueType type) {
  switch (type) {
    case ValueType::kString:
      return "string";
    case ValueType::kDouble:
      return "number";
    case ValueType::kInt:
      return "integer";
  }
  return "string";
}

class UnavailableSession final : public LanguageModelSession {
 public:
  base::Result<std::string> Respond(std::string_view, const GenerationSchema&, bool,
                                    const GenerationOptions&) override {
    return base::Fail("the system language model is not available on this platform");
  }
};

class UnavailableSystemModel final : public LanguageModel {
 public:
  Availability availability() const override {
    return Availability::Unavailable(UnavailableReason::kOther);
  }
  bool SupportsLocale(std::string_view) const override { return false; }
  std::unique_ptr<LanguageModelSession> NewSession(std::string) override {
    return std::make_unique<UnavailableSession>();
  }
};

}  // namespace

DynamicGenerationSchema DynamicGenerationSchema::Value(ValueType type) {
  DynamicGenerationSchema schema;
  schema.kind_ = Kind::kValue;
  schema.type_ = type;
  return schema;
}

DynamicGenerationSchema DynamicGenerationSchema::Choice(std::string name,
                                                        std::vector<std::string> any_of) {
  DynamicGenerationSchema schema;
  schema.kind_ = Kind::kChoice;
  schema.name_ = std::move(name);
  schema.any_of_ = std::move(any_of);
  return schema;
}

DynamicGenerationSchema DynamicGenerationSchema::Object(std::string name,
                                                        std::vector<Property> properties) {
  DynamicGenerationSchema schema;
  schema.kind_ = Kind::kObject;
  schema.name_ = std::move(name);
  schema.properties_ = std::move(properties);
  return schema;
}

nlohmann::ordered_json DynamicGenerationSchema::ToJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  switch (kind_) {
    case Kind::kValue:
      out["type"] = TypeName(type_);
      break;
    case Kind::kChoice:
      out["title"] = name_;
      out["type"] = "string";
      out["enum"] = any_of_;
      break;
    case Kind::kObject: {
      out["title"] = name_;
      out["type"] = "object";
      nlohmann::ordered_json properties = nlohmann::ordered_json::object();
      nlohmann::ordered_json required = nlohmann::ordered_json::array();
      for (const Property& property : properties_) {
        nlohmann::ordered_json value = property.schema.ToJson();
        value["description"] = property.description;
        properties[property.name] = std::move(value);
        if (!property.is_optional) required.push_back(property.name);
      }
      out["properties"] = std::move(properties);
      out["required"] = std::move(required);
      break;
    }
  }
  return out;
}

base::Result<GenerationSchema> GenerationSchema::Make(DynamicGenerationSchema root) {
  if (root.kind_ == DynamicGenerationSchema::Kind::kValue) {
    return base::Fail("the root of a generation schema must be an object or a choice");
  }
  std::vector<const DynamicGenerationSchema*> pending{&root};
  while (!pending.empty()) {
    const DynamicGenerationSchema* schema = pending.back();
    pending.pop_back();
    switch (schema->kind_) {
      case DynamicGenerationSchema::Kind::kValue:
        break;
      case DynamicGenerationSchema::Kind::kChoice: {
        if (schema->name_.empty()) return base::Fail("a choice needs a name");
        if (schema->any_of_.empty()) {
          return base::Fail(fmt::format("choice {} has no values", schema->name_));
        }
        std::set<std::string_view> seen;
        for (const std::string& value : schema->any_of_) {
          if (!seen.insert(value).second) {
            return base::Fail(fmt::format("choice {} repeats \"{}\"", schema->name_, value));
          }
        }
        break;
      }
      case DynamicGenerationSchema::Kind::kObject: {
        if (schema->name_.empty()) return base::Fail("an object schema needs a name");
        std::set<std::string_view> seen;
        for (const auto& property : schema->properties_) {
          if (property.name.empty()) {
            return base::Fail(
                fmt::format("object {} has a property without a name", schema->name_));
          }
          if (!seen.insert(property.name).second) {
            return base::Fail(
                fmt::format("object {} repeats property \"{}\"", schema->name_, property.name));
          }
          pending.push_back(&property.schema);
        }
        break;
      }
    }
  }
  return GenerationSchema(std::move(root));
}

LanguageModel& SystemLanguageModel() {
  static UnavailableSystemModel model;
  return model;
}

}  // namespace brivantelo::assistant
