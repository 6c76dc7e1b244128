#include "internal/http/server.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/blocking.h"

namespace brivantelo::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// A file answer's body: the bytes from where the file is positioned, as many
// as the slice's length (a byte range, or the rest of the file).
class FileSlice : public beast::file {
 public:
  void set_length(uint64_t length) { length_ = length; }
  // Beast takes this for the body's size.
  uint64_t size(beast::error_code& ec) const {
    ec = {};
    return length_;
  }

 private:
  uint64_t length_ = 0;
};
using FileSliceBody = bhttp::basic_file_body<FileSlice>;

// Unread bytes of a refused or cut body are drained this long after the
// answer, so that closing the socket does not reset the connection before
// the client has read the answer.
constexpr auto kLingerTimeout = std::chrono::seconds(1);
constexpr size_t kScratchSize = 8192;
// Bytes the connection holds beyond a full header. Bodies pass through to the
// handler's buffer, so only framing waits here; the parser does not bound
// chunk trailers itself, and this does. It also keeps every trailer field
// below 64 KiB, where the parser throws out of the I/O thread.
constexpr size_t kReadAhead = 16384;
// Bodies are read ahead in pieces of this size once they no longer fit in memory.
constexpr size_t kSpillChunk = 65536;
// Bytes of read-ahead bodies that may sit in temporary files at once; past
// it, the rest of a body is left to its handler to read from the connection.
constexpr uint64_t kSpillBudget = uint64_t{4} << 30;

// Idle workers wait in a stack and the newest is woken first: under a light
// load the same few threads, still warm, take every request, and the others
// sleep; a request wakes at most one worker, and none when a busy one will
// take it next.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads) : workers_(threads) {
    idle_.reserve(threads);
    for (Worker& worker : workers_) threads_.emplace_back([this, &worker] { Run(worker); });
  }
  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (Worker* worker : idle_) {
        worker->woken = true;
        worker->wake.notify_one();
      }
      idle_.clear();
    }
    for (auto& t : threads_) t.join();
  }

  // A job marked one at a time starts only once the one so marked before it
  // has returned; until then it waits in a queue of its own, on no worker.
  void Post(std::move_only_function<void()> job, bool one_at_a_time = false) {
    Worker* woken = nullptr;
    {
      std::lock_guard lock(mu_);
      if (one_at_a_time && one_running_) {
        one_at_a_time_.push_back(std::move(job));
        return;
      }
      one_running_ = one_running_ || one_at_a_time;
      jobs_.push_back({std::move(job), one_at_a_time});
      if (!idle_.empty()) {
        woken = idle_.back();
        idle_.pop_back();
        woken->woken = true;
      }
    }
    if (woken != nullptr) woken->wake.notify_one();
  }

 private:
  // A condition variable of its own, not a semaphore: libstdc++'s
  // semaphores spin and call sched_yield before they sleep, on every hop.
  struct Worker {
    std::condition_variable wake;
    bool woken = false;  // taken off the idle stack; under mu_
  };

  struct Job {
    std::move_only_function<void()> run;
    bool one_at_a_time = false;
  };

  void Run(Worker& self) {
    bool next_one = false;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        // The worker that ran one takes the next itself, behind the jobs
        // queued meanwhile.
        if (next_one) {
          if (one_at_a_time_.empty()) {
            one_running_ = false;
          } else {
            jobs_.push_back({std::move(one_at_a_time_.front()), true});
            one_at_a_time_.pop_front();
          }
        }
        // Queued jobs are run before stopping, as a draining shutdown needs.
        while (jobs_.empty()) {
          if (stopping_) return;
          idle_.push_back(&self);
          self.wake.wait(lock, [&] { return self.woken; });
          self.woken = false;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job.run();
      next_one = job.one_at_a_time;
    }
  }

  std::mutex mu_;
  std::deque<Job> jobs_;
  std::deque<std::move_only_function<void()>> one_at_a_time_;
  bool one_running_ = false;  // a job marked one at a time is queued or runs
  std::vector<Worker*> idle_;
  bool stopping_ = false;
  std::vector<Worker> workers_;
  std::vector<std::thread> threads_;
};

class Connection;

}  // namespace

class Server::Impl {
 public:
  Impl(Handler handler, ServerOptions options)
      : handler_(std::move(handler)),
        options_(Complete(std::move(options))),
        loops_(MakeLoops(options_.io_threads)),
        acceptor_(*loops_.front()) {}

  base::Status Listen(std::string_view host, std::string_view port);
  std::string Address() const;
  base::Status Serve();
  base::Status Shutdown(const base::Context& ctx);

  // Called by connections.
  void Register(Connection* conn, const std::shared_ptr<Connection>& ptr);
  void Unregister(Connection* conn);
  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }
  const ServerOptions& options() const { return options_; }
  const Handler& handler() const { return handler_; }
  WorkerPool& workers() { return *workers_; }
  RequestPlan Plan(const Request& req) const {
    return options_.plan ? options_.plan(req) : RequestPlan{};
  }
  // Room in temporary files for `bytes` more of read-ahead bodies.
  bool ReserveSpill(uint64_t bytes) {
    if (spilled_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= kSpillBudget) return true;
    spilled_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  void ReleaseSpill(uint64_t bytes) { spilled_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  static ServerOptions Complete(ServerOptions options) {
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    if (options.worker_threads == 0) options.worker_threads = std::max<size_t>(16, 4 * cores);
    if (options.io_threads == 0) options.io_threads = cores;
    return options;
  }
  static std::vector<std::unique_ptr<net::io_context>> MakeLoops(size_t n) {
    std::vector<std::unique_ptr<net::io_context>> loops;
    for (size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<net::io_context>(1));
    return loops;
  }
  void Accept();

  Handler handler_;
  ServerOptions options_;
  // Declared before the event loops: connections still queued in them when they are
  // destroyed unregister themselves under this mutex.
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<uint64_t> spilled_{0};

  // One event loop per I/O thread; the first also runs the acceptor, which
  // deals the new connections out in turn.
  std::vector<std::unique_ptr<net::io_context>> loops_;
  size_t next_loop_ = 0;
  tcp::acceptor acceptor_;
  std::unique_ptr<WorkerPool> workers_;
  std::chrono::milliseconds accept_backoff_{0};
  std::optional<net::steady_timer> accept_timer_;
};

namespace {

base::Error ErrorFrom(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return base::Error("i/o timeout");
  return base::Error(ec.message());
}

// The part of a body that the I/O thread read before the handler ran, in
// order: bytes in memory, bytes in a temporary file, the last bytes read when
// the file could take no more, then the error that ended the reading, if one
// did.
struct ReadAheadPart {
  std::string memory;
  base::UniqueFd file;
  uint64_t file_size = 0;
  std::string tail;
  std::optional<base::Error> error;
  // The whole body is in (or an error ended it): nothing is left on the connection.
  bool complete = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket)
      : server_(server),
        stream_(std::move(socket)),
        buffer_(server.options().max_header_bytes + kReadAhead) {}
  ~Connection() { server_.Unregister(this); }

  void Start() { WaitForRequest(true); }

  // From the server, on shutdown: close the connection if no request is under way.
  void CloseIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      std::lock_guard lock(self->answering_);
      if (self->state_ == State::kIdle) self->Close();
    });
  }

  // From a worker: reads the current request's body from the connection.
  base::Result<size_t> ReadBody(uint64_t generation, std::span<char> buffer) {
    std::promise<base::Result<size_t>> promise;
    auto future = promise.get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), generation, buffer, &promise] {
      self->DoReadBody(generation, buffer, promise);
    });
    return future.get();
  }

  // From the handler's thread: hands the answer to the connection, which
  // writes it and then runs `written` (also when the write fails or the
  // connection is gone).
  void Send(uint64_t generation, Response& res, bool close_requested, Response::Callbacks written,
            bool on_worker) {
    if (res.Streaming()) return EndParts(generation, res.Broken(), std::move(written));
    const int status = res.Status();
    const bool has_body = status != 204 && status != 304 && !(status >= 100 && status < 200);
    base::UniqueFd file = res.ReleaseFile();
    std::optional<uint64_t> file_length = res.FileLength();
    if (file.valid() && !file_length) {
      struct stat st;
      if (::fstat(file.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= res.FileOffset()) {
        file_length = static_cast<uint64_t>(st.st_size) - res.FileOffset();
      }
    }
    if (file.valid() && has_body && !head_request_) {
      auto message = std::make_shared<bhttp::response<FileSliceBody>>();
      Fill(*message, res);
      beast::error_code ec;
      FileSlice slice;
      if (file_length && ::lseek(file.get(), static_cast<off_t>(res.FileOffset()), SEEK_SET) >= 0) {
        slice.native_handle(file.Release());
        slice.set_length(*file_length);
        message->body().reset(std::move(slice), ec);
        if (!ec) {
          message->content_length(message->body().size());
          return Post(generation, std::move(message), close_requested, std::move(written));
        }
      }
      // An unreadable file answers 500 with no body rather than a wrong one.
      res.Empty(500);
    }
    auto message = std::make_shared<bhttp::response<bhttp::string_body>>();
    Fill(*message, res);
    if (has_body) {
      // A HEAD answer announces the length of the body it leaves out.
      uint64_t length = res.body().size();
      if (file.valid() && file_length) length = *file_length;
      message->content_length(length);
      if (!head_request_) message->body() = res.ReleaseBody();
    }
    if (on_worker && AnswerHere(message, close_requested, written)) return;
    Post(generation, std::move(message), close_requested, std::move(written));
  }

  // From the handler's thread: the next part of an answer sent while it is
  // made, in chunks. One part is written while the handler makes the next.
  base::Status SendPart(uint64_t generation, Response& res, bool close_requested,
                        std::string& part) {
    std::unique_lock lock(parts_.mu);
    parts_.idle.wait(lock, [&] { return !parts_.writing; });
    if (parts_.failed) return base::Fail(*parts_.failed);
    std::shared_ptr<bhttp::response<bhttp::empty_body>> header;
    if (!parts_.begun) {
      parts_.begun = true;
      header = std::make_shared<bhttp::response<bhttp::empty_body>>();
      Fill(*header, res);
      header->chunked(true);
    } else if (part.empty()) {
      // An empty chunk would end the body.
      return {};
    }
    parts_.writing = true;
    std::swap(parts_.in_flight, part);
    part.clear();
    lock.unlock();
    net::post(stream_.get_executor(), [self = shared_from_this(), generation,
                                       header = std::move(header), close_requested]() mutable {
      self->DoWritePart(generation, std::move(header), close_requested);
    });
    return {};
  }

 private:
  enum class State { kIdle, kReading, kActive, kWriting, kClosed };

  class Body final : public BodyReader {
   public:
    Body(std::shared_ptr<Connection> conn, uint64_t generation,
         std::shared_ptr<ReadAheadPart> ahead)
        : conn_(std::move(conn)), generation_(generation), ahead_(std::move(ahead)) {}
    ~Body() override {
      if (ahead_->file_size > 0) conn_->server_.ReleaseSpill(ahead_->file_size);
    }

    base::Result<size_t> Read(std::span<char> buffer) override {
      if (buffer.empty()) return size_t{0};
      if (memory_offset_ < ahead_->memory.size()) {
        size_t n = std::min(buffer.size(), ahead_->memory.size() - memory_offset_);
        std::memcpy(buffer.data(), ahead_->memory.data() + memory_offset_, n);
        memory_offset_ += n;
        return n;
      }
      if (file_offset_ < ahead_->file_size) {
        size_t want = static_cast<size_t>(
            std::min<uint64_t>(buffer.size(), ahead_->file_size - file_offset_));
        for (;;) {
          ssize_t n =
              ::pread(ahead_->file.get(), buffer.data(), want, static_cast<off_t>(file_offset_));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0)
            return base::Fail(fmt::format("request body: read: {}", std::strerror(errno)));
          file_offset_ += static_cast<uint64_t>(n);
          return static_cast<size_t>(n);
        }
      }
      if (tail_offset_ < ahead_->tail.size()) {
        size_t n = std::min(buffer.size(), ahead_->tail.size() - tail_offset_);
        std::memcpy(buffer.data(), ahead_->tail.data() + tail_offset_, n);
        tail_offset_ += n;
        return n;
      }
      if (ahead_->error) return base::Fail(*ahead_->error);
      if (ahead_->complete) return size_t{0};
      return conn_->ReadBody(generation_, buffer);
    }

   private:
    std::shared_ptr<Connection> conn_;
    uint64_t generation_;
    std::shared_ptr<ReadAheadPart> ahead_;
    size_t memory_offset_ = 0;
    uint64_t file_offset_ = 0;
    size_t tail_offset_ = 0;
  };

  template <typename Message>
  void Fill(Message& message, const Response& res) {
    message.result(static_cast<unsigned>(res.Status()));
    message.version(version_);
    for (const auto& [name, value] : res.headers().fields()) message.insert(name, value);
  }

  template <typename Message>
  void Post(uint64_t generation, std::shared_ptr<Message> message, bool close_requested,
            Response::Callbacks written) {
    net::post(stream_.get_executor(),
              [self = shared_from_this(), generation, message = std::move(message), close_requested,
               written = std::move(written)]() mutable {
                self->DoWrite(generation, std::move(message), close_requested, std::move(written));
              });
  }

  void WaitForRequest(bool first) {
    state_ = State::kIdle;
    if (server_.shutting_down()) return Close();
    if (buffer_.size() > 0) return ReadHeader();
    const auto& opts = server_.options();
    stream_.expires_after(first ? opts.read_header_timeout : opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    state_ = State::kReading;
    const auto& opts = server_.options();
    auto now = Clock::now();
    request_deadline_ = now + opts.read_timeout;
    stream_.expires_at(std::min(now + opts.read_header_timeout, request_deadline_));
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(opts.max_header_bytes));
    parser_->body_limit(boost::none);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](boost::system::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(boost::system::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit)
        return Refuse(431, "431 Request Header Fields Too Large");
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream) {
        return Refuse(400, "400 Bad Request");
      }
      return Close();
    }
    auto& msg = parser_->get();
    version_ = msg.version();
    Headers headers;
    for (const auto& field : msg) headers.Add(field.name_string(), field.value());
    ++generation_;
    // Its arrival tells the stores how new what they read must be.
    context_ = base::Context::Background().WithArrival(Clock::now());
    ahead_ = std::make_shared<ReadAheadPart>();
    auto req =
        Request::Make(std::string(msg.method_string()), msg.target(), std::move(headers),
                      std::make_unique<Body>(shared_from_this(), generation_, ahead_), context_);
    if (!req) return Refuse(400, "400 Bad Request");
    const auto declared = parser_->content_length();
    if (declared) req->SetContentLength(*declared);
    keep_alive_ = msg.keep_alive();
    head_request_ = msg.method() == bhttp::verb::head;
    expect_continue_ = version_ == 11 && beast::iequals(msg[bhttp::field::expect], "100-continue");
    read_failed_ = false;
    pending_.emplace(std::move(*req));
    plan_ = server_.Plan(*pending_);
    if (parser_->is_done()) {
      ahead_->complete = true;
      return Dispatch();
    }
    if (declared && *declared > plan_.body_limit) return Dispatch();
    read_ahead_cap_ = declared ? *declared : plan_.body_limit + 1;
    if (declared && *declared <= server_.options().body_memory_bytes) {
      ahead_->memory.reserve(static_cast<size_t>(*declared));
    }
    if (!expect_continue_) return ReadAhead();
    expect_continue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_at(request_deadline_);
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](boost::system::error_code write_ec, size_t) {
                       if (write_ec) return self->EndReadAhead(ErrorFrom(write_ec));
                       self->ReadAhead();
                     });
  }

  // Reads the body into the read-ahead part, within the request's deadline,
  // until it ends, fails or reaches the plan's size.
  void ReadAhead() {
    const uint64_t left = read_ahead_cap_ - read_ahead_;
    const size_t memory_cap = server_.options().body_memory_bytes;
    char* into;
    size_t want;
    const bool to_memory = !ahead_->file.valid() && ahead_->memory.size() < memory_cap;
    if (to_memory) {
      want = static_cast<size_t>(std::min<uint64_t>(left, memory_cap - ahead_->memory.size()));
      const size_t at = ahead_->memory.size();
      ahead_->memory.resize(at + want);
      into = ahead_->memory.data() + at;
    } else {
      if (!spill_chunk_) spill_chunk_ = std::make_unique<char[]>(kSpillChunk);
      want = static_cast<size_t>(std::min<uint64_t>(left, kSpillChunk));
      into = spill_chunk_.get();
    }
    stream_.expires_at(request_deadline_);
    auto& body = parser_->get().body();
    body.data = into;
    body.size = want;
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this(), to_memory, want](boost::system::error_code ec, size_t) {
          if (ec == bhttp::error::need_buffer) ec = {};
          const size_t n = want - self->parser_->get().body().size;
          self->read_ahead_ += n;
          bool go_on = true;
          if (to_memory) {
            self->ahead_->memory.resize(self->ahead_->memory.size() - (want - n));
          } else if (n > 0) {
            go_on = self->Spill(n);
          }
          if (ec) return self->EndReadAhead(ErrorFrom(ec));
          if (self->parser_->is_done()) {
            self->ahead_->complete = true;
            return self->EndReadAhead(std::nullopt);
          }
          if (!go_on || self->read_ahead_ >= self->read_ahead_cap_) {
            return self->EndReadAhead(std::nullopt);
          }
          self->ReadAhead();
        });
  }

  // Moves `n` bytes of the spill chunk to the temporary file; when there is no
  // room or the file fails, they become the part's tail and reading ahead
  // stops (the handler reads the rest from the connection).
  bool Spill(size_t n) {
    std::string_view bytes(spill_chunk_.get(), n);
    if (server_.ReserveSpill(n)) {
      if (!ahead_->file.valid()) {
        if (auto file = base::OpenTempFile(server_.options().body_spill_dir)) {
          ahead_->file = std::move(*file);
        }
      }
      if (ahead_->file.valid() &&
          ::pwrite(ahead_->file.get(), bytes.data(), n, static_cast<off_t>(ahead_->file_size)) ==
              static_cast<ssize_t>(n)) {
        ahead_->file_size += n;
        return true;
      }
      server_.ReleaseSpill(n);
    }
    ahead_->tail.assign(bytes);
    return false;
  }

  void EndReadAhead(std::optional<base::Error> error) {
    if (error) {
      read_failed_ = true;
      ahead_->error = std::move(error);
      ahead_->complete = true;
    }
    Dispatch();
  }

  void Dispatch() {
    state_ = State::kActive;
    read_ahead_ = 0;
    watch_.store(Watch::kOff, std::memory_order_relaxed);
    if (parser_->is_done()) WatchForHangUp();
    Request req = std::move(*pending_);
    pending_.reset();
    const bool gated = plan_.gate != nullptr && ahead_->complete;
    if (plan_.never_blocks && ahead_->complete) {
      if (!gated) return Handle(std::move(req), generation_, false, false);
      const base::Context ctx = req.Context();
      plan_.gate->Wait(ctx, [self = shared_from_this(), req = std::move(req),
                             generation = generation_]() mutable {
        net::post(self->stream_.get_executor(), [self, req = std::move(req), generation]() mutable {
          self->Handle(std::move(req), generation, false, false);
        });
      });
      return;
    }
    ToWorker(std::move(req), gated);
  }

  // On the I/O thread: hands the request to a worker, after its gate when
  // `gated`. The request stays in flight while it waits, so a draining
  // shutdown waits for it too.
  void ToWorker(Request req, bool gated) {
    // Chunks need HTTP/1.1, and a HEAD answer has no body to send in parts.
    const bool in_parts = version_ == 11 && !head_request_;
    {
      std::lock_guard lock(parts_.mu);
      parts_.begun = parts_.writing = false;
      parts_.failed.reset();
    }
    const base::Context ctx = req.Context();
    std::move_only_function<void()> job = [self = shared_from_this(), req = std::move(req),
                                           generation = generation_, in_parts]() mutable {
      self->Handle(std::move(req), generation, in_parts, true);
    };
    if (!gated) return server_.workers().Post(std::move(job), plan_.one_at_a_time);
    plan_.gate->Wait(ctx, [&workers = server_.workers(), job = std::move(job)]() mutable {
      workers.Post(std::move(job));
    });
  }

  // Runs on a worker thread, or on the I/O thread for a handler that never
  // blocks; only a worker may wait for parts to be written.
  void Handle(Request req, uint64_t generation, bool in_parts, bool on_worker) {
    // Nothing may wait on the I/O thread: a handler that would runs again on
    // a worker, and the answer of its refused run is dropped.
    std::optional<base::NoBlocking> no_blocking;
    if (!on_worker) no_blocking.emplace();
    bool refused = false;
    Response::PartSender parts;
    if (in_parts) {
      parts = [this, &req, generation](Response& r, std::string& part) {
        return SendPart(generation, r, req.close_connection(), part);
      };
    }
    Response res(
        [this, &req, generation, on_worker, &refused](Response& r, Response::Callbacks written) {
          if (refused) {
            for (auto& callback : written) callback();
            return;
          }
          Send(generation, r, req.close_connection(), std::move(written), on_worker);
        },
        std::move(parts));
    try {
      server_.handler()(req, res);
    } catch (...) {
      // The recovery guard answers faults; without one the client still gets an answer.
      if (!res.sent()) {
        res.Text(500, "500 Internal Server Error\n");
        req.CloseConnection();
      }
    }
    refused = no_blocking && no_blocking->refused();
    no_blocking.reset();
    res.Send();
    if (refused) ToWorker(std::move(req), false);
  }

  void DoReadBody(uint64_t generation, std::span<char> buffer,
                  std::promise<base::Result<size_t>>& promise) {
    if (generation != generation_ || state_ != State::kActive) {
      return promise.set_value(base::Fail("request body read after the answer"));
    }
    if (read_failed_)
      return promise.set_value(base::Fail("request body unreadable after an earlier error"));
    if (parser_->is_done() || buffer.empty()) return promise.set_value(size_t{0});
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_at(request_deadline_);
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this(), generation, buffer, &promise](
                           boost::system::error_code ec, size_t) {
                         if (ec) {
                           self->read_failed_ = true;
                           return promise.set_value(base::Fail(ErrorFrom(ec)));
                         }
                         self->DoReadBody(generation, buffer, promise);
                       });
      return;
    }
    stream_.expires_at(request_deadline_);
    auto& body = parser_->get().body();
    body.data = buffer.data();
    body.size = buffer.size();
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this(), buffer, &promise](boost::system::error_code ec, size_t) {
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec) {
            self->read_failed_ = true;
            return promise.set_value(base::Fail(ErrorFrom(ec)));
          }
          size_t n = buffer.size() - self->parser_->get().body().size;
          if (self->parser_->is_done()) self->WatchForHangUp();
          promise.set_value(n);
        });
  }

  // While a handler works on a request whose body is in, a client that hangs
  // up cancels the request's context. Pipelined bytes end the watch.
  void WatchForHangUp() {
    if (watched_generation_ == generation_ || buffer_.size() > 0) return;
    watched_generation_ = generation_;
    watch_.store(Watch::kArmed, std::memory_order_release);
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(),
                                                         generation = generation_](
                                                            boost::system::error_code ec) {
      if (generation != self->generation_) return;
      // Once the worker has taken the connection to write its answer, the
      // connection is the worker's: nothing here may touch it.
      Watch armed = Watch::kArmed;
      if (!self->watch_.compare_exchange_strong(armed, Watch::kFired, std::memory_order_acq_rel)) {
        return;
      }
      if (ec || self->state_ != State::kActive) return;
      char byte;
      ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        self->context_.Cancel();
      }
    });
  }

  // From the worker, with an answer in memory: while the hang-up watch has not
  // fired, the I/O thread leaves the connection alone, so the worker writes
  // the answer itself, still warm in its cache, and goes on to wait for the
  // next request, without waking the I/O thread and being woken back. What
  // the socket does not take at once is left to the I/O thread as usual.
  // False when the I/O thread must write it all.
  bool AnswerHere(const std::shared_ptr<bhttp::response<bhttp::string_body>>& message,
                  bool close_requested, Response::Callbacks& written) {
    Watch armed = Watch::kArmed;
    if (!watch_.compare_exchange_strong(armed, Watch::kWorker, std::memory_order_acq_rel)) {
      return false;
    }
    // Held until the next read is started: a draining shutdown must not close
    // the socket under it.
    std::lock_guard lock(answering_);
    // The watch is armed only once the body is in.
    const bool keep = keep_alive_ && !close_requested && !read_failed_ && !server_.shutting_down();
    message->keep_alive(keep);
    state_ = State::kWriting;
    context_.Cancel();
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*message);
    const int fd = stream_.socket().native_handle();
    boost::system::error_code ec;
    bool blocked = false;
    while (!serializer->is_done() && !blocked) {
      size_t sent = 0;
      serializer->next(ec, [&](boost::system::error_code& write_ec, const auto& buffers) {
        std::array<iovec, 8> parts;
        size_t count = 0;
        for (const auto& buffer : beast::buffers_range_ref(buffers)) {
          if (count == parts.size()) break;
          parts[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
        }
        msghdr out{};
        out.msg_iov = parts.data();
        out.msg_iovlen = count;
        const ssize_t n = ::sendmsg(fd, &out, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
          sent = static_cast<size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          blocked = true;
        } else if (errno != EINTR) {
          write_ec.assign(errno, boost::system::system_category());
        }
      });
      if (ec) break;
      serializer->consume(sent);
    }
    if (!ec && !serializer->is_done()) {
      stream_.expires_after(server_.options().write_timeout);
      bhttp::async_write(
          stream_, *serializer,
          [self = shared_from_this(), message, serializer, keep, written = std::move(written)](
              boost::system::error_code write_ec, size_t) mutable {
            self->Written(write_ec, keep, false, written);
          });
      return true;
    }
    Written(ec, keep, false, written);
    return true;
  }

  // After an answer's last byte was written or could not be: lets go of what
  // the answer held and closes the connection or waits for the next request.
  void Written(boost::system::error_code ec, bool keep, bool body_left,
               Response::Callbacks& written) {
    for (auto& callback : written) callback();
    if (ec) return Close();
    if (!keep) return Linger(body_left || read_failed_);
    parser_.reset();
    WaitForRequest(false);
  }

  template <typename Message>
  void DoWrite(uint64_t generation, std::shared_ptr<Message> message, bool close_requested,
               Response::Callbacks written) {
    if (generation != generation_ || state_ != State::kActive) {
      for (auto& callback : written) callback();
      return;
    }
    bool body_left = !parser_->is_done();
    bool keep =
        keep_alive_ && !close_requested && !read_failed_ && !body_left && !server_.shutting_down();
    message->keep_alive(keep);
    state_ = State::kWriting;
    context_.Cancel();
    stream_.expires_after(server_.options().write_timeout);
    bhttp::async_write(
        stream_, *message,
        [self = shared_from_this(), message, keep, body_left, written = std::move(written)](
            boost::system::error_code ec, size_t) mutable {
          self->Written(ec, keep, body_left, written);
        });
  }

  // Writes the part SendPart left in flight, after the header when it is the
  // first; every part of one answer shares the answer's write deadline.
  void DoWritePart(uint64_t generation, std::shared_ptr<bhttp::response<bhttp::empty_body>> header,
                   bool close_requested) {
    if (generation != generation_ || state_ != State::kActive) {
      return EndPartWrite(boost::asio::error::not_connected);
    }
    if (header) {
      parts_body_left_ = !parser_->is_done();
      parts_keep_ = keep_alive_ && !close_requested && !read_failed_ && !parts_body_left_ &&
                    !server_.shutting_down();
      header->keep_alive(parts_keep_);
      parts_deadline_ = Clock::now() + server_.options().write_timeout;
      auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*header);
      stream_.expires_at(parts_deadline_);
      bhttp::async_write_header(stream_, *serializer,
                                [self = shared_from_this(), header = std::move(header), serializer,
                                 generation](boost::system::error_code ec, size_t) {
                                  if (ec) return self->EndPartWrite(ec);
                                  self->DoWritePart(generation, nullptr, false);
                                });
      return;
    }
    // SendPart does not change the part while it is being written.
    const std::string& part = parts_.in_flight;
    if (part.empty()) return EndPartWrite({});
    auto size =
        fmt::format_to_n(parts_chunk_size_, sizeof parts_chunk_size_, "{:x}\r\n", part.size());
    const std::array<net::const_buffer, 3> chunk = {
        net::buffer(parts_chunk_size_, static_cast<size_t>(size.size)),
        net::buffer(part.data(), part.size()), net::buffer("\r\n", 2)};
    stream_.expires_at(parts_deadline_);
    net::async_write(stream_, chunk,
                     [self = shared_from_this()](boost::system::error_code ec, size_t) {
                       self->EndPartWrite(ec);
                     });
  }

  void EndPartWrite(boost::system::error_code ec) {
    {
      std::lock_guard lock(parts_.mu);
      parts_.writing = false;
      if (ec) parts_.failed = ErrorFrom(ec);
    }
    parts_.idle.notify_one();
    if (ec && state_ != State::kClosed) Close();
  }

  // From the handler's thread, once it has returned: ends the answer sent in
  // parts with the last chunk, or cuts the connection when the handler
  // failed after parts had gone out or a part could not be written.
  void EndParts(uint64_t generation, bool broken, Response::Callbacks written) {
    {
      std::unique_lock lock(parts_.mu);
      parts_.idle.wait(lock, [&] { return !parts_.writing; });
      broken = broken || parts_.failed.has_value();
    }
    net::post(stream_.get_executor(), [self = shared_from_this(), generation, broken,
                                       written = std::move(written)]() mutable {
      self->DoEndParts(generation, broken, std::move(written));
    });
  }

  void DoEndParts(uint64_t generation, bool broken, Response::Callbacks written) {
    if (generation != generation_ || state_ != State::kActive || broken) {
      for (auto& callback : written) callback();
      if (generation == generation_ && state_ != State::kClosed) Close();
      return;
    }
    state_ = State::kWriting;
    context_.Cancel();
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    stream_.expires_at(parts_deadline_);
    net::async_write(stream_, net::buffer(kLastChunk.data(), kLastChunk.size()),
                     [self = shared_from_this(), written = std::move(written)](
                         boost::system::error_code ec, size_t) {
                       for (auto& callback : written) callback();
                       if (ec) return self->Close();
                       if (!self->parts_keep_) {
                         return self->Linger(self->parts_body_left_ || self->read_failed_);
                       }
                       self->parser_.reset();
                       self->WaitForRequest(false);
                     });
  }

  // An answer that could not be given to a request (malformed, header too
  // large); the connection closes after it.
  void Refuse(unsigned status, std::string_view text) {
    state_ = State::kWriting;
    auto message = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(status), 11);
    message->set(bhttp::field::content_type, kTextContentType);
    message->body() = std::string(text);
    message->prepare_payload();
    message->keep_alive(false);
    stream_.expires_after(server_.options().write_timeout);
    bhttp::async_write(stream_, *message,
                       [self = shared_from_this(), message](boost::system::error_code ec, size_t) {
                         if (ec) return self->Close();
                         self->Linger(true);
                       });
  }

  void Linger(bool unread_input) {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!unread_input) return Close();
    state_ = State::kClosed;
    stream_.expires_after(kLingerTimeout);
    scratch_ = std::make_unique<char[]>(kScratchSize);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(net::buffer(scratch_.get(), kScratchSize),
                            [self = shared_from_this()](boost::system::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    state_ = State::kClosed;
    context_.Cancel();
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
  }

  Server::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  // The request whose body is being read ahead, its plan and its part read so far.
  std::optional<Request> pending_;
  RequestPlan plan_;
  std::shared_ptr<ReadAheadPart> ahead_;
  uint64_t read_ahead_ = 0;
  uint64_t read_ahead_cap_ = 0;
  std::unique_ptr<char[]> spill_chunk_;
  State state_ = State::kIdle;
  uint64_t generation_ = 0;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool expect_continue_ = false;
  bool head_request_ = false;
  bool read_failed_ = false;
  uint64_t watched_generation_ = 0;
  // Who may touch the connection while its handler runs on a worker: the
  // I/O thread when the hang-up watch fires first, else the worker, which
  // then writes its answer itself.
  enum class Watch : uint8_t { kOff, kArmed, kFired, kWorker };
  std::atomic<Watch> watch_{Watch::kOff};
  // Held by a worker from taking the connection until it waits for the next
  // request, and by the shutdown's check for an idle connection.
  std::mutex answering_;
  Clock::time_point request_deadline_;
  base::Context context_ = base::Context::Background();
  std::unique_ptr<char[]> scratch_;

  // An answer sent in parts: what the handler's thread and the I/O thread
  // share, under mu.
  struct Parts {
    std::mutex mu;
    std::condition_variable idle;
    bool begun = false;
    bool writing = false;  // in_flight is on its way
    std::optional<base::Error> failed;
    std::string in_flight;
  };
  Parts parts_;
  // Of the I/O thread.
  bool parts_keep_ = false;
  bool parts_body_left_ = false;
  Clock::time_point parts_deadline_;
  char parts_chunk_size_[24];
};

}  // namespace

base::Status Server::Impl::Listen(std::string_view host, std::string_view port) {
  std::string address = JoinHostPort(host, port);
  boost::system::error_code ec;
  tcp::resolver resolver(*loops_.front());
  auto results =
      resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return base::Fail(fmt::format("listen tcp {}: lookup: {}", address, ec.message()));
  if (results.empty()) return base::Fail(fmt::format("listen tcp {}: no address", address));
  tcp::endpoint endpoint = results.begin()->endpoint();
  if (acceptor_.open(endpoint.protocol(), ec))
    return base::Fail(fmt::format("listen tcp {}: socket: {}", address, ec.message()));
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (acceptor_.bind(endpoint, ec))
    return base::Fail(fmt::format("listen tcp {}: bind: {}", address, ec.message()));
  if (acceptor_.listen(net::socket_base::max_listen_connections, ec)) {
    return base::Fail(fmt::format("listen tcp {}: listen: {}", address, ec.message()));
  }
  return {};
}

std::string Server::Impl::Address() const {
  boost::system::error_code ec;
  auto endpoint = acceptor_.local_endpoint(ec);
  if (ec) return {};
  return JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

void Server::Impl::Accept() {
  net::io_context& loop = *loops_[next_loop_];
  next_loop_ = (next_loop_ + 1) % loops_.size();
  acceptor_.async_accept(loop, [this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little and try again.
      accept_backoff_ = std::clamp(accept_backoff_ * 2, std::chrono::milliseconds(5),
                                   std::chrono::milliseconds(1000));
      accept_timer_.emplace(*loops_.front(), accept_backoff_);
      accept_timer_->async_wait([this](boost::system::error_code timer_ec) {
        if (!timer_ec) Accept();
      });
      return;
    }
    accept_backoff_ = std::chrono::milliseconds(0);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(*this, std::move(socket));
    Register(conn.get(), conn);
    conn->Start();
    Accept();
  });
}

void Server::Impl::Register(Connection* conn, const std::shared_ptr<Connection>& ptr) {
  std::lock_guard lock(mu_);
  connections_.emplace(conn, ptr);
}

void Server::Impl::Unregister(Connection* conn) {
  std::lock_guard lock(mu_);
  connections_.erase(conn);
  if (connections_.empty()) idle_cv_.notify_all();
}

base::Status Server::Impl::Serve() {
  if (!acceptor_.is_open()) return base::Fail("serve: no listener");
  workers_ = std::make_unique<WorkerPool>(options_.worker_threads);
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& loop : loops_) guards.push_back(net::make_work_guard(*loop));
  net::post(*loops_.front(), [this] { Accept(); });
  // A throw out of a completion handler (the parser's or the allocator's)
  // loses that connection, not the server: the I/O thread runs on.
  auto run = [](net::io_context& loop) {
    for (;;) {
      try {
        loop.run();
        return;
      } catch (const std::exception&) {
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops_.size(); ++i) threads.emplace_back(run, std::ref(*loops_[i]));
  run(*loops_.front());
  for (auto& t : threads) t.join();
  workers_.reset();
  return {};
}

base::Status Server::Impl::Shutdown(const base::Context& ctx) {
  shutting_down_.store(true, std::memory_order_release);
  net::post(*loops_.front(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (accept_timer_) accept_timer_->cancel();
  });
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [raw, weak] : connections_) {
      if (auto conn = weak.lock()) live.push_back(std::move(conn));
    }
  }
  for (auto& conn : live) conn->CloseIfIdle();
  live.clear();

  std::unique_lock lock(mu_);
  auto drained = [&] { return connections_.empty(); };
  // The context has no wake-up of its own; check it a few times a second.
  while (!drained()) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto wake = Clock::now() + std::chrono::milliseconds(100);
    if (auto deadline = ctx.Deadline()) wake = std::min(wake, *deadline);
    idle_cv_.wait_until(lock, wake);
  }
  lock.unlock();
  for (auto& loop : loops_) loop->stop();
  return {};
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}
Server::~Server() = default;
base::Status Server::Listen(std::string_view host, std::string_view port) {
  return impl_->Listen(host, port);
}
std::string Server::Address() const { return impl_->Address(); }
base::Status Server::Serve() { return impl_->Serve(); }
base::Status Server::Shutdown(const base::Context& ctx) { return impl_->Shutdown(ctx); }

}  // namespace brivantelo::http
