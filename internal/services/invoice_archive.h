#pragma once

// The ZIP archive of a client's selected invoice PDFs
// (InvoiceService::WriteInvoiceZIP).

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brivantelo::services {

// "selección de facturas no válida": a selection that is empty, repeats an
// invoice, names an invoice that is not the profile's, or mixes clients.
extern const base::Error ErrInvoiceSelection;
// "PDF no válido": an invoice whose PDF does not begin with "%PDF-".
extern const base::Error ErrInvalidPDF;

// `value` made safe as a file name: control and format characters and
// / \ : * ? " < > | replaced by "-" (bytes that are not UTF-8 by U+FFFD),
// cut before the first character that starts at byte 200 or later, trimmed
// of spaces and dots; `fallback` when nothing is left.
std::string archiveComponent(std::string_view value, std::string_view fallback);

}  // namespace brivantelo::services
