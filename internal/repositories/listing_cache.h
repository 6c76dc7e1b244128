#pragma once

// Listings answered from memory while nothing changed, on any server.
//
// A listing is kept per profile with the stamp it was made under: a fresh
// ObjectId that every write to the listed collection, from any server, sets
// in the collection `listing_versions` ({_id: <collection>, v: <stamp>})
// after its data. A listing reads the stamp before it reads the data, so a
// kept answer is never older than its stamp; a write is acknowledged only
// after its stamp, so a listing asked for afterwards reads the data again.
// Nothing is kept while the stamp document is missing (a database from
// before the stamps, or one being reset), and a lost stamp write cannot
// bring back an old stamp that a kept answer was made under, since stamps
// never repeat. The stamps are no data: backups leave them out.
//
// A listing whose context carries its arrival may be answered from a stamp
// read that began after it arrived, which sees every write acknowledged
// before. AfterStampRead waits for one without holding the caller's thread
// (base::SharedReads), so under load one round trip serves many listings.
//
// Bounded: past `max_bytes` of kept answers every one is dropped. Thread-safe.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/shared_reads.h"
#include "internal/mongo/client.h"

namespace brivantelo::repositories {

inline constexpr std::string_view kListingVersionsCollection = "listing_versions";

// Sets a new stamp for `listed` (a collection name): after any write to it.
base::Status MarkListingChanged(const base::Context& ctx, const mongo::Collection& versions,
                                std::string_view listed);

class ListingCache {
 public:
  // `listed` is the collection whose listings are kept; `versions` is
  // kListingVersionsCollection of the same database.
  ListingCache(mongo::Collection versions, std::string listed, size_t max_bytes = 32 << 20);

  // After every write to the listed collection, failed ones too.
  base::Status Changed(const base::Context& ctx) {
    return MarkListingChanged(ctx, versions_, listed_);
  }

  // The profile's listing, made by `make` unless the one kept for the
  // profile was made under the current stamp.
  base::Result<std::string> Get(const base::Context& ctx, std::string_view profile,
                                const std::function<base::Result<std::string>()>& make);

  // Calls `ready` once, on the cache's reading thread or at once, when Get
  // under `ctx` needs no stamp read of its own: a read that began after the
  // context's arrival has ended (failed reads too: Get then reads itself).
  // At once for a context without an arrival. Never blocks.
  void AfterStampRead(const base::Context& ctx, std::move_only_function<void()> ready);

 private:
  using Stamped = base::Result<std::optional<std::string>>;
  struct Entry {
    std::string stamp;
    // Shared, so that a kept answer is copied out of the lock.
    std::shared_ptr<const std::string> json;
  };
  Stamped Stamp(const base::Context& ctx);

  mongo::Collection versions_;
  const std::string listed_;
  const size_t max_bytes_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // by profile id
  size_t bytes_ = 0;
  // Last: its reads use the members above.
  base::SharedReads<std::optional<std::string>> stamps_;
};

}  // namespace brivantelo::repositories
