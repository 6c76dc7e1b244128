#include "intents/bundle_fixture.h"

#include <fmt/format.h>
#include <plist/plist.h>
#include <signal.h>
#include <stdlib.h>

#include <cassert>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

namespace brivantelo::intents {
namespace fs = std::filesystem;

namespace {

std::string Plist(const PlistStrings& values, PlistFormat format) {
  std::unique_ptr<void, decltype(&plist_free)> dict(plist_new_dict(), &plist_free);
  for (const auto& [key, value] : values) {
    plist_dict_set_item(dict.get(), key.c_str(), plist_new_string(value.c_str()));
  }
  const bool xml = format == PlistFormat::kXml;
  char* data = nullptr;
  uint32_t length = 0;
  (xml ? plist_to_xml : plist_to_bin)(dict.get(), &data, &length);
  assert(data != nullptr);
  std::string bytes(data, length);
  (xml ? plist_to_xml_free : plist_to_bin_free)(data);
  return bytes;
}

std::optional<std::string> ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (fs::temp_directory_path() / "brivantelo-intents-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  assert(made != nullptr);
  path_ = made;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WriteFile(const fs::path& path, std::string_view contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  assert(out.good());
}

void WriteInfoPlist(const fs::path& bundle, const PlistStrings& values, PlistFormat format) {
  WriteFile(bundle / "Contents" / "Info.plist", Plist(values, format));
}

TestApplication::TestApplication(fs::path bundle, std::string_view identifier, PlistFormat format,
                                 Lifetime lifetime)
    : bundle_(std::move(bundle)), program_(bundle_ / "Contents" / "MacOS" / "Brivantelo") {
  WriteInfoPlist(bundle_,
                 {{"CFBundleIdentifier", std::string(identifier)},
                  {"CFBundleExecutable", "Brivantelo"},
                  {"CFBundleName", "Brivantelo"}},
                 format);
  // The arguments land in a temporary file renamed into place, so that a
  // reader never sees half of them.
  WriteFile(
      program_,
      fmt::format("#!/bin/sh\n"
                  "echo $$ > \"$0.pid\"\n"
                  "printf '%s\\n' \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n"
                  "{}",
                  lifetime == Lifetime::kKeepsRunning ? "exec sleep 30\n" : ""));
  fs::permissions(program_, fs::perms::owner_all);
}

std::optional<std::string> TestApplication::WaitForLaunch(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (std::optional<std::string> args = ReadWhole(program_.string() + ".args")) return args;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool TestApplication::Launched() const { return fs::exists(program_.string() + ".pid"); }

void TestApplication::Stop() const {
  std::optional<std::string> pid = ReadWhole(program_.string() + ".pid");
  if (pid && !pid->empty()) kill(static_cast<pid_t>(std::stol(*pid)), SIGTERM);
}

fs::path TestApplication::AddExtension() const {
  fs::path extension = bundle_ / "Contents" / "PlugIns" / "BrivanteloIntents.appex";
  WriteInfoPlist(extension, {{"CFBundleIdentifier", "com.brivantelo.desktop.intents"},
                             {"CFBundleExecutable", "BrivanteloIntents"}});
  return extension;
}

}  // namespace brivantelo::intents
