#pragma once

// The query planner: how a query reads a collection. An equality on _id (or
// an $in of _id values) reads through the primary key; otherwise the _id
// index or the secondary index that bounds the most of the filter (equalities and $in on
// a prefix of its fields, then one range or anchored regex prefix), or whose
// order is the requested sort, is scanned over the ranges of keys those
// predicates allow; an $or whose every branch some index bounds reads the
// union of one scan per branch; otherwise every document is read. The ranges
// are never narrower than the filter: the caller tests every document it
// reads against the whole filter, unless the plan says the keys decide it. An index serves only
// queries under its own collation. Once some document gave an index several keys (an array on an
// indexed path), it bounds each field by one predicate alone (an array's elements may meet
// different ones) and never serves a sort.

#include <string>
#include <vector>

#include "docstore/storage.h"
#include "docstore/value.h"

namespace brivantelo::docstore {

// Keys in [lo, hi).
struct KeyRange {
  std::string lo;
  std::string hi;
};

struct IndexScan {
  const IndexInfo* index = nullptr;  // points into the collection's indexes
  std::vector<KeyRange> ranges;      // in key order, disjoint
  Value bounds;  // explain's indexBounds: each field's intervals as text (when described)
};

struct Plan {
  enum class Access { kCollectionScan, kIdLookup, kIdLookups, kIdRange, kIndexScan, kIndexUnion };
  Access access = Access::kCollectionScan;
  const Value* id = nullptr;     // kIdLookup: the _id sought (points into the filter)
  std::vector<std::string> ids;  // kIdLookups: the canonical _id keys, each once
  Value id_bounds;               // kIdLookups: explain's indexBounds
  // kIndexScan and kIdRange (a scan of IdIndex()): one; kIndexUnion: one per branch of the $or
  std::vector<IndexScan> scans;
  bool reverse = false;  // kIndexScan, kIdRange: the ranges from last to first, each from hi down
  // The documents come in the order of the requested sort (ties in natural
  // order), so no sort is needed and a limit stops the scan.
  bool sorted = false;
  // The scans may meet a document more than once (several of its keys, or
  // several branches): the reader passes on each rowid once.
  bool dedup = false;
  // kIndexScan, kIdRange: a document is in the ranges exactly when it
  // matches the filter, so the reader need not test it.
  bool exact = false;
};

// The _id index: the collection table's own key (IdKey()), which ranges of
// _id and sorts by _id are read through.
const IndexInfo& IdIndex();

// filter and sort as the command gave them (sort {} for none);
// collation_spec is the command's collation document, nullptr for none.
// Filter and collection must outlive the plan. The bounds explain shows are
// written only when `describe` asks for them.
Plan ChoosePlan(const CollectionInfo& c, const Document& filter, const Document& sort,
                const Value* collation_spec, bool describe = false);

// The winning plan as explain shows it.
Value DescribePlan(const Plan& plan, bool reverse_scan);

}  // namespace brivantelo::docstore
