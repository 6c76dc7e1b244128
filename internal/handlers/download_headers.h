#pragma once

// Header values of answers that carry a file.

#include <string>
#include <string_view>

namespace brivantelo::handlers {

// `disposition` ("inline", "attachment") with the parameter filename: bare
// when the name is made of token characters only, a quoted string (with "\"
// before '"' and '\') when it holds spaces or separators, and the extended
// parameter filename*=utf-8''… (every byte outside attr-char percent-encoded)
// when it holds anything but printable ASCII.
std::string ContentDisposition(std::string_view disposition, std::string_view filename);

// `text` percent-encoded as a URL path segment: the unreserved characters
// A-Z a-z 0-9 - . _ ~ stay, every other byte becomes %XX in upper case
// ("Ana López" → "Ana%20L%C3%B3pez").
std::string PathSegmentEscape(std::string_view text);

}  // namespace brivantelo::handlers
