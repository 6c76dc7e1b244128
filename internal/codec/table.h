#pragma once

// Field tables: one per record type, listing in order each member's JSON key,
// stored key, value kind and omission rules. The generic JSON codec (json.h)
// and BSON codec (bson.h) read and write records only through these tables.
//
// A table is found by TableFor(Tag<T>): the domain records' tables are in
// tables.h; another layer gives its own type a table by declaring
//   const codec::RecordTable& TableFor(codec::Tag<MyType>);
// in MyType's namespace and defining it with the builders below:
//   static const codec::RecordTable table{"MyType", {
//       codec::Field<&MyType::Name>("name"),
//       codec::Field<&MyType::When>("when", "when", codec::kStoredOnlyWhenSet),
//   }};

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/object_id.h"
#include "internal/base/time.h"

namespace brivantelo::codec {

enum class Kind : uint8_t {
  kText,            // std::string: JSON string, stored string
  kFloat,           // double: JSON number, stored double
  kInt64,           // int64_t: JSON integer, stored 64-bit integer
  kInt,             // int64_t: JSON integer, stored 32-bit when it fits, else 64-bit
  kBool,            // bool
  kTime,            // base::Time: RFC 3339 text, stored UTC date in milliseconds
  kObjectID,        // base::ObjectID: 24 hex digits ("" for zero), stored object id
  kBytes,           // std::string of bytes: Base64 text, stored generic binary
  kRawJSONList,     // std::vector<std::string>: JSON values kept byte for byte
  kRecord,          // a nested record with its own table
  kRecordList,      // std::vector of records
  kOptionalRecord,  // std::optional of a record: stored null when absent
};

// Omission rules.
enum Rule : unsigned {
  // Left out of JSON when empty.
  kJSONOnlyWhenSet = 1u << 0,
  // Left out of the stored document when empty or zero (zero time and zero id
  // included).
  kStoredOnlyWhenSet = 1u << 1,
  // A list written to JSON as null, not [], when empty.
  kJSONNullWhenEmpty = 1u << 2,
  // A time written to JSON as its calendar date alone (base::Time::FormatDate).
  kJSONDate = 1u << 3,
  // A zero value written to JSON as "" (a date that is not set).
  kJSONEmptyTextWhenZero = 1u << 4,
};

struct RecordTable;

template <typename T>
struct Tag {};

struct FieldInfo {
  std::string_view json_key;    // empty: never written to or read from JSON
  std::string_view stored_key;  // empty: not part of the stored document
  Kind kind;
  unsigned rules = 0;
  void* (*member)(void* record) = nullptr;
  // For record kinds: the element's table.
  const RecordTable& (*table)() = nullptr;
  // For lists: element count, element access, append of a zero element, clear.
  size_t (*list_size)(const void* list) = nullptr;
  void* (*list_at)(void* list, size_t index) = nullptr;
  void* (*list_append)(void* list) = nullptr;
  void (*list_clear)(void* list) = nullptr;
  size_t element_size = 0;  // sizeof one element
  // For optional records: the value or null, and emplace of a zero value.
  void* (*optional_get)(void* optional) = nullptr;
  void* (*optional_emplace)(void* optional) = nullptr;
  // For text: what JSON writes for the value, where an answer shows only the
  // values the rules know; reading keeps the text as it is.
  std::string_view (*json_text)(std::string_view value) = nullptr;

  const void* MemberOf(const void* record) const { return member(const_cast<void*>(record)); }
};

struct RecordTable {
  std::string_view name;
  std::vector<FieldInfo> fields;
};

// A JSON form of records of type T other than TableFor's, such as an answer
// that leaves out or writes differently some of the record's fields; used as
// AppendJSON(writer, value, form).
template <typename T>
struct Form {
  const RecordTable& (*table)();
};

namespace detail {

template <auto P>
struct MemberTraits;
template <typename R, typename M, M R::*P>
struct MemberTraits<P> {
  using Record = R;
  using Type = M;
  static void* Get(void* record) { return &(static_cast<R*>(record)->*P); }
};

template <typename T>
struct IsVector : std::false_type {};
template <typename E>
struct IsVector<std::vector<E>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename E>
struct IsOptional<std::optional<E>> : std::true_type {};

template <typename T>
const RecordTable& TableThunk() {
  return TableFor(Tag<T>{});
}

template <typename E>
void SetListOps(FieldInfo& field) {
  using List = std::vector<E>;
  field.list_size = [](const void* list) { return static_cast<const List*>(list)->size(); };
  field.list_at = [](void* list, size_t index) -> void* {
    return &(*static_cast<List*>(list))[index];
  };
  field.list_append = [](void* list) -> void* { return &static_cast<List*>(list)->emplace_back(); };
  field.list_clear = [](void* list) { static_cast<List*>(list)->clear(); };
  field.element_size = sizeof(E);
}

// The field description of a value of type M (a member, or a whole body).
template <typename M>
FieldInfo Describe() {
  FieldInfo field{.kind = Kind::kText};
  if constexpr (std::is_same_v<M, std::string>) {
    field.kind = Kind::kText;
  } else if constexpr (std::is_same_v<M, double>) {
    field.kind = Kind::kFloat;
  } else if constexpr (std::is_same_v<M, int64_t>) {
    field.kind = Kind::kInt64;
  } else if constexpr (std::is_same_v<M, bool>) {
    field.kind = Kind::kBool;
  } else if constexpr (std::is_same_v<M, base::Time>) {
    field.kind = Kind::kTime;
  } else if constexpr (std::is_same_v<M, base::ObjectID>) {
    field.kind = Kind::kObjectID;
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    field.kind = Kind::kRawJSONList;
    SetListOps<std::string>(field);
  } else if constexpr (IsVector<M>::value) {
    using E = typename M::value_type;
    static_assert(std::is_class_v<E>, "lists hold records");
    field.kind = Kind::kRecordList;
    field.table = &TableThunk<E>;
    SetListOps<E>(field);
  } else if constexpr (IsOptional<M>::value) {
    using E = typename M::value_type;
    field.kind = Kind::kOptionalRecord;
    field.table = &TableThunk<E>;
    field.optional_get = [](void* optional) -> void* {
      auto* value = static_cast<std::optional<E>*>(optional);
      return value->has_value() ? &**value : nullptr;
    };
    field.optional_emplace = [](void* optional) -> void* {
      return &static_cast<std::optional<E>*>(optional)->emplace();
    };
  } else {
    static_assert(std::is_class_v<M>, "no field kind for this member type");
    field.kind = Kind::kRecord;
    field.table = &TableThunk<M>;
  }
  return field;
}

// JSON keys are written without escaping (JsonWriter::PlainKey), so a key
// that would need it is refused when its table is made.
inline void CheckPlainKey(std::string_view key) {
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      throw std::logic_error("a JSON key of a field table needs escaping");
    }
  }
}

template <auto P>
FieldInfo MakeField(std::string_view json_key, std::string_view stored_key, unsigned rules) {
  CheckPlainKey(json_key);
  using Traits = MemberTraits<P>;
  FieldInfo field = Describe<typename Traits::Type>();
  field.json_key = json_key;
  field.stored_key = stored_key;
  field.rules = rules;
  field.member = &Traits::Get;
  return field;
}

}  // namespace detail

// A member with its JSON key and stored key; the kind follows from its type
// (std::string is text, int64_t is a 64-bit integer).
template <auto P>
FieldInfo Field(std::string_view json_key, std::string_view stored_key, unsigned rules = 0) {
  return detail::MakeField<P>(json_key, stored_key, rules);
}
// The same key in JSON and in the stored document.
template <auto P>
FieldInfo Field(std::string_view key, unsigned rules = 0) {
  return detail::MakeField<P>(key, key, rules);
}
// Not in JSON: never written to JSON and ignored on input.
template <auto P>
FieldInfo StoredOnly(std::string_view stored_key, unsigned rules = 0) {
  return detail::MakeField<P>({}, stored_key, rules);
}
// Not part of the stored document.
template <auto P>
FieldInfo JSONOnly(std::string_view json_key, unsigned rules = 0) {
  return detail::MakeField<P>(json_key, {}, rules);
}
// An int64_t stored as a 32-bit integer when the value fits.
template <auto P>
FieldInfo IntField(std::string_view json_key, std::string_view stored_key, unsigned rules = 0) {
  static_assert(std::is_same_v<typename detail::MemberTraits<P>::Type, int64_t>);
  FieldInfo field = detail::MakeField<P>(json_key, stored_key, rules);
  field.kind = Kind::kInt;
  return field;
}
// A std::string of bytes: Base64 in JSON, binary when stored.
template <auto P>
FieldInfo BytesField(std::string_view json_key, std::string_view stored_key, unsigned rules = 0) {
  static_assert(std::is_same_v<typename detail::MemberTraits<P>::Type, std::string>);
  FieldInfo field = detail::MakeField<P>(json_key, stored_key, rules);
  field.kind = Kind::kBytes;
  return field;
}

// A text whose JSON form is `json_text` of the value (see FieldInfo).
template <auto P>
FieldInfo MappedText(std::string_view json_key, std::string_view stored_key,
                     std::string_view (*json_text)(std::string_view), unsigned rules = 0) {
  static_assert(std::is_same_v<typename detail::MemberTraits<P>::Type, std::string>);
  FieldInfo field = detail::MakeField<P>(json_key, stored_key, rules);
  field.json_text = json_text;
  return field;
}
// A record, optional record or list of records of type E written in `form`
// in place of E's own table.
template <auto P, typename E>
FieldInfo InForm(std::string_view json_key, std::string_view stored_key, Form<E> form,
                 unsigned rules = 0) {
  using M = typename detail::MemberTraits<P>::Type;
  static_assert(std::is_same_v<M, E> || std::is_same_v<M, std::optional<E>> ||
                    std::is_same_v<M, std::vector<E>>,
                "the form is of another type");
  FieldInfo field = detail::MakeField<P>(json_key, stored_key, rules);
  field.table = form.table;
  return field;
}

}  // namespace brivantelo::codec
