#pragma once

// A find whose cursor is read on a thread of its own, so that the server
// makes and sends the next reply while the caller works through the
// documents of the last one; for long reads where the caller's work per
// document is of the order of the server's.

#include <bson/bson.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mongo/client.h"

namespace brivantelo::mongo {

// As Collection::Find, with `each` run on the calling thread. At most a few
// hundred kilobytes of documents wait ahead of it; an error of `each`
// stops the read and is returned.
base::Status FindReadingAhead(Collection& collection, const base::Context& ctx,
                              const bson_t& filter, const FindOptions& options,
                              const DocumentCallback& each);

}  // namespace brivantelo::mongo
