// brivantelo-intents as the system and a user run it: its listing, and the
// running of an intent from a bundle given or found from its own location.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "intents/bundle_fixture.h"
#include "intents/intents.h"

extern char** environ;

namespace brivantelo::intents {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

struct Outcome {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end and collects both outputs. Gives up, killing
// it, when the outputs are not closed within ten seconds, so that a program
// that leaves them open to a child it launched fails the test instead of
// hanging it.
Outcome RunProgram(const fs::path& program, std::vector<std::string> args) {
  std::array<int, 2> out_pipe{}, err_pipe{};
  EXPECT_EQ(pipe2(out_pipe.data(), O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe.data(), O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::string program_arg = program.string();
  std::vector<char*> argv = {program_arg.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program_arg.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome outcome;
  EXPECT_EQ(spawned, 0);
  if (spawned != 0) return outcome;

  std::array<pollfd, 2> fds = {{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks = {&outcome.out, &outcome.err};
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(fds.data(), fds.size(), static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "outputs still open after ten seconds";
      kill(pid, SIGKILL);
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

const fs::path kProgram = BRIVANTELO_INTENTS_PROGRAM;

TEST(CommandLineTest, ListsIntentsShortcutsAndTheDesktopIdentifier) {
  Outcome listed = RunProgram(kProgram, {"list"});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  const nlohmann::json json = nlohmann::json::parse(listed.out);
  EXPECT_EQ(json.at("bundleIdentifier"), DesktopBundleIdentifier());
  ASSERT_EQ(json.at("intents").size(), kIntents.size());
  ASSERT_EQ(json.at("shortcuts").size(), kIntents.size());
  for (std::size_t i = 0; i < kIntents.size(); ++i) {
    SCOPED_TRACE(kIntents[i].name);
    const nlohmann::json& intent = json["intents"][i];
    EXPECT_EQ(intent.at("name"), kIntents[i].name);
    EXPECT_EQ(intent.at("title"), kIntents[i].title);
    EXPECT_EQ(intent.at("url"), DestinationURL(kIntents[i].destination));
    EXPECT_EQ(intent.at("authenticationPolicy"), "requiresAuthentication");
    EXPECT_EQ(json["shortcuts"][i].at("intent"), kIntents[i].name);
  }
  EXPECT_EQ(json["shortcuts"][1].at("phrases"),
            nlohmann::json::array({"Prepara una factura en ${applicationName}"}));
  EXPECT_EQ(json["shortcuts"][1].at("shortTitle"), "Preparar factura");
  EXPECT_EQ(json["shortcuts"][1].at("systemImageName"), "doc.text");
}

TEST(CommandLineTest, RunLaunchesTheContainingApplicationAndReturns) {
  TemporaryDirectory dir;
  // The application keeps running: the command must neither wait for it nor
  // hand it its own outputs.
  TestApplication app(dir.path() / "Brivantelo.app", DesktopBundleIdentifier(), PlistFormat::kXml,
                      TestApplication::Lifetime::kKeepsRunning);
  Outcome ran =
      RunProgram(kProgram, {"run", "PrepareInvoice", "--bundle", app.AddExtension().string()});
  EXPECT_EQ(ran.exit_status, 0);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(app.WaitForLaunch(seconds(10)), "brivantelo://assistant/invoice\n");
  app.Stop();
}

TEST(CommandLineTest, RunFindsTheExtensionFromItsOwnLocation) {
  TemporaryDirectory dir;
  TestApplication app(dir.path() / "Brivantelo.app", DesktopBundleIdentifier());
  const fs::path installed = app.AddExtension() / "Contents/MacOS/BrivanteloIntents";
  fs::create_directories(installed.parent_path());
  fs::copy_file(kProgram, installed);
  Outcome ran = RunProgram(installed, {"run", "OpenAssistant"});
  EXPECT_EQ(ran.exit_status, 0) << ran.err;
  EXPECT_EQ(app.WaitForLaunch(seconds(10)), "brivantelo://assistant\n");
}

TEST(CommandLineTest, ReportsFailuresAndMisuse) {
  TemporaryDirectory dir;
  TestApplication other(dir.path() / "Other.app", "com.example.other");
  const std::string foreign = other.AddExtension().string();
  struct Row {
    std::string name;
    std::vector<std::string> args;
    int exit_status;
    std::string err_prefix;
  };
  const std::vector<Row> rows = {
      {"inside another application",
       {"run", "PrepareInvoice", "--bundle", foreign},
       1,
       "brivantelo-intents: PrepareInvoice: NSCocoaErrorDomain error 4 (fileNoSuchFile)\n"},
      {"not inside an application",
       {"run", "OpenQuery"},
       1,
       "brivantelo-intents: OpenQuery: NSCocoaErrorDomain error 4 (fileNoSuchFile)\n"},
      {"unknown intent",
       {"run", "PrepareReceipt", "--bundle", foreign},
       2,
       "brivantelo-intents: unknown intent \"PrepareReceipt\"\nusage:"},
      {"bundle without path",
       {"run", "OpenQuery", "--bundle"},
       2,
       "brivantelo-intents: --bundle needs a path\n"},
      {"two intents",
       {"run", "OpenQuery", "OpenAssistant"},
       2,
       "brivantelo-intents: unexpected argument \"OpenAssistant\"\n"},
      {"no intent", {"run"}, 2, "brivantelo-intents: run needs an intent\n"},
      {"no command", {}, 2, "brivantelo-intents: missing command\n"},
      {"list with arguments",
       {"list", "--all"},
       2,
       "brivantelo-intents: list takes no arguments\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome ran = RunProgram(kProgram, row.args);
    EXPECT_EQ(ran.exit_status, row.exit_status);
    EXPECT_TRUE(ran.err.starts_with(row.err_prefix)) << ran.err;
    EXPECT_EQ(ran.out, "");
  }
  EXPECT_FALSE(other.Launched());
}

}  // namespace
}  // namespace brivantelo::intents
