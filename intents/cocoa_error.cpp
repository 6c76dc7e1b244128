#include "intents/cocoa_error.h"

#include <fmt/format.h>

namespace brivantelo::intents {

const base::Error ErrFileNoSuchFile = base::Error::Sentinel(
    fmt::format("{} error {} (fileNoSuchFile)", kCocoaErrorDomain, kFileNoSuchFileError));

}  // namespace brivantelo::intents
