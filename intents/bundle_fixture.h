#pragma once

// Bundles laid out in a temporary directory, for tests: information property
// lists in either format, and a desktop application whose program records
// how it was launched.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivantelo::intents {

// A fresh directory under the system's temporary directory, removed with all
// it holds on destruction.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

enum class PlistFormat { kXml, kBinary };

using PlistStrings = std::vector<std::pair<std::string, std::string>>;

// Creates the missing parent directories and writes `contents` to `path`.
void WriteFile(const std::filesystem::path& path, std::string_view contents);

// Writes bundle/Contents/Info.plist: a dictionary of the given text values.
void WriteInfoPlist(const std::filesystem::path& bundle, const PlistStrings& values,
                    PlistFormat format = PlistFormat::kXml);

// An application whose program, once launched, writes its process id to
// <program>.pid and then its arguments, one per line, to <program>.args.
class TestApplication {
 public:
  enum class Lifetime { kExits, kKeepsRunning };

  // Lays out bundle/Contents/{Info.plist,MacOS/Brivantelo}. A program that
  // keeps running sleeps for at most half a minute unless stopped.
  TestApplication(std::filesystem::path bundle, std::string_view identifier,
                  PlistFormat format = PlistFormat::kXml, Lifetime lifetime = Lifetime::kExits);

  const std::filesystem::path& bundle() const { return bundle_; }
  const std::filesystem::path& program() const { return program_; }

  // The recorded arguments once the program has been launched, or nothing
  // when it has not been within `timeout`.
  std::optional<std::string> WaitForLaunch(std::chrono::milliseconds timeout) const;
  bool Launched() const;
  // Ends the launched program if it still runs.
  void Stop() const;

  // Lays out <bundle>/Contents/PlugIns/BrivanteloIntents.appex with an
  // Info.plist of its own and returns its location.
  std::filesystem::path AddExtension() const;

 private:
  std::filesystem::path bundle_;
  std::filesystem::path program_;
};

}  // namespace brivantelo::intents
