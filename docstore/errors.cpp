#include "docstore/errors.h"

#include <fmt/format.h>

namespace brivantelo::docstore {

std::string CodeName(int c) {
  switch (c) {
    case code::kInternalError: return "InternalError";
    case code::kBadValue: return "BadValue";
    case code::kNoSuchKey: return "NoSuchKey";
    case code::kFailedToParse: return "FailedToParse";
    case code::kUnauthorized: return "Unauthorized";
    case code::kTypeMismatch: return "TypeMismatch";
    case 15: return "Overflow";
    case code::kInvalidLength: return "InvalidLength";
    case code::kIllegalOperation: return "IllegalOperation";
    case code::kInvalidBSON: return "InvalidBSON";
    case code::kNamespaceNotFound: return "NamespaceNotFound";
    case code::kPathNotViable: return "PathNotViable";
    case code::kConflictingUpdateOperators: return "ConflictingUpdateOperators";
    case code::kCursorNotFound: return "CursorNotFound";
    case code::kNamespaceExists: return "NamespaceExists";
    case code::kCommandNotFound: return "CommandNotFound";
    case code::kImmutableField: return "ImmutableField";
    case code::kInvalidOptions: return "InvalidOptions";
    case code::kInvalidNamespace: return "InvalidNamespace";
    case code::kUnsupportedOpQueryCommand: return "UnsupportedOpQueryCommand";
    case code::kBSONObjectTooLarge: return "BSONObjectTooLarge";
    case code::kDuplicateKey: return "DuplicateKey";
    case 175: return "QueryPlanKilled";
    default: return fmt::format("Location{}", c);
  }
}

}  // namespace brivantelo::docstore
