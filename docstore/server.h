#pragma once

// The network front: listens on TCP (and optionally a Unix socket), one
// thread per connection, messages handed to the wire layer. Shutdown() stops
// accepting, closes idle connections, lets commands in flight finish and
// returns once every connection thread is gone (bounded wait).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "docstore/commands.h"
#include "internal/base/error.h"

namespace brivantelo::docstore {

struct ListenOptions {
  std::string bind = "127.0.0.1";
  int port = 27017;          // 0: any free port
  std::string unix_socket;   // empty: none
  bool allow_non_loopback = false;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopback(const std::string& address);

class Server {
 public:
  explicit Server(Service& service);
  ~Server();

  // Binds and listens; a clear error for a busy port, a non-loopback address
  // without permission, or a bad socket path.
  base::Status Listen(const ListenOptions& options);
  uint16_t port() const { return port_; }

  // Accepts until Shutdown(); blocks.
  void Run();
  // Thread-safe; Run() returns once connections have drained.
  void Shutdown();

 private:
  void Serve(int fd, int64_t connection_id);

  Service& service_;
  std::vector<int> listeners_;
  std::string unix_path_;
  uint16_t port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> next_connection_id_{1};
  std::mutex mu_;
  std::condition_variable drained_;
  int active_ = 0;
};

}  // namespace brivantelo::docstore
