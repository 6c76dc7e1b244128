#include "internal/codec/tables.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <stdexcept>

namespace brivantelo::codec {

using namespace domain;

const RecordTable& TableFor(Tag<Profile>) {
  static const RecordTable table{"Profile",
                                 {
                                     Field<&Profile::ID>("id", "_id", kStoredOnlyWhenSet),
                                     Field<&Profile::Key>("key"),
                                     Field<&Profile::Type>("type"),
                                     Field<&Profile::IsDefault>("isDefault"),
                                     Field<&Profile::Name>("name"),
                                     Field<&Profile::TaxID>("taxId"),
                                     Field<&Profile::Address>("address"),
                                     Field<&Profile::City>("city"),
                                     Field<&Profile::PostalCode>("postalCode"),
                                     Field<&Profile::Country>("country"),
                                     Field<&Profile::Email>("email"),
                                     Field<&Profile::Phone>("phone"),
                                     Field<&Profile::IBAN>("iban"),
                                     Field<&Profile::LogoURL>("logoUrl"),
                                     Field<&Profile::DefaultCurrency>("defaultCurrency"),
                                     Field<&Profile::DefaultVAT>("defaultVat"),
                                     Field<&Profile::DefaultWithholding>("defaultWithholding"),
                                     Field<&Profile::DefaultSeries>("defaultSeries"),
                                     Field<&Profile::SequenceCounter>("sequenceCounter"),
                                     Field<&Profile::CreatedAt>("createdAt"),
                                     Field<&Profile::UpdatedAt>("updatedAt"),
                                 }};
  return table;
}

const RecordTable& TableFor(Tag<Client>) {
  static const RecordTable table{"Client",
                                 {
                                     Field<&Client::ID>("id", "_id", kStoredOnlyWhenSet),
                                     Field<&Client::ProfileID>("profileId"),
                                     Field<&Client::Name>("name"),
                                     Field<&Client::TaxID>("taxId"),
                                     Field<&Client::Address>("address"),
                                     Field<&Client::City>("city"),
                                     Field<&Client::PostalCode>("postalCode"),
                                     Field<&Client::Country>("country"),
                                     Field<&Client::Email>("email"),
                                     Field<&Client::CreatedAt>("createdAt"),
                                     Field<&Client::UpdatedAt>("updatedAt"),
                                 }};
  return table;
}

const RecordTable& TableFor(Tag<Contact>) {
  static const RecordTable table{"Contact",
                                 {
                                     Field<&Contact::ID>("id", "_id", kStoredOnlyWhenSet),
                                     Field<&Contact::ProfileID>("profileId"),
                                     Field<&Contact::Company>("company"),
                                     Field<&Contact::Name>("name"),
                                     Field<&Contact::Role>("role"),
                                     Field<&Contact::Phone>("phone"),
                                     Field<&Contact::Email>("email"),
                                     Field<&Contact::CreatedAt>("createdAt"),
                                     Field<&Contact::UpdatedAt>("updatedAt"),
                                 }};
  return table;
}

const RecordTable& TableFor(Tag<InvoiceLine>) {
  static const RecordTable table{"InvoiceLine",
                                 {
                                     Field<&InvoiceLine::Description>("description"),
                                     Field<&InvoiceLine::Quantity>("quantity"),
                                     Field<&InvoiceLine::UnitPrice>("unitPrice"),
                                     Field<&InvoiceLine::VAT>("vat"),
                                     Field<&InvoiceLine::Withholding>("withholding"),
                                     Field<&InvoiceLine::Subtotal>("subtotal"),
                                     Field<&InvoiceLine::VATAmount>("vatAmount"),
                                     Field<&InvoiceLine::WithholdingAmount>("withholdingAmount"),
                                     Field<&InvoiceLine::LineTotal>("lineTotal"),
                                 }};
  return table;
}

const RecordTable& TableFor(Tag<EmitterData>) {
  constexpr unsigned kWhenSet = kJSONOnlyWhenSet | kStoredOnlyWhenSet;
  static const RecordTable table{"EmitterData",
                                 {
                                     Field<&EmitterData::ProfileID>("profileId", kWhenSet),
                                     Field<&EmitterData::ProfileName>("profileName", kWhenSet),
                                     Field<&EmitterData::ProfileType>("profileType", kWhenSet),
                                     Field<&EmitterData::Name>("name"),
                                     Field<&EmitterData::TaxID>("taxId"),
                                     Field<&EmitterData::Address>("address"),
                                     Field<&EmitterData::City>("city"),
                                     Field<&EmitterData::PostalCode>("postalCode"),
                                     Field<&EmitterData::Country>("country"),
                                     Field<&EmitterData::Email>("email"),
                                     Field<&EmitterData::Phone>("phone"),
                                     Field<&EmitterData::IBAN>("iban"),
                                     Field<&EmitterData::LogoURL>("logoUrl"),
                                     Field<&EmitterData::DefaultCurrency>("defaultCurrency"),
                                     Field<&EmitterData::DefaultVAT>("defaultVat"),
                                     Field<&EmitterData::DefaultWithholding>("defaultWithholding"),
                                 }};
  return table;
}

const RecordTable& TableFor(Tag<ClientData>) {
  static const RecordTable table{
      "ClientData",
      {
          Field<&ClientData::ID>("id", kJSONOnlyWhenSet | kStoredOnlyWhenSet),
          Field<&ClientData::Name>("name"),
          Field<&ClientData::TaxID>("taxId"),
          Field<&ClientData::Address>("address"),
          Field<&ClientData::City>("city"),
          Field<&ClientData::PostalCode>("postalCode"),
          Field<&ClientData::Country>("country"),
          Field<&ClientData::Email>("email"),
      }};
  return table;
}

const RecordTable& TableFor(Tag<BackupAsset>) {
  static const RecordTable table{"BackupAsset",
                                 {
                                     Field<&BackupAsset::Kind>("kind"),
                                     Field<&BackupAsset::Reference>("reference"),
                                     Field<&BackupAsset::Filename>("filename"),
                                     Field<&BackupAsset::SHA256>("sha256"),
                                     BytesField<&BackupAsset::Data>("data", "data"),
                                 }};
  return table;
}

const RecordTable& TableFor(Tag<InvoiceCorrection>) {
  static const RecordTable table{"InvoiceCorrection",
                                 {
                                     Field<&InvoiceCorrection::InvoiceID>("invoiceId"),
                                     Field<&InvoiceCorrection::IssuerTaxID>("issuerTaxId"),
                                     Field<&InvoiceCorrection::Number>("number"),
                                     Field<&InvoiceCorrection::IssueDate>("issueDate"),
                                     Field<&InvoiceCorrection::Reason>("reason"),
                                 }};
  return table;
}

const RecordTable& TableFor(Tag<Invoice>) {
  static const RecordTable table{
      "Invoice",
      {
          StoredOnly<&Invoice::Revision>("revision"),
          StoredOnly<&Invoice::NeedsPDF>("needsPDF"),
          StoredOnly<&Invoice::OriginalPDF>("originalPDF"),
          Field<&Invoice::CreationKey>("creationKey", "creationKey", kJSONOnlyWhenSet),
          Field<&Invoice::ScheduledFor>("scheduledFor", "scheduledFor", kJSONOnlyWhenSet),
          Field<&Invoice::BillingPeriod>("billingPeriod", "billingPeriod",
                                         kJSONOnlyWhenSet | kStoredOnlyWhenSet),
          Field<&Invoice::Corrects>("corrects", "corrects", kJSONOnlyWhenSet | kStoredOnlyWhenSet),
          Field<&Invoice::PDFStatus>("pdfStatus", "pdfStatus", kJSONOnlyWhenSet),
          Field<&Invoice::ID>("id", "_id", kStoredOnlyWhenSet),
          Field<&Invoice::ProfileID>("profileId"),
          Field<&Invoice::Number>("number"),
          Field<&Invoice::Series>("series"),
          Field<&Invoice::Sequence>("sequence"),
          Field<&Invoice::IssueDate>("issueDate"),
          Field<&Invoice::DueDate>("dueDate"),
          Field<&Invoice::Status>("status"),
          Field<&Invoice::Emitter>("emitter"),
          Field<&Invoice::Client>("client"),
          Field<&Invoice::BillingUnit>("billingUnit"),
          Field<&Invoice::Lines>("lines"),
          Field<&Invoice::Subtotal>("subtotal"),
          Field<&Invoice::VATAmount>("vatAmount"),
          Field<&Invoice::WithholdingAmount>("withholdingAmount"),
          Field<&Invoice::GrandTotal>("grandTotal"),
          Field<&Invoice::Notes>("notes"),
          Field<&Invoice::Currency>("currency"),
          Field<&Invoice::PDFFilename>("pdfFilename", "pdfFilename", kJSONOnlyWhenSet),
          Field<&Invoice::CreatedAt>("createdAt"),
          Field<&Invoice::UpdatedAt>("updatedAt"),
      }};
  return table;
}

// Read only: the stored keys of the invoice's table, in its order (which a
// projection of them keeps, and the reader tries first), so that a
// projection of them decodes here.
const RecordTable& TableFor(Tag<InvoiceReportRow>) {
  static const RecordTable table{"InvoiceReportRow",
                                 {
                                     StoredOnly<&InvoiceReportRow::ID>("_id"),
                                     StoredOnly<&InvoiceReportRow::ProfileID>("profileId"),
                                     StoredOnly<&InvoiceReportRow::Number>("number"),
                                     StoredOnly<&InvoiceReportRow::IssueDate>("issueDate"),
                                     StoredOnly<&InvoiceReportRow::DueDate>("dueDate"),
                                     StoredOnly<&InvoiceReportRow::Status>("status"),
                                     StoredOnly<&InvoiceReportRow::Client>("client"),
                                     StoredOnly<&InvoiceReportRow::GrandTotal>("grandTotal"),
                                     StoredOnly<&InvoiceReportRow::Currency>("currency"),
                                 }};
  return table;
}

const RecordTable& TableFor(Tag<Budget>) {
  static const RecordTable table{
      "Budget",
      {
          Field<&Budget::ID>("id", "_id", kStoredOnlyWhenSet),
          Field<&Budget::ProfileID>("profileId"),
          Field<&Budget::Number>("number"),
          Field<&Budget::Series>("series"),
          Field<&Budget::Sequence>("sequence"),
          Field<&Budget::IssueDate>("issueDate"),
          Field<&Budget::ValidUntil>("validUntil"),
          Field<&Budget::Status>("status"),
          Field<&Budget::Emitter>("emitter"),
          Field<&Budget::Client>("client"),
          Field<&Budget::BillingUnit>("billingUnit"),
          Field<&Budget::Lines>("lines"),
          Field<&Budget::Subtotal>("subtotal"),
          Field<&Budget::VATAmount>("vatAmount"),
          Field<&Budget::WithholdingAmount>("withholdingAmount"),
          Field<&Budget::GrandTotal>("grandTotal"),
          Field<&Budget::Notes>("notes"),
          Field<&Budget::Currency>("currency"),
          Field<&Budget::ConvertedInvoiceID>("convertedInvoiceId",
                                             kJSONOnlyWhenSet | kStoredOnlyWhenSet),
          Field<&Budget::ConvertedAt>("convertedAt", kStoredOnlyWhenSet),
          Field<&Budget::CreatedAt>("createdAt"),
          Field<&Budget::UpdatedAt>("updatedAt"),
      }};
  return table;
}

const RecordTable& TableFor(Tag<InvoiceSchedule>) {
  static const RecordTable table{
      "InvoiceSchedule",
      {
          Field<&InvoiceSchedule::ID>("id", "_id", kStoredOnlyWhenSet),
          Field<&InvoiceSchedule::ProfileID>("profileId"),
          Field<&InvoiceSchedule::Name>("name"),
          Field<&InvoiceSchedule::Client>("client"),
          Field<&InvoiceSchedule::BillingUnit>("billingUnit"),
          Field<&InvoiceSchedule::Lines>("lines"),
          Field<&InvoiceSchedule::Notes>("notes"),
          Field<&InvoiceSchedule::Currency>("currency"),
          Field<&InvoiceSchedule::Status>("status"),
          Field<&InvoiceSchedule::Frequency>("frequency"),
          IntField<&InvoiceSchedule::Interval>("interval", "interval"),
          Field<&InvoiceSchedule::StartDate>("startDate"),
          Field<&InvoiceSchedule::NextRunDate>("nextRunDate"),
          Field<&InvoiceSchedule::EndDate>("endDate", kStoredOnlyWhenSet),
          IntField<&InvoiceSchedule::DueDays>("dueDays", "dueDays"),
          Field<&InvoiceSchedule::LastRunAt>("lastRunAt", kStoredOnlyWhenSet),
          Field<&InvoiceSchedule::Active>("active"),
          Field<&InvoiceSchedule::CreatedAt>("createdAt"),
          Field<&InvoiceSchedule::UpdatedAt>("updatedAt"),
      }};
  return table;
}

const RecordTable& TableFor(Tag<Counter>) {
  static const RecordTable table{"Counter",
                                 {
                                     Field<&Counter::ID>("id", "_id"),
                                     Field<&Counter::Value>("value"),
                                 }};
  return table;
}

// The backup file: five lists are written as null when empty, the invoicing
// lists not at all.
const RecordTable& TableFor(Tag<BackupData>) {
  static const RecordTable table{
      "BackupData",
      {
          JSONOnly<&BackupData::Scope>("scope", kJSONOnlyWhenSet),
          JSONOnly<&BackupData::ProfileID>("profileId", kJSONOnlyWhenSet),
          JSONOnly<&BackupData::Schedules>("schedules", kJSONNullWhenEmpty),
          JSONOnly<&BackupData::Expenses>("expenses", kJSONNullWhenEmpty),
          JSONOnly<&BackupData::BankMovements>("bankMovements", kJSONNullWhenEmpty),
          JSONOnly<&BackupData::Counters>("counters", kJSONNullWhenEmpty),
          JSONOnly<&BackupData::Assets>("assets", kJSONNullWhenEmpty),
          JSONOnly<&BackupData::Version>("version"),
          JSONOnly<&BackupData::ExportedAt>("exportedAt"),
          JSONOnly<&BackupData::Settings>("settings"),
          JSONOnly<&BackupData::Profiles>("profiles"),
          JSONOnly<&BackupData::Clients>("clients"),
          JSONOnly<&BackupData::Contacts>("contacts"),
          JSONOnly<&BackupData::Invoices>("invoices"),
          JSONOnly<&BackupData::Budgets>("budgets"),
          JSONOnly<&BackupData::InvoicingRecords>("invoicingRecords", kJSONOnlyWhenSet),
          JSONOnly<&BackupData::InvoicingSystems>("invoicingSystems", kJSONOnlyWhenSet),
          JSONOnly<&BackupData::InvoicingInstallation>("invoicingInstallation", kJSONOnlyWhenSet),
          JSONOnly<&BackupData::InvoicingEvents>("invoicingEvents", kJSONOnlyWhenSet),
          JSONOnly<&BackupData::InvoicingSending>("invoicingSending", kJSONOnlyWhenSet),
          JSONOnly<&BackupData::InvoicingAnswers>("invoicingAnswers", kJSONOnlyWhenSet),
      }};
  return table;
}

namespace {

// How an answer form writes one of the record's fields differently.
struct Change {
  std::string_view json_key;
  unsigned rules = 0;  // added to the record's rules
  std::string_view (*json_text)(std::string_view value) = nullptr;
  const RecordTable& (*table)() = nullptr;  // the nested record's own form
  std::string_view before;                  // written before this key, not in its own place
};

std::vector<FieldInfo>::iterator FindKey(std::vector<FieldInfo>& fields, std::string_view json_key,
                                         std::string_view form) {
  auto found = std::ranges::find(fields, json_key, &FieldInfo::json_key);
  if (found == fields.end()) {
    throw std::logic_error(fmt::format("{}: no field \"{}\"", form, json_key));
  }
  return found;
}

// An answer form of a record: the fields its table writes to JSON, in its
// order and with its keys, less `left_out` and with each change applied, so
// that a field added to the record reaches the answer unless it is left out
// here. A key that the record does not have throws, so that renaming a field
// cannot quietly drop its rule.
RecordTable AnswerForm(std::string_view name, const RecordTable& record,
                       std::initializer_list<std::string_view> left_out,
                       std::initializer_list<Change> changes) {
  RecordTable form{name, {}};
  std::ranges::copy_if(record.fields, std::back_inserter(form.fields),
                       [](const FieldInfo& field) { return !field.json_key.empty(); });
  for (std::string_view key : left_out) form.fields.erase(FindKey(form.fields, key, name));
  for (const Change& change : changes) {
    auto field = FindKey(form.fields, change.json_key, name);
    field->rules |= change.rules;
    if (change.json_text != nullptr) field->json_text = change.json_text;
    if (change.table != nullptr) {
      if (field->table == nullptr) {
        throw std::logic_error(fmt::format("{}: \"{}\" holds no record", name, change.json_key));
      }
      field->table = change.table;
    }
    if (!change.before.empty()) {
      FieldInfo moved = *field;
      form.fields.erase(field);
      form.fields.insert(FindKey(form.fields, change.before, name), moved);
    }
  }
  return form;
}

const RecordTable& CorrectionAnswerTable() {
  static const RecordTable table =
      AnswerForm("InvoiceCorrection answer", TableFor(Tag<InvoiceCorrection>{}), {"issuerTaxId"},
                 {{.json_key = "issueDate", .rules = kJSONDate}});
  return table;
}

}  // namespace

const RecordTable& InvoiceAnswerTable() {
  static const RecordTable table = AnswerForm(
      "Invoice answer", TableFor(Tag<Invoice>{}),
      {"creationKey", "scheduledFor", "billingPeriod", "pdfStatus"},
      {
          {.json_key = "issueDate", .rules = kJSONDate},
          {.json_key = "dueDate", .rules = kJSONDate | kJSONEmptyTextWhenZero},
          {.json_key = "status", .json_text = &KnownInvoiceStatus},
          {.json_key = "corrects", .table = &CorrectionAnswerTable, .before = "createdAt"},
          {.json_key = "createdAt", .rules = kJSONDate},
          {.json_key = "updatedAt", .rules = kJSONDate},
      });
  return table;
}

}  // namespace brivantelo::codec
