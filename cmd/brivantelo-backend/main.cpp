// brivantelo-backend: start-up, serving and orderly shutdown of the API server.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/version.h"
#include "internal/config/config.h"
#include "internal/config/sif_config.h"
#include "internal/domain/records.h"
#include "internal/handlers/budget_handler.h"
#include "internal/handlers/client_handler.h"
#include "internal/handlers/contact_handler.h"
#include "internal/handlers/invoice_handler.h"
#include "internal/handlers/invoice_schedule_handler.h"
#include "internal/handlers/invoicing_sending_handler.h"
#include "internal/handlers/invoicing_system_handler.h"
#include "internal/handlers/logo_asset_handler.h"
#include "internal/handlers/profile_handler.h"
#include "internal/handlers/routes.h"
#include "internal/handlers/settings_handler.h"
#include "internal/handlers/web_app_handler.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/middleware/middleware.h"
#include "internal/repositories/mongo_backup_repository.h"
#include "internal/repositories/mongo_budget_repository.h"
#include "internal/repositories/mongo_client_repository.h"
#include "internal/repositories/mongo_contact_repository.h"
#include "internal/repositories/mongo_finance_repository.h"
#include "internal/repositories/mongo_invoice_repository.h"
#include "internal/repositories/mongo_invoice_schedule_repository.h"
#include "internal/repositories/mongo_invoicing_repository.h"
#include "internal/repositories/mongo_profile_repository.h"
#include "internal/repositories/mongo_sending_repository.h"
#include "internal/repositories/mongo_system_event_repository.h"
#include "internal/repositories/store_indexes.h"
#include "internal/services/budget_service.h"
#include "internal/services/client_service.h"
#include "internal/services/contact_service.h"
#include "internal/services/event_log_service.h"
#include "internal/services/finance_service.h"
#include "internal/services/invoice_schedule_service.h"
#include "internal/services/invoice_service.h"
#include "internal/services/invoicing_record_source.h"
#include "internal/services/invoicing_service.h"
#include "internal/services/logo_asset_service.h"
#include "internal/services/pdf_service.h"
#include "internal/services/profile_service.h"
#include "internal/services/settings_service.h"
#include "internal/services/sif_hooks.h"
#include "internal/services/sif_sender.h"
#include "internal/taxagency/link.h"
#include "internal/verifactu/format.h"

namespace brivantelo {
namespace {

using namespace std::chrono_literals;

// Fatal start-up and serving errors end the process at once, without clean-up.
[[noreturn]] void Fatal(std::string_view message) {
  base::Log(message);
  std::_Exit(1);
}

// The shutdown signal: SIGINT and SIGTERM are caught from construction until
// Release(). The first one wakes WaitForSignalOrServing(); later ones are
// swallowed.
class ShutdownSignal {
 public:
  ShutdownSignal() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    // Blocked before any other thread exists, so every thread inherits the mask
    // and only the watcher receives the signals.
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    watcher_ = std::thread([this] { Watch(); });
  }

  bool fired() const { return context_.Done(); }

  // The serving task's one-value channel.
  void ServingEnded(base::Status status) {
    {
      std::lock_guard lock(mu_);
      served_ = std::move(status);
    }
    cv_.notify_all();
  }

  // Blocks until the signal fires (nothing) or serving ends (its result).
  std::optional<base::Status> WaitForSignalOrServing() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired() || served_.has_value(); });
    if (served_) return served_;
    return std::nullopt;
  }

  void Release() {
    stopping_.store(true);
    watcher_.join();
    pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
  }

 private:
  void Watch() {
    timespec tick{0, 100'000'000};
    while (!stopping_.load()) {
      if (sigtimedwait(&signals_, nullptr, &tick) > 0 && !context_.Done()) {
        {
          std::lock_guard lock(mu_);
          context_.Cancel();
        }
        cv_.notify_all();
      }
    }
  }

  sigset_t signals_;
  base::Context context_ = base::Context::Background().WithCancel();
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> served_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

void Disconnect(config::MongoDB& mongo) {
  if (!config::Disconnect(mongo, 5s))
    base::Log("No se pudo cerrar la conexión a la base de datos.");
}

int Run() {
  const char* desktop_env = std::getenv("BRIVANTELO_MAC_DESKTOP");
  const bool desktop = desktop_env != nullptr && std::string_view(desktop_env) == "1";

  ShutdownSignal shutdown;

  if (!desktop) config::LoadDotEnv(".env");
  config::Config cfg = config::NewConfig();
  const char* token_env = std::getenv("BRIVANTELO_MAC_TOKEN");
  std::string token = token_env != nullptr ? token_env : "";
  if (desktop && (cfg.ServerHost != "127.0.0.1" || token.size() < 32))
    Fatal("Falta la sesión local de Brivantelo");

  auto mongo = config::NewMongoDB(cfg);
  if (!mongo) Fatal("Failed to connect to MongoDB: " + mongo.error().message());

  // Stores (one per collection), services and handlers join here in start-up
  // order, followed by the start-up pass of due schedules.
  const mongo::Database& db = *mongo->db;
  repositories::MongoInvoiceRepository invoice_repo(
      db.collection(std::string(domain::kInvoicesCollection)),
      db.collection(std::string(domain::kCountersCollection)));
  repositories::MongoBudgetRepository budget_repo(
      db.collection(std::string(domain::kBudgetsCollection)));
  repositories::MongoInvoiceScheduleRepository schedule_repo(
      db.collection(std::string(domain::kInvoiceSchedulesCollection)));
  repositories::MongoProfileRepository profile_store(
      db.collection(std::string(domain::kProfilesCollection)));
  repositories::MongoClientRepository client_repo(
      db.collection(std::string(domain::kClientsCollection)));
  repositories::MongoContactRepository contact_repo(
      db.collection(std::string(domain::kContactsCollection)));

  services::ProfileService profile_service(profile_store);
  // Everything else reads and writes profiles through the service's store,
  // so that every write drops the profiles it remembers.
  domain::ProfileRepository& profile_repo = profile_service.Profiles();
  services::LogoAssetService logo_service(cfg.LogoDir);
  services::PDFService pdf_service(cfg.PDFDir, cfg.LogoDir);
  repositories::MongoInvoicingSystemRepository invoicing_system_repo(
      db.collection(std::string(domain::kInvoicingSystemsCollection)));
  repositories::MongoInvoicingRecordRepository invoicing_record_repo(
      db.collection(std::string(domain::kInvoicingRecordsCollection)),
      db.collection(std::string(domain::kInvoicingChainsCollection)),
      db.collection(std::string(domain::kInvoicingPendingCollection)));
  services::InvoicingService invoicing_service(
      invoicing_system_repo, invoicing_record_repo, invoice_repo, profile_service,
      services::SoftwareProducer{.Name = cfg.SIFProducerName, .TaxID = cfg.SIFProducerNIF});
  // Sending ("verifactu") and signing ("local"): the link with the records
  // service is opened once; what is missing is logged here (never the
  // password) and shown by the status route.
  const config::SifConfig sif = config::NewSifConfig();
  taxagency::Link sif_link =
      taxagency::OpenLink({sif.Endpoint, sif.CertPath, sif.CertPasswordFile, sif.CAPath});
  if (!sif.CertPath.empty() && !sif_link.signing_unavailable.empty())
    base::Log(sif_link.signing_unavailable);
  repositories::MongoSendingRepository sending_repo(
      db.collection(std::string(domain::kInvoicingSendingCollection)),
      db.collection(std::string(domain::kInvoicingAnswersCollection)));
  repositories::MongoSystemEventRepository event_repo(
      db.collection(std::string(domain::kInvoicingEventsCollection)));
  services::InvoicingRecordSource record_source(invoicing_record_repo);
  // Servers on one database take turns to post through a lease in it.
  repositories::MongoSenderLease sender_lease(
      db.collection(std::string(domain::kInvoicingSenderLeaseCollection)));
  services::SifSender sif_sender(record_source, sending_repo, sif_link.client,
                                 sif_link.sending_unavailable, {.lease = &sender_lease});
  services::EventLogService event_log(event_repo, sif_link.credentials,
                                      [] { return verifactu::LocalTimestamp(std::time(nullptr)); });
  invoicing_service.SetHooks(services::MakeSifHooks(sif_sender, event_log, sif_link.credentials));
  // Every chain with an event log gets a summary each six hours, the one due
  // when the server starts, and one before it stops.
  event_log.StartSummaries(record_source, std::chrono::hours(6), std::chrono::minutes(1));
  services::InvoiceService invoice_service(invoice_repo, profile_repo, profile_service, pdf_service,
                                           &invoicing_service);
  services::BudgetService budget_service(budget_repo, profile_service, invoice_service);
  services::InvoiceScheduleService schedule_service(schedule_repo, profile_service,
                                                    invoice_service);
  services::ClientService client_service(client_repo, profile_service);
  services::ContactService contact_service(contact_repo, profile_service);

  // A backup import cut short by a crash is repaired before anything reads
  // the data: until then some collections may hold the old data and others
  // the new.
  repositories::MongoBackupRepository backup_repo(db);
  auto recovered = backup_repo.Recover(base::Context::Background().WithTimeout(60s));
  if (!recovered) {
    Fatal("No se pudo reparar una restauración de copia interrumpida: " +
          recovered.error().message());
  }
  if (*recovered > 0) base::Log("Se ha reparado una restauración de copia interrumpida.");
  // Without its indexes every listing and every invoice number reads whole
  // collections; the data stays correct, so start anyway.
  if (auto indexed =
          repositories::CreateStoreIndexes(base::Context::Background().WithTimeout(60s), db);
      !indexed) {
    base::Log("No se pudieron crear los índices de la base de datos: " + indexed.error().message());
  }

  // An invoice stored just before a crash gets the record it was due.
  if (!invoicing_service.Recover(base::Context::Background().WithTimeout(60s))) {
    base::Log(
        "No se pudieron completar los registros de facturación pendientes. Se reintentará al "
        "arrancar.");
  }

  // Due recurring invoices of every profile; a failure is retried by the
  // next listing of the profile's invoices or schedules.
  if (!schedule_service.GenerateDueInvoices(base::Context::Background())) {
    base::Log(
        "No se pudieron procesar todas las facturas programadas. Se reintentará al listar las "
        "facturas del perfil.");
  }

  handlers::InvoiceHandler invoice_handler(invoice_service, schedule_service);
  handlers::BudgetHandler budget_handler(budget_service);
  handlers::InvoiceScheduleHandler schedule_handler(schedule_service);
  handlers::ProfileHandler profile_handler(profile_service);
  handlers::ClientHandler client_handler(client_service);
  handlers::ContactHandler contact_handler(contact_service);
  handlers::LogoAssetHandler logo_handler(logo_service);
  handlers::InvoicingSystemHandler invoicing_handler(invoicing_service);
  // Whole-data routes hold it alone, every other request shares it.
  base::WriterPreferringLock data_lock;
  handlers::InvoicingSendingHandler invoicing_sending_handler(
      invoicing_service, sif_sender, event_log, sif_link.signing_unavailable,
      sif_link.credentials ? sif_link.credentials->NotAfter() : base::Time(), data_lock);
  // The sender runs only when some profile sends its records; switching a
  // profile to "verifactu" starts it later.
  if (auto systems = invoicing_system_repo.GetAll(base::Context::Background()); systems) {
    for (const auto& system : *systems) {
      if (system.Mode == domain::kInvoicingModeVerifactu) {
        sif_sender.Start();
        break;
      }
    }
  }

  // The finance collections open with their routes.
  repositories::MongoFinanceRepository expense_repo(
      db.collection(std::string(domain::kExpensesCollection)));
  repositories::MongoFinanceRepository bank_movement_repo(
      db.collection(std::string(domain::kBankMovementsCollection)));
  services::FinanceService finance_service(profile_repo, expense_repo, bank_movement_repo);
  services::SettingsService settings_service(
      services::SettingsStores{
          .profiles = profile_repo,
          .invoices = invoice_repo,
          .budgets = budget_repo,
          .clients = client_repo,
          .contacts = contact_repo,
          .expenses = expense_repo,
          .bank_movements = bank_movement_repo,
          .backup = backup_repo,
          .invoicing_systems = &invoicing_system_repo,
          .invoicing_records = &invoicing_record_repo,
          .sif = {.events = &event_repo, .sending = &sending_repo},
          .restored =
              [&invoicing_service](const base::Context& ctx, std::string_view profile_scope) {
                return invoicing_service.NoteRestore(ctx, profile_scope);
              },
      },
      cfg.PDFDir, profile_service, logo_service);
  handlers::SettingsHandler settings_handler(settings_service);

  handlers::WebAppHandler web_handler(web::EmbeddedAssets());

  middleware::OwnAddress own_address(cfg.ServerHost);
  http::Router router;
  handlers::BuildRouter(router,
                        handlers::RouterSettings{
                            .desktop = desktop,
                            .token = token,
                            .allowed_origins = middleware::AllowedOrigins(),
                            .log_requests = cfg.LogRequests,
                            .own_address = &own_address,
                        },
                        data_lock,
                        handlers::Handlers{
                            .finance = &finance_service,
                            .profiles = &profile_handler,
                            .logos = &logo_handler,
                            .settings = &settings_handler,
                            .clients = &client_handler,
                            .contacts = &contact_handler,
                            .invoices = &invoice_handler,
                            .budgets = &budget_handler,
                            .schedules = &schedule_handler,
                            .web = desktop ? nullptr : &web_handler,
                            .invoicing = &invoicing_handler,
                            .invoicing_sending = &invoicing_sending_handler,
                        });
  token.clear();

  if (shutdown.fired()) {
    sif_sender.Stop();
    event_log.StopSummaries();
    Disconnect(*mongo);
    shutdown.Release();
    return 0;
  }

  http::Server server(
      [&router](http::Request& req, http::Response& res) { router.Serve(req, res); },
      {.plan = [&router](const http::Request& req) { return handlers::PlanRequest(router, req); }});
  if (!base::ParsePort(cfg.ServerPort)) {
    Fatal(fmt::format(
        "Failed to start server: SERVER_PORT must be a port number from 0 to 65535, not {:?}",
        cfg.ServerPort));
  }
  if (auto listened = server.Listen(cfg.ServerHost, cfg.ServerPort); !listened) {
    Fatal("Failed to start server: " + listened.error().message());
  }
  own_address.Listening(server.Address());
  base::Logf("Brivantelo API en {}", server.Address());

  std::thread serving([&] { shutdown.ServingEnded(server.Serve()); });
  if (auto served = shutdown.WaitForSignalOrServing()) {
    // Serving only ends by itself on an error.
    Fatal("Server failed: " +
          (served->has_value() ? std::string("server closed") : served->error().message()));
  }
  if (auto stopped = server.Shutdown(base::Context::Background().WithTimeout(300s)); !stopped) {
    Fatal("Server failed: " + stopped.error().message());
  }
  serving.join();
  sif_sender.Stop();
  event_log.StopSummaries();
  Disconnect(*mongo);
  shutdown.Release();
  base::Log("Brivantelo API detenida");
  return 0;
}

// verify-records: walks every chain of invoicing records in the configured
// database and prints what GET /api/invoicing-system/verify answers.
int VerifyRecords() {
  config::LoadDotEnv(".env");
  config::Config cfg = config::NewConfig();
  auto mongo = config::NewMongoDB(cfg);
  if (!mongo) {
    fmt::print(stderr, "brivantelo-backend: {}\n", mongo.error().message());
    return 1;
  }
  const mongo::Database& db = *mongo->db;
  repositories::MongoInvoiceRepository invoice_repo(
      db.collection(std::string(domain::kInvoicesCollection)),
      db.collection(std::string(domain::kCountersCollection)));
  repositories::MongoProfileRepository profile_repo(
      db.collection(std::string(domain::kProfilesCollection)));
  repositories::MongoInvoicingSystemRepository system_repo(
      db.collection(std::string(domain::kInvoicingSystemsCollection)));
  repositories::MongoInvoicingRecordRepository record_repo(
      db.collection(std::string(domain::kInvoicingRecordsCollection)),
      db.collection(std::string(domain::kInvoicingChainsCollection)),
      db.collection(std::string(domain::kInvoicingPendingCollection)));
  services::ProfileService profile_service(profile_repo);
  services::InvoicingService invoicing(system_repo, record_repo, invoice_repo, profile_service,
                                       services::SoftwareProducer{});
  auto result = invoicing.VerifyAll(base::Context::Background());
  int status = 1;
  if (!result) {
    fmt::print(stderr, "brivantelo-backend: {}\n", result.error().message());
  } else {
    fmt::print("{}\n", handlers::VerificationJSON(*result));
    status = result->Whole ? 0 : 1;
  }
  Disconnect(*mongo);
  return status;
}

constexpr std::string_view kUsage =
    "usage: brivantelo-backend [--help | --version | verify-records]\n"
    "\n"
    "Runs the Brivantelo API server until SIGINT or SIGTERM. It is configured by\n"
    "environment variables only (and a .env file in the working directory):\n"
    "  MONGODB_URI       database server (default mongodb://127.0.0.1:27017)\n"
    "  DB_NAME           database name (default brivantelo)\n"
    "  SERVER_HOST       listening address (default 127.0.0.1)\n"
    "  SERVER_PORT       listening port, 0 for any free one (default 3000)\n"
    "  PDF_OUTPUT_DIR    rendered invoice PDFs (default storage/pdfs)\n"
    "  LOGO_STORAGE_DIR  downloaded logos (default storage/logos)\n"
    "  LOG_REQUESTS      1 logs one line per request (default off)\n"
    "  BRIVANTELO_SIF_PRODUCER_NAME, BRIVANTELO_SIF_PRODUCER_NIF\n"
    "                    the software producer named in invoicing records\n"
    "verify-records checks every chain of invoicing records in the database,\n"
    "prints the result as JSON and exits 0 when every chain is whole, else 1.\n"
    "See brivantelo-backend(1).\n";

// Only an explicit request for help or the version is answered without
// starting; anything else on the command line is a mistake worth stopping for.
int Main(int argc, char** argv) {
  if (argc < 2) return Run();
  std::string_view arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (argc == 2 && arg == "verify-records") return VerifyRecords();
  if (argc == 2 && arg == "--version") {
    fmt::print("brivantelo-backend {}\n", base::kVersion);
    return 0;
  }
  fmt::print(stderr, "brivantelo-backend: unexpected argument {:?}\n{}", arg, kUsage);
  return 2;
}

}  // namespace
}  // namespace brivantelo

#ifdef BRIVANTELO_JEMALLOC
// jemalloc's settings, read when the allocator starts. Every thread caches
// its own blocks, so 64 workers allocate without queueing on arena locks
// (glibc's arenas capped at two cost a listing at 64 connections 1.4-1.8
// times the CPU; one arena per thread kept each worker's peak). A thread of
// its own hands pages freed for a second back to the system, so the memory
// of large reports and imports comes back without a request to trigger it.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000";
}
#endif

int main(int argc, char** argv) { return brivantelo::Main(argc, argv); }
