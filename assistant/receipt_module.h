#pragma once

// Receipt reading lives in a module of its own, loaded on first use: the
// requests that never read a document (all but "expense") then do not pay at
// start-up for loading the PDF and text-recognition libraries, which is most
// of the program's start-up time.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "assistant/expense.h"
#include "assistant/receipt/receipt_reader.h"

namespace brivantelo::assistant {

inline constexpr const char* kReceiptModuleName = "brivantelo-assistant-receipt.so";
// The module's one exported function: it gives the address of receiptText.
inline constexpr const char* kReceiptModuleEntry = "brivantelo_receipt_text";

using ReceiptTextFunction =
    std::expected<std::string, ReceiptFailure> (*)(std::span<const std::uint8_t>);

// A reader that loads the module at `module_path` on its first call and then
// calls its receiptText. When the module cannot be loaded, every call fails
// with no ReceiptError kind and the loader's message as detail.
ReceiptReader ModuleReceiptReader(std::string module_path);

// kReceiptModuleName in the directory of the running program: the module is
// installed beside it, and no other place is searched. Empty when the
// program's own path cannot be read; a reader given that path always fails.
std::string ReceiptModuleBesideProgram();

}  // namespace brivantelo::assistant
