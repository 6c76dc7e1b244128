#pragma once

// Bundles and workspace over a POSIX file system. A bundle is a directory
// whose Contents/Info.plist (an XML or binary property list) describes it; an
// application bundle's program is Contents/MacOS/<CFBundleExecutable>.

#include <filesystem>
#include <optional>
#include <string_view>

#include "intents/platform.h"

namespace brivantelo::intents {

// The bundle at `location`: nothing when `location` is not a directory.
// A missing, unreadable, oversized or malformed Info.plist, or one whose root
// is not a dictionary, gives a bundle without identifier and executable, as
// macOS opens such a bundle too.
std::optional<BundleInfo> ReadBundle(const std::filesystem::path& location);

// The bundle that the program at `executable` belongs to: the directory that
// holds Contents/MacOS/<program>, or else the program's own directory.
// `executable` is expected absolute.
std::filesystem::path BundleLocationOfExecutable(const std::filesystem::path& executable);

// Bundles whose main bundle is given at construction. Immutable; thread-safe.
class PosixBundles final : public Bundles {
 public:
  // `main_bundle` is made absolute against the current directory and normal.
  explicit PosixBundles(const std::filesystem::path& main_bundle);

  std::filesystem::path MainBundleLocation() const override { return main_bundle_; }
  std::optional<BundleInfo> Open(const std::filesystem::path& location) const override {
    return ReadBundle(location);
  }

 private:
  std::filesystem::path main_bundle_;
};

// Launches a new process of the application for every URL it opens: the
// bundle's program with the URL as its only argument, in a session of its own,
// with standard input and output on /dev/null, so that it outlives and is
// independent of the launcher. OpenURL returns as soon as the program has been
// executed; its exit is collected in the background and never reported.
//
// Errors: no bundle at the location; no CFBundleExecutable, or one that is not
// a plain file name (it would name a program outside Contents/MacOS); the
// program cannot be executed (its message carries the system's reason).
// Thread-safe.
class PosixWorkspace final : public Workspace {
 public:
  base::Status OpenURL(std::string_view url, const std::filesystem::path& application) override;
};

}  // namespace brivantelo::intents
