#pragma once

// Files and directories: errors of system calls in the form
// "<op> <path>: <reason>", and directory creation.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brivantelo::base {

// "file does not exist": matched by every PathError made from ENOENT, so
// callers can tell a missing file from other failures.
extern const Error ErrNotExist;

// "<op> <path>: <strerror(err)>", for example "lstat /x: No such file or
// directory"; it matches ErrNotExist when err is ENOENT.
Error PathError(std::string_view op, std::string_view path, int err);

// Creates `path` and its missing parents with `mode` (before the umask).
// An existing directory is success; an existing non-directory is an error.
Status MkdirAll(const std::string& path, mode_t mode);

// `dir` + "/" + `name`, without doubling a trailing slash of `dir`; `name`
// alone when `dir` is empty.
std::string JoinPath(std::string_view dir, std::string_view name);

// Writes all of `bytes` to `fd` (through short writes and EINTR), fsyncs it
// and closes it; `path` names the file in the errors. The fd is closed
// whatever happens. Errors: the failed write or fsync, then the failed close,
// joined; after a failed write nothing is fsynced.
Status WriteSyncClose(int fd, std::string_view path, std::string_view bytes);

}  // namespace brivantelo::base
