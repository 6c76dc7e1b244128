#include "docstore/planner.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "docstore/index_key.h"

namespace brivantelo::docstore {

namespace {

// A compound index under a few $in lists multiplies their lengths; past this
// many ranges the later fields are left to the filter.
constexpr size_t kMaxRanges = 1024;

bool IsOperatorDoc(const Value& v) {
  return v.IsDoc() && !v.doc.empty() && !v.doc.front().key.empty() && v.doc.front().key[0] == '$';
}

// Values an index bound can be built from: those that match by comparison
// within their type bracket. Null also matches missing fields, a regex by
// pattern, an array by its elements; those stay with the filter alone.
bool Boundable(const Value& v) {
  switch (v.type) {
    case Type::kNull:
    case Type::kUndefined:
    case Type::kRegex:
    case Type::kArray:
    case Type::kMinKey:
    case Type::kMaxKey:
      return false;
    case Type::kDocument:
      return !IsOperatorDoc(v);
    default:
      return true;
  }
}

size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

// The text every string the pattern matches starts with, or nullopt when a
// match need not start at the subject's start: /^F-2/ gives "F-2", /^ab?c/
// gives "a", /^(a|b)/ gives "". A case-insensitive, multi-line or extended
// pattern gives nullopt, and so does any alternation (/^a|b/ matches "xb").
std::optional<std::string> AnchoredPrefix(std::string_view pattern, std::string_view options) {
  if (options.find_first_of("imx") != std::string_view::npos) return std::nullopt;
  size_t at = 0;
  if (pattern.starts_with("^")) {
    at = 1;
  } else if (pattern.starts_with("\\A")) {
    at = 2;
  } else {
    return std::nullopt;
  }
  if (pattern.find('|') != std::string_view::npos) return std::nullopt;
  std::string prefix;
  while (at < pattern.size()) {
    auto c = static_cast<unsigned char>(pattern[at]);
    std::string_view literal;
    if (c == '\\') {
      // An escaped punctuation character is itself; \d, \z, \Q and the
      // like are classes, assertions or quoting.
      if (at + 1 >= pattern.size()) break;
      auto escaped = static_cast<unsigned char>(pattern[at + 1]);
      if (escaped >= 0x80 || std::isalnum(escaped) != 0) break;
      literal = pattern.substr(at + 1, 1);
      at += 2;
    } else if (c == '\0' || std::strchr(".[]()*+?{}^$", c) != nullptr) {
      break;
    } else {
      // A character is one unit, so that a quantifier after it takes it whole.
      literal = pattern.substr(at, Utf8Length(c));
      at += literal.size();
    }
    // A quantifier may make the character optional; "+" keeps one.
    if (at < pattern.size() && std::strchr("*?{", pattern[at]) != nullptr) break;
    prefix.append(literal);
    if (at < pattern.size() && pattern[at] == '+') break;
  }
  return prefix;
}

struct Bounds {
  const Value* eq = nullptr;
  const Value* in = nullptr;          // an $in's array whose every element can bound
  std::optional<std::string> prefix;  // an anchored regex's literal start
  const Value* lower = nullptr;       // $gt / $gte
  const Value* upper = nullptr;       // $lt / $lte
  bool lower_open = false;            // $gt, not $gte
  bool upper_open = false;            // $lt, not $lte
};
using BoundsMap = std::map<std::string, Bounds, std::less<>>;

bool UsableIn(const Value& list) {
  return std::all_of(list.arr.begin(), list.arr.end(), [](const Value& e) {
    return e.type == Type::kRegex ? AnchoredPrefix(e.s, e.s2).has_value() : Boundable(e);
  });
}

// The predicates of an implicit or explicit $and; an $or is planned apart.
void CollectBounds(const Document& filter, BoundsMap* out) {
  for (const auto& f : filter) {
    if (f.key == "$and" && f.value.IsArray()) {
      for (const auto& clause : f.value.arr) {
        if (clause.IsDoc()) CollectBounds(clause.doc, out);
      }
      continue;
    }
    if (f.key.empty() || f.key[0] == '$') continue;
    Bounds& b = (*out)[f.key];
    if (f.value.type == Type::kRegex) {
      if (auto prefix = AnchoredPrefix(f.value.s, f.value.s2)) b.prefix = std::move(prefix);
      continue;
    }
    if (!IsOperatorDoc(f.value)) {
      if (Boundable(f.value)) b.eq = &f.value;
      continue;
    }
    for (const auto& op : f.value.doc) {
      if (op.key == "$in") {
        if (op.value.IsArray() && UsableIn(op.value)) b.in = &op.value;
      } else if (op.key == "$regex") {
        const Value* options = Find(f.value.doc, "$options");
        std::string flags = options != nullptr && options->IsString() ? options->s
                            : op.value.type == Type::kRegex           ? op.value.s2
                                                                      : "";
        if (op.value.IsString() || op.value.type == Type::kRegex) {
          if (auto prefix = AnchoredPrefix(op.value.s, flags)) b.prefix = std::move(prefix);
        }
      } else if (!Boundable(op.value)) {
        continue;
      } else if (op.key == "$eq") {
        b.eq = &op.value;
      } else if (op.key == "$gt" || op.key == "$gte") {
        bool open = op.key == "$gt";
        int c = b.lower == nullptr ? 1 : Compare(op.value, *b.lower);
        if (c > 0 || (c == 0 && open)) {
          b.lower = &op.value;
          b.lower_open = open;
        }
      } else if (op.key == "$lt" || op.key == "$lte") {
        bool open = op.key == "$lt";
        int c = b.upper == nullptr ? -1 : Compare(op.value, *b.upper);
        if (c < 0 || (c == 0 && open)) {
          b.upper = &op.value;
          b.upper_open = open;
        }
      }
    }
  }
}

// The first $or of the filter's conjunction.
const Value* FirstOr(const Document& filter) {
  for (const auto& f : filter) {
    if (f.key == "$or" && f.value.IsArray()) return &f.value;
    if (f.key == "$and" && f.value.IsArray()) {
      for (const auto& clause : f.value.arr) {
        if (!clause.IsDoc()) continue;
        if (const Value* found = FirstOr(clause.doc)) return found;
      }
    }
  }
  return nullptr;
}

// The locale "simple" is no collation at all.
const Value* EffectiveCollation(const Value* spec) {
  if (spec == nullptr || !spec->IsDoc()) return nullptr;
  const Value* locale = Find(spec->doc, "locale");
  if (locale != nullptr && locale->IsString() && locale->s == "simple") return nullptr;
  return spec;
}

bool SameCollation(const Value* query, const Value& index) {
  query = EffectiveCollation(query);
  const Value* own = EffectiveCollation(&index);
  if (query == nullptr || own == nullptr) return query == own;
  if (query->doc.size() != own->doc.size()) return false;
  for (const auto& f : query->doc) {
    const Value* other = Find(own->doc, f.key);
    if (other == nullptr || Compare(f.value, *other) != 0) return false;
  }
  return true;
}

// Whether the primary key can find documents by this value: its canonical
// key equates exactly the values equality does.
bool IdLookupValue(const Value& v, const Value* collation_spec) {
  if (v.IsDoc() || v.IsArray() || v.type == Type::kRegex || v.type == Type::kNull) return false;
  return EffectiveCollation(collation_spec) == nullptr || !v.IsString();
}

const Value* IdField(const Document& filter) {
  auto field =
      std::find_if(filter.begin(), filter.end(), [](const Field& f) { return f.key == "_id"; });
  return field != filter.end() ? &field->value : nullptr;
}

// An equality on _id reads through the primary key; the filter's other
// fields are tested on the one document found.
const Value* IdEquality(const Document& filter, const Value* collation_spec) {
  const Value* v = IdField(filter);
  if (v == nullptr) return nullptr;
  const Value* target = v;
  if (IsOperatorDoc(*v)) {
    if (v->doc.size() != 1 || v->doc.front().key != "$eq") return nullptr;
    target = &v->doc.front().value;
  }
  return IdLookupValue(*target, collation_spec) ? target : nullptr;
}

// An $in on _id reads each listed value through the primary key.
const Value* IdIn(const Document& filter, const Value* collation_spec) {
  const Value* v = IdField(filter);
  if (v == nullptr || !IsOperatorDoc(*v)) return nullptr;
  const Value* list = Find(v->doc, "$in");
  if (list == nullptr || !list->IsArray()) return nullptr;
  for (const auto& e : list->arr) {
    if (!IdLookupValue(e, collation_spec)) return nullptr;
  }
  return list;
}

std::string Interval(const std::string& low, const std::string& high, bool open_high = false) {
  return "[" + low + ", " + high + (open_high ? ")" : "]");
}

std::string PointKey(const Value& v, const IndexField& field, const Collation* collation) {
  std::string key;
  AppendKeyValue(v, field.descending, collation, &key);
  return key;
}

// The ends of a type bracket as explain writes them.
std::string BracketEnd(int rank, bool high) {
  if (rank == TypeRank(Type::kDouble)) return high ? "inf.0" : "-inf.0";
  if (rank == TypeRank(Type::kString)) return high ? "{}" : "\"\"";
  return high ? "MaxKey" : "MinKey";
}

KeyRange PrefixRange(const std::string& prefix, const IndexField& field) {
  std::string lo = StringPrefixKey(prefix, field.descending);
  std::string hi = PrefixSuccessor(lo);
  return {std::move(lo), std::move(hi)};
}

std::string PrefixText(const std::string& prefix) {
  // The upper end as text: the prefix with its last ASCII character raised,
  // or followed by the highest character.
  std::string high = prefix;
  if (!high.empty() && static_cast<unsigned char>(high.back()) < 0x7E) {
    high.back() = static_cast<char>(high.back() + 1);
  } else {
    high += "\xF4\x8F\xBF\xBF";
  }
  return Interval("\"" + prefix + "\"", "\"" + high + "\"", true);
}

// What one field's predicates allow, in the field's own key bytes: a set of
// single keys (after which later fields can bound further), or ranges.
struct FieldIntervals {
  bool points = true;
  std::vector<std::string> keys;  // points: in key order, each once
  std::vector<KeyRange> ranges;   // otherwise: in key order, disjoint
  std::vector<Value> text;        // for explain
};

void SortAndMerge(std::vector<KeyRange>* ranges) {
  std::sort(ranges->begin(), ranges->end(),
            [](const KeyRange& a, const KeyRange& b) { return a.lo < b.lo; });
  std::vector<KeyRange> merged;
  for (auto& r : *ranges) {
    if (!merged.empty() && r.lo <= merged.back().hi) {
      merged.back().hi = std::max(merged.back().hi, r.hi);
    } else {
      merged.push_back(std::move(r));
    }
  }
  *ranges = std::move(merged);
}

// Types whose key equality is the filter's equality: same type bracket and
// Compare() == 0, as the keys of index_key.h are built. Doubles and decimals
// are left out (rounding to 34 digits, NaN), and so are documents (field
// order), null (matches a missing field), regexes and arrays.
bool ExactKeyType(const Value& v) {
  switch (v.type) {
    case Type::kString:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kObjectId:
    case Type::kBool:
    case Type::kDate:
      return true;
    default:
      return false;
  }
}

std::optional<FieldIntervals> IntervalsOf(const Bounds& b, const IndexField& field,
                                          const Collation* collation, bool multikey,
                                          bool describe) {
  FieldIntervals out;
  if (b.eq != nullptr) {
    out.keys.push_back(PointKey(*b.eq, field, collation));
    if (describe) out.text.push_back(Value::String(Interval(ToText(*b.eq), ToText(*b.eq))));
    return out;
  }
  if (b.in != nullptr) {
    std::vector<std::pair<std::string, const Value*>> points;
    for (const auto& e : b.in->arr) {
      if (e.type == Type::kRegex) {
        // Under a collation a string's key is no longer its bytes.
        if (collation != nullptr) return std::nullopt;
        std::string prefix = *AnchoredPrefix(e.s, e.s2);
        out.ranges.push_back(PrefixRange(prefix, field));
        if (describe) out.text.push_back(Value::String(PrefixText(prefix)));
        out.points = false;
      } else {
        points.emplace_back(PointKey(e, field, collation), &e);
      }
    }
    std::sort(points.begin(), points.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    points.erase(std::unique(points.begin(), points.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 points.end());
    for (auto& [key, value] : points) {
      if (describe) out.text.push_back(Value::String(Interval(ToText(*value), ToText(*value))));
      if (out.points) {
        out.keys.push_back(std::move(key));
      } else {
        std::string hi = PrefixSuccessor(key);
        out.ranges.push_back({std::move(key), std::move(hi)});
      }
    }
    if (!out.points) SortAndMerge(&out.ranges);
    return out;
  }
  if (b.prefix && collation == nullptr) {
    out.points = false;
    out.ranges.push_back(PrefixRange(*b.prefix, field));
    if (describe) out.text.push_back(Value::String(PrefixText(*b.prefix)));
    return out;
  }
  if (b.lower == nullptr && b.upper == nullptr) return std::nullopt;
  out.points = false;
  const Value* low = b.lower;
  const Value* high = b.upper;
  // An array's elements may meet the two bounds apart: {$gt: 1, $lt: 5}
  // matches [0, 9].
  if (multikey && low != nullptr) high = nullptr;
  int rank = TypeRank((low != nullptr ? low : high)->type);
  if (high != nullptr && TypeRank(high->type) != rank) {
    return out;  // a range across two brackets holds nothing
  }
  if (describe)
    out.text.push_back(
        Value::String(Interval(low != nullptr ? ToText(*low) : BracketEnd(rank, false),
                               high != nullptr ? ToText(*high) : BracketEnd(rank, true))));
  // An open end leaves out the keys equal to its value where those are
  // exactly the values equal to it; elsewhere the filter decides.
  bool low_open = low != nullptr && b.lower_open && ExactKeyType(*low);
  bool high_open = high != nullptr && b.upper_open && ExactKeyType(*high);
  // A descending field holds complemented bytes: its smallest key is its largest value.
  if (field.descending) {
    std::swap(low, high);
    std::swap(low_open, high_open);
  }
  // No key is a proper prefix of another: the keys above a value's key are
  // those from its prefix successor up.
  KeyRange r;
  if (low != nullptr) {
    r.lo = PointKey(*low, field, collation);
    if (low_open) r.lo = PrefixSuccessor(std::move(r.lo));
  } else {
    r.lo.push_back(static_cast<char>(RankByte(rank, field.descending)));
  }
  if (high != nullptr) {
    r.hi = PointKey(*high, field, collation);
    if (!high_open) r.hi = PrefixSuccessor(std::move(r.hi));
  } else {
    r.hi.push_back(static_cast<char>(RankByte(rank, field.descending) + 1));
  }
  out.ranges.push_back(std::move(r));
  return out;
}

// A path part that is an array position ("a.0") names an element in a
// query but a field in the keys; an index whose documents hold arrays
// cannot bound it.
bool HasPositionalPart(const IndexField& field) {
  return std::any_of(field.parts.begin(), field.parts.end(), [](const std::string& part) {
    return !part.empty() &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

// Paths under one array are keyed one element at a time, but a filter
// without $elemMatch lets different elements meet them ("l.q": 1 and
// "l.r": 2 match [{q: 1}, {r: 2}]): after the first such path the keys
// hold no bound. Paths that start apart cannot share an array.
bool SharesFirstPart(const IndexInfo& index, size_t k) {
  for (size_t j = 0; j < k; ++j) {
    if (index.fields[j].parts.front() == index.fields[k].parts.front()) return true;
  }
  return false;
}

struct SortKey {
  std::string path;
  bool descending;
};

struct Candidate {
  IndexScan scan;
  int bound_score = 0;                     // how much of the filter the ranges hold
  size_t equalities = 0;                   // leading index fields held to one value by an equality
  size_t range_field = std::string::npos;  // the index field the ranges bound, if any
  bool sorted = false;
  bool reverse = false;
  int score() const { return bound_score + (sorted ? 1 : 0); }
};

Candidate Consider(const IndexInfo& index, const BoundsMap& bounds,
                   const std::vector<SortKey>& sort, bool describe) {
  Candidate cand;
  cand.scan.index = &index;
  const Collation* collation = index.collation.get();
  std::vector<std::string> prefixes{std::string()};
  std::vector<bool> constant(index.fields.size(), false);
  bool ranged = false;
  Document described;
  size_t k = 0;
  for (; k < index.fields.size() && !ranged; ++k) {
    const IndexField& field = index.fields[k];
    auto it = bounds.find(field.path);
    if (it == bounds.end()) break;
    if (index.multikey && (HasPositionalPart(field) || SharesFirstPart(index, k))) break;
    std::optional<FieldIntervals> allowed =
        IntervalsOf(it->second, field, collation, index.multikey, describe);
    if (!allowed) break;
    size_t n = allowed->points ? allowed->keys.size() : allowed->ranges.size();
    if (n > 1 && prefixes.size() * n > kMaxRanges) break;
    if (describe) described.push_back(Field{field.path, Value::Arr(std::move(allowed->text))});
    if (allowed->points) {
      std::vector<std::string> longer;
      longer.reserve(prefixes.size() * n);
      for (const auto& p : prefixes) {
        for (const auto& key : allowed->keys) longer.push_back(p + key);
      }
      prefixes = std::move(longer);
      constant[k] = n == 1;
      if (it->second.eq != nullptr && cand.equalities == k) ++cand.equalities;
      cand.bound_score += n == 1 ? 4 : 3;
      continue;
    }
    for (const auto& p : prefixes) {
      for (const auto& r : allowed->ranges) cand.scan.ranges.push_back({p + r.lo, p + r.hi});
    }
    cand.bound_score += 2;
    cand.range_field = k;
    ranged = true;
  }
  if (!ranged) {
    for (auto& p : prefixes) {
      std::string hi = PrefixSuccessor(p);
      cand.scan.ranges.push_back({std::move(p), std::move(hi)});
    }
  }
  for (; describe && k < index.fields.size(); ++k) {
    described.push_back(
        Field{index.fields[k].path, Value::Arr({Value::String(Interval("MinKey", "MaxKey"))})});
  }
  if (describe) cand.scan.bounds = Value::Doc(std::move(described));
  // The keys come ordered by the index fields that vary; the sort, less the
  // fields held to one value, must be those fields, all in their direction
  // or all against it: then equal keys are ties of the sort too and come in
  // natural order either way. A sort that reaches _id has no ties, so it may
  // stop short of the varying fields. An array's elements place its document
  // at several keys, none of them the sort's.
  if (sort.empty() || index.multikey) return cand;
  std::vector<const SortKey*> rest;
  bool total = false;
  for (const auto& key : sort) {
    bool held = false;
    for (size_t f = 0; f < index.fields.size(); ++f)
      held = held || (constant[f] && index.fields[f].path == key.path);
    if (!held) rest.push_back(&key);
    total = total || key.path == "_id";
  }
  std::vector<const IndexField*> varying;
  for (size_t f = 0; f < index.fields.size(); ++f) {
    if (!constant[f]) varying.push_back(&index.fields[f]);
  }
  bool sorted = rest.size() == varying.size() || (total && rest.size() < varying.size());
  bool reverse = false;
  for (size_t f = 0; sorted && f < rest.size(); ++f) {
    bool against = rest[f]->descending != varying[f]->descending;
    if (f == 0) reverse = against;
    if (rest[f]->path != varying[f]->path || against != reverse) sorted = false;
  }
  cand.sorted = sorted;
  cand.reverse = sorted && reverse;
  return cand;
}

// The index that best serves one conjunction: the highest score, then the
// fewest fields.
std::optional<Candidate> BestIndex(const CollectionInfo& c, const BoundsMap& bounds,
                                   const std::vector<SortKey>& sort, const Value* collation_spec,
                                   bool describe) {
  std::optional<Candidate> best;
  for (const auto& index : *c.indexes) {
    if (!SameCollation(collation_spec, index.collation_spec)) continue;
    Candidate cand = Consider(index, bounds, sort, describe);
    if (cand.score() == 0) continue;
    if (!best || cand.score() > best->score() ||
        (cand.score() == best->score() && index.fields.size() < best->scan.index->fields.size())) {
      best = std::move(cand);
    }
  }
  return best;
}

// One scan per branch of the $or, each bounded by the branch and by what
// the rest of the filter requires; nullopt when some branch has no index.
std::optional<std::pair<std::vector<IndexScan>, int>> UnionOf(const CollectionInfo& c,
                                                              const Value& branches,
                                                              const BoundsMap& outer,
                                                              const Value* collation_spec,
                                                              bool describe) {
  std::vector<IndexScan> scans;
  int weakest = 0;
  for (const auto& branch : branches.arr) {
    if (!branch.IsDoc()) return std::nullopt;
    BoundsMap bounds = outer;
    CollectBounds(branch.doc, &bounds);
    std::optional<Candidate> best = BestIndex(c, bounds, {}, collation_spec, describe);
    if (!best) return std::nullopt;
    weakest = scans.empty() ? best->bound_score : std::min(weakest, best->bound_score);
    scans.push_back(std::move(best->scan));
  }
  if (scans.empty()) return std::nullopt;
  return std::make_pair(std::move(scans), weakest);
}

// Whether one field's $gt/$gte/$lt/$lte are exactly what the ranges hold:
// at most one operator for each end, values whose keys equate exactly what
// they compare equal with, and a lower end for numbers (NaN sorts below them
// all but is less than none).
bool ExactRange(const Value& ops) {
  const Value* lower = nullptr;
  const Value* upper = nullptr;
  for (const auto& op : ops.doc) {
    const Value** end = op.key == "$gt" || op.key == "$gte"   ? &lower
                        : op.key == "$lt" || op.key == "$lte" ? &upper
                                                              : nullptr;
    if (end == nullptr || *end != nullptr || !ExactKeyType(op.value)) return false;
    *end = &op.value;
  }
  const Value* some = lower != nullptr ? lower : upper;
  return some != nullptr && (lower != nullptr || TypeRank(some->type) != TypeRank(Type::kInt32));
}

// Whether the scan's keys alone decide the whole filter, so that a document
// read needs no test: every predicate is an equality of a plain top-level
// field held by one of the leading fields of an index that has never met
// an array, without a collation on either side, or an exact range on the
// field after them.
bool DecidedByKeys(const Document& filter, const Candidate& cand, const Value* collation_spec) {
  const IndexInfo& index = *cand.scan.index;
  if (filter.empty() || index.multikey || index.collation != nullptr ||
      EffectiveCollation(collation_spec) != nullptr) {
    return false;
  }
  for (size_t n = 0; n < filter.size(); ++n) {
    const Field& f = filter[n];
    if (f.key.empty() || f.key[0] == '$' || f.key.find('.') != std::string::npos) return false;
    for (size_t m = 0; m < n; ++m) {
      if (filter[m].key == f.key) return false;
    }
    const Value* target = &f.value;
    if (IsOperatorDoc(f.value)) {
      if (f.value.doc.size() != 1 || f.value.doc.front().key != "$eq") {
        if (cand.range_field != cand.equalities || cand.range_field >= index.fields.size() ||
            index.fields[cand.range_field].path != f.key || !ExactRange(f.value)) {
          return false;
        }
        continue;
      }
      target = &f.value.doc.front().value;
    }
    if (!ExactKeyType(*target)) return false;
    bool held = false;
    for (size_t k = 0; k < cand.equalities && !held; ++k) held = index.fields[k].path == f.key;
    if (!held) return false;
  }
  return true;
}

Value DescribeScan(const IndexScan& scan, bool reverse) {
  const Value* key = Find(scan.index->spec, "key");
  return Value::Doc({Field{"stage", Value::String("IXSCAN")}, Field{"keyPattern", *key},
                     Field{"indexName", Value::String(scan.index->name)},
                     Field{"isMultiKey", Value::Bool(scan.index->multikey)},
                     Field{"isUnique", Value::Bool(scan.index->unique)},
                     Field{"direction", Value::String(reverse ? "backward" : "forward")},
                     Field{"indexBounds", scan.bounds}});
}

Value Fetch(Value input) {
  return Value::Doc(
      {Field{"stage", Value::String("FETCH")}, Field{"inputStage", std::move(input)}});
}

}  // namespace

const IndexInfo& IdIndex() {
  static const IndexInfo* const kIndex = [] {
    auto* index = new IndexInfo;
    index->name = "_id_";
    index->spec = {Field{"v", Value::Int32(2)},
                   Field{"key", Value::Doc({Field{"_id", Value::Int32(1)}})},
                   Field{"name", Value::String("_id_")}};
    index->fields.push_back(IndexField{"_id", {"_id"}, false});
    index->unique = true;
    index->top_fields = {"_id"};
    return index;
  }();
  return *kIndex;
}

Plan ChoosePlan(const CollectionInfo& c, const Document& filter, const Document& sort,
                const Value* collation_spec, bool describe) {
  Plan plan;
  plan.id = IdEquality(filter, collation_spec);
  if (plan.id != nullptr) {
    plan.access = Plan::Access::kIdLookup;
    plan.sorted = true;  // one document at most
    return plan;
  }
  if (const Value* ids = IdIn(filter, collation_spec)) {
    plan.access = Plan::Access::kIdLookups;
    std::vector<Value> text;
    for (const auto& id : ids->arr) {
      plan.ids.push_back(IdKey(id));
      if (describe) text.push_back(Value::String(Interval(ToText(id), ToText(id))));
    }
    std::sort(plan.ids.begin(), plan.ids.end());
    plan.ids.erase(std::unique(plan.ids.begin(), plan.ids.end()), plan.ids.end());
    if (describe) plan.id_bounds = Value::Doc({Field{"_id", Value::Arr(std::move(text))}});
    return plan;
  }
  BoundsMap bounds;
  CollectBounds(filter, &bounds);
  std::vector<SortKey> keys;
  for (const auto& f : sort) {
    if (f.key == "$natural") return plan;
    keys.push_back(SortKey{f.key, f.value.AsDouble() < 0});
  }
  std::optional<Candidate> best;
  bool by_id = false;
  // The _id keys have no collation: under one they order no strings.
  if (EffectiveCollation(collation_spec) == nullptr && (bounds.contains("_id") || !keys.empty())) {
    Candidate cand = Consider(IdIndex(), bounds, keys, describe);
    if (cand.score() > 0) {
      best = std::move(cand);
      by_id = true;
    }
  }
  if (c.indexes != nullptr && !c.indexes->empty()) {
    std::optional<Candidate> other = BestIndex(c, bounds, keys, collation_spec, describe);
    if (other && (!best || other->score() > best->score())) {
      best = std::move(other);
      by_id = false;
    }
  }
  const Value* branches = c.indexes != nullptr && !c.indexes->empty() ? FirstOr(filter) : nullptr;
  if (branches != nullptr) {
    auto branch_scans = UnionOf(c, *branches, bounds, collation_spec, describe);
    if (branch_scans && (!best || branch_scans->second > best->bound_score)) {
      plan.access = Plan::Access::kIndexUnion;
      plan.scans = std::move(branch_scans->first);
      plan.dedup = true;
      return plan;
    }
  }
  if (!best) return plan;
  plan.access = by_id ? Plan::Access::kIdRange : Plan::Access::kIndexScan;
  plan.sorted = best->sorted;
  plan.reverse = best->reverse;
  plan.dedup = best->scan.index->multikey;
  plan.exact = DecidedByKeys(filter, *best, collation_spec);
  plan.scans.push_back(std::move(best->scan));
  return plan;
}

Value DescribePlan(const Plan& plan, bool reverse_scan) {
  switch (plan.access) {
    case Plan::Access::kIdLookup:
      return Value::Doc({Field{"stage", Value::String("IDHACK")}});
    case Plan::Access::kIdLookups: {
      Value keys = Value::Doc({Field{"_id", Value::Int32(1)}});
      return Fetch(Value::Doc(
          {Field{"stage", Value::String("IXSCAN")}, Field{"keyPattern", keys},
           Field{"indexName", Value::String("_id_")}, Field{"isMultiKey", Value::Bool(false)},
           Field{"isUnique", Value::Bool(true)}, Field{"direction", Value::String("forward")},
           Field{"indexBounds", plan.id_bounds}}));
    }
    case Plan::Access::kCollectionScan:
      return Value::Doc({Field{"stage", Value::String("COLLSCAN")},
                         Field{"direction", Value::String(reverse_scan ? "backward" : "forward")}});
    case Plan::Access::kIdRange:
    case Plan::Access::kIndexScan:
      return Fetch(DescribeScan(plan.scans.front(), plan.reverse));
    case Plan::Access::kIndexUnion: {
      std::vector<Value> inputs;
      for (const auto& scan : plan.scans) inputs.push_back(DescribeScan(scan, false));
      return Fetch(Value::Doc({Field{"stage", Value::String("OR")},
                               Field{"inputStages", Value::Arr(std::move(inputs))}}));
    }
  }
  return Value::Doc({Field{"stage", Value::String("EOF")}});
}

}  // namespace brivantelo::docstore
