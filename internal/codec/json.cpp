#include "internal/codec/json.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/codec/base64.h"
#include "internal/codec/field_values.h"
#include "internal/codec/json_reader.h"

namespace brivantelo::codec {

namespace {

void WriteRecord(JsonWriter& writer, const RecordTable& table, const void* record) {
  writer.BeginObject();
  for (const FieldInfo& field : table.fields) {
    if (field.json_key.empty()) continue;
    const void* value = field.MemberOf(record);
    if ((field.rules & kJSONOnlyWhenSet) != 0 && IsEmptyValue(field, value)) continue;
    writer.Key(field.json_key);
    detail::WriteJSONValue(writer, field, value);
  }
  writer.EndObject();
}

std::string_view Expected(Kind kind) {
  switch (kind) {
    case Kind::kText: return "a string";
    case Kind::kFloat: return "a number";
    case Kind::kInt64:
    case Kind::kInt: return "an integer";
    case Kind::kBool: return "a boolean";
    case Kind::kTime: return "an RFC 3339 time string";
    case Kind::kObjectID: return "an object id string";
    case Kind::kBytes: return "a Base64 string";
    case Kind::kRawJSONList:
    case Kind::kRecordList: return "an array";
    case Kind::kRecord:
    case Kind::kOptionalRecord: return "an object";
  }
  return "a value";
}

class Decoder {
 public:
  Decoder(std::string_view input, bool strict) : input_(input), strict_(strict) {}

  base::Status Value(const JsonValue& json, const FieldInfo& field, void* out) {
    using Type = JsonValue::Type;
    if (json.type == Type::kNull) return {};
    switch (field.kind) {
      case Kind::kText:
        if (json.type != Type::kString) return WrongType(json, field);
        *static_cast<std::string*>(out) = json.text;
        return {};
      case Kind::kFloat:
        if (!json.IsNumber()) return WrongType(json, field);
        *static_cast<double*>(out) = json.type == Type::kInteger  ? static_cast<double>(json.integer)
                                     : json.type == Type::kUnsigned ? static_cast<double>(json.unsigned_integer)
                                                                    : json.number;
        return {};
      case Kind::kInt64:
      case Kind::kInt:
        if (!json.IsNumber()) return WrongType(json, field);
        if (json.type != Type::kInteger) {
          const bool fraction = json.type == Type::kFloat &&
                                json.text.find_first_of(".eE") != std::string::npos;
          return Fault(fmt::format("number {} {}", Literal(json),
                                   fraction ? "is not an integer" : "is out of range"));
        }
        *static_cast<int64_t*>(out) = json.integer;
        return {};
      case Kind::kBool:
        if (json.type != Type::kBool) return WrongType(json, field);
        *static_cast<bool*>(out) = json.boolean;
        return {};
      case Kind::kTime: {
        if (json.type != Type::kString) return WrongType(json, field);
        auto time = base::Time::ParseRFC3339(json.text);
        if (!time) return Fault(time.error());
        *static_cast<base::Time*>(out) = *time;
        return {};
      }
      case Kind::kObjectID: {
        if (json.type != Type::kString) return WrongType(json, field);
        if (json.text.empty()) {
          *static_cast<base::ObjectID*>(out) = base::ObjectID();
          return {};
        }
        auto id = base::ObjectID::FromHex(json.text);
        if (!id) return Fault(id.error());
        *static_cast<base::ObjectID*>(out) = *id;
        return {};
      }
      case Kind::kBytes: {
        if (json.type != Type::kString) return WrongType(json, field);
        auto bytes = DecodeBase64(json.text);
        if (!bytes) return Fault(bytes.error());
        *static_cast<std::string*>(out) = std::move(*bytes);
        return {};
      }
      case Kind::kRawJSONList: {
        if (json.type != Type::kArray) return WrongType(json, field);
        field.list_clear(out);
        for (const JsonValue& item : json.items) {
          *static_cast<std::string*>(field.list_append(out)) =
              std::string(input_.substr(item.begin, item.end - item.begin));
        }
        return {};
      }
      case Kind::kRecord:
        if (json.type != Type::kObject) return WrongType(json, field);
        return Record(json, field.table(), out);
      case Kind::kRecordList: {
        if (json.type != Type::kArray) return WrongType(json, field);
        field.list_clear(out);
        const RecordTable& table = field.table();
        for (size_t i = 0; i < json.items.size(); ++i) {
          const JsonValue& item = json.items[i];
          void* element = field.list_append(out);
          if (item.type == Type::kNull) continue;
          const size_t mark = path_.size();
          path_ += fmt::format("[{}]", i);
          if (item.type != Type::kObject) {
            return Fault(fmt::format("expected an object, found {}", DescribeType(item.type)));
          }
          RETURN_IF_ERROR(Record(item, table, element));
          path_.resize(mark);
        }
        return {};
      }
      case Kind::kOptionalRecord:
        if (json.type != Type::kObject) return WrongType(json, field);
        return Record(json, field.table(), field.optional_emplace(out));
    }
    return {};
  }

 private:
  base::Status Record(const JsonValue& json, const RecordTable& table, void* record) {
    for (size_t i = 0; i < json.keys.size(); ++i) {
      const std::string& key = json.keys[i];
      const FieldInfo* field = Find(table, key);
      if (field == nullptr) {
        if (strict_) return Fault(fmt::format("unknown field \"{}\"", key));
        continue;
      }
      const size_t mark = path_.size();
      if (!path_.empty()) path_ += '.';
      path_ += field->json_key;
      RETURN_IF_ERROR(Value(json.items[i], *field, field->member(record)));
      path_.resize(mark);
    }
    return {};
  }

  static const FieldInfo* Find(const RecordTable& table, std::string_view key) {
    for (const FieldInfo& field : table.fields) {
      if (!field.json_key.empty() && field.json_key == key) return &field;
    }
    for (const FieldInfo& field : table.fields) {
      if (!field.json_key.empty() && base::EqualFold(field.json_key, key)) return &field;
    }
    return nullptr;
  }

  std::string_view Literal(const JsonValue& json) const {
    return input_.substr(json.begin, json.end - json.begin);
  }

  base::Status WrongType(const JsonValue& json, const FieldInfo& field) {
    return Fault(
        fmt::format("expected {}, found {}", Expected(field.kind), DescribeType(json.type)));
  }

  base::Status Fault(std::string message) {
    if (path_.empty()) return base::Fail(std::move(message));
    return base::Fail(fmt::format("invalid value for \"{}\": {}", path_, message));
  }
  base::Status Fault(base::Error cause) {
    if (path_.empty()) return base::Fail(std::move(cause));
    return base::Fail(base::Wrap(std::move(cause), fmt::format("invalid value for \"{}\"", path_)));
  }

  std::string_view input_;
  bool strict_;
  std::string path_;
};

}  // namespace

namespace detail {

void WriteJSONValue(JsonWriter& writer, const FieldInfo& how, const void* value) {
  switch (how.kind) {
    case Kind::kText: writer.String(*static_cast<const std::string*>(value)); return;
    case Kind::kFloat: writer.Number(*static_cast<const double*>(value)); return;
    case Kind::kInt64:
    case Kind::kInt: writer.Int(*static_cast<const int64_t*>(value)); return;
    case Kind::kBool: writer.Bool(*static_cast<const bool*>(value)); return;
    case Kind::kTime:
      writer.String(static_cast<const base::Time*>(value)->FormatRFC3339());
      return;
    case Kind::kObjectID: writer.String(static_cast<const base::ObjectID*>(value)->Hex()); return;
    case Kind::kBytes:
      writer.String(EncodeBase64(*static_cast<const std::string*>(value)));
      return;
    case Kind::kRawJSONList: {
      writer.BeginArray();
      const size_t count = how.list_size(value);
      for (size_t i = 0; i < count; ++i) {
        const auto& raw = *static_cast<const std::string*>(how.list_at(const_cast<void*>(value), i));
        writer.Raw(raw.empty() ? std::string_view("null") : std::string_view(raw));
      }
      writer.EndArray();
      return;
    }
    case Kind::kRecord: WriteRecord(writer, how.table(), value); return;
    case Kind::kRecordList: {
      writer.BeginArray();
      const RecordTable& table = how.table();
      const size_t count = how.list_size(value);
      for (size_t i = 0; i < count; ++i) {
        WriteRecord(writer, table, how.list_at(const_cast<void*>(value), i));
      }
      writer.EndArray();
      return;
    }
    case Kind::kOptionalRecord:
      if (const void* inner = how.optional_get(const_cast<void*>(value))) {
        WriteRecord(writer, how.table(), inner);
      } else {
        writer.Null();
      }
      return;
  }
}

base::Status DecodeJSONValue(std::string_view body, const FieldInfo& how, void* value,
                             bool strict) {
  ASSIGN_OR_RETURN(JsonValue json, ParseJSON(body, strict));
  Decoder decoder(body, strict);
  return decoder.Value(json, how, value);
}

}  // namespace detail

}  // namespace brivantelo::codec
