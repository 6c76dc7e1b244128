#pragma once

// The field tables of the domain records: JSON keys, stored keys, kinds and
// omission rules, in the order in which keys are written.

#include "internal/codec/table.h"
#include "internal/domain/records.h"

namespace brivantelo::codec {

const RecordTable& TableFor(Tag<domain::Profile>);
const RecordTable& TableFor(Tag<domain::Client>);
const RecordTable& TableFor(Tag<domain::Contact>);
const RecordTable& TableFor(Tag<domain::InvoiceLine>);
const RecordTable& TableFor(Tag<domain::EmitterData>);
const RecordTable& TableFor(Tag<domain::ClientData>);
const RecordTable& TableFor(Tag<domain::BackupAsset>);
const RecordTable& TableFor(Tag<domain::InvoiceCorrection>);
const RecordTable& TableFor(Tag<domain::Invoice>);
const RecordTable& TableFor(Tag<domain::InvoiceReportRow>);
const RecordTable& TableFor(Tag<domain::Budget>);
const RecordTable& TableFor(Tag<domain::InvoiceSchedule>);
const RecordTable& TableFor(Tag<domain::Counter>);
// JSON only: the backup file is never stored as a document.
const RecordTable& TableFor(Tag<domain::BackupData>);

// The invoice as the API answers it: the record without its bookkeeping
// (revision, PDF mark, original PDF, creation key, schedule date and period,
// PDF status); the status as KnownInvoiceStatus reads it; the issue, due,
// creation and update dates as the calendar date in the offset each carries
// ("" for no due date); pdfFilename and corrects (its invoice, number, date
// and reason) only when set. It is made from the record's table, whose keys
// and rules it keeps, so that a stored invoice can be written in this form as
// it is read and a field added to the record is answered unless the form
// leaves it out.
const RecordTable& InvoiceAnswerTable();
inline constexpr Form<domain::Invoice> kInvoiceAnswer{&InvoiceAnswerTable};

}  // namespace brivantelo::codec
