#include "internal/codec/bson.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/codec/field_values.h"

namespace brivantelo::codec {

namespace {

void AppendRecord(bson_t* out, const RecordTable& table, const void* record);

void AppendValue(bson_t* out, std::string_view key, const FieldInfo& field, const void* value) {
  const char* k = key.data();
  const int klen = static_cast<int>(key.size());
  switch (field.kind) {
    case Kind::kText: {
      const auto& text = *static_cast<const std::string*>(value);
      bson_append_utf8(out, k, klen, text.data(), static_cast<int>(text.size()));
      return;
    }
    case Kind::kFloat:
      bson_append_double(out, k, klen, *static_cast<const double*>(value));
      return;
    case Kind::kInt64:
      bson_append_int64(out, k, klen, *static_cast<const int64_t*>(value));
      return;
    case Kind::kInt: {
      const int64_t number = *static_cast<const int64_t*>(value);
      if (number >= std::numeric_limits<int32_t>::min() &&
          number <= std::numeric_limits<int32_t>::max()) {
        bson_append_int32(out, k, klen, static_cast<int32_t>(number));
      } else {
        bson_append_int64(out, k, klen, number);
      }
      return;
    }
    case Kind::kBool:
      bson_append_bool(out, k, klen, *static_cast<const bool*>(value));
      return;
    case Kind::kTime:
      bson_append_date_time(out, k, klen,
                            mongo::ToDateTime(*static_cast<const base::Time*>(value)));
      return;
    case Kind::kObjectID: {
      const bson_oid_t oid = mongo::ToOID(*static_cast<const base::ObjectID*>(value));
      bson_append_oid(out, k, klen, &oid);
      return;
    }
    case Kind::kBytes: {
      const auto& bytes = *static_cast<const std::string*>(value);
      bson_append_binary(out, k, klen, BSON_SUBTYPE_BINARY,
                         reinterpret_cast<const uint8_t*>(bytes.data()),
                         static_cast<uint32_t>(bytes.size()));
      return;
    }
    case Kind::kRawJSONList:
      // Raw JSON has no stored form; no table stores it.
      return;
    case Kind::kRecord: {
      bson_t child;
      bson_append_document_begin(out, k, klen, &child);
      AppendRecord(&child, field.table(), value);
      bson_append_document_end(out, &child);
      return;
    }
    case Kind::kRecordList: {
      bson_t array;
      bson_append_array_begin(out, k, klen, &array);
      const RecordTable& table = field.table();
      const size_t count = field.list_size(value);
      for (size_t i = 0; i < count; ++i) {
        char index_buf[16];
        const char* index = nullptr;
        const size_t index_len =
            bson_uint32_to_string(static_cast<uint32_t>(i), &index, index_buf, sizeof index_buf);
        bson_t child;
        bson_append_document_begin(&array, index, static_cast<int>(index_len), &child);
        AppendRecord(&child, table, field.list_at(const_cast<void*>(value), i));
        bson_append_document_end(&array, &child);
      }
      bson_append_array_end(out, &array);
      return;
    }
    case Kind::kOptionalRecord: {
      const void* inner = field.optional_get(const_cast<void*>(value));
      if (inner == nullptr) {
        bson_append_null(out, k, klen);
        return;
      }
      bson_t child;
      bson_append_document_begin(out, k, klen, &child);
      AppendRecord(&child, field.table(), inner);
      bson_append_document_end(out, &child);
      return;
    }
  }
}

void AppendRecord(bson_t* out, const RecordTable& table, const void* record) {
  for (const FieldInfo& field : table.fields) {
    if (field.stored_key.empty()) continue;
    const void* value = field.MemberOf(record);
    if ((field.rules & kStoredOnlyWhenSet) != 0 && IsEmptyValue(field, value)) continue;
    AppendValue(out, field.stored_key, field, value);
  }
}

std::string_view TypeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_OID:
      return "objectId";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_INT32:
      return "int32";
    case BSON_TYPE_INT64:
      return "int64";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_REGEX:
      return "regex";
    default:
      return "other BSON type";
  }
}

std::string_view Expected(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "a string";
    case Kind::kFloat:
      return "a number";
    case Kind::kInt64:
    case Kind::kInt:
      return "an integer";
    case Kind::kBool:
      return "a bool";
    case Kind::kTime:
      return "a date";
    case Kind::kObjectID:
      return "an objectId";
    case Kind::kBytes:
      return "binary data";
    case Kind::kRawJSONList:
    case Kind::kRecordList:
      return "an array";
    case Kind::kRecord:
    case Kind::kOptionalRecord:
      return "a document";
  }
  return "a value";
}

class Reader {
 public:
  // False on a fault, whose path is then gathered as it unwinds.
  bool Record(bson_iter_t& iter, const RecordTable& table, void* record) {
    size_t next = 0;
    while (bson_iter_next(&iter)) {
      const std::string_view key(bson_iter_key(&iter), bson_iter_key_len(&iter));
      const FieldInfo* field = Find(table, key, &next);
      if (field == nullptr) continue;
      if (!Value(iter, *field, field->member(record))) {
        path_.push_back({key, kNoIndex});
        return false;
      }
    }
    return true;
  }

  base::Status Failure() const {
    std::string path;
    for (auto step = path_.rbegin(); step != path_.rend(); ++step) {
      if (step->index != kNoIndex) {
        path += fmt::format("[{}]", step->index);
      } else {
        if (!path.empty()) path += '.';
        path += step->key;
      }
    }
    return base::Fail(fmt::format("stored field \"{}\": {}", path, message_));
  }

 private:
  static constexpr size_t kNoIndex = static_cast<size_t>(-1);

  // Documents this codec wrote hold their fields in the table's order: the
  // field after the last one found is tried first.
  static const FieldInfo* Find(const RecordTable& table, std::string_view key, size_t* next) {
    const size_t n = table.fields.size();
    for (size_t k = 0, at = *next; k < n; ++k, ++at) {
      if (at == n) at = 0;
      const FieldInfo& field = table.fields[at];
      if (!field.stored_key.empty() && field.stored_key == key) {
        *next = at + 1;
        return &field;
      }
    }
    return nullptr;
  }

  bool Value(bson_iter_t& iter, const FieldInfo& field, void* out) {
    const bson_type_t type = bson_iter_type(&iter);
    if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) return true;
    switch (field.kind) {
      case Kind::kText: {
        if (type != BSON_TYPE_UTF8) return WrongType(type, field);
        uint32_t length = 0;
        const char* text = bson_iter_utf8(&iter, &length);
        static_cast<std::string*>(out)->assign(text, length);
        return true;
      }
      case Kind::kFloat:
        if (type != BSON_TYPE_DOUBLE && type != BSON_TYPE_INT32 && type != BSON_TYPE_INT64) {
          return WrongType(type, field);
        }
        *static_cast<double*>(out) = bson_iter_as_double(&iter);
        return true;
      case Kind::kInt64:
      case Kind::kInt:
        if (type == BSON_TYPE_INT32 || type == BSON_TYPE_INT64) {
          *static_cast<int64_t*>(out) = bson_iter_as_int64(&iter);
          return true;
        }
        if (type == BSON_TYPE_DOUBLE) {
          const double number = bson_iter_double(&iter);
          // 2^63 itself is out of range; every double below it converts.
          if (std::trunc(number) != number || number < -9223372036854775808.0 ||
              number >= 9223372036854775808.0) {
            return Fault(fmt::format("double {} is not an integer", number));
          }
          *static_cast<int64_t*>(out) = static_cast<int64_t>(number);
          return true;
        }
        return WrongType(type, field);
      case Kind::kBool:
        if (type != BSON_TYPE_BOOL) return WrongType(type, field);
        *static_cast<bool*>(out) = bson_iter_bool(&iter);
        return true;
      case Kind::kTime:
        if (type != BSON_TYPE_DATE_TIME) return WrongType(type, field);
        *static_cast<base::Time*>(out) = mongo::FromDateTime(bson_iter_date_time(&iter));
        return true;
      case Kind::kObjectID:
        if (type != BSON_TYPE_OID) return WrongType(type, field);
        *static_cast<base::ObjectID*>(out) = mongo::FromOID(*bson_iter_oid(&iter));
        return true;
      case Kind::kBytes: {
        if (type != BSON_TYPE_BINARY) return WrongType(type, field);
        bson_subtype_t subtype;
        uint32_t length = 0;
        const uint8_t* data = nullptr;
        bson_iter_binary(&iter, &subtype, &length, &data);
        static_cast<std::string*>(out)->assign(reinterpret_cast<const char*>(data), length);
        return true;
      }
      case Kind::kRawJSONList:
        return true;
      case Kind::kRecord: {
        if (type != BSON_TYPE_DOCUMENT) return WrongType(type, field);
        bson_iter_t child;
        bson_iter_recurse(&iter, &child);
        return Record(child, field.table(), out);
      }
      case Kind::kRecordList: {
        if (type != BSON_TYPE_ARRAY) return WrongType(type, field);
        field.list_clear(out);
        const RecordTable& table = field.table();
        bson_iter_t items;
        bson_iter_recurse(&iter, &items);
        size_t index = 0;
        while (bson_iter_next(&items)) {
          void* element = field.list_append(out);
          const bson_type_t item_type = bson_iter_type(&items);
          if (item_type != BSON_TYPE_NULL) {
            bool read = false;
            if (item_type != BSON_TYPE_DOCUMENT) {
              Fault(fmt::format("expected a document, found {}", TypeName(item_type)));
            } else {
              bson_iter_t child;
              bson_iter_recurse(&items, &child);
              read = Record(child, table, element);
            }
            if (!read) {
              path_.push_back({{}, index});
              return false;
            }
          }
          ++index;
        }
        return true;
      }
      case Kind::kOptionalRecord: {
        if (type != BSON_TYPE_DOCUMENT) return WrongType(type, field);
        bson_iter_t child;
        bson_iter_recurse(&iter, &child);
        return Record(child, field.table(), field.optional_emplace(out));
      }
    }
    return true;
  }

  bool WrongType(bson_type_t type, const FieldInfo& field) {
    return Fault(fmt::format("expected {}, found {}", Expected(field.kind), TypeName(type)));
  }

  bool Fault(std::string message) {
    message_ = std::move(message);
    return false;
  }

  // Where a fault was, from it outwards: a key (into the document read) or
  // a list position.
  struct Step {
    std::string_view key;
    size_t index;
  };
  std::vector<Step> path_;
  std::string message_;
};

}  // namespace

namespace detail {

void AppendBSONRecord(bson_t* out, const RecordTable& table, const void* record) {
  AppendRecord(out, table, record);
}

base::Status ResetRecord(const RecordTable& table, void* record) {
  for (const FieldInfo& field : table.fields) {
    void* value = field.member(record);
    switch (field.kind) {
      case Kind::kText:
      case Kind::kBytes:
        static_cast<std::string*>(value)->clear();
        break;
      case Kind::kFloat:
        *static_cast<double*>(value) = 0;
        break;
      case Kind::kInt64:
      case Kind::kInt:
        *static_cast<int64_t*>(value) = 0;
        break;
      case Kind::kBool:
        *static_cast<bool*>(value) = false;
        break;
      case Kind::kTime:
        *static_cast<base::Time*>(value) = base::Time();
        break;
      case Kind::kObjectID:
        *static_cast<base::ObjectID*>(value) = base::ObjectID();
        break;
      case Kind::kRawJSONList:
      case Kind::kRecordList:
        field.list_clear(value);
        break;
      case Kind::kRecord:
        RETURN_IF_ERROR(ResetRecord(field.table(), value));
        break;
      case Kind::kOptionalRecord:
        return base::Fail(fmt::format("{} holds an optional record", table.name));
    }
  }
  return {};
}

base::Status ReadBSONRecord(const bson_t& doc, const RecordTable& table, void* record) {
  bson_iter_t iter;
  if (!bson_iter_init(&iter, &doc)) return base::Fail("invalid BSON document");
  Reader reader;
  if (!reader.Record(iter, table, record)) return reader.Failure();
  return {};
}

}  // namespace detail

}  // namespace brivantelo::codec
