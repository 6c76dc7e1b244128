#include "docstore/index_key.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "docstore/errors.h"
#include "docstore/numbers.h"

namespace brivantelo::docstore {

namespace {

void PutBigEndian(uint64_t v, int bytes, std::string* out) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    out->push_back(static_cast<char>((v >> shift) & 0xFF));
}

void PutEscapedBytes(std::string_view s, std::string* out) {
  for (char c : s) {
    out->push_back(c);
    if (c == '\0') out->push_back('\xFF');
  }
}

// Bytes with NUL escaped as 00 FF and a 00 00 terminator: no escaped string
// is a prefix of another, and the order of the originals is kept.
void PutEscaped(std::string_view s, std::string* out) {
  PutEscapedBytes(s, out);
  out->push_back('\0');
  out->push_back('\0');
}

void Complement(size_t from, std::string* out) {
  for (size_t k = from; k < out->size(); ++k) (*out)[k] = static_cast<char>(~(*out)[k]);
}

void AppendBody(const Value& v, const Collation* collation, std::string* out);

void AppendTyped(const Value& v, const Collation* collation, std::string* out) {
  out->push_back(static_cast<char>(TypeRank(v.type)));
  AppendBody(v, collation, out);
}

void AppendBody(const Value& v, const Collation* collation, std::string* out) {
  switch (v.type) {
    case Type::kDouble:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kDecimal128:
      AppendOrderedNumberKey(v, out);
      return;
    case Type::kString:
    case Type::kSymbol:
      if (collation != nullptr) {
        std::string key;
        collation->AppendSortKey(v.s, &key);
        PutEscaped(key, out);
      } else {
        PutEscaped(v.s, out);
      }
      return;
    case Type::kDocument:
      // Field by field as CompareDocs() goes: type, name, value; the end
      // marker is below every type rank, so a shorter document comes first.
      for (const auto& f : v.doc) {
        out->push_back(static_cast<char>(TypeRank(f.value.type)));
        PutEscaped(f.key, out);
        AppendBody(f.value, collation, out);
      }
      out->push_back('\0');
      return;
    case Type::kArray:
      for (const auto& e : v.arr) AppendTyped(e, collation, out);
      out->push_back('\0');
      return;
    case Type::kBinary:
      PutBigEndian(v.s.size(), 4, out);
      out->push_back(static_cast<char>(v.i));
      out->append(v.s);
      return;
    case Type::kObjectId:
      out->append(v.s);
      return;
    case Type::kBool:
      out->push_back(v.i != 0 ? '\1' : '\0');
      return;
    case Type::kDate:
      PutBigEndian(static_cast<uint64_t>(v.i) ^ (uint64_t{1} << 63), 8, out);
      return;
    case Type::kTimestamp:
      PutBigEndian(static_cast<uint64_t>(v.i), 8, out);
      return;
    case Type::kCode:
      PutEscaped(v.s, out);
      return;
    case Type::kRegex:
    case Type::kDbPointer:
    case Type::kCodeWithScope:
      PutEscaped(v.s, out);
      PutEscaped(v.s2, out);
      return;
    case Type::kNull:
    case Type::kUndefined:
    case Type::kMinKey:
    case Type::kMaxKey:
      return;
  }
}

// The values an index takes from one path: fanned out over arrays met on
// the way (*array set), null where the path ends early.
void CollectValues(const Value& v, const std::vector<std::string>& parts, size_t next,
                   std::vector<const Value*>* out, bool* array) {
  static const Value kNull;
  if (v.IsArray()) {
    *array = true;
    if (next == parts.size()) {
      if (v.arr.empty()) out->push_back(&kNull);
      for (const auto& e : v.arr) out->push_back(&e);
      return;
    }
    size_t before = out->size();
    for (const auto& e : v.arr) {
      if (e.IsDoc()) CollectValues(e, parts, next, out, array);
    }
    if (out->size() == before) out->push_back(&kNull);
    return;
  }
  if (next == parts.size()) {
    out->push_back(&v);
    return;
  }
  const Value* child = v.IsDoc() ? Find(v.doc, parts[next]) : nullptr;
  if (child == nullptr) {
    out->push_back(&kNull);
    return;
  }
  CollectValues(*child, parts, next + 1, out, array);
}

// The first array on a path and the index of the path part after it;
// nullptr when the path meets none.
std::pair<const Value*, size_t> FirstArray(const Document& doc, const IndexField& field) {
  const Value* v = Find(doc, field.parts.front());
  for (size_t next = 1; v != nullptr; ++next) {
    if (v->IsArray()) return {v, next};
    if (next == field.parts.size() || !v->IsDoc()) break;
    v = Find(v->doc, field.parts[next]);
  }
  return {nullptr, 0};
}

const Value* TopLevel(const Document& doc, const IndexField& field) {
  static const Value kNull;
  const Value* v = Find(doc, field.parts.front());
  return v != nullptr ? v : &kNull;
}

}  // namespace

void AppendKeyValue(const Value& v, bool descending, const Collation* collation, std::string* out) {
  size_t start = out->size();
  AppendTyped(v, collation, out);
  if (descending) Complement(start, out);
}

std::string IdKey(const Value& v) {
  std::string key;
  AppendTyped(v, nullptr, &key);
  return key;
}

std::string StringPrefixKey(std::string_view prefix, bool descending) {
  std::string key(1, static_cast<char>(TypeRank(Type::kString)));
  PutEscapedBytes(prefix, &key);
  if (descending) Complement(0, &key);
  return key;
}

std::vector<std::string> DocumentKeys(const Document& doc, const std::vector<IndexField>& fields,
                                      const Collation* collation, bool* multikey) {
  // The array the paths meet first: paths that meet two different arrays
  // cannot be indexed; paths under one array are keyed element by element.
  const Value* shared = nullptr;
  size_t shared_next = 0;
  const IndexField* array_field = nullptr;
  std::vector<bool> under(fields.size(), false);
  for (size_t k = 0; k < fields.size(); ++k) {
    auto [array, next] = FirstArray(doc, fields[k]);
    if (array == nullptr) continue;
    if (shared != nullptr && array != shared) {
      Throw(ErrorCode::kCannotIndexParallelArrays,
            "cannot index parallel arrays [" + fields[k].path + "] [" + array_field->path + "]");
    }
    shared = array;
    shared_next = next;
    array_field = &fields[k];
    under[k] = true;
    *multikey = true;
  }
  std::vector<std::string> keys;
  auto extend = [&](std::vector<std::string>* partial, const IndexField& field,
                    const std::vector<const Value*>& values) {
    std::vector<std::string> extended;
    extended.reserve(partial->size() * values.size());
    for (const auto& key : *partial) {
      for (const Value* v : values) {
        extended.push_back(key);
        AppendKeyValue(*v, field.descending, collation, &extended.back());
      }
    }
    *partial = std::move(extended);
  };
  auto values_of = [&](const IndexField& field) {
    std::vector<const Value*> values;
    bool array = false;
    CollectValues(*TopLevel(doc, field), field.parts, 1, &values, &array);
    return values;
  };
  if (std::count(under.begin(), under.end(), true) < 2) {
    keys.emplace_back();
    for (const auto& field : fields) extend(&keys, field, values_of(field));
  } else {
    // One element's values together, as the element holds them; an empty
    // array keys its paths as null once.
    static const Value kNull;
    std::vector<const Value*> elements;
    for (const auto& e : shared->arr) elements.push_back(&e);
    if (elements.empty()) elements.push_back(&kNull);
    for (const Value* e : elements) {
      std::vector<std::string> partial{std::string()};
      for (size_t k = 0; k < fields.size(); ++k) {
        const IndexField& field = fields[k];
        if (!under[k]) {
          extend(&partial, field, values_of(field));
          continue;
        }
        std::vector<const Value*> values;
        bool array = false;
        if (shared_next == field.parts.size()) {
          values.push_back(e);
        } else if (e->IsDoc()) {
          CollectValues(*e, field.parts, shared_next, &values, &array);
        } else {
          values.push_back(&kNull);
        }
        extend(&partial, field, values);
      }
      keys.insert(keys.end(), std::make_move_iterator(partial.begin()),
                  std::make_move_iterator(partial.end()));
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

Document KeyDoc(const Document& doc, const std::vector<IndexField>& fields) {
  Document key;
  for (const IndexField& field : fields) {
    std::vector<const Value*> values;
    bool array = false;
    CollectValues(*TopLevel(doc, field), field.parts, 1, &values, &array);
    key.push_back(Field{field.path, *values.front()});
  }
  return key;
}

std::string KeyText(const Document& doc, const std::vector<IndexField>& fields) {
  std::string text = "{ ";
  bool first = true;
  for (const Field& f : KeyDoc(doc, fields)) {
    if (!first) text += ", ";
    first = false;
    text += f.key + ": " + ToText(f.value);
  }
  return text + " }";
}

uint8_t RankByte(int rank, bool descending) {
  auto byte = static_cast<uint8_t>(rank);
  return descending ? static_cast<uint8_t>(~byte) : byte;
}

std::string PrefixSuccessor(std::string prefix) {
  while (!prefix.empty() && static_cast<uint8_t>(prefix.back()) == 0xFF) prefix.pop_back();
  if (prefix.empty()) return std::string(1, '\xFF') + std::string(1, '\xFF');
  prefix.back() = static_cast<char>(static_cast<uint8_t>(prefix.back()) + 1);
  return prefix;
}

}  // namespace brivantelo::docstore
