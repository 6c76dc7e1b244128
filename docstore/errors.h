#pragma once

// The error a command answers with: a server error code, its code name and a
// message. Raised inside the command layer as an exception and turned into an
// {ok: 0, errmsg, code, codeName} reply (or a write error) by the dispatcher;
// it never leaves the docstore library (see docstore/README.md).

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "docstore/value.h"

namespace brivantelo::docstore {

// The codes a client sees. Codes the server names keep the server's name (the
// codeName of the reply); the server's unnamed codes, answered as
// "Location<N>", are named here after what they refuse.
enum class ErrorCode : int {
  kInternalError = 1,
  kBadValue = 2,
  kNoSuchKey = 4,
  kFailedToParse = 9,
  kUnauthorized = 13,
  kTypeMismatch = 14,
  kOverflow = 15,
  kInvalidLength = 16,
  kIllegalOperation = 20,
  kInvalidBSON = 22,
  kNamespaceNotFound = 26,
  kIndexNotFound = 27,
  kPathNotViable = 28,
  kConflictingUpdateOperators = 40,
  kCursorNotFound = 43,
  kNamespaceExists = 48,
  kEmptyFieldName = 56,
  kCommandNotFound = 59,
  kCannotCreateIndex = 67,
  kImmutableField = 66,
  kInvalidOptions = 72,
  kInvalidNamespace = 73,
  kIndexOptionsConflict = 85,
  kIndexKeySpecsConflict = 86,
  kCannotIndexParallelArrays = 171,
  kExceededMemoryLimit = 146,
  kInvalidPipelineOperator = 168,
  kQueryPlanKilled = 175,
  kUnsupportedOpQueryCommand = 352,
  kBSONObjectTooLarge = 10334,
  kDuplicateKey = 11000,
  kDatabaseDifferCase = 13297,

  // Unnamed ("Location<N>").
  kSortKeyOrder = 15975,
  kSortKeyEmpty = 15998,
  kGroupNotObject = 15947,
  kUnknownGroupOperator = 15952,
  kGroupWithoutId = 15955,
  kLimitSkipNotPositive = 15958,
  kMatchNotObject = 15959,
  kSortStageEmpty = 15976,
  kExpressionObjectShape = 15983,
  kExpressionArity = 16020,
  kFieldPathDollarPrefix = 16410,
  kSubtractTypes = 16556,
  kAddTwoDates = 16612,
  kConcatNotString = 16702,
  kDollarAloneNotFieldPath = 16872,
  kOutSpecInvalid = 16990,
  kCondMissingPart = 17080,
  kUndefinedVariable = 17276,
  kUnsetStageEmpty = 31002,
  kUnsetStageNotString = 31120,
  kProjectionInclusionInExclusion = 31253,
  kProjectionExclusionInInclusion = 31254,
  kCountFieldInvalid = 40156,
  kReplacementNotObject = 40228,
  kReplaceRootWithoutNewRoot = 40231,
  kAccumulatorNotObject = 40234,
  kUpdateStageNotObject = 40272,
  kDuplicateFieldInSequence = 40413,
  kUnknownField = 40415,
  kMultipleBodySections = 40430,
  kDuplicateDocumentSequence = 40431,
  kStageNotOneField = 40323,
  kUnknownStage = 40324,
  kDollarDbMissing = 40571,
  kBodySectionMissing = 40587,
  kOutNotLast = 40601,
  kNegativeFindArgument = 51024,
  kRegexOptionsTwice = 51075,
  kRegexInvalid = 51091,
  kRegexFlagInvalid = 51108,
  kRegexEmbeddedNull = 51109,
  kIfNullArity = 1257300,
};

constexpr int ToInt(ErrorCode c) { return static_cast<int>(c); }

// The codeName the server gives a code ("Location<N>" for unnamed ones).
std::string CodeName(ErrorCode code);

class CommandError : public std::runtime_error {
 public:
  CommandError(ErrorCode code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  ErrorCode code() const { return code_; }

 private:
  ErrorCode code_;
};

// A unique index refused a write. Besides the message, drivers read which
// index and which key from it (keyPattern, keyValue).
class DuplicateKeyError : public CommandError {
 public:
  DuplicateKeyError(const std::string& message, Value key_pattern, Value key_value)
      : CommandError(ErrorCode::kDuplicateKey, message),
        key_pattern_(std::move(key_pattern)),
        key_value_(std::move(key_value)) {}
  const Value& key_pattern() const { return key_pattern_; }
  const Value& key_value() const { return key_value_; }

 private:
  Value key_pattern_;
  Value key_value_;
};

// {ok: 0, errmsg, code, codeName}.
Document ErrorReply(ErrorCode code, std::string_view message);

[[noreturn]] inline void Throw(ErrorCode code, const std::string& message) {
  throw CommandError(code, message);
}

}  // namespace brivantelo::docstore
