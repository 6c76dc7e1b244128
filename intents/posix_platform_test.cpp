#include "intents/posix_platform.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "intents/bundle_fixture.h"

namespace brivantelo::intents {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kXmlHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";

TEST(ReadBundleTest, ReadsIdentifierAndExecutableFromEitherFormat) {
  TemporaryDirectory dir;
  struct Row {
    std::string name;
    // Writes the bundle's Info.plist (or leaves it out).
    std::function<void(const fs::path&)> lay_out;
    std::optional<std::string> identifier;
    std::optional<std::string> executable;
  };
  const PlistStrings both = {{"CFBundleIdentifier", "com.brivantelo.desktop"},
                             {"CFBundleExecutable", "Brivantelo"}};
  const std::vector<Row> rows = {
      {"xml", [&](const fs::path& b) { WriteInfoPlist(b, both, PlistFormat::kXml); },
       "com.brivantelo.desktop", "Brivantelo"},
      {"binary", [&](const fs::path& b) { WriteInfoPlist(b, both, PlistFormat::kBinary); },
       "com.brivantelo.desktop", "Brivantelo"},
      {"escaped text",
       [](const fs::path& b) {
         WriteInfoPlist(b, {{"CFBundleIdentifier", "a&b<c>"}});
       },
       "a&b<c>", std::nullopt},
      {"no Info.plist", [](const fs::path& b) { fs::create_directories(b); }, std::nullopt,
       std::nullopt},
      {"Info.plist beside Contents rather than in it",
       [&](const fs::path& b) { WriteFile(b / "Info.plist", kXmlHeader); }, std::nullopt,
       std::nullopt},
      {"empty Info.plist", [](const fs::path& b) { WriteFile(b / "Contents/Info.plist", ""); },
       std::nullopt, std::nullopt},
      {"not a property list",
       [](const fs::path& b) { WriteFile(b / "Contents/Info.plist", "CFBundleIdentifier=x\n"); },
       std::nullopt, std::nullopt},
      {"truncated binary",
       [&](const fs::path& b) {
         WriteInfoPlist(b, both, PlistFormat::kBinary);
         fs::resize_file(b / "Contents/Info.plist", 20);
       },
       std::nullopt, std::nullopt},
      {"root is an array",
       [](const fs::path& b) {
         WriteFile(b / "Contents/Info.plist", std::string(kXmlHeader) +
                                                  "<array><string>com.brivantelo.desktop</string>"
                                                  "</array></plist>\n");
       },
       std::nullopt, std::nullopt},
      {"values that are not texts",
       [](const fs::path& b) {
         WriteFile(b / "Contents/Info.plist",
                   std::string(kXmlHeader) +
                       "<dict><key>CFBundleIdentifier</key><integer>4</integer>"
                       "<key>CFBundleExecutable</key><array/></dict></plist>\n");
       },
       std::nullopt, std::nullopt},
      {"oversized Info.plist",
       [&](const fs::path& b) {
         WriteInfoPlist(b, {{"CFBundleIdentifier", "com.brivantelo.desktop"},
                            {"Padding", std::string(2 << 20, 'x')}});
       },
       std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path bundle = dir.path() / row.name / "Brivantelo.app";
    row.lay_out(bundle);
    std::optional<BundleInfo> info = ReadBundle(bundle);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identifier, row.identifier);
    EXPECT_EQ(info->executable, row.executable);
  }
}

TEST(ReadBundleTest, OnlyADirectoryIsABundle) {
  TemporaryDirectory dir;
  WriteFile(dir.path() / "Plain.app", "not a directory");
  EXPECT_FALSE(ReadBundle(dir.path() / "Plain.app"));
  EXPECT_FALSE(ReadBundle(dir.path() / "Missing.app"));
}

TEST(BundleLocationTest, FindsTheBundleThatHoldsAProgram) {
  struct Row {
    std::string_view executable;
    std::string_view bundle;
  };
  const Row rows[] = {
      {"/A.app/Contents/PlugIns/X.appex/Contents/MacOS/X", "/A.app/Contents/PlugIns/X.appex"},
      {"/A.app/Contents/MacOS/A", "/A.app"},
      {"/usr/local/bin/brivantelo-intents", "/usr/local/bin"},
      {"/A.app/MacOS/A", "/A.app/MacOS"},
      {"/A.app/Contents/Resources/A", "/A.app/Contents/Resources"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.executable);
    EXPECT_EQ(BundleLocationOfExecutable(row.executable), fs::path(row.bundle));
  }
}

TEST(PosixBundlesTest, MainBundleIsAbsoluteAndStandardized) {
  struct Row {
    std::string_view given;
    fs::path expected;
  };
  const Row rows[] = {
      {"/A.app/Contents/PlugIns/X.appex/", "/A.app/Contents/PlugIns/X.appex"},
      {"/A.app/Contents/./PlugIns/Y/../X.appex", "/A.app/Contents/PlugIns/X.appex"},
      {"A.app/Contents/PlugIns/X.appex", fs::current_path() / "A.app/Contents/PlugIns/X.appex"},
      {"/", "/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    EXPECT_EQ(PosixBundles(row.given).MainBundleLocation(), row.expected);
  }
}

TEST(PosixWorkspaceTest, RefusesApplicationsWithoutAProgramInsideThem) {
  TemporaryDirectory dir;
  const fs::path outside = dir.path() / "outside";
  WriteFile(outside, "#!/bin/sh\ntouch \"$0.ran\"\n");
  fs::permissions(outside, fs::perms::owner_all);
  struct Row {
    std::string name;
    std::optional<std::string> executable;
  };
  const Row rows[] = {
      {"no executable", std::nullopt},
      {"empty", ""},
      {"parent", ".."},
      {"path out of the bundle", "../../../outside"},
      {"absolute path", outside.string()},
  };
  PosixWorkspace workspace;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path app = dir.path() / row.name / "Brivantelo.app";
    PlistStrings values = {{"CFBundleIdentifier", "com.brivantelo.desktop"}};
    if (row.executable) values.emplace_back("CFBundleExecutable", *row.executable);
    WriteInfoPlist(app, values);
    base::Status status = workspace.OpenURL("brivantelo://assistant", app);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "the application at " + app.string() + " has no executable in Contents/MacOS");
  }
  EXPECT_FALSE(fs::exists(outside.string() + ".ran"));

  base::Status missing = workspace.OpenURL("brivantelo://assistant", dir.path() / "Missing.app");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no application at " + (dir.path() / "Missing.app").string());
}

}  // namespace
}  // namespace brivantelo::intents
