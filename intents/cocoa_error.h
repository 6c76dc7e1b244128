#pragma once

// The one Cocoa error the extension reports of its own: a file that does not
// exist, in the Cocoa error domain, with no further information.

#include <string_view>

#include "internal/base/error.h"

namespace brivantelo::intents {

inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr int kFileNoSuchFileError = 4;

// "NSCocoaErrorDomain error 4 (fileNoSuchFile)". Returned bare: never wrapped
// and carrying no cause, so its message is exactly this text.
extern const base::Error ErrFileNoSuchFile;

}  // namespace brivantelo::intents
