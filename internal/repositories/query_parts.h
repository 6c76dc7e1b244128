#pragma once

// Pieces of the filters and updates that the stores of this directory build.

#include <bson/bson.h>

#include <string_view>

#include "internal/base/object_id.h"
#include "internal/base/time.h"
#include "internal/mongo/document.h"

namespace brivantelo::repositories {

// {_id: id}
inline mongo::Document IDFilter(const base::ObjectID& id) {
  mongo::Document filter;
  const bson_oid_t oid = mongo::ToOID(id);
  BSON_APPEND_OID(filter.get(), "_id", &oid);
  return filter;
}

// {profileId: profile}
inline mongo::Document ProfileFilter(std::string_view profile) {
  mongo::Document filter;
  bson_append_utf8(filter.get(), "profileId", -1, profile.data(), static_cast<int>(profile.size()));
  return filter;
}

// {_id: id, profileId: profile}
inline mongo::Document OwnedFilter(const base::ObjectID& id, std::string_view profile) {
  mongo::Document filter = IDFilter(id);
  bson_append_utf8(filter.get(), "profileId", -1, profile.data(), static_cast<int>(profile.size()));
  return filter;
}

// {$set: the record's fields but _id}: the id is the filter's, never a field
// an update changes.
inline mongo::Document SetWithoutID(const mongo::Document& record) {
  bson_t fields;
  // The _noinit variant appends to an initialised document; it does not init.
  bson_init(&fields);
  bson_copy_to_excluding_noinit(record.get(), &fields, "_id", nullptr);
  mongo::Document update;
  BSON_APPEND_DOCUMENT(update.get(), "$set", &fields);
  bson_destroy(&fields);
  return update;
}

// Now as the database keeps times (UTC, milliseconds), so that a record
// completed in place equals the one read back.
inline base::Time StoredNow() { return base::Time::Now().UTC().TruncateToMillis(); }

}  // namespace brivantelo::repositories
