#pragma once

// How a handler learns which profile and which record a request is about.

#include <string>
#include <string_view>

#include "internal/http/request.h"

namespace brivantelo::handlers {

// The id of the profile the request acts on: the X-Profile-Id header trimmed
// of white space when that is not empty, else the profileId query parameter
// trimmed (possibly empty, which the services read as the default profile).
std::string getProfileID(const http::Request& req);

// The route's :id parameter; "" on a route without one.
std::string_view pathID(const http::Request& req);

}  // namespace brivantelo::handlers
