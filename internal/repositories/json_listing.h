#pragma once

// Listings answered in their records' JSON form straight from the stored
// documents (codec/bson_json.h), so that a long list is never decoded into
// records first. Used only by the repositories of this directory.

#include <bson/bson.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/codec/bson_json.h"
#include "internal/mongo/client.h"

namespace brivantelo::repositories {

// The JSON array of the documents that `filter` finds, in the order found,
// each as codec::BSONToJSON<Record> writes it with `form`.
template <typename Record>
base::Result<std::string> ListJSON(
    const base::Context& ctx, mongo::Collection& collection, const bson_t& filter,
    const mongo::FindOptions& options,
    codec::BSONToJSON<Record> transcoder = codec::BSONToJSON<Record>()) {
  // A listing is mostly asked for again at about the size it had: room for
  // that up front spares the copies of a buffer doubling up to a megabyte
  // or more. Bounded, so that one huge listing does not make every later
  // small one take that much.
  static std::atomic<size_t> last_size{0};
  constexpr size_t kMostReserved = size_t{16} << 20;
  codec::JsonWriter writer;
  writer.Reserve(std::min(last_size.load(std::memory_order_relaxed) / 16 * 17, kMostReserved));
  // Listings are mostly asked for again with few of their documents changed.
  transcoder.KeepIn(codec::JsonMemo::Listings(), codec::JsonMemo::kListingBudget);
  writer.BeginArray();
  RETURN_IF_ERROR(collection.Find(ctx, filter, options, [&](const bson_t& doc) -> base::Status {
    return transcoder.Append(writer, doc);
  }));
  writer.EndArray();
  last_size.store(writer.str().size(), std::memory_order_relaxed);
  return writer.Take();
}

}  // namespace brivantelo::repositories
