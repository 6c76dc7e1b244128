#pragma once

// Runs the real brivantelo-backend binary for a test: a fresh working
// directory, exactly the environment the test gives (plus PATH), standard
// error captured line by line. Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/error.h"

namespace brivantelo::testing {

// The binary built with the tests.
std::string BackendBinaryPath();

struct BackendOptions {
  std::map<std::string, std::string> env;
  // Files to create in the working directory before start (".env").
  std::map<std::string, std::string> files;
};

class BackendProcess {
 public:
  static base::Result<std::unique_ptr<BackendProcess>> Start(const BackendOptions& options);
  // Kills the process if it still runs and removes the working directory.
  ~BackendProcess();

  // Waits for "Brivantelo API en <address>" and returns the address; fails
  // when the process exits first or the time runs out (with its stderr).
  base::Result<std::string> WaitForAddress(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The exit status, once the process has exited within `timeout`; -1 for a
  // death by signal.
  base::Result<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int signal) const;
  // SIGTERM, then the exit status.
  base::Result<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running();

  std::string Stderr() const;
  // Everything written on standard output so far.
  std::string Stdout() const;
  const std::string& working_dir() const { return dir_; }
  pid_t pid() const { return pid_; }

 private:
  BackendProcess() = default;
  void ReadStderr(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string stderr_;
  bool stderr_closed_ = false;
};

}  // namespace brivantelo::testing
