#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace brivantelo::config {
namespace {

TEST(DotEnvTest, ParsesTheUsualForms) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    const char* name;
    const char* text;
    Pairs want;
  };
  const std::vector<Row> rows = {
      {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"blanks around key and value, CRLF", "  A = 1 \r\n", {{"A", "1"}}},
      {"comments and blank lines", "# note\n\n   # indented\nA=1", {{"A", "1"}}},
      {"inline comment after unquoted value", "A=1 # why\n", {{"A", "1"}}},
      {"hash inside a value", "A=a#b\n", {{"A", "a#b"}}},
      {"export prefix", "export A=1\n", {{"A", "1"}}},
      {"single quotes are literal", "A='x \\n # y'\n", {{"A", "x \\n # y"}}},
      {"double quotes with escapes", "A=\"x\\ny \\\"q\\\"\" # c\n", {{"A", "x\ny \"q\""}}},
      {"empty value", "A=\n", {{"A", ""}}},
      {"value with equals", "URI=mongodb://h/?a=b\n", {{"URI", "mongodb://h/?a=b"}}},
      {"line without equals or key", "JUNK\n=value\nA=1\n", {{"A", "1"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ParseDotEnv(row.text), row.want);
  }
}

TEST(DotEnvTest, LoadingNeverOverridesAndMissingFilesAreIgnored) {
  auto dir = std::filesystem::temp_directory_path() / ("dotenv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / ".env").string();
  std::ofstream(path) << "BRIVANTELO_T_SET=file\nBRIVANTELO_T_EMPTY=file\nBRIVANTELO_T_NEW=file\n";
  ::setenv("BRIVANTELO_T_SET", "env", 1);
  ::setenv("BRIVANTELO_T_EMPTY", "", 1);
  ::unsetenv("BRIVANTELO_T_NEW");
  LoadDotEnv(path);
  LoadDotEnv((dir / "missing").string());
  EXPECT_STREQ(std::getenv("BRIVANTELO_T_SET"), "env");
  EXPECT_STREQ(std::getenv("BRIVANTELO_T_EMPTY"), "");
  EXPECT_STREQ(std::getenv("BRIVANTELO_T_NEW"), "file");
  std::filesystem::remove_all(dir);
}

TEST(ConfigTest, EmptyVariablesTakeTheDefaultsAndOthersAreVerbatim) {
  ::setenv("DB_NAME", "", 1);
  ::setenv("SERVER_HOST", " ::1 ", 1);
  ::unsetenv("SERVER_PORT");
  Config config = NewConfig();
  EXPECT_EQ(config.DBName, "brivantelo");
  EXPECT_EQ(config.ServerHost, " ::1 ");
  EXPECT_EQ(config.ServerPort, "3000");
}

}  // namespace
}  // namespace brivantelo::config
