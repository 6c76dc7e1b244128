/*
 * Turns one command document into one reply document. Run checks the command's frame, counts it
 * and hands it to Dispatch, which finds the handler by the name of the first field. The write
 * handlers commit, and Run then syncs what is pending before the reply leaves, unless the command
 * gave up the journal. A standard exception that escapes a handler ends in Run, which turns it
 * into an error reply. The counters are fed by Run, through CountOperation, and by the separate
 * calls for connections and traffic.
 */
#include <string_view>
#include <unordered_map>

#include "docstore/commands.h"
#include "docstore/commands/support.h"

namespace brivantelo::docstore {

Service::Service(Store& store, std::chrono::milliseconds cursor_timeout)
    : store_(store), cursor_timeout_(cursor_timeout) {}

namespace {

// writeConcern {j: false}: the writer accepts an answer before the write is
// on disk, as a server without journaling of every write would give it.
bool WithoutJournal(const Document& command) {
  const Value* concern = Find(command, "writeConcern");
  if (concern == nullptr || !concern->IsDoc()) return false;
  const Value* journal = Find(concern->doc, "j");
  // Only a boolean false counts: {j: 0} or a missing j takes the path that syncs before answering.
  return journal != nullptr && journal->type == Type::kBool && journal->i == 0;
}

}  // namespace

// The handler's reply is held back until the sync has succeeded, so a client is not told of a
// write that the disk may not have. A failed sync throws inside the same try and so replaces the
// reply with an error.
Document Service::Run(const Document& command, int64_t connection_id) {
  try {
    // Must come first: everything below that reads command.front() relies on there being a first
    // field.
    if (command.empty()) Throw(ErrorCode::kCommandNotFound, "no such command: ''");
    const Value* db = Find(command, "$db");
    if (db == nullptr || !db->IsString())
      Throw(ErrorCode::kDollarDbMissing, "OP_MSG requests require a $db argument");
    Store::CheckDatabaseName(db->s);
    // Presence alone is refused, whatever the value, so autocommit: true fails as well.
    for (std::string_view k : {"txnNumber", "startTransaction", "autocommit"}) {
      if (Find(command, k) != nullptr) {
        Throw(ErrorCode::kIllegalOperation,
              "Transaction numbers are only allowed on a replica set member or mongos");
      }
    }
    // Counted before dispatch, so a command that then fails, or whose name is unknown, is counted
    // too.
    CountOperation(command.front().key, command);
    Document reply = Dispatch(command.front().key, command, db->s, connection_id);
    if (WithoutJournal(command)) {
      if (!Database::LeavePending()) Throw(ErrorCode::kInternalError, "cannot commit the write");
      return reply;
    }
    if (!Database::SyncPending())
      Throw(ErrorCode::kInternalError, "cannot make the write durable: fsync failed");
    return reply;
  } catch (const CommandError& e) {
    // A failed command may have committed part of a batch before it failed.
    if (!Database::SyncPending())
      return ErrorReply(ErrorCode::kInternalError, "cannot make the write durable: fsync failed");
    Document reply = ErrorReply(e.code(), e.what());
    // A duplicate key error carries two more fields than the code and message; they are put after
    // those of the plain error reply.
    if (const auto* dup = dynamic_cast<const DuplicateKeyError*>(&e)) {
      reply.push_back(Field{"keyPattern", dup->key_pattern()});
      reply.push_back(Field{"keyValue", dup->key_value()});
    }
    return reply;
  } catch (const std::bad_alloc&) {
    // The result is not looked at, since the reply is an error either way; the call is for batches
    // already committed.
    Database::SyncPending();
    return ErrorReply(ErrorCode::kExceededMemoryLimit, "out of memory");
  } catch (const std::exception& e) {
    Database::SyncPending();
    return ErrorReply(ErrorCode::kInternalError, e.what());
  }
}

// Batched writes count by statement, other commands by call: an insert of three documents adds 3
// to insert, while a find adds 1 to query. A batch argument that is missing or not an array adds
// 0, and the handler deals with it later.
void Service::CountOperation(const std::string& name, const Document& cmd) {
  auto statements = [&](std::string_view key) {
    const Value* v = Find(cmd, key);
    return v != nullptr && v->IsArray() ? static_cast<int64_t>(v->arr.size()) : 0;
  };
  if (name == "insert") {
    counters_.insert += statements("documents");
  } else if (name == "update") {
    counters_.update += statements("updates");
  } else if (name == "delete") {
    counters_.remove += statements("deletes");
  } else if (name == "find") {
    ++counters_.query;
  } else if (name == "getMore") {
    ++counters_.getmore;
  } else {
    ++counters_.command;
  }
}

void Service::ConnectionOpened() {
  ++counters_.connections;
  ++counters_.connections_created;
}

// Must be called once for each ConnectionOpened, or the number of open connections drifts;
// connections_created is never lowered.
void Service::ConnectionClosed() { --counters_.connections; }

void Service::CountTraffic(size_t bytes_in, size_t bytes_out) {
  counters_.bytes_in += static_cast<int64_t>(bytes_in);
  counters_.bytes_out += static_cast<int64_t>(bytes_out);
  ++counters_.requests;
}

// hello and its older spellings are handled apart because they need the connection id, which the
// common handler signature does not carry.
Document Service::Dispatch(const std::string& name, const Document& cmd, const std::string& db,
                           int64_t connection_id) {
  if (name == "hello" || name == "isMaster" || name == "ismaster") return Hello(cmd, connection_id);
  using Handler = Document (Service::*)(const Document&, const std::string&);
  // Built once, on first use. The keys are views of string literals, so they outlive the map's
  // users. Lookup is by exact case, which is why a second spelling such as buildinfo needs its own
  // entry.
  static const std::unordered_map<std::string_view, Handler> kHandlers = {
      // writes
      {"insert", &Service::Insert},
      {"update", &Service::UpdateCmd},
      {"delete", &Service::DeleteCmd},
      {"findAndModify", &Service::FindAndModify},
      {"findandmodify", &Service::FindAndModify},
      // find and cursors
      {"find", &Service::FindCmd},
      {"getMore", &Service::GetMore},
      {"killCursors", &Service::KillCursors},
      {"count", &Service::CountCmd},
      {"distinct", &Service::Distinct},
      // aggregation
      {"aggregate", &Service::Aggregate},
      // catalogue
      {"create", &Service::Create},
      {"drop", &Service::Drop},
      {"dropDatabase", &Service::DropDatabase},
      {"listCollections", &Service::ListCollections},
      {"listDatabases", &Service::ListDatabases},
      {"renameCollection", &Service::RenameCollection},
      {"dbStats", &Service::DbStats},
      {"dbstats", &Service::DbStats},
      {"collStats", &Service::CollStats},
      {"collstats", &Service::CollStats},
      // indexes
      {"createIndexes", &Service::CreateIndexes},
      {"listIndexes", &Service::ListIndexes},
      {"dropIndexes", &Service::DropIndexes},
      {"deleteIndexes", &Service::DropIndexes},
      {"explain", &Service::Explain},
      // administration
      {"ping", &Service::Ping},
      {"buildInfo", &Service::BuildInfo},
      {"buildinfo", &Service::BuildInfo},
      {"endSessions", &Service::Ping},
      {"killSessions", &Service::Ping},
      {"refreshSessions", &Service::Ping},
      {"getLastError", &Service::GetLastError},
      {"whatsmyuri", &Service::WhatsMyUri},
      {"connectionStatus", &Service::ConnectionStatus},
      {"serverStatus", &Service::ServerStatus},
  };
  auto it = kHandlers.find(name);
  if (it == kHandlers.end()) Throw(ErrorCode::kCommandNotFound, "no such command: '" + name + "'");
  return (this->*it->second)(cmd, db);
}

}  // namespace brivantelo::docstore
