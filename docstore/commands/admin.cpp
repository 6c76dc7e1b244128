#include <unistd.h>

#include <fstream>

#include "docstore/commands.h"
#include "docstore/commands/support.h"

namespace brivantelo::docstore {

Document Service::Hello(const Document& cmd, int64_t connection_id) const {
  Document reply;
  if (const Value* ok = Find(cmd, "helloOk"); ok != nullptr && ok->Truthy()) {
    reply.push_back(Field{"helloOk", Value::Bool(true)});
  }
  bool legacy = !cmd.empty() && cmd.front().key != "hello";
  reply.push_back(Field{legacy ? "ismaster" : "isWritablePrimary", Value::Bool(true)});
  reply.push_back(Field{"maxBsonObjectSize", Value::Int32(kMaxBsonObjectSize)});
  reply.push_back(Field{"maxMessageSizeBytes", Value::Int32(kMaxMessageSize)});
  reply.push_back(Field{"maxWriteBatchSize", Value::Int32(kMaxWriteBatchSize)});
  reply.push_back(Field{"localTime", Value::Date(NowMillis())});
  reply.push_back(Field{"logicalSessionTimeoutMinutes", Value::Int32(30)});
  reply.push_back(Field{"connectionId", Value::Int32(static_cast<int32_t>(connection_id))});
  reply.push_back(Field{"minWireVersion", Value::Int32(0)});
  reply.push_back(Field{"maxWireVersion", Value::Int32(17)});
  reply.push_back(Field{"readOnly", Value::Bool(false)});
  return Ok(std::move(reply));
}

// Sessions are accepted and ignored: every command is atomic on its own.
Document Service::Ping(const Document&, const std::string&) { return Ok(); }

Document Service::BuildInfo(const Document&, const std::string&) {
  return Ok({Field{"version", Value::String("6.0.0")},
             Field{"gitVersion", Value::String("brivantelo-docstore")},
             Field{"versionArray", Value::Arr({Value::Int32(6), Value::Int32(0), Value::Int32(0),
                                               Value::Int32(0)})},
             Field{"bits", Value::Int32(64)}, Field{"debug", Value::Bool(false)},
             Field{"maxBsonObjectSize", Value::Int32(kMaxBsonObjectSize)},
             Field{"storageEngines", Value::Arr({Value::String("sqlite")})}});
}

Document Service::GetLastError(const Document&, const std::string&) {
  return Ok({Field{"err", Value::Null()}, Field{"n", Value::Int32(0)}});
}

Document Service::WhatsMyUri(const Document&, const std::string&) {
  return Ok({Field{"you", Value::String("127.0.0.1")}});
}

Document Service::ConnectionStatus(const Document&, const std::string&) {
  return Ok({Field{"authInfo", Value::Doc({Field{"authenticatedUsers", Value::Arr({})},
                                           Field{"authenticatedUserRoles", Value::Arr({})}})}});
}

namespace {

// A /proc/self/status field in KiB, 0 when unreadable.
int64_t StatusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

// The sections tools read; the figures a one-process server has.
Document Service::ServerStatus(const Document&, const std::string&) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  auto up = std::chrono::steady_clock::now() - started_;
  int64_t up_ms = std::chrono::duration_cast<std::chrono::milliseconds>(up).count();
  int64_t current = counters_.connections.load();
  Value connections =
      Value::Doc({Field{"current", Value::Int64(current)},
                  Field{"available", Value::Int64(std::max<int64_t>(0, kMaxConnections - current))},
                  Field{"totalCreated", Value::Int64(counters_.connections_created.load())},
                  Field{"active", Value::Int64(current)}});
  Value opcounters = Value::Doc({Field{"insert", Value::Int64(counters_.insert.load())},
                                 Field{"query", Value::Int64(counters_.query.load())},
                                 Field{"update", Value::Int64(counters_.update.load())},
                                 Field{"delete", Value::Int64(counters_.remove.load())},
                                 Field{"getmore", Value::Int64(counters_.getmore.load())},
                                 Field{"command", Value::Int64(counters_.command.load())}});
  Value network = Value::Doc({Field{"bytesIn", Value::Int64(counters_.bytes_in.load())},
                              Field{"bytesOut", Value::Int64(counters_.bytes_out.load())},
                              Field{"numRequests", Value::Int64(counters_.requests.load())}});
  Value mem = Value::Doc({Field{"bits", Value::Int32(64)},
                          Field{"resident", Value::Int64(StatusKiB("VmRSS") / 1024)},
                          Field{"virtual", Value::Int64(StatusKiB("VmSize") / 1024)},
                          Field{"supported", Value::Bool(true)}});
  Value engine = Value::Doc(
      {Field{"name", Value::String("sqlite")}, Field{"supportsCommittedReads", Value::Bool(true)},
       Field{"persistent", Value::Bool(true)}, Field{"readOnly", Value::Bool(false)}});
  // Write transactions and the commits that made them durable: fewer
  // commits than writes where concurrent writes shared one.
  const Database::CommitCounts commits = Database::Commits();
  Value commit = Value::Doc({Field{"writes", Value::Int64(commits.writes)},
                             Field{"commits", Value::Int64(commits.commits)}});
  Value asserts = Value::Doc({Field{"regular", Value::Int32(0)}, Field{"warning", Value::Int32(0)},
                              Field{"msg", Value::Int32(0)}, Field{"user", Value::Int32(0)},
                              Field{"rollovers", Value::Int32(0)}});
  return Ok({Field{"host", Value::String(host)}, Field{"version", Value::String("6.0.0")},
             Field{"process", Value::String("brivantelo-docstore")},
             Field{"pid", Value::Int64(::getpid())},
             Field{"uptime", Value::Double(static_cast<double>(up_ms) / 1000.0)},
             Field{"uptimeMillis", Value::Int64(up_ms)},
             Field{"uptimeEstimate", Value::Int64(up_ms / 1000)},
             Field{"localTime", Value::Date(NowMillis())},
             Field{"connections", std::move(connections)}, Field{"network", std::move(network)},
             Field{"opcounters", std::move(opcounters)}, Field{"mem", std::move(mem)},
             Field{"storageEngine", std::move(engine)}, Field{"groupCommit", std::move(commit)},
             Field{"asserts", std::move(asserts)}});
}

}  // namespace brivantelo::docstore
