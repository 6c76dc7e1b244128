#include "intents/posix_platform.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <plist/plist.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

extern char** environ;

namespace brivantelo::intents {
namespace {

namespace fs = std::filesystem;

// Real information property lists are a few kilobytes; anything far larger is
// not one, and is not read into memory.
constexpr std::uintmax_t kMaxInfoPlistBytes = 1 << 20;

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::optional<std::string> ReadFileBounded(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char chunk[16384];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (data.size() > kMaxInfoPlistBytes) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<std::string> StringValue(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return std::string(text, length);
}

// A name that stays inside the directory it is looked up in.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

fs::path Standardized(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  fs::path normal = (ec ? path : absolute).lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Collects the application's exit so that a long-lived launcher gathers no
// zombies. Without a thread to spare the child is simply left unreaped, which
// costs a process-table entry and nothing else.
void ReapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

// Starts `program` with `argument` as a process of its own session with its
// standard streams on /dev/null. Returns 0 or the errno value of the failure.
int SpawnDetached(std::string program, std::string argument) {
  SpawnFileActions actions;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    const int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    if (int err = posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", flags, 0)) {
      return err;
    }
  }
  SpawnAttributes attributes;
  if (int err = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID)) return err;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (int err =
          posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ)) {
    return err;
  }
  ReapInBackground(pid);
  return 0;
}

}  // namespace

std::optional<BundleInfo> ReadBundle(const fs::path& location) {
  std::error_code ec;
  if (!fs::is_directory(location, ec)) return std::nullopt;
  BundleInfo info;
  std::optional<std::string> data = ReadFileBounded(location / "Contents" / "Info.plist");
  if (!data || data->empty()) return info;
  plist_t root = nullptr;
  plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &root);
  PlistPtr owner(root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return info;
  info.identifier = StringValue(root, "CFBundleIdentifier");
  info.executable = StringValue(root, "CFBundleExecutable");
  return info;
}

fs::path BundleLocationOfExecutable(const fs::path& executable) {
  fs::path folder = executable.parent_path();
  if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
    return folder.parent_path().parent_path();
  }
  return folder;
}

PosixBundles::PosixBundles(const fs::path& main_bundle) : main_bundle_(Standardized(main_bundle)) {}

base::Status PosixWorkspace::OpenURL(std::string_view url, const fs::path& application) {
  std::optional<BundleInfo> info = ReadBundle(application);
  if (!info) return base::Fail(fmt::format("no application at {}", application.string()));
  if (!info->executable || !IsPlainFileName(*info->executable)) {
    return base::Fail(fmt::format("the application at {} has no executable in Contents/MacOS",
                                  application.string()));
  }
  const fs::path program = application / "Contents" / "MacOS" / *info->executable;

  // glibc reports a failed exec as posix_spawn's own result, so a program
  // that cannot run is an error here rather than a child that exits 127.
  if (int err = SpawnDetached(program.string(), std::string(url)); err != 0) {
    return base::Fail(fmt::format("launching {}: {}", program.string(),
                                  std::error_code(err, std::generic_category()).message()));
  }
  return {};
}

}  // namespace brivantelo::intents
