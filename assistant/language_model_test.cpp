#include "assistant/language_model.h"

#include <gtest/gtest.h>

namespace brivantelo::assistant {
namespace {

using Schema = DynamicGenerationSchema;
using Property = DynamicGenerationSchema::Property;

TEST(LanguageModelTest, GenerationSchemaRefusesMalformedRoots) {
  const Schema text = Schema::Value(ValueType::kString);
  struct Row {
    const char* name;
    Schema root;
    bool usable;
  };
  const Row rows[] = {
      {"object", Schema::Object("A", {Property{"a", "", text, false}}), true},
      {"choice", Schema::Choice("C", {"x", "y"}), true},
      {"a bare value", text, false},
      {"object without a name", Schema::Object("", {}), false},
      {"repeated property", Schema::Object("A", {Property{"a", "", text}, Property{"a", "", text}}),
       false},
      {"unnamed property", Schema::Object("A", {Property{"", "", text}}), false},
      {"empty choice", Schema::Object("A", {Property{"c", "", Schema::Choice("C", {})}}), false},
      {"repeated choice", Schema::Object("A", {Property{"c", "", Schema::Choice("C", {"x", "x"})}}),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(GenerationSchema::Make(row.root).has_value(), row.usable);
  }
}

TEST(LanguageModelTest, SystemModelIsUnavailableForAnUnnamedReason) {
  LanguageModel& model = SystemLanguageModel();
  EXPECT_FALSE(model.availability().available());
  EXPECT_EQ(model.availability().reason(), UnavailableReason::kOther);
  const auto schema = GenerationSchema::Make(Schema::Choice("C", {"x"}));
  ASSERT_TRUE(schema.has_value());
  EXPECT_FALSE(model.NewSession("instrucciones")->Respond("hola", *schema, true, {}).has_value());
}

}  // namespace
}  // namespace brivantelo::assistant
