#pragma once

// Error values shared by the stores and the services, recognised with
// base::Is() through any wrapping.

#include "internal/base/error.h"

namespace brivantelo::domain {

// "profile not found": no such profile, or no profile at all.
extern const base::Error ErrProfileNotFound;
// "invoice not found".
extern const base::Error ErrInvoiceNotFound;
// A stored invoice changed under an update (its revision moved on).
extern const base::Error ErrInvoiceConflict;

}  // namespace brivantelo::domain
