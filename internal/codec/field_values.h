#pragma once

// Helpers shared by the JSON and BSON codecs; not for other layers.

#include <string>

#include "internal/base/object_id.h"
#include "internal/base/time.h"
#include "internal/codec/table.h"

namespace brivantelo::codec {

// The "empty or zero" test of the omission rules. A nested record is never
// empty.
inline bool IsEmptyValue(const FieldInfo& field, const void* value) {
  switch (field.kind) {
    case Kind::kText:
    case Kind::kBytes:
      return static_cast<const std::string*>(value)->empty();
    case Kind::kFloat:
      return *static_cast<const double*>(value) == 0;
    case Kind::kInt64:
    case Kind::kInt:
      return *static_cast<const int64_t*>(value) == 0;
    case Kind::kBool:
      return !*static_cast<const bool*>(value);
    case Kind::kTime:
      return static_cast<const base::Time*>(value)->IsZero();
    case Kind::kObjectID:
      return static_cast<const base::ObjectID*>(value)->IsZero();
    case Kind::kRawJSONList:
    case Kind::kRecordList:
      return field.list_size(value) == 0;
    case Kind::kOptionalRecord:
      return field.optional_get(const_cast<void*>(value)) == nullptr;
    case Kind::kRecord:
      return false;
  }
  return false;
}

}  // namespace brivantelo::codec
