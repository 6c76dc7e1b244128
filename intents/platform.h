#pragma once

// The operating-system services the extension relies on: the bundles it can
// see and the workspace that opens URLs in applications. On macOS these are
// NSBundle and NSWorkspace; posix_platform.h provides them over directories
// laid out as macOS bundles are.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brivantelo::intents {

// What an opened bundle tells about itself: the keys of its information
// property list that the extension and the workspace use. A key that is absent
// or not a text is unset.
struct BundleInfo {
  std::optional<std::string> identifier;  // CFBundleIdentifier
  std::optional<std::string> executable;  // CFBundleExecutable
};

class Bundles {
 public:
  virtual ~Bundles() = default;

  // The location of the running program's own bundle: absolute, without "."
  // or ".." components and without a trailing separator.
  virtual std::filesystem::path MainBundleLocation() const = 0;

  // The bundle at `location`, or nothing when there is no bundle there.
  virtual std::optional<BundleInfo> Open(const std::filesystem::path& location) const = 0;
};

class Workspace {
 public:
  virtual ~Workspace() = default;

  // Opens `url` in the application whose bundle is at `application`, with the
  // default open configuration. Returns once the application has been launched
  // with the URL, without waiting for it to finish, or with the error that
  // kept it from launching.
  virtual base::Status OpenURL(std::string_view url, const std::filesystem::path& application) = 0;
};

}  // namespace brivantelo::intents
