#pragma once

// HTTP header fields: names compared without regard to ASCII case, order of
// insertion kept, a name may occur several times. Not thread-safe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivantelo::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when the field is absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field called `name` by one with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace brivantelo::http
