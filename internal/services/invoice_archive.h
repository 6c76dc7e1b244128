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

// Clears the DOS modification time and date of every entry of a ZIP archive
// without a comment (as libzip writes it, zip64 included), in the local
// headers and the central directory, so that the entries carry no time:
// libzip itself can only write a real date. An archive whose structure does
// not hold together is refused and may be left partly cleared.
base::Status clearZipEntryTimes(std::string& archive);

}  // namespace brivantelo::services
