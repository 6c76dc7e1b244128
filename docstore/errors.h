#pragma once

// The error a command answers with: a MongoDB error code, its code name and a
// message. Raised inside the command layer as an exception and turned into an
// {ok: 0, errmsg, code, codeName} reply (or a write error) by the dispatcher;
// it never leaves the docstore library.

#include <stdexcept>
#include <string>
#include <string_view>

namespace brivantelo::docstore {

namespace code {
inline constexpr int kInternalError = 1;
inline constexpr int kBadValue = 2;
inline constexpr int kOverflow = 15;
inline constexpr int kFailedToParse = 9;
inline constexpr int kUnauthorized = 13;
inline constexpr int kTypeMismatch = 14;
inline constexpr int kIllegalOperation = 20;
inline constexpr int kNamespaceNotFound = 26;
inline constexpr int kPathNotViable = 28;
inline constexpr int kConflictingUpdateOperators = 40;
inline constexpr int kCursorNotFound = 43;
inline constexpr int kNamespaceExists = 48;
inline constexpr int kCommandNotFound = 59;
inline constexpr int kImmutableField = 66;
inline constexpr int kInvalidNamespace = 73;
inline constexpr int kInvalidOptions = 72;
inline constexpr int kNoSuchKey = 4;
inline constexpr int kLocation40601 = 40601;
inline constexpr int kLocation15998 = 15998;
inline constexpr int kLocation31253 = 31253;
inline constexpr int kLocation31254 = 31254;
inline constexpr int kUnsupportedOpQueryCommand = 352;
inline constexpr int kBSONObjectTooLarge = 10334;
inline constexpr int kDuplicateKey = 11000;
inline constexpr int kInvalidBSON = 22;
inline constexpr int kInvalidLength = 16;
}  // namespace code

// The codeName MongoDB gives a code ("Location<N>" for unnamed ones).
std::string CodeName(int code);

class CommandError : public std::runtime_error {
 public:
  CommandError(int code, std::string message) : std::runtime_error(std::move(message)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

[[noreturn]] inline void Throw(int code, std::string message) { throw CommandError(code, std::move(message)); }

}  // namespace brivantelo::docstore
