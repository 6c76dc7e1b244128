// The entry point of the receipt module (see receipt_module.h).

#include "assistant/receipt/receipt_reader.h"
#include "assistant/receipt_module.h"

extern "C" __attribute__((visibility("default"))) brivantelo::assistant::ReceiptTextFunction
brivantelo_receipt_text() {
  return &brivantelo::assistant::receiptText;
}
