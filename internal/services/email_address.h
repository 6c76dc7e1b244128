#pragma once

#include <string_view>

namespace brivantelo::services {

// True when `text` is exactly one bare Internet address (an addr-spec): a
// local part that is a dot-atom or a quoted string, "@", and a domain that is
// a dot-atom or a bracketed domain literal. Non-ASCII UTF-8 counts as an atom
// character. Anything around the address (a display name, angle brackets, a
// comment, white space, a second address) is refused.
bool IsBareEmailAddress(std::string_view text);

}  // namespace brivantelo::services
