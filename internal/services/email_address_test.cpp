#include "internal/services/email_address.h"

#include <gtest/gtest.h>

#include <string>

namespace brivantelo::services {
namespace {

TEST(IsBareEmailAddressTest, AcceptsOnlyOneBareAddress) {
  struct Row {
    std::string name;
    std::string text;
    bool accepted;
  };
  const Row rows[] = {
      {"plain", "ana@example.com", true},
      {"single-label domain", "ana@localhost", true},
      {"atom specials", "a.b+tag!#$%&'*/=?^_`{|}~-@example.es", true},
      {"non-ASCII letters", "josé@correo.españa.es", true},
      {"quoted local part with blank", "\"ana lópez\"@example.com", true},
      {"quoted pair", "\"a\\\"b\"@example.com", true},
      {"domain literal", "ana@[192.168.0.1]", true},
      {"display name and angle brackets", "Ana López <ana@example.com>", false},
      {"angle brackets alone", "<ana@example.com>", false},
      {"two addresses", "ana@example.com, luis@example.com", false},
      {"comment", "ana@example.com (trabajo)", false},
      {"comment inside", "ana(x)@example.com", false},
      {"missing domain", "ana@", false},
      {"missing local part", "@example.com", false},
      {"no at sign", "ana.example.com", false},
      {"two at signs", "ana@b@example.com", false},
      {"empty", "", false},
      {"leading dot", ".ana@example.com", false},
      {"trailing dot in local part", "ana.@example.com", false},
      {"consecutive dots", "ana..lopez@example.com", false},
      {"trailing dot in domain", "ana@example.com.", false},
      {"consecutive dots in domain", "ana@example..com", false},
      {"blank inside", "ana lopez@example.com", false},
      {"surrounding blank", " ana@example.com", false},
      {"unterminated quote", "\"ana@example.com", false},
      {"empty quoted string", "\"\"@example.com", false},
      {"control character in quotes", "\"a\nb\"@example.com", false},
      {"unterminated domain literal", "ana@[1.2.3.4", false},
      {"empty domain literal", "ana@[]", false},
      {"invalid UTF-8", "an\xC3@example.com", false},
      {"bracket in domain", "ana@exa]mple.com", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsBareEmailAddress(row.text), row.accepted) << row.text;
  }
}

}  // namespace
}  // namespace brivantelo::services
