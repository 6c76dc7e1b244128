#include "internal/repositories/mongo_invoice_repository.h"

#include <bson/bson.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

#include "internal/base/object_id.h"
#include "internal/codec/bson.h"
#include "internal/codec/tables.h"
#include "internal/domain/errors.h"
#include "internal/mongo/document.h"
#include "internal/mongo/read_ahead.h"
#include "internal/repositories/json_listing.h"
#include "internal/repositories/query_parts.h"

namespace brivantelo::repositories {

const base::Error ErrInvalidNumberingScope = base::Error::Sentinel("perfil o serie no válidos");
const base::Error ErrSeriesNumberTooLarge =
    base::Error::Sentinel("el número de factura de la serie es demasiado grande");

namespace {

// A series stops once its printed numbers or sequences reach this: far
// beyond any real series, and far enough below 2^63 that no increment of a
// seed can overflow.
constexpr int64_t kSeriesCeiling = 1'000'000'000'000'000;

void AppendText(bson_t* doc, const char* key, std::string_view value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

// The pattern text matching `literal` exactly: every metacharacter escaped,
// and NUL written as an escape since a BSON regex cannot hold the byte.
std::string QuoteMeta(std::string_view literal) {
  std::string quoted;
  quoted.reserve(literal.size() * 2);
  for (const char c : literal) {
    if (c == '\0') {
      quoted += "\\x00";
      continue;
    }
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) quoted += '\\';
    quoted += c;
  }
  return quoted;
}

int64_t NumberField(const bson_t& doc, const char* key) {
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, &doc, key) && BSON_ITER_HOLDS_NUMBER(&iter)) {
    return bson_iter_as_int64(&iter);
  }
  return 0;
}

std::string TextField(const bson_t& doc, const char* key) {
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, &doc, key) && BSON_ITER_HOLDS_UTF8(&iter)) {
    uint32_t length = 0;
    const char* text = bson_iter_utf8(&iter, &length);
    return std::string(text, length);
  }
  return {};
}

base::Result<std::vector<domain::Invoice>> ReadInvoices(const base::Context& ctx,
                                                        mongo::Collection& collection,
                                                        const bson_t& filter,
                                                        const mongo::FindOptions& options) {
  std::vector<domain::Invoice> invoices;
  RETURN_IF_ERROR(collection.Find(ctx, filter, options, [&](const bson_t& doc) -> base::Status {
    return codec::FromBSON(doc, invoices.emplace_back());
  }));
  return invoices;
}

// The invoice id and owner profile id, both parsed before any query.
base::Result<mongo::Document> ParsedOwnedFilter(std::string_view profile, std::string_view id) {
  ASSIGN_OR_RETURN(const base::ObjectID oid, base::ObjectID::FromHex(id));
  RETURN_IF_ERROR(base::ObjectID::FromHex(profile));
  return OwnedFilter(oid, profile);
}

}  // namespace

std::string InvoiceCounterID(std::string_view profile, std::string_view series) {
  std::string id = "invoices:";
  id.append(profile).append(":").append(series);
  return id;
}

base::Status MongoInvoiceRepository::Create(const base::Context& ctx, domain::Invoice& invoice) {
  return CreateIn(invoices_, ctx, invoice);
}

base::Status MongoInvoiceRepository::CreateUnjournaled(const base::Context& ctx,
                                                       domain::Invoice& invoice) {
  return CreateIn(unjournaledInvoices_, ctx, invoice);
}

base::Status MongoInvoiceRepository::CreateIn(mongo::Collection& collection,
                                              const base::Context& ctx, domain::Invoice& invoice) {
  if (invoice.ID.IsZero()) invoice.ID = base::ObjectID::Generate();
  const base::Time now = StoredNow();
  invoice.Revision = 1;
  invoice.CreatedAt = now;
  invoice.UpdatedAt = now;
  return collection.InsertOne(ctx, *codec::ToBSON(invoice));
}

base::Result<domain::Invoice> MongoInvoiceRepository::GetByID(const base::Context& ctx,
                                                              std::string_view profile,
                                                              std::string_view id) {
  ASSIGN_OR_RETURN(const mongo::Document filter, ParsedOwnedFilter(profile, id));
  ASSIGN_OR_RETURN(const auto found, invoices_.FindOne(ctx, *filter));
  if (!found) return base::Fail(domain::ErrInvoiceNotFound);
  domain::Invoice invoice;
  RETURN_IF_ERROR(codec::FromBSON(**found, invoice));
  return invoice;
}

base::Result<std::string> MongoInvoiceRepository::ListAnswers(const base::Context& ctx,
                                                              std::string_view profile) {
  static const mongo::Document projection(BCON_NEW("originalPDF", BCON_INT32(0)));
  return ListJSON<domain::Invoice>(ctx, invoices_, *ProfileFilter(profile),
                                   {.projection = projection.get()},
                                   codec::BSONToJSON<domain::Invoice>(codec::kInvoiceAnswer));
}

base::Status MongoInvoiceRepository::ScanForReport(
    const base::Context& ctx, std::string_view profile,
    const std::function<base::Status(const domain::InvoiceReportRow&)>& visit) {
  static const mongo::Document projection(
      BCON_NEW("profileId", BCON_INT32(1), "number", BCON_INT32(1), "issueDate", BCON_INT32(1),
               "dueDate", BCON_INT32(1), "status", BCON_INT32(1), "client.id", BCON_INT32(1),
               "client.name", BCON_INT32(1), "client.taxId", BCON_INT32(1), "currency",
               BCON_INT32(1), "grandTotal", BCON_INT32(1)));
  static const mongo::Document sort(BCON_NEW("issueDate", BCON_INT32(-1), "_id", BCON_INT32(-1)));
  // The docstore makes the next reply, and a decoding thread reads the
  // ones before, while this thread works on the rows before those. A
  // hand-over between them can wait for a core on a busy machine, so they
  // come in megabytes: about a megabyte a reply and a stretch of documents.
  // One decoding thread keeps up with the answer's writing (a second made it
  // no faster, and held 10 MiB more).
  return mongo::FindReadingAhead<domain::InvoiceReportRow>(
      invoices_, ctx, *ProfileFilter(profile),
      {.sort = sort.get(), .projection = projection.get(), .batch_size = 5000},
      [](const bson_t& doc, domain::InvoiceReportRow& row) {
        return codec::FromBSONReusing(doc, row);
      },
      visit, {.decoders = 1});
}

base::Result<std::vector<domain::Invoice>> MongoInvoiceRepository::GetAll(
    const base::Context& ctx, std::string_view profile) {
  const mongo::Document filter = profile.empty() ? mongo::Document() : ProfileFilter(profile);
  return ReadInvoices(ctx, invoices_, *filter, {});
}

base::Result<int64_t> MongoInvoiceRepository::HighestStoredSequence(const base::Context& ctx,
                                                                    std::string_view profile,
                                                                    std::string_view series) {
  static const mongo::Document sort(BCON_NEW("sequence", BCON_INT32(-1)));
  static const mongo::Document projection(
      BCON_NEW("sequence", BCON_INT32(1), "_id", BCON_INT32(0)));
  mongo::Document filter = ProfileFilter(profile);
  AppendText(filter.get(), "series", series);
  ASSIGN_OR_RETURN(
      const auto found,
      invoices_.FindOne(ctx, *filter, {.sort = sort.get(), .projection = projection.get()}));
  return found ? NumberField(**found, "sequence") : 0;
}

base::Result<int64_t> MongoInvoiceRepository::HighestPrintedNumber(const base::Context& ctx,
                                                                   std::string_view profile,
                                                                   std::string_view series) {
  // Numeric ordering makes F-10 sort above F-9 whatever the zero padding.
  static const mongo::Document collation(
      BCON_NEW("locale", BCON_UTF8("en"), "numericOrdering", BCON_BOOL(true)));
  static const mongo::Document sort(BCON_NEW("number", BCON_INT32(-1)));
  static const mongo::Document projection(BCON_NEW("number", BCON_INT32(1), "_id", BCON_INT32(0)));

  std::string prefix(series);
  prefix += '-';
  std::string pattern = "^";
  pattern.append(QuoteMeta(prefix)).append("[0-9]+\\z");
  // The collated index cannot narrow a pattern, so without the range the
  // read would walk every number of the series that sort above this one
  // ("FR", "G") before the first of its own; U+FFFF sorts above every
  // character, so the range holds all the texts that start with the prefix.
  const std::string past = prefix + "\xEF\xBF\xBF";
  mongo::Document filter = ProfileFilter(profile);
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "number", &range);
  bson_append_utf8(&range, "$gte", -1, prefix.data(), static_cast<int>(prefix.size()));
  bson_append_utf8(&range, "$lt", -1, past.data(), static_cast<int>(past.size()));
  BSON_APPEND_REGEX(&range, "$regex", pattern.c_str(), "");
  bson_append_document_end(filter.get(), &range);

  ASSIGN_OR_RETURN(const auto found, invoices_.FindOne(ctx, *filter,
                                                       {.sort = sort.get(),
                                                        .projection = projection.get(),
                                                        .collation = collation.get()}));
  if (!found) return 0;
  const std::string number = TextField(**found, "number");
  if (!number.starts_with(prefix)) return 0;
  const char* digits = number.data() + prefix.size();
  const char* end = number.data() + number.size();
  int64_t value = 0;
  const auto [stop, ec] = std::from_chars(digits, end, value);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && value >= kSeriesCeiling)) {
    return base::Fail(ErrSeriesNumberTooLarge);
  }
  if (ec != std::errc() || stop != end) return 0;
  return value;
}

base::Result<int64_t> MongoInvoiceRepository::ReserveSequence(const base::Context& ctx,
                                                              std::string_view profile,
                                                              std::string_view series) {
  const auto profile_id = base::ObjectID::FromHex(profile);
  if (!profile_id || profile_id->IsZero() || series.empty()) {
    return base::Fail(ErrInvalidNumberingScope);
  }
  ASSIGN_OR_RETURN(const int64_t stored, HighestStoredSequence(ctx, profile, series));
  ASSIGN_OR_RETURN(const int64_t printed, HighestPrintedNumber(ctx, profile, series));
  if (stored >= kSeriesCeiling) return base::Fail(ErrSeriesNumberTooLarge);
  const int64_t seed = std::max<int64_t>({stored, printed, 0});

  mongo::Document filter;
  AppendText(filter.get(), "_id", InvoiceCounterID(profile, series));
  // A pipeline so that a missing counter ("$value" absent) starts from the
  // seed and a counter that fell behind the stored invoices is pulled up, in
  // the same atomic step as the increment.
  const mongo::Document pipeline(BCON_NEW("0", "{", "$set", "{", "value", "{", "$add", "[", "{",
                                          "$max", "[", BCON_UTF8("$value"), BCON_INT64(seed), "]",
                                          "}", BCON_INT32(1), "]", "}", "}", "}"));
  ASSIGN_OR_RETURN(const auto counter,
                   unjournaledCounters_.FindOneAndUpdate(ctx, *filter, *pipeline,
                                                         {.upsert = true, .return_new = true},
                                                         /*update_is_pipeline=*/true));
  if (!counter) return base::Fail("the invoice counter update returned no document");
  // A counter restored or written from elsewhere may already be past the
  // ceiling: the number is not handed out (the counter, advanced, is past
  // use anyway).
  const int64_t reserved = NumberField(**counter, "value");
  if (reserved < 1 || reserved > kSeriesCeiling) return base::Fail(ErrSeriesNumberTooLarge);
  return reserved;
}

base::Status MongoInvoiceRepository::UpdateStatus(const base::Context& ctx,
                                                  std::string_view profile, std::string_view id,
                                                  std::string_view status) {
  ASSIGN_OR_RETURN(const mongo::Document filter, ParsedOwnedFilter(profile, id));
  mongo::Document set;
  AppendText(set.get(), "status", status);
  BSON_APPEND_DATE_TIME(set.get(), "updatedAt", mongo::ToDateTime(base::Time::Now()));
  mongo::Document update;
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  const mongo::Document inc(BCON_NEW("revision", BCON_INT64(1)));
  BSON_APPEND_DOCUMENT(update.get(), "$inc", inc.get());
  ASSIGN_OR_RETURN(const mongo::UpdateResult result, invoices_.UpdateOne(ctx, *filter, *update));
  if (result.matched == 0) return base::Fail(domain::ErrInvoiceNotFound);
  return {};
}

base::Status MongoInvoiceRepository::Update(const base::Context& ctx, std::string_view id,
                                            domain::Invoice& invoice) {
  return UpdateIn(invoices_, ctx, id, invoice);
}

base::Status MongoInvoiceRepository::RecordPDF(const base::Context& ctx, std::string_view id,
                                               domain::Invoice& invoice) {
  return UpdateIn(unjournaledInvoices_, ctx, id, invoice);
}

base::Status MongoInvoiceRepository::UpdateIn(mongo::Collection& collection,
                                              const base::Context& ctx, std::string_view id,
                                              domain::Invoice& invoice) {
  ASSIGN_OR_RETURN(const base::ObjectID oid, base::ObjectID::FromHex(id));
  RETURN_IF_ERROR(base::ObjectID::FromHex(invoice.ProfileID));
  mongo::Document filter = OwnedFilter(oid, invoice.ProfileID);
  if (invoice.Revision == 0) {
    // Documents written before revisions existed have none: they count as 0.
    const mongo::Document unversioned(BCON_NEW("$in", "[", BCON_NULL, BCON_INT64(0), "]"));
    BSON_APPEND_DOCUMENT(filter.get(), "revision", unversioned.get());
  } else {
    BSON_APPEND_INT64(filter.get(), "revision", invoice.Revision);
  }

  domain::Invoice written = invoice;
  written.ID = oid;
  written.Revision = invoice.Revision + 1;
  written.UpdatedAt = StoredNow();
  ASSIGN_OR_RETURN(const mongo::UpdateResult result,
                   collection.UpdateOne(ctx, *filter, *SetWithoutID(codec::ToBSON(written))));
  if (result.matched == 0) return base::Fail(domain::ErrInvoiceConflict);
  invoice = std::move(written);
  return {};
}

base::Status MongoInvoiceRepository::Delete(const base::Context& ctx, std::string_view profile,
                                            std::string_view id) {
  ASSIGN_OR_RETURN(const mongo::Document filter, ParsedOwnedFilter(profile, id));
  ASSIGN_OR_RETURN(const int64_t deleted, invoices_.DeleteOne(ctx, *filter));
  if (deleted == 0) return base::Fail(domain::ErrInvoiceNotFound);
  return {};
}

base::Status MongoInvoiceRepository::DeleteAll(const base::Context& ctx, std::string_view profile) {
  RETURN_IF_ERROR(base::ObjectID::FromHex(profile));
  RETURN_IF_ERROR(invoices_.DeleteMany(ctx, *ProfileFilter(profile)));
  // The profile id is 24 hexadecimal digits here, so it needs no escaping.
  std::string pattern = "^";
  pattern.append(InvoiceCounterID(profile, ""));
  mongo::Document counters;
  BSON_APPEND_REGEX(counters.get(), "_id", pattern.c_str(), "");
  RETURN_IF_ERROR(counters_.DeleteMany(ctx, *counters));
  return {};
}

}  // namespace brivantelo::repositories
