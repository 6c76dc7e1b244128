#pragma once

// The assistant process: one JSON request on standard input, one JSON answer
// on standard output, exit status 0 whatever happens. Failures are answers of
// the form {"error": "<Spanish message>"}.

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/expense.h"
#include "assistant/language_model.h"

namespace brivantelo::assistant {

enum class Task { kStatus, kDraft, kQuery, kExpense, kRewrite, kReminder };

struct Request {
  Task task;
  std::string prompt;  // absent or null reads as empty
};

inline constexpr std::size_t kMaxRequestBytes = 8'388'736;
inline constexpr std::size_t kReadChunkBytes = 65'536;
inline constexpr std::size_t kMaxAnswerBytes = 32'768;
inline constexpr std::size_t kMaxPromptUnits = 4000;

// What the answer becomes when it cannot be written: too large or not
// serialisable.
inline constexpr std::string_view kInvalidAnswerText =
    "{\"error\":\"La respuesta del asistente no es válida.\"}\n";

// POSIX read semantics: bytes read, 0 at end of input, -1 on an error.
using ReadFn = std::function<std::ptrdiff_t(char* buffer, std::size_t size)>;

// Reads to the end of input in chunks of at most kReadChunkBytes, never asking
// for more than kMaxRequestBytes + 1 in all. None when the input is larger
// than kMaxRequestBytes (the rest is left unread) or a read fails.
std::optional<std::string> ReadRequestBytes(const ReadFn& read);

// Strict UTF-8 JSON: one object whose "task" is one of the six task names
// (case matters) and whose "prompt", when present and not null, is a string.
// Other keys are ignored. None for anything else.
std::optional<Request> DecodeRequest(std::string_view bytes);

// The Spanish message of why `model` cannot be used, or none when it can.
std::optional<std::string> unavailableReason(const LanguageModel& model);

// The answer for an unusable model: {"available": false, "reason": message}
// for "status", {"error": message} for every other task.
nlohmann::json unavailable(Task task, std::string_view message);

// What the program takes from the operating system.
struct Platform {
  // The system model, or null when the operating system is too old to have an
  // on-device model at all.
  LanguageModel* model = nullptr;
  ReceiptReader read_receipt;
};

class Assistant {
 public:
  // Reads the request through `read` and answers it. A fault inside a task
  // becomes that task's failure answer; only memory running out while the
  // request is read can throw (main then writes kInvalidAnswerText).
  static nlohmann::json process(const ReadFn& read, const Platform& platform);

  // Compact JSON, or kInvalidAnswerText when the answer cannot be serialised
  // or is larger than kMaxAnswerBytes.
  static std::string Serialize(const nlohmann::json& answer);

  // The whole program: answers the request on `input_fd` to `output_fd`,
  // writes nothing to standard error (it is sent to /dev/null, as libraries
  // may print there) and survives a closed output. Returns the exit status, 0.
  static int main(const Platform& platform, int input_fd, int output_fd);
};

}  // namespace brivantelo::assistant
