#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/repositories.h"
#include "internal/mongo/client.h"
#include "internal/repositories/profile_owned_store.h"

namespace brivantelo::repositories {

// "invoice schedule not found": a lookup, update or deletion that matched no
// schedule of the profile.
extern const base::Error ErrInvoiceScheduleNotFound;

// InvoiceScheduleRepository on the collection `invoice_schedules`.
//
// Lookups, updates and deletions are confined to the profile and fail with
// ErrInvoiceScheduleNotFound when they match nothing; schedule ids that do not
// parse fail with the base::ObjectID errors before any query. GetAll sorts by
// next run date, then newest first; GetDueSchedules by next run date. A
// schedule without an end date is stored without an `endDate` key, also after
// an update removed it. Holds only the collection handle; thread-safe.
class MongoInvoiceScheduleRepository final : public domain::InvoiceScheduleRepository {
 public:
  explicit MongoInvoiceScheduleRepository(mongo::Collection collection);

  base::Status Create(const base::Context& ctx, domain::InvoiceSchedule& schedule) override;
  base::Status Delete(const base::Context& ctx, std::string_view profile,
                      std::string_view id) override;
  base::Result<std::vector<domain::InvoiceSchedule>> GetAll(const base::Context& ctx,
                                                            std::string_view profile) override;
  base::Result<domain::InvoiceSchedule> GetByID(const base::Context& ctx, std::string_view profile,
                                                std::string_view id) override;
  // Active schedules whose next run is at or before `now` and whose end date
  // is absent, zero or not before `now`.
  base::Result<std::vector<domain::InvoiceSchedule>> GetDueSchedules(const base::Context& ctx,
                                                                     std::string_view profile,
                                                                     base::Time now) override;
  base::Status Update(const base::Context& ctx, std::string_view id,
                      domain::InvoiceSchedule& schedule) override;

 private:
  base::Result<std::vector<domain::InvoiceSchedule>> Read(const base::Context& ctx,
                                                          const bson_t& filter, const bson_t& sort);

  mongo::Collection collection_;
  ProfileOwnedStore<domain::InvoiceSchedule> store_;
};

}  // namespace brivantelo::repositories
