// Opening the desktop application from the extension over real bundles and
// real launches: each intent's page, the refusal to open anything from outside
// the desktop application, and the workspace's own failures.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "intents/bundle_fixture.h"
#include "intents/cocoa_error.h"
#include "intents/intents.h"
#include "intents/posix_platform.h"

namespace brivantelo::intents {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::string_view kExtension = "Contents/PlugIns/BrivanteloIntents.appex";

const Intent& IntentNamed(std::string_view name) {
  const Intent* intent = FindIntent(name);
  EXPECT_NE(intent, nullptr) << name;
  return *intent;
}

base::Status PerformFrom(const fs::path& extension, const Intent& intent) {
  PosixBundles bundles(extension);
  PosixWorkspace workspace;
  return Perform(intent, bundles, workspace);
}

TEST(OpenTest, EachIntentOpensItsPageInTheContainingApplicationOnly) {
  struct Row {
    std::string_view intent;
    std::string_view url;
    PlistFormat format;
  };
  const Row rows[] = {
      {"OpenAssistant", "brivantelo://assistant", PlistFormat::kXml},
      {"PrepareInvoice", "brivantelo://assistant/invoice", PlistFormat::kXml},
      {"PrepareBudget", "brivantelo://assistant/budget", PlistFormat::kBinary},
      {"OpenQuery", "brivantelo://assistant/query", PlistFormat::kXml},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.intent);
    TemporaryDirectory dir;
    // A second copy of the desktop application, with the same identifier and
    // the same scheme, must not be the one that opens.
    TestApplication installed(dir.path() / "Applications/Brivantelo.app",
                              DesktopBundleIdentifier());
    TestApplication container(dir.path() / "Downloads/Brivantelo.app", DesktopBundleIdentifier(),
                              row.format);
    base::Status status = PerformFrom(container.AddExtension(), IntentNamed(row.intent));
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(container.WaitForLaunch(seconds(10)), std::string(row.url) + "\n");
    EXPECT_FALSE(installed.Launched());
  }
}

TEST(OpenTest, OpensNothingFromOutsideTheDesktopApplication) {
  struct Row {
    std::string name;
    std::string application;  // where the application is laid out
    std::string identifier;
    std::string extension;  // the extension's bundle location
    // Replaces the application's Info.plist when set; empty removes it.
    std::optional<std::string> info_plist;
  };
  const std::string id(DesktopBundleIdentifier());
  const std::string inside = "Brivantelo.app/" + std::string(kExtension);
  const std::vector<Row> rows = {
      {"container is not an .app", "Brivantelo", id, "Brivantelo/" + std::string(kExtension), {}},
      {"container extension in other case",
       "Brivantelo.APP",
       id,
       "Brivantelo.APP/" + std::string(kExtension),
       {}},
      {"extension outside Contents", "Brivantelo.app", id, "Brivantelo.app/PlugIns/X.appex", {}},
      {"extension one folder deeper",
       "Brivantelo.app",
       id,
       "Brivantelo.app/Contents/PlugIns/Group/X.appex",
       {}},
      {"no application there", "Brivantelo.app", id, "Missing.app/" + std::string(kExtension), {}},
      {"extension at the root", "Brivantelo.app", id, "/BrivanteloIntents.appex", {}},
      {"another identifier", "Brivantelo.app", "com.example.other", inside, {}},
      {"identifier in other case", "Brivantelo.app", "com.Brivantelo.Desktop", inside, {}},
      {"identifier with a suffix", "Brivantelo.app", id + ".beta", inside, {}},
      {"no identifier", "Brivantelo.app", id, inside,
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
       "<string>Brivantelo</string></dict></plist>"},
      {"no Info.plist", "Brivantelo.app", id, inside, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TemporaryDirectory dir;
    TestApplication app(dir.path() / row.application, row.identifier);
    const fs::path info = app.bundle() / "Contents/Info.plist";
    if (row.info_plist && row.info_plist->empty()) fs::remove(info);
    if (row.info_plist && !row.info_plist->empty()) WriteFile(info, *row.info_plist);
    const fs::path extension =
        row.extension.starts_with("/") ? fs::path(row.extension) : dir.path() / row.extension;
    for (const Intent& intent : kIntents) {
      SCOPED_TRACE(intent.name);
      base::Status status = PerformFrom(extension, intent);
      ASSERT_FALSE(status);
      EXPECT_TRUE(base::Is(status.error(), ErrFileNoSuchFile));
      EXPECT_EQ(status.error().message(), "NSCocoaErrorDomain error 4 (fileNoSuchFile)");
      EXPECT_TRUE(status.error().causes().empty());
    }
    EXPECT_FALSE(app.Launched());
  }
}

TEST(OpenTest, AWorkspaceFailureIsTheIntentsFailureUnchanged) {
  struct Row {
    std::string name;
    void (*spoil)(const TestApplication&);
    std::string reason;  // the message after "launching <program>: "
  };
  const Row rows[] = {
      {"program not executable",
       [](const TestApplication& app) { fs::permissions(app.program(), fs::perms::owner_read); },
       "Permission denied"},
      {"program missing", [](const TestApplication& app) { fs::remove(app.program()); },
       "No such file or directory"},
      {"program of no known format",
       [](const TestApplication& app) {
         WriteFile(app.program(),
                   "\x7f"
                   "ELF garbage");
       },
       "Exec format error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TemporaryDirectory dir;
    TestApplication app(dir.path() / "Brivantelo.app", DesktopBundleIdentifier());
    row.spoil(app);
    base::Status status = PerformFrom(app.AddExtension(), IntentNamed("PrepareInvoice"));
    ASSERT_FALSE(status);
    EXPECT_FALSE(base::Is(status.error(), ErrFileNoSuchFile));
    EXPECT_EQ(status.error().message(), "launching " + app.program().string() + ": " + row.reason);
    EXPECT_TRUE(status.error().causes().empty());
  }
}

TEST(OpenTest, ReturnsOnceTheApplicationIsLaunchedNotWhenItExits) {
  TemporaryDirectory dir;
  TestApplication app(dir.path() / "Brivantelo.app", DesktopBundleIdentifier(), PlistFormat::kXml,
                      TestApplication::Lifetime::kKeepsRunning);
  const fs::path extension = app.AddExtension();
  std::future<base::Status> performed = std::async(
      std::launch::async, [&] { return PerformFrom(extension, IntentNamed("OpenQuery")); });
  ASSERT_EQ(performed.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(performed.get());
  EXPECT_EQ(app.WaitForLaunch(seconds(10)), "brivantelo://assistant/query\n");
  app.Stop();
}

}  // namespace
}  // namespace brivantelo::intents
