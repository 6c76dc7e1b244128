#include "assistant/text.h"

#include <gtest/gtest.h>

namespace brivantelo::assistant {
namespace {

TEST(TextTest, ContainsIgnoringCaseButNotAccents) {
  struct Row {
    const char* text;
    const char* part;
    bool contained;
  };
  const Row rows[] = {
      {"Factura a ACME S.L.", "acme", true},
      {"CAFÉ CENTRAL", "Café Central", true},
      {"CAFE CENTRAL", "Café Central", false},
      {"CAFÉ CENTRAL", "Cafe Central", false},
      {"Cafe\u0301 Central", "café", true},   // decomposed and composed forms are one text
      {"Cafe\u0301 Central", "cafe", false},  // the hit would split «é»
      {"ÑANDÚ", "ñandú", true},
      {"ÑANDÚ", "nandu", false},
      {"STRASSE 5", "straße", true},
      {"Acme", "", false},
      {"", "a", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " / " + row.part);
    EXPECT_EQ(ContainsIgnoringCase(row.text, row.part), row.contained);
  }
}

TEST(TextTest, FoldSpanishLowersAndStripsDiacritics) {
  EXPECT_EQ(ToUtf8(FoldSpanish("¿Cuánto he FACTURADO este AÑO? Pingüino")),
            "¿cuanto he facturado este ano? pinguino");
  EXPECT_EQ(ToUtf8(FoldSpanish("Cafe\u0301")), "cafe");
}

TEST(TextTest, CountsCodeUnitsAndCharacters) {
  EXPECT_EQ(Utf16Length("añ\U0001F600"), 4u);
  const std::string flags = "\U0001F1EA\U0001F1F8\U0001F1EB\U0001F1F7";  // two flags
  EXPECT_FALSE(HasMoreCharactersThan(flags, 2));
  EXPECT_TRUE(HasMoreCharactersThan(flags, 1));
  EXPECT_EQ(FirstCharacters(flags, 1), "\U0001F1EA\U0001F1F8");
  EXPECT_EQ(LastCharacters(flags, 1), "\U0001F1EB\U0001F1F7");
  EXPECT_EQ(FirstCharacters("ab", 5), "ab");
}

TEST(TextTest, ReadsWrittenNumbers) {
  struct Row {
    const char* written;
    bool dots_are_thousands;
    std::optional<double> value;
  };
  const Row rows[] = {
      {"1.234,56", false, 1234.56},   {"1.500", false, 1.5},     {"1.500", true, 1500},
      {"45,50", false, 45.5},         {"-3", false, -3},         {"1.234.567", false, std::nullopt},
      {"1,2,3", false, std::nullopt}, {"", false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.written);
    EXPECT_EQ(ReadWrittenNumber(row.written, row.dots_are_thousands), row.value);
  }
}

TEST(TextTest, WordBoundariesKeepNumbersWhole) {
  const Pattern year(R"(\b(?:19|20)[0-9]{2}\b)");
  EXPECT_TRUE(year.Find(ToUnicode("facturas de 2024")));
  EXPECT_FALSE(year.Find(ToUnicode("1.2024"))) << "a dot between digits does not end a word";
  EXPECT_FALSE(year.Find(ToUnicode("x2024")));
  const Pattern lower(R"(\p{Ll}{3})");
  EXPECT_TRUE(lower.Matches(ToUnicode("ñáé")));
  EXPECT_EQ(Pattern("a+").ReplaceAll(ToUnicode("baaca$1"), ToUnicode("$0")), ToUnicode("b$0c$0$1"));
}

}  // namespace
}  // namespace brivantelo::assistant
