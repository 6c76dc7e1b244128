#pragma once

// Keys of secondary indexes: byte strings whose bytewise order (a key that is
// a prefix of another first, as SQLite compares BLOBs) is the BSON order of
// the indexed values, field by field, descending fields reversed. Strings go
// through the index's collation (its ICU sort key) when it has one, so an
// index with a collation orders and equates strings as a query under that
// collation does. Every function here is reentrant.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "docstore/collation.h"
#include "docstore/value.h"

namespace brivantelo::docstore {

struct IndexField {
  std::string path;                // dotted, as given in the key pattern
  std::vector<std::string> parts;  // path split at its dots
  bool descending = false;
};

// Appends the key of one value: self-delimiting (no key is a proper prefix
// of another), equal for values that compare equal (1, 1.0, NumberLong(1) and
// Decimal128("1.00")), ordered as Compare() orders them.
void AppendKeyValue(const Value& v, bool descending, const Collation* collation, std::string* out);

// The primary key of a document with this _id: AppendKeyValue() without a
// collation, so that equal _ids share it and a range of _ids is a range of
// keys.
std::string IdKey(const Value& v);

// The keys one document gives an index: one key when no indexed path meets
// an array, else one per element of the array (*multikey set); paths under
// one array take their values from one element at a time. Paths meeting two
// different arrays throw CannotIndexParallelArrays. A missing field is
// indexed as null. `doc` needs only the top-level fields the paths start
// with. Keys come sorted and without repeats.
std::vector<std::string> DocumentKeys(const Document& doc, const std::vector<IndexField>& fields,
                                      const Collation* collation, bool* multikey);

// The values of the fields of one key, for an E11000 message.
std::string KeyText(const Document& doc, const std::vector<IndexField>& fields);
// The same key as a document, {path: value, ...}.
Document KeyDoc(const Document& doc, const std::vector<IndexField>& fields);

// The first byte of every key of a value of this type rank: the keys of one
// type bracket are those from this byte up to (not including) the next one.
uint8_t RankByte(int rank, bool descending);

// The bytes the key of a string starting with `prefix` begins with, in a
// field without a collation; no other value's key begins with them.
std::string StringPrefixKey(std::string_view prefix, bool descending);

// The smallest byte string above every string that starts with prefix.
std::string PrefixSuccessor(std::string prefix);

}  // namespace brivantelo::docstore
