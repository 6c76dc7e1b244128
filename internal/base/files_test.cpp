#include "internal/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace brivantelo::base {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(WriteSyncCloseTest, WritesEveryByteAndCloses) {
  const int fd = ::memfd_create("payload", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int reader = ::dup(fd);
  ASSERT_GE(reader, 0);
  // Larger than one write is guaranteed to take, with every byte telling its place.
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);

  ASSERT_TRUE(WriteSyncClose(fd, "/tmp/payload", bytes));
  EXPECT_FALSE(IsOpen(fd));

  std::string back(bytes.size() + 1, '\0');
  EXPECT_EQ(::pread(reader, back.data(), back.size(), 0), static_cast<ssize_t>(bytes.size()));
  back.resize(bytes.size());
  EXPECT_TRUE(back == bytes);
  ::close(reader);
}

TEST(WriteSyncCloseTest, ReportsTheFailedStepAndStillCloses) {
  // A pipe takes the bytes but cannot be fsynced.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  auto unsynced = WriteSyncClose(pipe_fds[1], "/p", "abc");
  ASSERT_FALSE(unsynced);
  EXPECT_EQ(unsynced.error().message(), "fsync /p: Invalid argument");
  EXPECT_FALSE(IsOpen(pipe_fds[1]));
  ::close(pipe_fds[0]);

  // A read-only descriptor fails the write, and nothing is fsynced after it.
  const int file = ::memfd_create("read-only", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  const int read_only = ::open(("/proc/self/fd/" + std::to_string(file)).c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  ::close(file);
  auto unwritten = WriteSyncClose(read_only, "/r", "abc");
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().message(), "write /r: Bad file descriptor");
  EXPECT_FALSE(IsOpen(read_only));
}

}  // namespace
}  // namespace brivantelo::base
