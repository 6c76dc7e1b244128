#pragma once

// Standard Base64 (RFC 4648 alphabet, with padding).

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brivantelo::codec {

std::string EncodeBase64(std::string_view bytes);
// Refuses a length that is not a multiple of four, a character outside the
// alphabet (white space included) and misplaced padding, naming the offending
// byte's position.
base::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace brivantelo::codec
