// The docstore at scale, with the ratios its targets are stated in, printed
// side by side in one run:
//   reads      find by _id from 1 and from 16 concurrent clients, through
//              the driver and through a bare wire-protocol client; the
//              docstore's CPU per find by _id against its CPU per ping;
//   invoices   POST /api/invoices through the real backend with 100, 10,000
//              and 100,000 invoices already in the series (after unmeasured
//              creations that fold the seed's write-ahead log), from 1 and
//              from 16 keep-alive connections, in alternating rounds (one
//              database per size); ratios are medians of the rounds;
//   report     GET /api/reports/invoices over the largest series with the
//              invoices its rounds created (about 140,000), once the
//              docstore has gone quiet after the creations: the docstore's
//              CPU per report (median of five);
//   pack       (alone, with `pack` as the third argument) single inserts into
//              the invoices of a database seeded with the largest series,
//              one every few milliseconds, while the docstore packs the
//              report index the seed left half empty: the worst and the
//              median wait beside the median of the same inserts before.
// CPU is the docstore process's utime + stime from /proc (run time of its
// threads for the CPU per request). Usage:
//   docstore_scale_bench [seconds-per-run] [largest-series, 0: reads only] [invoices: no reads |
//   pack]
// BRIVANTELO_DOCSTORE_BINARY picks another docstore build to compare with.

#include <arpa/inet.h>
#include <bson/bson.h>
#include <fmt/format.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/object_id.h"
#include "internal/base/time.h"
#include "internal/codec/bson.h"
#include "internal/codec/tables.h"
#include "internal/domain/records.h"
#include "internal/mongo/client.h"
#include "tests/support/backend/backend_process.h"
#include "tests/support/backend/http_client.h"
#include "tests/support/docstore/docstore_server.h"

namespace brivantelo {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "docstore_scale_bench: %s\n", what.c_str());
  std::exit(1);
}

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string skip;
  for (int k = 3; k < 14; ++k) fields >> skip;
  long utime = 0;
  long stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// How long every present thread of a process has run, and waited runnable
// for a CPU, in nanoseconds: finer than the clock ticks of /proc/<pid>/stat
// for a few thousand requests.
struct SchedTimes {
  double run = 0;
  double wait = 0;
};
SchedTimes Sched(pid_t pid) {
  SchedTimes total;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "schedstat");
    SchedTimes t;
    if (in >> t.run >> t.wait) {
      total.run += t.run;
      total.wait += t.wait;
    }
  }
  return total;
}
double RunNanoseconds(pid_t pid) { return Sched(pid).run; }

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// This process's CPU (every thread), in seconds.
double OwnCpuSeconds() { return CpuSeconds(::getpid()); }

struct Run {
  double per_second = 0;
  double docstore_cores = 0;    // CPU seconds per second of the run
  double docstore_waiting = 0;  // seconds its threads waited for a CPU, per second
  double client_cores = 0;
};

// Runs `op` from `threads` threads for `seconds`: operations per second and
// the cores each side kept busy, which tells a serialised server (few cores,
// low throughput) from a starved machine.
Run Throughput(pid_t server, int threads, double seconds,
               const std::function<void(int thread, int64_t n)>& op) {
  std::atomic<bool> stop = false;
  std::atomic<int64_t> done = 0;
  std::vector<std::thread> workers;
  double server_before = CpuSeconds(server);
  double waited_before = Sched(server).wait;
  double client_before = OwnCpuSeconds();
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      int64_t n = 0;
      while (!stop) op(t, n++);
      done += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(done) / elapsed, (CpuSeconds(server) - server_before) / elapsed,
          (Sched(server).wait - waited_before) / 1e9 / elapsed,
          (OwnCpuSeconds() - client_before) / elapsed};
}

bool Command(mongoc_client_t* client, const char* db, bson_t* command) {
  bson_error_t error;
  bool ok = mongoc_client_command_simple(client, db, command, nullptr, nullptr, &error);
  bson_destroy(command);
  if (!ok) Die(std::string("command failed: ") + error.message);
  return ok;
}

// A reader speaking the wire protocol itself: one OP_MSG find by _id and its
// answer per call, with none of a driver's own work (sessions, server
// selection, cursors), so that its figures are the docstore's.
class WireReader {
 public:
  explicit WireReader(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      Die("wire reader: cannot connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~WireReader() { ::close(fd_); }
  WireReader(const WireReader&) = delete;
  WireReader& operator=(const WireReader&) = delete;

  void FindById(const char* db, const char* coll, int64_t id) {
    bson_t* command = BCON_NEW("find", BCON_UTF8(coll), "filter", "{", "_id", BCON_INT64(id), "}",
                               "$db", BCON_UTF8(db));
    std::string message(16, '\0');
    message.append(4, '\0');  // flags
    message.push_back('\0');  // a body section
    message.append(reinterpret_cast<const char*>(bson_get_data(command)), command->len);
    bson_destroy(command);
    int32_t header[4] = {static_cast<int32_t>(message.size()), ++request_id_, 0, 2013};
    std::memcpy(message.data(), header, sizeof header);
    if (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(message.size()))
      Die("wire reader: send failed");
    int32_t length = 0;
    Receive(reply_, 16);
    std::memcpy(&length, reply_.data(), 4);
    if (length < 26) Die("wire reader: short reply");
    Receive(reply_, static_cast<size_t>(length) - 16);
    bson_t body;
    bson_iter_t it;
    if (!bson_init_static(&body, reinterpret_cast<const uint8_t*>(reply_.data()) + 5,
                          reply_.size() - 5) ||
        !bson_iter_init(&it, &body) || !bson_iter_find_descendant(&it, "cursor.firstBatch.0", &it))
      Die("wire reader: find by _id found nothing");
  }

 private:
  void Receive(std::string& into, size_t size) {
    into.resize(size);
    size_t have = 0;
    while (have < size) {
      ssize_t r = ::recv(fd_, into.data() + have, size - have, 0);
      if (r <= 0) Die("wire reader: connection lost");
      have += static_cast<size_t>(r);
    }
  }

  int fd_ = -1;
  int32_t request_id_ = 0;
  std::string reply_;
};

void ReadSection(const testing::DocstoreProcess& docstore, double seconds) {
  constexpr int kDocs = 20'000;
  mongoc_uri_t* uri = mongoc_uri_new(docstore.uri().c_str());
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 32);
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  {
    mongoc_client_t* client = mongoc_client_pool_pop(pool);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, "reads", "c");
    std::vector<bson_t*> docs;
    for (int i = 0; i < kDocs; ++i) {
      bson_t* d =
          BCON_NEW("_id", BCON_INT64(i), "number", BCON_UTF8(fmt::format("F-{}", i).c_str()), "k",
                   BCON_INT64(i % 100), "note", BCON_UTF8("a line of text of ordinary length"));
      docs.push_back(d);
      if (docs.size() == 1000 || i + 1 == kDocs) {
        bson_error_t error;
        if (!mongoc_collection_insert_many(coll, const_cast<const bson_t**>(docs.data()),
                                           docs.size(), nullptr, nullptr, &error)) {
          Die(std::string("seed: ") + error.message);
        }
        for (bson_t* b : docs) bson_destroy(b);
        docs.clear();
      }
    }
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(pool, client);
  }
  std::vector<mongoc_client_t*> clients;
  for (int t = 0; t < 16; ++t) clients.push_back(mongoc_client_pool_pop(pool));
  auto find_by_id = [&](int t, int64_t n) {
    mongoc_collection_t* coll =
        mongoc_client_get_collection(clients[static_cast<size_t>(t)], "reads", "c");
    bson_t* filter = BCON_NEW("_id", BCON_INT64((n * 7919 + t * 131) % kDocs));
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, nullptr, nullptr);
    const bson_t* doc = nullptr;
    if (!mongoc_cursor_next(cursor, &doc)) Die("find by _id found nothing");
    mongoc_cursor_destroy(cursor);
    bson_destroy(filter);
    mongoc_collection_destroy(coll);
  };
  auto ping = [&](int t, int64_t) {
    Command(clients[static_cast<size_t>(t)], "reads", BCON_NEW("ping", BCON_INT32(1)));
  };

  // A read that scans the whole collection: the work is the docstore's own.
  auto scan = [&](int t, int64_t n) {
    Command(clients[static_cast<size_t>(t)], "reads",
            BCON_NEW("count", BCON_UTF8("c"), "query", "{", "k", BCON_INT64(n % 100), "}"));
  };
  auto print = [](const char* what, const Run& one, const Run& sixteen, const char* target) {
    std::printf("reads    %-24s 1 client %9.0f /s, 16 clients %9.0f /s   ratio %5.2f%s\n", what,
                one.per_second, sixteen.per_second, sixteen.per_second / one.per_second, target);
    std::printf(
        "reads    %-24s cores busy: docstore %.1f / %.1f (its threads waiting for a CPU %.1f / "
        "%.1f), clients %.1f / %.1f; load average %.1f\n",
        "", one.docstore_cores, sixteen.docstore_cores, one.docstore_waiting,
        sixteen.docstore_waiting, one.client_cores, sixteen.client_cores, LoadAverage());
  };
  pid_t server = docstore.pid();
  Run scan_one = Throughput(server, 1, seconds, scan);
  Run scan_sixteen = Throughput(server, 16, seconds, scan);
  print(fmt::format("count scanning {}", kDocs).c_str(), scan_one, scan_sixteen, "");
  Run one = Throughput(server, 1, seconds, find_by_id);
  Run sixteen = Throughput(server, 16, seconds, find_by_id);
  print("find by _id", one, sixteen, " (target >= 8)");
  std::vector<std::unique_ptr<WireReader>> readers;
  for (int t = 0; t < 16; ++t) readers.push_back(std::make_unique<WireReader>(docstore.port()));
  auto wire_find = [&](int t, int64_t n) {
    readers[static_cast<size_t>(t)]->FindById("reads", "c", (n * 7919 + t * 131) % kDocs);
  };
  Run wire_one = Throughput(server, 1, seconds, wire_find);
  Run wire_sixteen = Throughput(server, 16, seconds, wire_find);
  print("find by _id, wire client", wire_one, wire_sixteen, " (target >= 8)");

  // Alternating rounds, so that a change in the machine's load falls on
  // both sides of the ratio alike.
  constexpr int kRounds = 10;
  constexpr int kOps = 2'000;
  double ping_ns = 0;
  double find_ns = 0;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    double before = RunNanoseconds(server);
    for (int n = 0; n < kOps; ++n) ping(0, n);
    double ping_round = RunNanoseconds(server) - before;
    before = RunNanoseconds(server);
    for (int n = 0; n < kOps; ++n) find_by_id(0, n);
    double find_round = RunNanoseconds(server) - before;
    ping_ns += ping_round;
    find_ns += find_round;
    ratios.push_back(find_round / ping_round);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("reads    docstore CPU per ping        %10.1f us\n",
              ping_ns / 1e3 / (kRounds * kOps));
  std::printf(
      "reads    docstore CPU per find by _id %10.1f us   ratio %.2f (target <= 1.5; rounds "
      "%.2f-%.2f, median %.2f)\n",
      find_ns / 1e3 / (kRounds * kOps), find_ns / ping_ns, ratios.front(), ratios.back(),
      ratios[ratios.size() / 2]);
  for (auto* c : clients) mongoc_client_pool_push(pool, c);
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(uri);
}

struct Backend {
  std::unique_ptr<testing::BackendProcess> process;
  std::string address;
  std::string profile;
};

Backend StartBackend(const testing::DocstoreProcess& docstore, const std::string& db) {
  Backend b;
  auto process = testing::BackendProcess::Start(
      {.env = {{"MONGODB_URI", docstore.uri()}, {"DB_NAME", db}, {"SERVER_PORT", "0"}}});
  if (!process) Die("backend: " + process.error().message());
  b.process = std::move(*process);
  auto address = b.process->WaitForAddress();
  if (!address) Die("backend: " + address.error().message());
  b.address = *address;
  const std::string body =
      R"({"type":"company","name":"Bench SL","taxId":"B12345678","address":"Calle Mayor 1","postalCode":"28001",)"
      R"("city":"Madrid","country":"España","email":"facturas@example.es","defaultSeries":"F"})";
  auto created = testing::Request(b.address, "POST", "/api/profiles",
                                  {"Content-Type: application/json"}, body);
  if (!created || created->status != 201)
    Die("profile: " + (created ? created->body : created.error().message()));
  size_t at = created->body.find(R"("id":")");
  if (at == std::string::npos) Die("profile without id: " + created->body);
  b.profile = created->body.substr(at + 6, 24);
  return b;
}

// Stores invoices F-00001.. directly, as the store writes them.
void SeedInvoices(const testing::DocstoreProcess& docstore, const std::string& db,
                  const std::string& profile, int64_t from, int64_t to) {
  auto pool = mongo::Pool::Create(docstore.uri());
  if (!pool) Die(pool.error().message());
  mongo::Collection invoices(**pool, db, std::string(domain::kInvoicesCollection));
  const base::Context ctx = base::Context::Background();
  static const char* kCurrencies[] = {"EUR", "USD", "GBP"};
  std::vector<mongo::Document> batch;
  for (int64_t i = from; i <= to; ++i) {
    domain::Invoice invoice;
    invoice.ID = base::ObjectID::Generate();
    invoice.ProfileID = profile;
    invoice.Series = "F";
    invoice.Sequence = i;
    invoice.Number = fmt::format("F-{:05}", i);
    invoice.Status = i % 3 == 0 ? "paid" : "issued";
    invoice.IssueDate = base::Time::FromCivil(2024, 1, 1).AddDate(0, 0, static_cast<int>(i % 700));
    invoice.DueDate = invoice.IssueDate.AddDate(0, 0, 30);
    invoice.Client = {.Name = fmt::format("Cliente {}", i % 200),
                      .TaxID = fmt::format("B{:08}", i % 200)};
    invoice.Currency = kCurrencies[i % 3];
    invoice.GrandTotal = static_cast<double>(i % 5000) + 0.25;
    invoice.Lines = {{.Description = "Trabajo", .Quantity = 1, .UnitPrice = invoice.GrandTotal}};
    invoice.CreatedAt = invoice.UpdatedAt = base::Time::Now();
    batch.push_back(codec::ToBSON(invoice));
    if (batch.size() == 1000 || i == to) {
      if (auto inserted = invoices.InsertMany(ctx, batch); !inserted)
        Die(inserted.error().message());
      batch.clear();
    }
  }
}

// One measured phase of creations: its rate and the CPU each process spent
// on a creation (thread run times, so that a few hundred creations count).
struct Creations {
  double per_second = 0;
  double backend_ms = 0;
  double docstore_ms = 0;
};

Creations CreateInvoices(const Backend& b, pid_t docstore, int clients, double seconds) {
  const std::string body =
      R"({"client":{"name":"Cliente SL","taxId":"B12345678","address":"Calle Mayor 1","city":"Madrid",)"
      R"("postalCode":"28001","country":"España"},"lines":[{"description":"Diseño","quantity":2,"unitPrice":100,"vat":21}]})";
  const std::string request = fmt::format(
      "POST /api/invoices HTTP/1.1\r\nHost: {}\r\nX-Profile-Id: {}\r\nContent-Type: "
      "application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      b.address, b.profile, body.size(), body);
  std::vector<testing::HttpConnection> conns;
  for (int c = 0; c < clients; ++c) {
    auto conn = testing::HttpConnection::Dial(b.address);
    if (!conn) Die(conn.error().message());
    conns.push_back(std::move(*conn));
  }
  const pid_t backend = b.process->pid();
  const double backend_before = RunNanoseconds(backend);
  const double docstore_before = RunNanoseconds(docstore);
  Run run = Throughput(docstore, clients, seconds, [&](int t, int64_t) {
    auto& conn = conns[static_cast<size_t>(t)];
    if (!conn.Write(request)) Die("write failed");
    auto answer = conn.Read(std::chrono::seconds(60));
    if (!answer || answer->status != 201)
      Die("create: " + (answer ? answer->body : answer.error().message()));
  });
  const double created = run.per_second * seconds;
  return {run.per_second, (RunNanoseconds(backend) - backend_before) / 1e6 / created,
          (RunNanoseconds(docstore) - docstore_before) / 1e6 / created};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void InvoiceSection(const testing::DocstoreProcess& docstore, double seconds, int64_t largest) {
  std::vector<int64_t> sizes{100, 10'000, largest};
  sizes.erase(std::remove_if(sizes.begin(), sizes.end(), [&](int64_t s) { return s > largest; }),
              sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  // One database and backend per size, measured in alternating rounds: the
  // machine's load changes over a minute far more than a creation's cost
  // changes with the series, so sizes are compared within a round.
  std::vector<Backend> backends;
  for (int64_t size : sizes) {
    const std::string db = fmt::format("bench_invoices_{}", size);
    backends.push_back(StartBackend(docstore, db));
    SeedInvoices(docstore, db, backends.back().profile, 1, size);
    // The seed's bulk inserts leave a write-ahead log far beyond the
    // checkpoint threshold, which the commits after them fold into the file:
    // unmeasured creations pay for that, so that the rounds measure what a
    // creation costs at this size rather than the seeding's backlog.
    CreateInvoices(backends.back(), docstore.pid(), 16, seconds);
  }
  constexpr int kRounds = 7;
  const size_t n = sizes.size();
  std::vector<std::vector<Creations>> single(n);
  std::vector<std::vector<Creations>> many(n);
  for (int round = 0; round < kRounds; ++round) {
    // One client and sixteen of one size run one after the other, as their
    // ratio is the tighter target; every other round goes backwards, so
    // that a drift of the load favours no size and neither client count.
    const bool forward = round % 2 == 0;
    for (size_t k = 0; k < n; ++k) {
      size_t s = forward ? k : n - 1 - k;
      if (forward) single[s].push_back(CreateInvoices(backends[s], docstore.pid(), 1, seconds));
      many[s].push_back(CreateInvoices(backends[s], docstore.pid(), 16, seconds));
      if (!forward) single[s].push_back(CreateInvoices(backends[s], docstore.pid(), 1, seconds));
    }
    std::printf("invoices round %d (load average %.1f):", round + 1, LoadAverage());
    for (size_t s = 0; s < n; ++s) {
      std::printf("  %lld: %.0f / %.0f /s", static_cast<long long>(sizes[s]),
                  single[s].back().per_second, many[s].back().per_second);
    }
    std::printf("\n");
  }
  for (size_t s = 0; s < n; ++s) {
    std::vector<double> parallel;
    std::vector<double> vs_first;
    std::vector<double> rate1, rate16, backend1, docstore1, backend16, docstore16;
    for (int r = 0; r < kRounds; ++r) {
      const Creations& one = single[s][static_cast<size_t>(r)];
      const Creations& sixteen = many[s][static_cast<size_t>(r)];
      parallel.push_back(sixteen.per_second / one.per_second);
      vs_first.push_back(one.per_second / single[0][static_cast<size_t>(r)].per_second);
      rate1.push_back(one.per_second);
      rate16.push_back(sixteen.per_second);
      backend1.push_back(one.backend_ms);
      docstore1.push_back(one.docstore_ms);
      backend16.push_back(sixteen.backend_ms);
      docstore16.push_back(sixteen.docstore_ms);
    }
    auto [low, high] = std::minmax_element(parallel.begin(), parallel.end());
    auto [first_low, first_high] = std::minmax_element(vs_first.begin(), vs_first.end());
    std::printf(
        "invoices %7lld in the series: 1 client %7.1f /s, 16 clients %7.1f /s   ratio %.2f "
        "(target >= 4; rounds %.2f-%.2f)   vs the first size %.2f (target >= 0.8; rounds "
        "%.2f-%.2f)\n",
        static_cast<long long>(sizes[s]), Median(rate1), Median(rate16), Median(parallel), *low,
        *high, Median(vs_first), *first_low, *first_high);
    std::printf(
        "invoices                      CPU per invoice, 1 client: backend %.2f ms, docstore %.2f "
        "ms; 16 clients: backend %.2f ms, docstore %.2f ms\n",
        Median(backend1), Median(docstore1), Median(backend16), Median(docstore16));
  }

  // The creations leave the docstore folding its log and packing the
  // indexes they wrote out of order; a report measured meanwhile would be
  // charged with that work too. Its first quiet second is no sign of the
  // end: the indexes written are looked at (every page read) only once no
  // write has come for two seconds, so quiet has to outlast that.
  const auto settle_start = Clock::now();
  int quiet = 0;
  for (double last = CpuSeconds(docstore.pid());
       quiet < 4 && Clock::now() - settle_start < std::chrono::seconds(60);) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double now = CpuSeconds(docstore.pid());
    quiet = now - last < 0.02 ? quiet + 1 : 0;
    last = now;
  }
  const Backend& b = backends.back();
  // The creations add tens of thousands to the seeded series.
  int64_t reported = 0;
  {
    auto pool = mongo::Pool::Create(docstore.uri());
    if (!pool) Die(pool.error().message());
    mongo::Collection invoices(**pool, fmt::format("bench_invoices_{}", sizes.back()),
                               std::string(domain::kInvoicesCollection));
    auto count = invoices.Count(base::Context::Background(), *mongo::Document());
    if (!count) Die("count: " + count.error().message());
    reported = *count;
  }
  std::vector<double> cpu_ms;
  std::vector<double> wall_ms;
  size_t bytes = 0;
  for (int run = 0; run < 5; ++run) {
    const double before = CpuSeconds(docstore.pid());
    const auto start = Clock::now();
    auto report =
        testing::Request(b.address, "GET", "/api/reports/invoices", {"X-Profile-Id: " + b.profile});
    wall_ms.push_back(std::chrono::duration<double>(Clock::now() - start).count() * 1e3);
    cpu_ms.push_back((CpuSeconds(docstore.pid()) - before) * 1e3);
    if (!report || report->status != 200)
      Die("report: " + (report ? report->body : report.error().message()));
    bytes = report->body.size();
  }
  auto [cpu_low, cpu_high] = std::minmax_element(cpu_ms.begin(), cpu_ms.end());
  std::printf(
      "report   over %lld invoices, once the docstore is quiet: docstore CPU %.0f ms, %.0f ms per "
      "100,000 (target <= 60 for 100,000; 5 reports %.0f-%.0f), %.0f ms wall, %zu bytes\n",
      static_cast<long long>(reported), Median(cpu_ms),
      Median(cpu_ms) * 1e5 / static_cast<double>(reported), *cpu_low, *cpu_high, Median(wall_ms),
      bytes);
}

// Single inserts of invoices, one every `gap`, until `until` returns true:
// the wait of each, in milliseconds.
std::vector<double> PacedInserts(mongo::Collection& invoices, const std::string& profile,
                                 std::chrono::microseconds gap,
                                 const std::function<bool()>& until) {
  const base::Context ctx = base::Context::Background();
  std::vector<double> waits;
  auto next = Clock::now();
  for (int64_t i = 0; !until(); ++i) {
    domain::Invoice invoice;
    invoice.ID = base::ObjectID::Generate();
    invoice.ProfileID = profile;
    invoice.Series = "P";
    invoice.Sequence = i + 1;
    invoice.Number = fmt::format("P-{:05}", i + 1);
    invoice.Status = "issued";
    invoice.IssueDate = base::Time::Now();
    invoice.DueDate = invoice.IssueDate.AddDate(0, 0, 30);
    invoice.Client = {.Name = "Cliente SL", .TaxID = "B12345678"};
    invoice.Currency = "EUR";
    invoice.GrandTotal = 121;
    invoice.CreatedAt = invoice.UpdatedAt = invoice.IssueDate;
    const std::vector<mongo::Document> one{codec::ToBSON(invoice)};
    std::this_thread::sleep_until(next);
    const auto start = Clock::now();
    if (auto inserted = invoices.InsertMany(ctx, one); !inserted) Die(inserted.error().message());
    waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    next = std::max(next + gap, Clock::now());
  }
  return waits;
}

double Quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<size_t>(q * static_cast<double>(values.size())))];
}

void PackSection(const testing::DocstoreProcess& docstore, int64_t largest) {
  const std::string db = "bench_pack";
  Backend b = StartBackend(docstore, db);
  SeedInvoices(docstore, db, b.profile, 1, largest);
  auto pool = mongo::Pool::Create(docstore.uri());
  if (!pool) Die(pool.error().message());
  mongo::Collection invoices(**pool, db, std::string(domain::kInvoicesCollection));
  mongoc_client_t* client = mongoc_client_new(docstore.uri().c_str());
  const auto report_bytes = [&] {
    bson_t reply;
    bson_error_t error;
    bson_t* command =
        BCON_NEW("collStats", BCON_UTF8(std::string(domain::kInvoicesCollection).c_str()));
    const bool ok =
        mongoc_client_command_simple(client, db.c_str(), command, nullptr, &reply, &error);
    bson_destroy(command);
    bson_iter_t it;
    int64_t bytes = -1;
    if (ok && bson_iter_init(&it, &reply) &&
        bson_iter_find_descendant(&it, "indexSizes.report", &it))
      bytes = bson_iter_as_int64(&it);
    bson_destroy(&reply);
    if (bytes < 0) Die(std::string("collStats: ") + error.message);
    return bytes;
  };
  const auto gap = std::chrono::milliseconds(5);
  // The inserts' usual wait, while nothing else runs; they also leave the
  // database busy, so that the pack below starts from the quiet rule.
  auto start = Clock::now();
  const std::vector<double> before = PacedInserts(
      invoices, b.profile, gap, [&] { return Clock::now() - start > std::chrono::seconds(3); });
  const int64_t sparse = report_bytes();
  // The pack is the docstore working while no client sends anything, once
  // the log of the inserts above is folded (within a second).
  const pid_t pid = docstore.pid();
  const auto quiet = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double ran = RunNanoseconds(pid);
  bool seen = false;
  while (!seen && Clock::now() - quiet < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double now = RunNanoseconds(pid);
    seen = now - ran > 3e6;
    ran = now;
  }
  const double started = std::chrono::duration<double>(Clock::now() - quiet).count();
  start = Clock::now();
  const std::vector<double> during = PacedInserts(
      invoices, b.profile, gap, [&] { return Clock::now() - start > std::chrono::seconds(8); });
  // Its end: the index's pages fall to about half.
  int64_t packed = report_bytes();
  for (int i = 0; i < 100 && packed * 4 > sparse * 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    packed = report_bytes();
  }
  mongoc_client_destroy(client);
  std::printf(
      "pack     %lld invoices, report index %.1f MB -> %.1f MB%s; docstore busy %.2f s after the "
      "last write%s\n",
      static_cast<long long>(largest), static_cast<double>(sparse) / 1e6,
      static_cast<double>(packed) / 1e6, packed * 4 > sparse * 3 ? " (NOT PACKED)" : "", started,
      seen ? "" : " (no work seen)");
  std::printf(
      "pack     insert every %lld ms: before the pack median %.2f ms, p99 %.2f ms, max %.2f ms "
      "(%zu)\n",
      static_cast<long long>(gap.count()), Quantile(before, 0.5), Quantile(before, 0.99),
      Quantile(before, 1.0), before.size());
  std::printf(
      "pack     insert every %lld ms: from the pack on  median %.2f ms, p99 %.2f ms, max %.2f ms "
      "(%zu); "
      "worst over the median before %.1f x; load average %.1f\n",
      static_cast<long long>(gap.count()), Quantile(during, 0.5), Quantile(during, 0.99),
      Quantile(during, 1.0), during.size(), Quantile(during, 1.0) / Quantile(before, 0.5),
      LoadAverage());
}

}  // namespace
}  // namespace brivantelo

int main(int argc, char** argv) {
  using namespace brivantelo;
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  int64_t largest = argc > 2 ? std::atoll(argv[2]) : 100'000;
  mongoc_init();
  testing::TempDir dir("docstore-scale-bench");
  auto docstore = testing::DocstoreProcess::Start({.dbpath = dir.path() + "/db"});
  if (!docstore) Die(docstore.error().message());
  std::printf("docstore %s\n", testing::DocstoreBinaryPath().c_str());
  const std::string only = argc > 3 ? argv[3] : "";
  if (only == "pack") {
    PackSection(**docstore, largest);
    return 0;
  }
  if (only != "invoices") ReadSection(**docstore, seconds);
  if (largest > 0) InvoiceSection(**docstore, seconds, largest);
  return 0;
}
