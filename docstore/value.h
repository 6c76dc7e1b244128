#pragma once

// An in-memory BSON value tree. Documents keep their field order; they are
// parsed from and written back to BSON bytes with libbson's reader and our own
// writer. Every function here is reentrant; values are plain data.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brivantelo::docstore {

enum class Type : uint8_t {
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBool = 0x08,
  kDate = 0x09,
  kNull = 0x0A,
  kRegex = 0x0B,
  kDbPointer = 0x0C,
  kCode = 0x0D,
  kSymbol = 0x0E,
  kCodeWithScope = 0x0F,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kDecimal128 = 0x13,
  kMinKey = 0xFF,
  kMaxKey = 0x7F,
};

struct Field;

struct Value {
  Type type = Type::kNull;
  // An array of a reply (a cursor's batch) held as its BSON bytes (in s, arr
  // empty): written out unchanged, never decoded. Only replies carry it;
  // comparison and text see an empty array.
  bool raw = false;
  // Int32, Int64, Bool (0/1), Date (ms), Timestamp (t << 32 | i), Binary subtype.
  int64_t i = 0;
  double d = 0;
  // String, Symbol, Code, Regex pattern, Binary bytes, ObjectId (12 bytes),
  // Decimal128 (16 bytes), DBPointer namespace, CodeWithScope code.
  std::string s;
  // Regex options, DBPointer id (12 bytes), CodeWithScope scope (raw BSON).
  std::string s2;
  std::vector<Field> doc;  // kDocument
  std::vector<Value> arr;  // kArray

  static Value Null();
  static Value Int32(int32_t v);
  static Value Int64(int64_t v);
  static Value Double(double v);
  static Value Bool(bool v);
  static Value String(std::string v);
  static Value Date(int64_t ms);
  static Value ObjectId(std::string bytes12);
  static Value Doc(std::vector<Field> fields);
  static Value Arr(std::vector<Value> items);
  static Value RawArr(std::string bson);

  bool IsNumber() const {
    return type == Type::kDouble || type == Type::kInt32 || type == Type::kInt64 ||
           type == Type::kDecimal128;
  }
  bool IsDoc() const { return type == Type::kDocument; }
  bool IsArray() const { return type == Type::kArray; }
  bool IsString() const { return type == Type::kString; }
  // Numbers as a double (Decimal128 through its text); 0 for other types.
  double AsDouble() const;
  // Integral numbers and integral doubles within int64; false otherwise.
  bool AsInt64(int64_t* out) const;
  // The truth of a value as MongoDB reads flags: false, 0, null and missing are false.
  bool Truthy() const;
};

struct Field {
  std::string key;
  Value value;
};

using Document = std::vector<Field>;

inline Value Value::Null() { return {}; }
inline Value Value::Int32(int32_t v) { return {.type = Type::kInt32, .i = v}; }
inline Value Value::Int64(int64_t v) { return {.type = Type::kInt64, .i = v}; }
inline Value Value::Double(double v) { return {.type = Type::kDouble, .d = v}; }
inline Value Value::Bool(bool v) { return {.type = Type::kBool, .i = v ? 1 : 0}; }
inline Value Value::String(std::string v) { return {.type = Type::kString, .s = std::move(v)}; }
inline Value Value::Date(int64_t ms) { return {.type = Type::kDate, .i = ms}; }
inline Value Value::ObjectId(std::string bytes12) {
  return {.type = Type::kObjectId, .s = std::move(bytes12)};
}
inline Value Value::Doc(std::vector<Field> fields) {
  return {.type = Type::kDocument, .doc = std::move(fields)};
}
inline Value Value::RawArr(std::string bson) {
  return {.type = Type::kArray, .raw = true, .s = std::move(bson)};
}
inline Value Value::Arr(std::vector<Value> items) {
  return {.type = Type::kArray, .arr = std::move(items)};
}

// Field lookup by exact name; nullptr when absent.
const Value* Find(const Document& doc, std::string_view key);
Value* FindMut(Document& doc, std::string_view key);
// Replaces the value of an existing field in place or appends a new field.
void Put(Document& doc, std::string_view key, Value value);
bool Erase(Document& doc, std::string_view key);

// Nesting allowed when reading BSON; deeper input is refused rather than
// recursed into.
inline constexpr int kMaxNesting = 180;

// Parses one BSON document occupying exactly `len` bytes. On failure returns
// false and says why in *error.
bool ParseBson(const uint8_t* data, size_t len, Document* out, std::string* error);
// The value of a document's one field when it is named `key` and the
// document is well formed; false otherwise.
bool ParseOnlyField(const uint8_t* data, size_t len, std::string_view key, Value* out);
// Like ParseBson, keeping only the top-level fields named in `keys` (their
// values whole), or with `except` all but those; the rest is checked only as
// far as skipping it requires. Without `except` (and with fewer than 64
// keys) the fields after the first occurrence of every key are not read.
bool ParseBsonFields(const uint8_t* data, size_t len, const std::vector<std::string>& keys,
                     Document* out, std::string* error, bool except = false);
// Appends the BSON encoding of doc to *out.
void AppendBson(const Document& doc, std::string* out);
std::string ToBson(const Document& doc);
// Size of the BSON encoding without building it.
size_t BsonSize(const Document& doc);

// Relaxed JSON-like text of a value, for error messages.
std::string ToText(const Value& v);

// Rank of a type in the comparison order shared by sorting and matching;
// all numbers share one rank.
int TypeRank(Type t);

class Collation;
// Three-way comparison in BSON order; strings through the collation when given.
int Compare(const Value& a, const Value& b, const Collation* collation = nullptr);
int CompareDocs(const Document& a, const Document& b, const Collation* collation = nullptr);

// A new ObjectId value.
Value NewObjectId();

}  // namespace brivantelo::docstore
