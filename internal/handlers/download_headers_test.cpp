#include "internal/handlers/download_headers.h"

#include <gtest/gtest.h>

#include <string>

namespace brivantelo::handlers {
namespace {

TEST(DownloadHeadersTest, ContentDispositionPicksTheLightestFormThatHoldsTheName) {
  struct Row {
    std::string name;
    std::string filename;
    std::string value;
  };
  const Row rows[] = {
      {"token", "invoice_F-00001.pdf", "attachment; filename=invoice_F-00001.pdf"},
      {"space", "Ana Lopez.zip", "attachment; filename=\"Ana Lopez.zip\""},
      {"separators escaped", R"(a"b\c;d.pdf)", R"(attachment; filename="a\"b\\c;d.pdf")"},
      {"outside ASCII", "Peña & Co.zip", "attachment; filename*=utf-8''Pe%C3%B1a%20&%20Co.zip"},
      {"control character", "a\tb.pdf", "attachment; filename*=utf-8''a%09b.pdf"},
      {"percent is a token but not an attr-char", "100%é.pdf",
       "attachment; filename*=utf-8''100%25%C3%A9.pdf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ContentDisposition("attachment", row.filename), row.value);
  }
  EXPECT_EQ(ContentDisposition("inline", "x.pdf"), "inline; filename=x.pdf");
}

TEST(DownloadHeadersTest, PathSegmentEscapeKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(PathSegmentEscape("Ana López.zip"), "Ana%20L%C3%B3pez.zip");
  EXPECT_EQ(PathSegmentEscape("a/b;c,d?e~f_g-h"), "a%2Fb%3Bc%2Cd%3Fe~f_g-h");
  EXPECT_EQ(PathSegmentEscape(""), "");
}

}  // namespace
}  // namespace brivantelo::handlers
