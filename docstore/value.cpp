/*
 * Converts BSON bytes to a tree of values and back, and gives those values lookup, ordering and
 * text. Reading walks the bytes with a libbson iterator: ParseIter collects fields and ParseValue
 * decodes one value, each calling the other for embedded documents and arrays. Writing mirrors
 * this with AppendBson, AppendElement and AppendValue, while BsonSize adds up the same layout
 * without producing bytes, so a change to how a type is written must be made in both. Comparison
 * ranks the types first and looks at contents only within one rank. No function keeps state
 * between calls; results go to the return value or the caller's output objects.
 */
#include "docstore/value.h"

#include <bson/bson.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include "docstore/collation.h"
#include "docstore/numbers.h"

namespace brivantelo::docstore {

// Int64 values beyond 2^53 lose precision here: 9007199254740993 comes back as 9007199254740992.
// Code that needs the exact integer should use AsInt64.
double Value::AsDouble() const {
  switch (type) {
    case Type::kDouble:
      return d;
    case Type::kInt32:
    case Type::kInt64:
      return static_cast<double>(i);
    case Type::kDecimal128:
      return DecimalToDouble(*this);
    default:
      return 0;
  }
}

bool Value::AsInt64(int64_t* out) const {
  if (type == Type::kInt32 || type == Type::kInt64) {
    *out = i;
    return true;
  }
  if (type == Type::kDecimal128) return DecimalToInt64(*this, out);
  if (type == Type::kDouble) {
    double v = d;
    // The bound of 9.2e18 lies a little inside the int64 limit of about 9.223e18, so the cast
    // below cannot overflow. NaN and infinities fail isfinite, and 2.5 fails the trunc test. On a
    // refused double *out is left as it was.
    if (std::isfinite(v) && v == std::trunc(v) && v >= -9.2e18 && v <= 9.2e18) {
      *out = static_cast<int64_t>(v);
      return true;
    }
  }
  return false;
}

// Types outside the listed cases count as true whatever they hold, so an empty string, an empty
// array and an empty document are all true.
bool Value::Truthy() const {
  switch (type) {
    case Type::kBool:
      return i != 0;
    case Type::kNull:
    case Type::kUndefined:
      return false;
    case Type::kInt32:
    case Type::kInt64:
      return i != 0;
    case Type::kDouble:
    case Type::kDecimal128:
      return !IsZero(*this);
    default:
      return true;
  }
}

// Linear scan that returns the first match when a key occurs twice. The pointer refers into doc
// and is invalidated by whatever reallocates or shifts its fields, such as Put appending or Erase.
const Value* Find(const Document& doc, std::string_view key) {
  for (const auto& f : doc) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

Value* FindMut(Document& doc, std::string_view key) {
  for (auto& f : doc) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

// An existing field keeps its position, which matters because field order is part of a document's
// encoding and comparison. With duplicate keys only the first is replaced.
void Put(Document& doc, std::string_view key, Value value) {
  if (Value* existing = FindMut(doc, key)) {
    *existing = std::move(value);
    return;
  }
  doc.push_back(Field{std::string(key), std::move(value)});
}

// Removes the first match only; a later duplicate stays and becomes what Find returns. The order
// of the remaining fields is kept.
bool Erase(Document& doc, std::string_view key) {
  auto it = std::find_if(doc.begin(), doc.end(), [&](const Field& f) { return f.key == key; });
  if (it == doc.end()) return false;
  doc.erase(it);
  return true;
}

namespace {

bool ParseIter(bson_iter_t* it, Document* out, int depth, std::string* error);

// Reads an array as a document, then drops the keys, so elements are numbered by position alone.
// An array stored with keys "5" and "9" is written back by AppendArray with keys "0" and "1".
bool ParseArrayIter(bson_iter_t* it, std::vector<Value>* out, int depth, std::string* error) {
  Document fields;
  if (!ParseIter(it, &fields, depth, error)) return false;
  out->reserve(fields.size());
  for (auto& f : fields) out->push_back(std::move(f.value));
  return true;
}

// Decodes the value under the iterator. Only the members its type uses are set, and children are
// appended to doc or arr, so v must arrive with those two empty. On failure v may be partly filled
// and *error says why.
bool ParseValue(bson_iter_t* it, Value* v, int depth, std::string* error) {
  // The enumerators of Type equal the BSON type bytes, which is what allows this cast and the
  // reverse one in AppendElement.
  v->type = static_cast<Type>(bson_iter_type(it));
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      v->d = bson_iter_double(it);
      return true;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* text = bson_iter_type(it) == BSON_TYPE_UTF8     ? bson_iter_utf8(it, &len)
                         : bson_iter_type(it) == BSON_TYPE_SYMBOL ? bson_iter_symbol(it, &len)
                                                                  : bson_iter_code(it, &len);
      if (text == nullptr) {
        *error = "invalid string";
        return false;
      }
      // The explicit length keeps NUL bytes inside the text, which BSON strings may contain.
      v->s.assign(text, len);
      return true;
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      // Checked before descending, so input cannot drive the recursion deeper than the limit.
      // Top-level values have depth 0, so 180 levels below the outer document are read and the
      // next one is refused.
      if (depth >= kMaxNesting) {
        *error = "BSON nesting too deep";
        return false;
      }
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) {
        *error = "invalid embedded document";
        return false;
      }
      if (v->type == Type::kDocument) return ParseIter(&child, &v->doc, depth + 1, error);
      return ParseArrayIter(&child, &v->arr, depth + 1, error);
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* bytes = nullptr;
      bson_iter_binary(it, &subtype, &len, &bytes);
      v->i = subtype;
      if (bytes != nullptr) v->s.assign(reinterpret_cast<const char*>(bytes), len);
      return true;
    }
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_NULL:
    case BSON_TYPE_MINKEY:
    case BSON_TYPE_MAXKEY:
      return true;
    case BSON_TYPE_OID:
      v->s.assign(reinterpret_cast<const char*>(bson_iter_oid(it)->bytes), 12);
      return true;
    case BSON_TYPE_BOOL:
      v->i = bson_iter_bool(it) ? 1 : 0;
      return true;
    case BSON_TYPE_DATE_TIME:
      v->i = bson_iter_date_time(it);
      return true;
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      if (pattern == nullptr) {
        *error = "invalid regex";
        return false;
      }
      // Pattern and options are NUL-terminated in BSON and cannot contain a NUL, so plain C-string
      // assignment loses nothing.
      v->s = pattern;
      v->s2 = options != nullptr ? options : "";
      return true;
    }
    case BSON_TYPE_DBPOINTER: {
      uint32_t len = 0;
      const char* coll = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(it, &len, &coll, &oid);
      if (coll == nullptr || oid == nullptr) {
        *error = "invalid dbpointer";
        return false;
      }
      v->s.assign(coll, len);
      v->s2.assign(reinterpret_cast<const char*>(oid->bytes), 12);
      return true;
    }
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t len = 0;
      uint32_t scope_len = 0;
      const uint8_t* scope = nullptr;
      const char* code = bson_iter_codewscope(it, &len, &scope_len, &scope);
      if (code == nullptr || scope == nullptr) {
        *error = "invalid code with scope";
        return false;
      }
      v->s.assign(code, len);
      v->s2.assign(reinterpret_cast<const char*>(scope), scope_len);
      return true;
    }
    case BSON_TYPE_INT32:
      v->i = bson_iter_int32(it);
      return true;
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0;
      uint32_t inc = 0;
      bson_iter_timestamp(it, &t, &inc);
      // The seconds are widened before the shift, since shifting a 32-bit value by 32 is
      // undefined. For t = 1 and inc = 2 the result is 4294967298.
      v->i = static_cast<int64_t>((static_cast<uint64_t>(t) << 32) | inc);
      return true;
    }
    case BSON_TYPE_INT64:
      v->i = bson_iter_int64(it);
      return true;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(it, &dec);
      v->s.resize(16);
      // Low half first, the order BSON uses on the wire, so AppendValue can write the 16 bytes as
      // they stand.
      std::memcpy(v->s.data(), &dec.low, 8);
      std::memcpy(v->s.data() + 8, &dec.high, 8);
      return true;
    }
    default:
      *error = "unknown BSON type " + std::to_string(static_cast<int>(bson_iter_type(it)));
      return false;
  }
}

// Appends the fields to *out without clearing it. After a failure *out still holds the fields read
// before the bad one.
bool ParseIter(bson_iter_t* it, Document* out, int depth, std::string* error) {
  while (bson_iter_next(it)) {
    Field f;
    uint32_t key_len = bson_iter_key_len(it);
    f.key.assign(bson_iter_key(it), key_len);
    if (!ParseValue(it, &f.value, depth, error)) return false;
    out->push_back(std::move(f));
  }
  // bson_iter_next returns false both at the end and on corrupt data, and only err_off tells them
  // apart. For an embedded document the offset counts from the start of that document, not of the
  // whole input.
  if (it->err_off != 0) {
    *error = "corrupt BSON at offset " + std::to_string(it->err_off);
    return false;
  }
  return true;
}

void PutI32(std::string* out, int32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);  // little-endian host (x86-64, arm64)
  out->append(b, 4);
}
void PutI64(std::string* out, int64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out->append(b, 8);
}

void AppendArray(const std::vector<Value>& arr, std::string* out);

// Writes only the payload; the type byte and key come from AppendElement. Every length added here
// must agree with ValueSize.
void AppendValue(const Value& v, std::string* out) {
  switch (v.type) {
    case Type::kDouble: {
      char b[8];
      std::memcpy(b, &v.d, 8);
      out->append(b, 8);
      return;
    }
    case Type::kString:
    case Type::kSymbol:
    case Type::kCode:
      // The BSON string length counts the trailing NUL: "abc" is written as length 4, then the
      // three letters and a zero byte.
      PutI32(out, static_cast<int32_t>(v.s.size() + 1));
      out->append(v.s);
      out->push_back('\0');
      return;
    case Type::kDocument:
      AppendBson(v.doc, out);
      return;
    case Type::kArray:
      // A raw array already holds its own length prefix and terminator, so its bytes go out as
      // they are.
      if (v.raw) {
        out->append(v.s);
      } else {
        AppendArray(v.arr, out);
      }
      return;
    case Type::kBinary:
      PutI32(out, static_cast<int32_t>(v.s.size()));
      out->push_back(static_cast<char>(v.i));
      out->append(v.s);
      return;
    case Type::kUndefined:
    case Type::kNull:
    case Type::kMinKey:
    case Type::kMaxKey:
      return;
    case Type::kObjectId:
      out->append(v.s.data(), 12);
      return;
    case Type::kBool:
      out->push_back(v.i != 0 ? 1 : 0);
      return;
    case Type::kDate:
    case Type::kTimestamp:
    case Type::kInt64:
      PutI64(out, v.i);
      return;
    case Type::kRegex:
      out->append(v.s);
      out->push_back('\0');
      out->append(v.s2);
      out->push_back('\0');
      return;
    case Type::kDbPointer:
      PutI32(out, static_cast<int32_t>(v.s.size() + 1));
      out->append(v.s);
      out->push_back('\0');
      out->append(v.s2.data(), 12);
      return;
    case Type::kCodeWithScope:
      // The total length includes its own four bytes. Code "x" with an empty 5-byte scope gives 4
      // + 4 + 1 + 1 + 5 = 15, followed by the string length 2.
      PutI32(out, static_cast<int32_t>(4 + 4 + v.s.size() + 1 + v.s2.size()));
      PutI32(out, static_cast<int32_t>(v.s.size() + 1));
      out->append(v.s);
      out->push_back('\0');
      out->append(v.s2);
      return;
    case Type::kInt32:
      PutI32(out, static_cast<int32_t>(v.i));
      return;
    case Type::kDecimal128:
      out->append(v.s.data(), 16);
      return;
  }
}

void AppendElement(std::string_view key, const Value& v, std::string* out) {
  out->push_back(static_cast<char>(v.type));
  out->append(key);
  out->push_back('\0');
  AppendValue(v, out);
}

void AppendArray(const std::vector<Value>& arr, std::string* out) {
  // Works as AppendBson does: a zero length is written first and patched once the end is known.
  // The position is kept as an offset because appending may move the buffer.
  size_t start = out->size();
  PutI32(out, 0);
  char key[24];
  for (size_t n = 0; n < arr.size(); ++n) {
    auto res = std::to_chars(key, key + sizeof key, n);
    AppendElement(std::string_view(key, static_cast<size_t>(res.ptr - key)), arr[n], out);
  }
  out->push_back('\0');
  int32_t len = static_cast<int32_t>(out->size() - start);
  std::memcpy(out->data() + start, &len, 4);
}

// Length of an array index as a decimal key: 0 gives 1, 10 gives 2, 105 gives 3. ArraySize uses it
// to size keys without formatting them.
size_t DigitCount(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

size_t ValueSize(const Value& v);

size_t ArraySize(const std::vector<Value>& arr) {
  // Four length bytes and the terminator; each element then adds a type byte, its key, a NUL and
  // the value. An array of one Int32 takes 5 + 1 + 1 + 1 + 4 = 12 bytes.
  size_t total = 5;
  for (size_t n = 0; n < arr.size(); ++n) total += 1 + DigitCount(n) + 1 + ValueSize(arr[n]);
  return total;
}

size_t ValueSize(const Value& v) {
  switch (v.type) {
    case Type::kDouble:
    case Type::kDate:
    case Type::kTimestamp:
    case Type::kInt64:
      return 8;
    case Type::kString:
    case Type::kSymbol:
    case Type::kCode:
      return 4 + v.s.size() + 1;
    case Type::kDocument:
      return BsonSize(v.doc);
    case Type::kArray:
      return v.raw ? v.s.size() : ArraySize(v.arr);
    case Type::kBinary:
      return 5 + v.s.size();
    case Type::kObjectId:
      return 12;
    case Type::kBool:
      return 1;
    case Type::kRegex:
      return v.s.size() + v.s2.size() + 2;
    case Type::kDbPointer:
      return 4 + v.s.size() + 1 + 12;
    case Type::kCodeWithScope:
      return 8 + v.s.size() + 1 + v.s2.size();
    case Type::kInt32:
      return 4;
    case Type::kDecimal128:
      return 16;
    // Null, undefined, MinKey and MaxKey have no payload; their type byte says everything.
    default:
      return 0;
  }
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// string_view compares chars as unsigned bytes, so bytes from 0x80 up sort after ASCII. Sign
// reduces the result to -1, 0 or 1.
int CompareBytes(std::string_view a, std::string_view b) { return Sign(a.compare(b)); }

// to_chars without a precision gives the shortest text that reads back to the same double, which
// fits in 32 bytes. A whole double such as 5.0 prints as 5, just like an integer.
void AppendDouble(double d, std::string* out) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  out->append(buf, static_cast<size_t>(res.ptr - buf));
}

// Text for people, not for parsing back: quotes inside strings are not escaped. Types without a
// case of their own, such as Binary and Timestamp, print as their type number, for example <type
// 5>.
void AppendText(const Value& v, std::string* out) {
  switch (v.type) {
    case Type::kDouble:
      AppendDouble(v.d, out);
      return;
    case Type::kInt32:
      out->append(std::to_string(v.i));
      return;
    case Type::kInt64:
      out->append(std::to_string(v.i));
      return;
    case Type::kDecimal128:
      out->append("Decimal128(\"");
      out->append(DecimalToString(v));
      out->append("\")");
      return;
    case Type::kString:
    case Type::kSymbol:
    case Type::kCode:
      out->push_back('"');
      out->append(v.s);
      out->push_back('"');
      return;
    case Type::kBool:
      out->append(v.i != 0 ? "true" : "false");
      return;
    case Type::kNull:
      out->append("null");
      return;
    case Type::kUndefined:
      out->append("undefined");
      return;
    case Type::kMinKey:
      out->append("MinKey");
      return;
    case Type::kMaxKey:
      out->append("MaxKey");
      return;
    case Type::kDate:
      out->append("new Date(");
      out->append(std::to_string(v.i));
      out->push_back(')');
      return;
    case Type::kObjectId: {
      std::string hex;
      static constexpr char kHex[] = "0123456789abcdef";
      for (unsigned char c : v.s) {
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 15]);
      }
      out->append("ObjectId('");
      out->append(hex);
      out->append("')");
      return;
    }
    case Type::kRegex:
      out->push_back('/');
      out->append(v.s);
      out->push_back('/');
      out->append(v.s2);
      return;
    case Type::kDocument: {
      out->append("{ ");
      bool first = true;
      for (const auto& f : v.doc) {
        if (!first) out->append(", ");
        first = false;
        out->append(f.key);
        out->append(": ");
        AppendText(f.value, out);
      }
      // The opening already ended in a space, so an empty document reads "{ }" and not "{  }".
      // Arrays do the same.
      out->append(first ? "}" : " }");
      return;
    }
    case Type::kArray: {
      out->append("[ ");
      for (size_t n = 0; n < v.arr.size(); ++n) {
        if (n > 0) out->append(", ");
        AppendText(v.arr[n], out);
      }
      out->append(v.arr.empty() ? "]" : " ]");
      return;
    }
    default:
      out->append("<type ");
      out->append(std::to_string(static_cast<int>(v.type)));
      out->push_back('>');
      return;
  }
}

}  // namespace

bool ParseBson(const uint8_t* data, size_t len, Document* out, std::string* error) {
  // Five bytes is the smallest document: a 4-byte length and the terminator. This check must come
  // first, as the code below reads the first four bytes and the last one.
  if (len < 5) {
    *error = "BSON document too short";
    return false;
  }
  int32_t declared = 0;
  std::memcpy(&declared, data, 4);
  // A negative length is caught by the first test, before the cast to size_t could turn it into a
  // huge number.
  if (declared < 5 || static_cast<size_t>(declared) != len || data[len - 1] != 0) {
    *error = "BSON document length does not match";
    return false;
  }
  bson_t b;
  if (!bson_init_static(&b, data, len)) {
    *error = "invalid BSON document";
    return false;
  }
  bson_iter_t it;
  if (!bson_iter_init(&it, &b)) {
    *error = "invalid BSON document";
    return false;
  }
  // ParseIter appends, so old contents must go first. The failures above return before this point
  // and leave *out unchanged.
  out->clear();
  return ParseIter(&it, out, 0, error);
}

bool ParseOnlyField(const uint8_t* data, size_t len, std::string_view key, Value* out) {
  bson_iter_t it;
  std::string error;
  // The key is compared before the value is decoded, so a document with another first field costs
  // little and leaves *out untouched.
  if (!bson_iter_init_from_data(&it, data, len) || !bson_iter_next(&it) ||
      std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)) != key ||
      !ParseValue(&it, out, 0, &error)) {
    return false;
  }
  // A second field makes the result false, and so does corruption, which ends the iteration too
  // but sets err_off. *out may already have been written in both cases.
  return !bson_iter_next(&it) && it.err_off == 0;
}

bool ParseBsonFields(const uint8_t* data, size_t len, const std::vector<std::string>& keys,
                     Document* out, std::string* error, bool except) {
  bson_t b;
  if (len < 5 || !bson_init_static(&b, data, len)) {
    *error = "invalid BSON document";
    return false;
  }
  bson_iter_t it;
  if (!bson_iter_init(&it, &b)) {
    *error = "invalid BSON document";
    return false;
  }
  // A scan parses every document into the same one: fields already there are
  // overwritten, so that their strings keep their buffers.
  size_t used = 0;
  // Once every wanted field was found the rest is not read: a filter on the
  // first fields of large documents skips their bulk.
  uint64_t missing = !except && keys.size() < 64 ? (uint64_t{1} << keys.size()) - 1 : 0;
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    auto wanted = std::find(keys.begin(), keys.end(), key);
    // Without except this skips keys not in the list; with except it skips those that are.
    // Repeated fields in the document are kept as often as they occur until the scan stops.
    if ((wanted == keys.end()) != except) continue;
    bool last = false;
    if (missing != 0) {
      // One bit per entry of keys. With three keys missing starts as 111 in binary, and meeting
      // the second leaves 101. An entry listed twice keeps its second bit set, because find
      // returns the first, and then the whole document is read.
      missing &= ~(uint64_t{1} << (wanted - keys.begin()));
      last = missing == 0;
    }
    if (used == out->size()) out->emplace_back();
    Field& f = (*out)[used];
    f.key.assign(key);
    Value& v = f.value;
    // A reused slot still holds the previous document's value, and ParseValue appends to doc and
    // arr. Without the clearing, [1, 2] followed by [3] would read as [1, 2, 3].
    v.i = 0;
    v.d = 0;
    v.s.clear();
    v.s2.clear();
    v.doc.clear();
    v.arr.clear();
    if (!ParseValue(&it, &v, 0, error)) {
      // Drops the half-read field as well as leftovers from an earlier document, so only complete
      // fields remain.
      out->resize(used);
      return false;
    }
    ++used;
    if (last) break;
  }
  // Cuts off fields left from an earlier document that had more matches than this one.
  out->resize(used);
  if (it.err_off != 0) {
    *error = "corrupt BSON at offset " + std::to_string(it.err_off);
    return false;
  }
  return true;
}

void AppendBson(const Document& doc, std::string* out) {
  // *out may already hold bytes, as it does for every embedded document, so the length is measured
  // from here and patched in at this offset.
  size_t start = out->size();
  PutI32(out, 0);
  for (const auto& f : doc) AppendElement(f.key, f.value, out);
  out->push_back('\0');
  int32_t len = static_cast<int32_t>(out->size() - start);
  std::memcpy(out->data() + start, &len, 4);
}

std::string ToBson(const Document& doc) {
  std::string out;
  // The size is computed up front so that the buffer is allocated once instead of growing during
  // the write.
  out.reserve(BsonSize(doc));
  AppendBson(doc, &out);
  return out;
}

size_t BsonSize(const Document& doc) {
  // Same layout as AppendBson: { a: Int32 } takes 5 + 1 + 1 + 1 + 4 = 12 bytes, counting length,
  // terminator, type byte, key and its NUL.
  size_t total = 5;
  for (const auto& f : doc) total += 1 + f.key.size() + 1 + ValueSize(f.value);
  return total;
}

std::string ToText(const Value& v) {
  std::string out;
  AppendText(v, &out);
  return out;
}

// Strings and symbols share a rank and so can compare equal, while undefined and null have
// separate ranks and never do. Types given a common rank must also share a case in Compare, which
// switches on the first operand's type alone.
int TypeRank(Type t) {
  switch (t) {
    case Type::kMinKey:
      return 1;
    case Type::kUndefined:
      return 2;
    case Type::kNull:
      return 3;
    case Type::kDouble:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kDecimal128:
      return 10;
    case Type::kString:
    case Type::kSymbol:
      return 15;
    case Type::kDocument:
      return 20;
    case Type::kArray:
      return 25;
    case Type::kBinary:
      return 30;
    case Type::kObjectId:
      return 35;
    case Type::kBool:
      return 40;
    case Type::kDate:
      return 45;
    case Type::kTimestamp:
      return 47;
    case Type::kRegex:
      return 50;
    case Type::kDbPointer:
      return 55;
    case Type::kCode:
      return 60;
    case Type::kCodeWithScope:
      return 65;
    case Type::kMaxKey:
      return 127;
  }
  return 0;
}

int Compare(const Value& a, const Value& b, const Collation* collation) {
  int ra = TypeRank(a.type);
  int rb = TypeRank(b.type);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a.type) {
    case Type::kDouble:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kDecimal128:
      return CompareNumbers(a, b);
    case Type::kString:
    case Type::kSymbol:
      return collation != nullptr ? collation->Compare(a.s, b.s) : CompareBytes(a.s, b.s);
    case Type::kDocument:
      return CompareDocs(a.doc, b.doc, collation);
    case Type::kArray: {
      // The first differing element decides; if one array is a prefix of the other, the shorter
      // sorts first. So [1, 3] comes after [1, 2, 9], and [1, 2] before [1, 2, 0].
      size_t n = std::min(a.arr.size(), b.arr.size());
      for (size_t k = 0; k < n; ++k) {
        int c = Compare(a.arr[k], b.arr[k], collation);
        if (c != 0) return c;
      }
      return a.arr.size() < b.arr.size() ? -1 : (a.arr.size() > b.arr.size() ? 1 : 0);
    }
    case Type::kBinary:
      // Binary data sorts by length, then subtype, then content, so a longer value comes after a
      // shorter one whatever its bytes are.
      if (a.s.size() != b.s.size()) return a.s.size() < b.s.size() ? -1 : 1;
      if (a.i != b.i) return a.i < b.i ? -1 : 1;
      return CompareBytes(a.s, b.s);
    case Type::kObjectId:
    case Type::kCode:
      return CompareBytes(a.s, b.s);
    case Type::kBool:
    case Type::kDate:
      return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
    case Type::kTimestamp: {
      // Compared unsigned because seconds from 2^31 up set the top bit and make the stored int64
      // negative. Dates are compared signed above, as times before 1970 are negative.
      auto x = static_cast<uint64_t>(a.i);
      auto y = static_cast<uint64_t>(b.i);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case Type::kRegex:
    case Type::kDbPointer:
    case Type::kCodeWithScope: {
      int c = CompareBytes(a.s, b.s);
      return c != 0 ? c : CompareBytes(a.s2, b.s2);
    }
    default:
      // Null, undefined, MinKey and MaxKey carry no content, so two values of the same such type
      // are equal.
      return 0;
  }
}

// Goes field by field in stored order, so the same fields in another order can make documents
// unequal. Each pair is compared by type rank, then key, then value: { a: "x" } sorts after { b: 1
// } because strings rank above numbers. Keys are compared by bytes even when a collation is given.
int CompareDocs(const Document& a, const Document& b, const Collation* collation) {
  size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    int ra = TypeRank(a[k].value.type);
    int rb = TypeRank(b[k].value.type);
    if (ra != rb) return ra < rb ? -1 : 1;
    int c = CompareBytes(a[k].key, b[k].key);
    if (c != 0) return c;
    c = Compare(a[k].value, b[k].value, collation);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

Value NewObjectId() {
  bson_oid_t oid;
  // A null context selects libbson's default one. The id is kept as its 12 raw bytes, the form
  // AppendValue and Compare expect, not as hex.
  bson_oid_init(&oid, nullptr);
  return Value::ObjectId(std::string(reinterpret_cast<const char*>(oid.bytes), 12));
}

}  // namespace brivantelo::docstore
