#pragma once

// The store interfaces through which the services reach the database. Every
// operation takes the request's context first; a cancelled context or a
// passed deadline ends the database work with base::ErrCanceled or
// base::ErrDeadlineExceeded. "profile" is the owner profile's id text and "id"
// a record's id text (24 hexadecimal digits, either case); an id that does not
// parse fails with base::ErrInvalidObjectID or base::ErrInvalidHexByte.
// Lookups confine themselves to the given profile, so another profile's record
// is "not found". Other failures carry the database client's message.
// Implementations are safe to use from several threads at once.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/domain/records.h"

namespace brivantelo::domain {

class ProfileRepository {
 public:
  virtual ~ProfileRepository() = default;

  // Raises the profile's SequenceCounter to `sequence` when its DefaultSeries
  // equals `series`; no matching profile is not an error.
  virtual base::Status AdvanceSequence(const base::Context& ctx, std::string_view profile_id,
                                       std::string_view series, int64_t sequence) = 0;
  // Stores the profile; its ID is already set.
  virtual base::Status Create(const base::Context& ctx, const Profile& profile) = 0;
  // All profiles, the default one first; empty when there are none.
  virtual base::Result<std::vector<Profile>> GetAll(const base::Context& ctx) = 0;
  // ErrProfileNotFound when there is no such profile.
  virtual base::Result<Profile> GetByID(const base::Context& ctx, std::string_view id) = 0;
  // The flagged profile, else the oldest; ErrProfileNotFound when none exists.
  virtual base::Result<Profile> GetDefault(const base::Context& ctx) = 0;
  // Replaces the stored fields; sets UpdatedAt (and a zero CreatedAt) in
  // `profile`. ErrProfileNotFound when no profile has the id.
  virtual base::Status Update(const base::Context& ctx, std::string_view id, Profile& profile) = 0;
};

class ClientRepository {
 public:
  virtual ~ClientRepository() = default;

  // Gives the client a new ID and both timestamps, then stores it.
  virtual base::Status Create(const base::Context& ctx, Client& client) = 0;
  // Stores all in one ordered insert; a zero ID or time is filled in. Records
  // inserted before a failure stay.
  virtual base::Status CreateMany(const base::Context& ctx, std::vector<Client>& clients) = 0;
  // "client not found" when nothing was deleted.
  virtual base::Status Delete(const base::Context& ctx, std::string_view profile,
                              std::string_view id) = 0;
  // `profile` must be a valid id.
  virtual base::Status DeleteAll(const base::Context& ctx, std::string_view profile) = 0;
  // The profile's clients; every profile's when `profile` is empty.
  virtual base::Result<std::vector<Client>> GetAll(const base::Context& ctx,
                                                   std::string_view profile) = 0;
  // The JSON array of the profile's clients (GetAll's, in their codec form),
  // written from the stored documents.
  virtual base::Result<std::string> ListJSON(const base::Context& ctx,
                                             std::string_view profile) = 0;
  // Calls `ready` once, from any thread, when ListJSON under `ctx` can tell
  // without a round trip of its own whether a kept listing is current; at
  // once by a store that keeps none. Never blocks.
  virtual void AfterListingCheck(const base::Context& /*ctx*/,
                                 std::move_only_function<void()> ready) {
    ready();
  }
  // Every profile's clients in the database's order, one at a time (none is
  // kept); an error of `each` stops the visit and is returned.
  virtual base::Status ForEach(const base::Context& ctx,
                               const std::function<base::Status(const Client&)>& each) = 0;
  // "client not found" when there is no such client in the profile.
  virtual base::Result<Client> GetByID(const base::Context& ctx, std::string_view profile,
                                       std::string_view id) = 0;
  // Replaces the stored fields of the client of client.ProfileID; sets
  // UpdatedAt in `client`. "client not found" when nothing matched.
  virtual base::Status Update(const base::Context& ctx, std::string_view id, Client& client) = 0;
};

class ContactRepository {
 public:
  virtual ~ContactRepository() = default;

  // As ClientRepository, with "contact not found".
  virtual base::Status Create(const base::Context& ctx, Contact& contact) = 0;
  virtual base::Status CreateMany(const base::Context& ctx, std::vector<Contact>& contacts) = 0;
  virtual base::Status Delete(const base::Context& ctx, std::string_view profile,
                              std::string_view id) = 0;
  virtual base::Status DeleteAll(const base::Context& ctx, std::string_view profile) = 0;
  virtual base::Result<std::vector<Contact>> GetAll(const base::Context& ctx,
                                                    std::string_view profile) = 0;
  virtual base::Result<std::string> ListJSON(const base::Context& ctx,
                                             std::string_view profile) = 0;
  virtual base::Status ForEach(const base::Context& ctx,
                               const std::function<base::Status(const Contact&)>& each) = 0;
  virtual base::Result<Contact> GetByID(const base::Context& ctx, std::string_view profile,
                                        std::string_view id) = 0;
  virtual base::Status Update(const base::Context& ctx, std::string_view id, Contact& contact) = 0;
};

class InvoiceRepository {
 public:
  virtual ~InvoiceRepository() = default;

  // Stores the invoice, completing it in place (revision, timestamps).
  virtual base::Status Create(const base::Context& ctx, Invoice& invoice) = 0;
  // Create, answered before the invoice is on disk: for an invoice whose
  // invoicing record is appended next, a write that waits for the disk and
  // so makes the invoice durable with it.
  virtual base::Status CreateUnjournaled(const base::Context& ctx, Invoice& invoice) = 0;
  // ErrInvoiceNotFound when nothing was deleted.
  virtual base::Status Delete(const base::Context& ctx, std::string_view profile,
                              std::string_view id) = 0;
  // Removes the profile's invoices and its invoice counters.
  virtual base::Status DeleteAll(const base::Context& ctx, std::string_view profile) = 0;
  // The profile's invoices; all invoices when `profile` is empty.
  virtual base::Result<std::vector<Invoice>> GetAll(const base::Context& ctx,
                                                    std::string_view profile) = 0;
  // ErrInvoiceNotFound when there is no such invoice in the profile.
  virtual base::Result<Invoice> GetByID(const base::Context& ctx, std::string_view profile,
                                        std::string_view id) = 0;
  // Calls `visit` with each of the profile's invoices, newest first, as the
  // database hands them over (the row passed is reused: copy what must
  // outlive the call). Stops at the first error of `visit` and returns it.
  virtual base::Status ScanForReport(
      const base::Context& ctx, std::string_view profile,
      const std::function<base::Status(const InvoiceReportRow&)>& visit) = 0;
  // The JSON array of the profile's invoices in the API's answer form
  // (codec::kInvoiceAnswer), in stored order, written from the stored
  // documents without reading their OriginalPDF.
  virtual base::Result<std::string> ListAnswers(const base::Context& ctx,
                                                std::string_view profile) = 0;
  // Reserves and returns the next sequence number of the profile's series.
  virtual base::Result<int64_t> ReserveSequence(const base::Context& ctx, std::string_view profile,
                                                std::string_view series) = 0;
  // Replaces the stored fields when the stored revision still equals
  // invoice.Revision, completing `invoice` in place on success.
  // ErrInvoiceConflict when no stored invoice of invoice.ProfileID has that
  // id and revision (it changed meanwhile, or is gone).
  virtual base::Status Update(const base::Context& ctx, std::string_view id, Invoice& invoice) = 0;
  // Update for the name of a file just rendered, answered before it is on
  // disk: a crash that loses it leaves the invoice marked needsPDF, which
  // renders the file again when it is downloaded.
  virtual base::Status RecordPDF(const base::Context& ctx, std::string_view id,
                                 Invoice& invoice) = 0;
  // Sets the status (and raises the revision). ErrInvoiceNotFound when
  // nothing matched.
  virtual base::Status UpdateStatus(const base::Context& ctx, std::string_view profile,
                                    std::string_view id, std::string_view status) = 0;
};

class BudgetRepository {
 public:
  virtual ~BudgetRepository() = default;

  // Gives the budget a new ID and both timestamps, then stores it.
  virtual base::Status Create(const base::Context& ctx, Budget& budget) = 0;
  // "budget not found" when nothing was deleted.
  virtual base::Status Delete(const base::Context& ctx, std::string_view profile,
                              std::string_view id) = 0;
  virtual base::Status DeleteAll(const base::Context& ctx, std::string_view profile) = 0;
  // The profile's budgets; all budgets when `profile` is empty.
  virtual base::Result<std::vector<Budget>> GetAll(const base::Context& ctx,
                                                   std::string_view profile) = 0;
  // The JSON array of the profile's budgets, as ClientRepository::ListJSON.
  virtual base::Result<std::string> ListJSON(const base::Context& ctx,
                                             std::string_view profile) = 0;
  // "budget not found" when there is no such budget in the profile.
  virtual base::Result<Budget> GetByID(const base::Context& ctx, std::string_view profile,
                                       std::string_view id) = 0;
  // The positive sequence numbers used in the series, ascending; every
  // profile's when `profile` is empty.
  virtual base::Result<std::vector<int64_t>> GetUsedSequencesBySeries(const base::Context& ctx,
                                                                      std::string_view profile,
                                                                      std::string_view series) = 0;
  // Replaces the stored fields; sets UpdatedAt in `budget`. "budget not
  // found" when nothing matched.
  virtual base::Status Update(const base::Context& ctx, std::string_view id, Budget& budget) = 0;
};

class InvoiceScheduleRepository {
 public:
  virtual ~InvoiceScheduleRepository() = default;

  // Gives the schedule a new ID and both timestamps, then stores it.
  virtual base::Status Create(const base::Context& ctx, InvoiceSchedule& schedule) = 0;
  // "invoice schedule not found" when nothing was deleted.
  virtual base::Status Delete(const base::Context& ctx, std::string_view profile,
                              std::string_view id) = 0;
  // The profile's schedules, next run first; all when `profile` is empty.
  virtual base::Result<std::vector<InvoiceSchedule>> GetAll(const base::Context& ctx,
                                                            std::string_view profile) = 0;
  // "invoice schedule not found" when there is no such schedule in the profile.
  virtual base::Result<InvoiceSchedule> GetByID(const base::Context& ctx, std::string_view profile,
                                                std::string_view id) = 0;
  // The active schedules whose next run is at or before `now`, whatever their
  // end date, next run first; every profile's when `profile` is empty.
  virtual base::Result<std::vector<InvoiceSchedule>> GetDueSchedules(const base::Context& ctx,
                                                                     std::string_view profile,
                                                                     base::Time now) = 0;
  // Replaces the stored fields (a zero EndDate removes the stored key); sets
  // UpdatedAt in `schedule`. "invoice schedule not found" when nothing matched.
  virtual base::Status Update(const base::Context& ctx, std::string_view id,
                              InvoiceSchedule& schedule) = 0;
};

}  // namespace brivantelo::domain
