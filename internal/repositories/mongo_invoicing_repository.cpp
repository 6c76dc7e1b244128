#include "internal/repositories/mongo_invoicing_repository.h"

#include <bson/bson.h>

#include <algorithm>

#include "internal/base/object_id.h"
#include "internal/codec/bson.h"
#include "internal/codec/invoicing_tables.h"
#include "internal/mongo/document.h"
#include "internal/mongo/read_ahead.h"
#include "internal/repositories/query_parts.h"

namespace brivantelo::repositories {

namespace {

constexpr const char* kInstallationID = "installation";

mongo::Document TextFilter(const char* key, std::string_view value) {
  mongo::Document filter;
  bson_append_utf8(filter.get(), key, -1, value.data(), static_cast<int>(value.size()));
  return filter;
}

template <typename T>
base::Result<std::optional<T>> FindOneAs(const base::Context& ctx, mongo::Collection& collection,
                                         const bson_t& filter) {
  ASSIGN_OR_RETURN(const auto found, collection.FindOne(ctx, filter));
  if (!found) return std::optional<T>();
  T value;
  RETURN_IF_ERROR(codec::FromBSON(**found, value));
  return std::optional<T>(std::move(value));
}

template <typename T>
base::Result<std::vector<T>> FindAllAs(const base::Context& ctx, mongo::Collection& collection,
                                       const bson_t& filter) {
  std::vector<T> out;
  RETURN_IF_ERROR(collection.Find(ctx, filter, {}, [&](const bson_t& doc) -> base::Status {
    return codec::FromBSON(doc, out.emplace_back());
  }));
  return out;
}

domain::ChainHead HeadOf(const domain::InvoicingRecord& record) {
  return {.Chain = record.Chain,
          .Sequence = record.Sequence,
          .RecordID = record.ID,
          .Fingerprint = record.Fingerprint,
          .Invoice = record.Invoice,
          .GeneratedAt = record.GeneratedAt};
}

}  // namespace

base::Result<std::optional<domain::InvoicingSystem>> MongoInvoicingSystemRepository::Get(
    const base::Context& ctx, std::string_view profile) {
  return FindOneAs<domain::InvoicingSystem>(ctx, systems_, *TextFilter("_id", profile));
}

base::Status MongoInvoicingSystemRepository::Put(const base::Context& ctx,
                                                 const domain::InvoicingSystem& system) {
  const mongo::Document doc = codec::ToBSON(system);
  RETURN_IF_ERROR(
      systems_.ReplaceOne(ctx, *TextFilter("_id", system.ProfileID), *doc, /*upsert=*/true));
  return {};
}

base::Result<std::vector<domain::InvoicingSystem>> MongoInvoicingSystemRepository::GetAll(
    const base::Context& ctx) {
  mongo::Document filter;
  bson_t not_in;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &not_in);
  BSON_APPEND_UTF8(&not_in, "$ne", kInstallationID);
  bson_append_document_end(filter.get(), &not_in);
  return FindAllAs<domain::InvoicingSystem>(ctx, systems_, *filter);
}

base::Result<std::string> MongoInvoicingSystemRepository::InstallationNumber(
    const base::Context& ctx) {
  const std::string fresh = base::ObjectID::Generate().Hex();
  // $setOnInsert: the first process to ask creates it, every later one
  // reads that one.
  mongo::Document update;
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$setOnInsert", &set);
  BSON_APPEND_UTF8(&set, "number", fresh.c_str());
  bson_append_document_end(update.get(), &set);
  ASSIGN_OR_RETURN(const auto found,
                   systems_.FindOneAndUpdate(ctx, *TextFilter("_id", kInstallationID), *update,
                                             {.upsert = true, .return_new = true}));
  if (!found) return base::Fail(base::Error("no se pudo leer el número de instalación"));
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, found->get(), "number") || !BSON_ITER_HOLDS_UTF8(&iter)) {
    return base::Fail(base::Error("número de instalación no válido"));
  }
  return std::string(bson_iter_utf8(&iter, nullptr));
}

base::Status MongoInvoicingSystemRepository::SetInstallationNumber(const base::Context& ctx,
                                                                   std::string_view number) {
  mongo::Document doc = TextFilter("_id", kInstallationID);
  bson_append_utf8(doc.get(), "number", -1, number.data(), static_cast<int>(number.size()));
  RETURN_IF_ERROR(
      systems_.ReplaceOne(ctx, *TextFilter("_id", kInstallationID), *doc, /*upsert=*/true));
  return {};
}

base::Result<std::optional<domain::ChainHead>> MongoInvoicingRecordRepository::StoredHead(
    const base::Context& ctx, std::string_view chain) {
  return FindOneAs<domain::ChainHead>(ctx, chains_, *TextFilter("_id", chain));
}

base::Result<domain::ChainHead> MongoInvoicingRecordRepository::Head(const base::Context& ctx,
                                                                     std::string_view chain) {
  ASSIGN_OR_RETURN(const auto stored, StoredHead(ctx, chain));
  domain::ChainHead head = stored ? *stored : domain::ChainHead{.Chain = std::string(chain)};
  // An appender that stopped between its insert and the head's advance left
  // its record beyond the head: follow, and repair the head on the way.
  while (true) {
    ASSIGN_OR_RETURN(const auto next, Get(ctx, chain, head.Sequence + 1));
    if (!next) return head;
    RETURN_IF_ERROR(AdvanceHead(ctx, *next, head.Sequence));
    head = HeadOf(*next);
  }
}

base::Status MongoInvoicingRecordRepository::AdvanceHead(const base::Context& ctx,
                                                         const domain::InvoicingRecord& record,
                                                         int64_t from) {
  mongo::Document filter = TextFilter("_id", record.Chain);
  BSON_APPEND_INT64(filter.get(), "sequence", from);
  const mongo::Document head = codec::ToBSON(HeadOf(record));
  // The first record creates the head; a head that is already further (or a
  // concurrent first insert) makes the upsert collide on _id, which is fine.
  // Unjournaled: a head that a crash set back is repaired by the next Head().
  auto replaced = chains_.WithoutJournal().ReplaceOne(ctx, *filter, *head, /*upsert=*/true);
  if (!replaced && !base::Is(replaced.error(), mongo::ErrDuplicateKey)) {
    return base::Fail(replaced.error());
  }
  return {};
}

base::Result<bool> MongoInvoicingRecordRepository::Append(const base::Context& ctx,
                                                          const domain::InvoicingRecord& record) {
  const auto inserted = records_.InsertOne(ctx, *codec::ToBSON(record));
  if (!inserted) {
    if (base::Is(inserted.error(), mongo::ErrDuplicateKey)) return false;
    return base::Fail(inserted.error());
  }
  RETURN_IF_ERROR(AdvanceHead(ctx, record, record.Sequence - 1));
  return true;
}

base::Result<std::optional<domain::InvoicingRecord>> MongoInvoicingRecordRepository::Get(
    const base::Context& ctx, std::string_view chain, int64_t sequence) {
  return FindOneAs<domain::InvoicingRecord>(ctx, records_,
                                            *TextFilter("_id", domain::RecordID(chain, sequence)));
}

namespace {

// The chain's records after `after`: the ids sort as the sequence does
// (fixed width), so a range of _id is a range of the chain in order.
mongo::Document ChainRange(std::string_view chain, int64_t after) {
  mongo::Document filter;
  bson_t range;
  const std::string from = domain::RecordID(chain, after);
  const std::string to = std::string(chain) + ";";  // ':' + 1
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &range);
  BSON_APPEND_UTF8(&range, "$gt", from.c_str());
  BSON_APPEND_UTF8(&range, "$lt", to.c_str());
  bson_append_document_end(filter.get(), &range);
  return filter;
}

}  // namespace

base::Status MongoInvoicingRecordRepository::Scan(
    const base::Context& ctx, std::string_view chain, int64_t after, int64_t limit,
    const std::function<base::Status(domain::InvoicingRecord&)>& each) {
  const mongo::Document filter = ChainRange(chain, after);
  static const mongo::Document sort(BCON_NEW("_id", BCON_INT32(1)));
  const mongo::FindOptions options{.sort = sort.get(), .limit = limit, .batch_size = kScanBatch};
  // A whole chain (a verification, an export) is read and decoded on two
  // threads of their own while `each` works on the records before.
  if (limit == 0) {
    return mongo::FindReadingAhead<domain::InvoicingRecord>(
        records_, ctx, *filter, options,
        [](const bson_t& doc, domain::InvoicingRecord& record) {
          return codec::FromBSONReusing(doc, record);
        },
        each);
  }
  domain::InvoicingRecord record;
  return records_.Find(ctx, *filter, options, [&](const bson_t& doc) -> base::Status {
    RETURN_IF_ERROR(codec::FromBSONReusing(doc, record));
    return each(record);
  });
}

base::Result<std::vector<domain::ChainHead>> MongoInvoicingRecordRepository::Heads(
    const base::Context& ctx) {
  return FindAllAs<domain::ChainHead>(ctx, chains_, *mongo::Document());
}

base::Result<bool> MongoInvoicingRecordRepository::HasRecordsOf(const base::Context& ctx,
                                                                std::string_view chain,
                                                                std::string_view profile) {
  mongo::Document filter = ChainRange(chain, 0);
  bson_append_utf8(filter.get(), "profileId", -1, profile.data(), static_cast<int>(profile.size()));
  static const mongo::Document only_id(BCON_NEW("_id", BCON_INT32(1)));
  ASSIGN_OR_RETURN(const auto found, records_.FindOne(ctx, *filter, {.projection = only_id.get()}));
  return found.has_value();
}

base::Status MongoInvoicingRecordRepository::InsertPending(const base::Context& ctx,
                                                           const domain::PendingRecord& pending) {
  // Unjournaled: the journaled write of the invoice that follows makes it
  // durable first (one write-ahead log, written in order); without that
  // write there is nothing to finish.
  return pending_.WithoutJournal().InsertOne(ctx, *codec::ToBSON(pending));
}

base::Status MongoInvoicingRecordRepository::DeletePending(const base::Context& ctx,
                                                           std::string_view id) {
  // Unjournaled: an entry a crash brings back finds its record appended at
  // the next start-up, and goes then.
  RETURN_IF_ERROR(pending_.WithoutJournal().DeleteOne(ctx, *TextFilter("_id", id)));
  return {};
}

base::Status MongoInvoicingRecordRepository::KeepPending(const base::Context& ctx,
                                                         std::string_view id) {
  // An $inc always changes the document, so there is a commit to wait for.
  const mongo::Document update(BCON_NEW("$inc", "{", "failedAppends", BCON_INT32(1), "}"));
  RETURN_IF_ERROR(pending_.UpdateOne(ctx, *TextFilter("_id", id), *update));
  return {};
}

base::Result<std::vector<domain::PendingRecord>> MongoInvoicingRecordRepository::ListPending(
    const base::Context& ctx) {
  return FindAllAs<domain::PendingRecord>(ctx, pending_, *mongo::Document());
}

}  // namespace brivantelo::repositories
