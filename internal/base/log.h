#pragma once

// The process log: one line per message on standard error, prefixed with the
// local date and time to the second ("2025/03/05 14:03:09 message").
// Never pass a secret, a token or a request body. Thread-safe.

#include <fmt/format.h>

#include <string_view>

namespace brivantelo::base {

void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace brivantelo::base
