#include "internal/base/files.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace brivantelo::base {

const Error ErrNotExist = Error::Sentinel("file does not exist");

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string message = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return Error::Wrapping(std::move(message), ErrNotExist);
  return Error(std::move(message));
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Parents first; a path of slashes only needs nothing.
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};
  const size_t slash = path.find_last_of('/', end);
  if (slash != std::string::npos && slash > 0) {
    RETURN_IF_ERROR(MkdirAll(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", path, errno));
  }
  return {};
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string path(dir);
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

Status WriteSyncClose(int fd, std::string_view path, std::string_view bytes) {
  std::vector<Error> failures;
  for (size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failures.push_back(PathError("write", path, errno));
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (failures.empty() && ::fsync(fd) != 0) failures.push_back(PathError("fsync", path, errno));
  if (::close(fd) != 0) failures.push_back(PathError("close", path, errno));
  if (!failures.empty()) return Fail(Join(std::move(failures)));
  return {};
}

}  // namespace brivantelo::base
