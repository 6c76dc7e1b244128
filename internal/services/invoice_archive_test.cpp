#include "internal/services/invoice_archive.h"

#include <gtest/gtest.h>

#include <string>

namespace brivantelo::services {
namespace {

TEST(ArchiveComponentTest, MakesAnySafeFileName) {
  struct Row {
    std::string name;
    std::string value;
    std::string component;
  };
  const std::string long_name = std::string(199, 'a') + "ñb";  // ñ starts at byte 199
  const Row rows[] = {
      {"plain", "F-00001", "F-00001"},
      {"separators", R"(A/B\C:D*E?F"G<H>I|J)", "A-B-C-D-E-F-G-H-I-J"},
      {"control characters", "a\tb\nc\x7f" "d", "a-b-c-d"},
      {"C1 control", "a\u0085b", "a-b"},
      {"format characters", "a\u200bb\u202ec\ufeff", "a-b-c-"},
      {"letters of any script stay", "Peña 株式会社", "Peña 株式会社"},
      {"spaces and dots trimmed", " .. Ana López. ", "Ana López"},
      {"only dots and spaces", " . .. ", "fallback"},
      {"empty", "", "fallback"},
      {"a replaced character is not trimmed", "/..", "-"},
      {"cut at 200 bytes, keeping a character that starts before", long_name + "cd",
       std::string(199, 'a') + "ñ"},
      {"invalid UTF-8", "a\xff" "b", "a\uFFFD" "b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(archiveComponent(row.value, "fallback"), row.component);
  }
  EXPECT_EQ(archiveComponent(std::string(300, 'x'), "f").size(), 200u);
}

}  // namespace
}  // namespace brivantelo::services
