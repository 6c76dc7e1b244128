#include "internal/http/headers.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace brivantelo::http {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (base::EqualFoldASCII(key, name)) return value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::ranges::any_of(fields_,
                             [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
}

}  // namespace brivantelo::http
