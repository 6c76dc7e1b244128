/*
 * Tests documents against filters, cuts them down to projections and puts them in sort order. A
 * filter is parsed once into a tree of nodes; for each document CollectPath() gathers the values
 * at a field's path and EvalPred() judges them as a set, which is how arrays match by their
 * elements. Sorting gathers values through the same CollectPath(), picks one per key in
 * SortValue() and ranks the documents in TopK. A projection is a tree of path parts applied either
 * to a decoded document or straight to BSON bytes. Malformed specifications throw while they are
 * parsed. The collation is held by pointer and must outlive the matcher or sorter that uses it.
 */
#include "docstore/query.h"

// Must come before pcre2.h: it makes the unsuffixed pcre2_ names stand for the 8-bit library,
// which takes UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <bson/bson.h>
#include <pcre2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

#include "docstore/errors.h"

namespace brivantelo::docstore {

// Accepts digits alone, at most nine of them, so the largest result is 999999999 and n cannot
// overflow even where size_t has 32 bits. Leading zeros pass ("007" gives 7). On false *out is
// left as it was.
bool ArrayIndex(std::string_view s, size_t* out) {
  if (s.empty() || s.size() > 9) return false;
  size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  *out = n;
  return true;
}

// The result has at least one part, which callers rely on when they take front() or back(): ""
// gives {""}, and "a..b" gives {"a", "", "b"}, keeping the empty part.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    parts.emplace_back(
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Compiles once so that matching many documents costs no parsing. Throws on an unknown flag, an
// embedded null or a bad pattern, so an object that was constructed holds compiled code.
Regex::Regex(const std::string& pattern, const std::string& options) {
  uint32_t flags = PCRE2_UTF;
  for (char c : options) {
    switch (c) {
      case 'i':
        flags |= PCRE2_CASELESS;
        break;
      case 'm':
        flags |= PCRE2_MULTILINE;
        break;
      case 's':
        flags |= PCRE2_DOTALL;
        break;
      case 'x':
        flags |= PCRE2_EXTENDED;
        break;
      case 'u':
        flags |= PCRE2_UCP;
        break;
      default:
        Throw(ErrorCode::kRegexFlagInvalid, std::string("invalid flag in regex options: ") + c);
    }
  }
  if (pattern.find('\0') != std::string::npos)
    Throw(ErrorCode::kRegexEmbeddedNull, "Regular expression cannot contain an embedded null byte");
  int error_code = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                        &error_code, &offset, nullptr);
  if (code_ == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    Throw(ErrorCode::kRegexInvalid,
          std::string("Regular expression is invalid: ") + reinterpret_cast<const char*>(message));
  }
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

// A subject PCRE2 rejects, such as text that is not valid UTF-8, counts as no match instead of
// raising an error.
bool Regex::Matches(std::string_view subject) const {
  // Only whether it matches is asked, so one pair of offsets is room enough,
  // and the same match data serves every pattern this thread runs.
  struct MatchData {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~MatchData() { pcre2_match_data_free(data); }
  };
  thread_local MatchData match;
  // Creation returns null when memory runs out, and the block is made once per thread, so that
  // thread then reports no match for each pattern.
  if (match.data == nullptr) return false;
  int rc =
      pcre2_match(static_cast<pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                  subject.size(), 0, 0, match.data, nullptr);
  // Zero is a match too: pcre2_match returns 0 when the pairs of offsets do not fit, as for
  // "(a)(b)" with room for one pair. No match and errors are negative.
  return rc >= 0;
}

namespace {

// Walks the path from part idx on and appends pointers into the document, so they hold only while
// it is unchanged. *missing is set when some branch lacks the path and is not cleared again, so it
// can be true beside found values: "a.b" on {a: [{b: 1}, {}]} gives the value 1 and missing.
void Collect(const Value& v, const std::vector<std::string>& path, size_t idx,
             std::vector<PathValue>* out, bool* missing) {
  if (idx == path.size()) {
    // An array at the end of the path is offered whole and then element by element, so {a: [1, 2]}
    // can equal both [1, 2] and 1. from_array marks the elements for the operators that must tell
    // them apart.
    out->push_back({&v, false});
    if (v.IsArray()) {
      for (const auto& e : v.arr) out->push_back({&e, true});
    }
    return;
  }
  const std::string& part = path[idx];
  if (v.IsDoc()) {
    const Value* child = Find(v.doc, part);
    if (child != nullptr) {
      Collect(*child, path, idx + 1, out, missing);
    } else {
      *missing = true;
    }
    return;
  }
  if (v.IsArray()) {
    // A part such as "0" can be a position in the array or a field name inside its elements, so
    // both readings are tried.
    size_t n = 0;
    bool any = false;
    if (ArrayIndex(part, &n) && n < v.arr.size()) {
      Collect(v.arr[n], path, idx + 1, out, missing);
      any = true;
    }
    for (const auto& e : v.arr) {
      // Only documents are entered without an index; an array directly inside an array is reached
      // by position alone.
      if (e.IsDoc()) {
        Collect(e, path, idx, out, missing);
        any = true;
      }
    }
    if (!any) *missing = true;
    return;
  }
  *missing = true;
}

enum class Op {
  kEq,
  kNe,
  kGt,
  kGte,
  kLt,
  kLte,
  kIn,
  kNin,
  kExists,
  kRegex,
  kNot,
  kSize,
  kElemMatch,
  kAll,
  kType,
  kMod,
  kIgnored,  // $options (read with $regex) and $comment
};

// One operator of a filter. Which members are filled depends on op: comparisons keep their value
// in operand, $exists a bool and $size a count there, while $mod keeps its divisor and remainder
// in values[0] and values[1].
struct Pred {
  Op op = Op::kEq;
  Value operand;
  std::vector<Value> values;                    // $in, $nin, $all
  std::vector<std::shared_ptr<Regex>> regexes;  // $regex, and regexes inside $in/$nin
  std::vector<Pred> sub;                        // $not, $elemMatch on values
  std::shared_ptr<Matcher> elem_doc;            // $elemMatch on documents
  std::vector<int> types;                       // $type
};

// The rank test comes first so that values of different kinds are unequal whatever the collation.
bool EqualsOperand(const Value& candidate, const Value& operand, const Collation* collation) {
  if (TypeRank(candidate.type) != TypeRank(operand.type)) return false;
  return Compare(candidate, operand, collation) == 0;
}

bool IsNullish(const Value& v) { return v.type == Type::kNull || v.type == Type::kUndefined; }

}  // namespace

// kField uses path and preds, and a document must meet all of preds; the logical kinds use
// children.
struct Matcher::Node {
  enum class Kind { kAnd, kOr, kNor, kField, kAlways };
  Kind kind = Kind::kAnd;
  std::vector<std::unique_ptr<Node>> children;
  std::vector<std::string> path;
  std::vector<Pred> preds;
};

namespace {

using Node = Matcher::Node;

std::unique_ptr<Node> ParseFilter(const Document& filter, const Collation* collation);

std::shared_ptr<Regex> RegexFromValue(const Value& v) { return std::make_shared<Regex>(v.s, v.s2); }

// Only the first key decides. {$gt: 1, a: 2} counts as operators and is then refused at "a", while
// {a: 1, $gt: 2} and the empty document are plain values to compare with.
bool IsOperatorDoc(const Value& v) {
  return v.IsDoc() && !v.doc.empty() && !v.doc.front().key.empty() && v.doc.front().key[0] == '$';
}

// Turns a $type argument into the code TypeMatches() compares with. "number" becomes -2, which
// stands there for every numeric type.
int TypeAlias(const Value& v) {
  if (v.IsNumber()) {
    int64_t n = 0;
    if (!v.AsInt64(&n)) Throw(ErrorCode::kBadValue, "Invalid numerical type code");
    return static_cast<int>(n);
  }
  if (!v.IsString())
    Throw(ErrorCode::kTypeMismatch, "type must be represented as a number or a string");
  static const std::map<std::string, int, std::less<>> kAliases = {
      {"double", 1},      {"string", 2},     {"object", 3},
      {"array", 4},       {"binData", 5},    {"undefined", 6},
      {"objectId", 7},    {"bool", 8},       {"date", 9},
      {"null", 10},       {"regex", 11},     {"dbPointer", 12},
      {"javascript", 13}, {"symbol", 14},    {"javascriptWithScope", 15},
      {"int", 16},        {"timestamp", 17}, {"long", 18},
      {"decimal", 19},    {"minKey", -1},    {"maxKey", 127},
      {"number", -2}};
  auto it = kAliases.find(v.s);
  if (it == kAliases.end()) Throw(ErrorCode::kBadValue, "Unknown type name alias: " + v.s);
  return it->second;
}

void ParseOperators(const Document& ops, std::vector<Pred>* preds, const Collation* collation);

// Turns one operator into a Pred, checking its argument here so that EvalPred() can use it
// unchecked. `all` is the whole operator document, needed because $regex and $options are read
// together in whichever order they stand.
Pred ParseOperator(const Field& f, const Document& all, const Collation* collation) {
  Pred p;
  const std::string& k = f.key;
  const Value& v = f.value;
  if (k == "$eq")
    p.op = Op::kEq;
  else if (k == "$ne")
    p.op = Op::kNe;
  else if (k == "$gt")
    p.op = Op::kGt;
  else if (k == "$gte")
    p.op = Op::kGte;
  else if (k == "$lt")
    p.op = Op::kLt;
  else if (k == "$lte")
    p.op = Op::kLte;
  else if (k == "$in" || k == "$nin" || k == "$all") {
    p.op = k == "$in" ? Op::kIn : (k == "$nin" ? Op::kNin : Op::kAll);
    if (!v.IsArray()) Throw(ErrorCode::kBadValue, k + " needs an array");
    // Regexes are kept apart from plain values because they match by pattern while the values
    // match by equality; InMatch() and $all then look through both lists.
    for (const auto& e : v.arr) {
      if (e.type == Type::kRegex) {
        p.regexes.push_back(RegexFromValue(e));
      } else {
        if (IsOperatorDoc(e) && k != "$all")
          Throw(ErrorCode::kBadValue, "cannot nest $ under " + k);
        p.values.push_back(e);
      }
    }
    return p;
  } else if (k == "$exists") {
    p.op = Op::kExists;
    // Reduced to a bool first, so {$exists: 1} and {$exists: true} mean the same; EvalPred() reads
    // it back through operand.i.
    p.operand = Value::Bool(v.Truthy());
    return p;
  } else if (k == "$regex") {
    p.op = Op::kRegex;
    std::string options;
    if (const Value* o = Find(all, "$options")) {
      if (!o->IsString()) Throw(ErrorCode::kBadValue, "$options has to be a string");
      options = o->s;
    }
    if (v.type == Type::kRegex) {
      // Flags may come from the regex value or from $options, but not both: /a/i with $options "m"
      // throws, while /a/ with "m" takes the "m".
      if (!v.s2.empty() && !options.empty())
        Throw(ErrorCode::kRegexOptionsTwice, "options set on both the $regex and $options");
      p.regexes.push_back(std::make_shared<Regex>(v.s, options.empty() ? v.s2 : options));
    } else if (v.IsString()) {
      p.regexes.push_back(std::make_shared<Regex>(v.s, options));
    } else {
      Throw(ErrorCode::kBadValue, "$regex has to be a string");
    }
    return p;
  } else if (k == "$options") {
    // $options yields no test of its own, since the $regex branch has already looked it up; alone
    // it would be dropped silently, so it is refused.
    if (Find(all, "$regex") == nullptr) Throw(ErrorCode::kBadValue, "$options needs a $regex");
    p.op = Op::kIgnored;
    return p;
  } else if (k == "$not") {
    p.op = Op::kNot;
    if (v.type == Type::kRegex) {
      Pred r;
      r.op = Op::kRegex;
      r.regexes.push_back(RegexFromValue(v));
      p.sub.push_back(std::move(r));
    } else if (v.IsDoc()) {
      if (v.doc.empty()) Throw(ErrorCode::kBadValue, "$not cannot be empty");
      if (!IsOperatorDoc(v))
        Throw(ErrorCode::kBadValue, "$not needs a regex or a document of operators");
      // The operators under $not are kept as a list and negated together, not one by one.
      ParseOperators(v.doc, &p.sub, collation);
    } else {
      Throw(ErrorCode::kBadValue, "$not needs a regex or a document");
    }
    return p;
  } else if (k == "$size") {
    p.op = Op::kSize;
    int64_t n = 0;
    if (!v.AsInt64(&n) || n < 0)
      Throw(ErrorCode::kBadValue, "$size needs a non-negative whole number");
    p.operand = Value::Int64(n);
    return p;
  } else if (k == "$elemMatch") {
    p.op = Op::kElemMatch;
    if (!v.IsDoc()) Throw(ErrorCode::kBadValue, "$elemMatch needs an Object");
    // {$gt: 5} tests each element as a value, while {b: 1} is a filter on elements that are
    // documents. $and, $or and $nor also start with '$' but hold whole filters, so they go to the
    // Matcher.
    if (IsOperatorDoc(v) && v.doc.front().key != "$and" && v.doc.front().key != "$or" &&
        v.doc.front().key != "$nor") {
      ParseOperators(v.doc, &p.sub, collation);
    } else {
      p.elem_doc = std::make_shared<Matcher>(v.doc, collation);
    }
    return p;
  } else if (k == "$type") {
    p.op = Op::kType;
    if (v.IsArray()) {
      for (const auto& e : v.arr) p.types.push_back(TypeAlias(e));
    } else {
      p.types.push_back(TypeAlias(v));
    }
    return p;
  } else if (k == "$mod") {
    p.op = Op::kMod;
    if (!v.IsArray() || v.arr.size() != 2 || !v.arr[0].IsNumber() || !v.arr[1].IsNumber()) {
      Throw(ErrorCode::kBadValue, "malformed mod, needs to be an array of two numbers");
    }
    int64_t divisor = 0;
    // EvalPred() passes the divisor to fmod, which gives NaN for 0, so zero is ruled out before a
    // document is read.
    if (!v.arr[0].AsInt64(&divisor) || divisor == 0)
      Throw(ErrorCode::kBadValue, "divisor cannot be 0");
    p.values = v.arr;
    return p;
  } else if (k == "$comment") {
    p.op = Op::kIgnored;
    return p;
  } else {
    Throw(ErrorCode::kBadValue, "unknown operator: " + k);
  }
  // {$eq: /re/} compares regex values; only a bare regex pattern-matches.
  p.operand = v;
  return p;
}

// Appends to *preds, which the caller treats as a conjunction. Every key must start with '$', so
// operators and plain fields cannot be mixed in one document.
void ParseOperators(const Document& ops, std::vector<Pred>* preds, const Collation* collation) {
  for (const auto& f : ops) {
    if (f.key.empty() || f.key[0] != '$') Throw(ErrorCode::kBadValue, "unknown operator: " + f.key);
    Pred p = ParseOperator(f, ops, collation);
    if (p.op != Op::kIgnored) preds->push_back(std::move(p));
  }
}

// Each entry becomes an AND node of its own from ParseFilter(), so {$or: [{a: 1, b: 2}, {c: 3}]}
// needs both a and b, or c. An empty list is refused.
std::unique_ptr<Node> ParseLogical(Node::Kind kind, const std::string& name, const Value& v,
                                   const Collation* collation) {
  if (!v.IsArray()) Throw(ErrorCode::kBadValue, name + " must be an array");
  if (v.arr.empty()) Throw(ErrorCode::kBadValue, "$and/$or/$nor must be a nonempty array");
  auto node = std::make_unique<Node>();
  node->kind = kind;
  for (const auto& e : v.arr) {
    if (!e.IsDoc()) Throw(ErrorCode::kBadValue, "$or/$and/$nor entries need to be full objects");
    node->children.push_back(ParseFilter(e.doc, collation));
  }
  return node;
}

// The root is an AND of one node per field or logical operator; an empty filter has no children
// and so matches every document. It recurses through ParseLogical(), hence the forward declaration
// above.
std::unique_ptr<Node> ParseFilter(const Document& filter, const Collation* collation) {
  auto root = std::make_unique<Node>();
  root->kind = Node::Kind::kAnd;
  for (const auto& f : filter) {
    if (!f.key.empty() && f.key[0] == '$') {
      if (f.key == "$and")
        root->children.push_back(ParseLogical(Node::Kind::kAnd, f.key, f.value, collation));
      else if (f.key == "$or")
        root->children.push_back(ParseLogical(Node::Kind::kOr, f.key, f.value, collation));
      else if (f.key == "$nor")
        root->children.push_back(ParseLogical(Node::Kind::kNor, f.key, f.value, collation));
      else if (f.key == "$comment")
        continue;
      else
        Throw(ErrorCode::kBadValue, "unknown top level operator: " + f.key);
      continue;
    }
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::kField;
    node->path = SplitPath(f.key);
    // {a: {$gt: 1}} applies operators, {a: /x/} matches a pattern, and anything else, {a: {b: 1}}
    // included, is an equality with the whole value.
    if (IsOperatorDoc(f.value)) {
      ParseOperators(f.value.doc, &node->preds, collation);
    } else if (f.value.type == Type::kRegex) {
      Pred p;
      p.op = Op::kRegex;
      p.regexes.push_back(RegexFromValue(f.value));
      node->preds.push_back(std::move(p));
    } else {
      Pred p;
      p.op = Op::kEq;
      p.operand = f.value;
      node->preds.push_back(std::move(p));
    }
    root->children.push_back(std::move(node));
  }
  return root;
}

bool RegexMatchesValue(const Regex& re, const Value& v) {
  return (v.type == Type::kString || v.type == Type::kSymbol) && re.Matches(v.s);
}

bool EvalPred(const Pred& p, const std::vector<PathValue>& vals, bool missing,
              const Collation* collation);

// True when some value at the path equals the operand, the array itself or one of its elements.
// $ne is the plain negation, so {a: {$ne: 1}} rejects {a: [1, 2]} and accepts a document without
// a.
bool EqMatch(const Value& operand, const std::vector<PathValue>& vals, bool missing,
             const Collation* collation) {
  // A null operand also matches an absent path and an undefined value, which a comparison of
  // values alone would not find.
  if (operand.type == Type::kNull) {
    if (missing || vals.empty()) return true;
    return std::any_of(vals.begin(), vals.end(),
                       [](const PathValue& pv) { return IsNullish(*pv.value); });
  }
  return std::any_of(vals.begin(), vals.end(), [&](const PathValue& pv) {
    return EqualsOperand(*pv.value, operand, collation);
  });
}

// Each listed value goes through EqMatch(), so null in the list matches an absent field too. An
// empty list matches nothing, and $nin with an empty list therefore matches everything.
bool InMatch(const Pred& p, const std::vector<PathValue>& vals, bool missing,
             const Collation* collation) {
  for (const auto& v : p.values) {
    if (EqMatch(v, vals, missing, collation)) return true;
  }
  for (const auto& re : p.regexes) {
    for (const auto& pv : vals) {
      if (RegexMatchesValue(*re, *pv.value)) return true;
    }
  }
  return false;
}

bool RangeMatch(Op op, const Value& operand, const std::vector<PathValue>& vals, bool missing,
                const Collation* collation) {
  // $gte and $lte against null mean equality with null, absent fields included. The loop below
  // sees only values that exist and would pass over those documents.
  if (operand.type == Type::kNull && (op == Op::kGte || op == Op::kLte)) {
    return EqMatch(operand, vals, missing, collation);
  }
  // MinKey and MaxKey are compared across types. For other operands a value of another rank is
  // skipped, so {$gt: 5} does not match a string.
  bool any_type = operand.type == Type::kMinKey || operand.type == Type::kMaxKey;
  for (const auto& pv : vals) {
    const Value& c = *pv.value;
    if (!any_type && TypeRank(c.type) != TypeRank(operand.type)) continue;
    // NaN is matched only by comparisons with NaN.
    if (operand.IsNumber() && std::isnan(c.AsDouble()) != std::isnan(operand.AsDouble())) continue;
    int r = Compare(c, operand, collation);
    bool ok = (op == Op::kGt && r > 0) || (op == Op::kGte && r >= 0) || (op == Op::kLt && r < 0) ||
              (op == Op::kLte && r <= 0);
    if (ok) return true;
  }
  return false;
}

// Code -2 accepts any number; the remaining codes are compared with the numeric value of the Type
// enumerator, which therefore has to keep the numbering used in TypeAlias().
bool TypeMatches(const std::vector<int>& types, const Value& v) {
  for (int t : types) {
    if (t == -2 && v.IsNumber()) return true;
    if (t == -1 && v.type == Type::kMinKey) return true;
    if (t == static_cast<int>(v.type)) return true;
  }
  return false;
}

// Judges one operator against all the values at the path. Most operators ask whether some value
// satisfies them; the negative ones invert that answer for the whole set, not for each value.
bool EvalPred(const Pred& p, const std::vector<PathValue>& vals, bool missing,
              const Collation* collation) {
  switch (p.op) {
    case Op::kEq:
      return EqMatch(p.operand, vals, missing, collation);
    case Op::kNe:
      return !EqMatch(p.operand, vals, missing, collation);
    case Op::kGt:
    case Op::kGte:
    case Op::kLt:
    case Op::kLte:
      return RangeMatch(p.op, p.operand, vals, missing, collation);
    case Op::kIn:
      return InMatch(p, vals, missing, collation);
    case Op::kNin:
      return !InMatch(p, vals, missing, collation);
    // Array elements are left out because their array is already in the list as a value of its
    // own. An array at the path exists even when it is empty.
    case Op::kExists: {
      bool exists =
          std::any_of(vals.begin(), vals.end(), [](const PathValue& pv) { return !pv.from_array; });
      return exists == (p.operand.i != 0);
    }
    case Op::kRegex:
      for (const auto& pv : vals) {
        if (RegexMatchesValue(*p.regexes.front(), *pv.value)) return true;
      }
      return false;
    // Negates the conjunction of the operators in sub, so one failing operator is enough: {$not:
    // {$gt: 5, $lt: 8}} accepts 9 because $lt fails.
    case Op::kNot:
      for (const auto& s : p.sub) {
        if (!EvalPred(s, vals, missing, collation)) return true;
      }
      return false;
    case Op::kSize:
      for (const auto& pv : vals) {
        // Only the array at the path is measured, not arrays inside it: {a: [[1, 2]]} has size 1,
        // and its inner array does not make {$size: 2} match.
        if (!pv.from_array && pv.value->IsArray() &&
            static_cast<int64_t>(pv.value->arr.size()) == p.operand.i) {
          return true;
        }
      }
      return false;
    case Op::kElemMatch:
      for (const auto& pv : vals) {
        if (pv.from_array || !pv.value->IsArray()) continue;
        for (const auto& e : pv.value->arr) {
          if (p.elem_doc != nullptr) {
            if (e.IsDoc() && p.elem_doc->Matches(e.doc)) return true;
            continue;
          }
          // Each element is judged alone, so one element must meet all the operators. With {$gt:
          // 5, $lt: 8}, [3, 9] fails: 3 is not above 5 and 9 is not below 8. Marking it as not
          // from an array lets $size and a nested $elemMatch accept an element that is itself an
          // array.
          std::vector<PathValue> one{{&e, false}};
          if (e.IsArray()) {
            for (const auto& x : e.arr) one.push_back({&x, true});
          }
          bool all = std::all_of(p.sub.begin(), p.sub.end(),
                                 [&](const Pred& s) { return EvalPred(s, one, false, collation); });
          if (all) return true;
        }
      }
      return false;
    case Op::kAll: {
      // With nothing to look for, the loops below would fall through to true; an empty $all
      // matches no document.
      if (p.values.empty() && p.regexes.empty()) return false;
      for (const auto& v : p.values) {
        if (!EqMatch(v, vals, missing, collation)) return false;
      }
      for (const auto& re : p.regexes) {
        bool hit = std::any_of(vals.begin(), vals.end(), [&](const PathValue& pv) {
          return RegexMatchesValue(*re, *pv.value);
        });
        if (!hit) return false;
      }
      return true;
    }
    case Op::kType:
      for (const auto& pv : vals) {
        if (TypeMatches(p.types, *pv.value)) return true;
      }
      return false;
    case Op::kIgnored:
      return true;
    case Op::kMod: {
      int64_t divisor = 0;
      int64_t remainder = 0;
      p.values[0].AsInt64(&divisor);
      p.values[1].AsInt64(&remainder);
      for (const auto& pv : vals) {
        if (!pv.value->IsNumber()) continue;
        // Fractions are dropped before dividing, and the remainder takes the sign of the value:
        // with divisor 4, 7.9 gives 3 and -7 gives -3, not 1. Infinities and NaN have no remainder
        // and are skipped.
        double x = std::trunc(pv.value->AsDouble());
        if (!std::isfinite(x)) continue;
        if (static_cast<int64_t>(std::fmod(x, static_cast<double>(divisor))) == remainder)
          return true;
      }
      return false;
    }
  }
  return false;
}

bool EvalNode(const Node& n, const Document& doc, const Collation* collation) {
  switch (n.kind) {
    case Node::Kind::kAlways:
      return true;
    case Node::Kind::kAnd:
      for (const auto& c : n.children) {
        if (!EvalNode(*c, doc, collation)) return false;
      }
      return true;
    case Node::Kind::kOr:
      for (const auto& c : n.children) {
        if (EvalNode(*c, doc, collation)) return true;
      }
      return false;
    case Node::Kind::kNor:
      for (const auto& c : n.children) {
        if (EvalNode(*c, doc, collation)) return false;
      }
      return true;
    case Node::Kind::kField: {
      std::vector<PathValue> vals;
      bool missing = false;
      CollectPath(doc, n.path, &vals, &missing);
      // Each predicate looks through the values afresh, so different elements may satisfy
      // different ones: {a: {$gt: 5, $lt: 3}} matches {a: [1, 9]}, through 9 and then 1.
      for (const auto& p : n.preds) {
        if (!EvalPred(p, vals, missing, collation)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

// The path must have at least one part, as SplitPath() gives. Appends to *out without clearing it
// and sets *missing only to true, so the caller starts with an empty list and false.
void CollectPath(const Document& doc, const std::vector<std::string>& path,
                 std::vector<PathValue>* out, bool* missing) {
  const Value* first = Find(doc, path.front());
  if (first == nullptr) {
    *missing = true;
    return;
  }
  Collect(*first, path, 1, out, missing);
}

Matcher::Matcher(const Document& filter, const Collation* collation)
    : root_(ParseFilter(filter, collation)), collation_(collation) {}

// Defaulted here and not in the class, because destroying the tree needs the full definition of
// Node.
Matcher::~Matcher() = default;
Matcher::Matcher(Matcher&&) noexcept = default;

bool Matcher::Matches(const Document& doc) const { return EvalNode(*root_, doc, collation_); }

namespace {
// Collects the first part of each field path, once each, through all logical nodes. Fields named
// inside $elemMatch need no entry, since they lie under a field already listed.
void CollectTopLevel(const Node& n, std::vector<std::string>* out) {
  if (n.kind == Node::Kind::kField) {
    if (std::find(out->begin(), out->end(), n.path.front()) == out->end())
      out->push_back(n.path.front());
    return;
  }
  for (const auto& c : n.children) CollectTopLevel(*c, out);
}
}  // namespace

std::vector<std::string> Matcher::TopLevelFields() const {
  std::vector<std::string> out;
  CollectTopLevel(*root_, &out);
  return out;
}

// Gathers the equalities a matching document must satisfy into nested documents: {"a.b": 1, "a.c":
// {$eq: 2}} gives {a: {b: 1, c: 2}}. It descends into $and, whose parts all hold, but skips $or
// and $nor, which fix no single value. A bare regex is a pattern and gives no value.
void Matcher::EqualitySeed(const Document& filter, Document* seed) {
  for (const auto& f : filter) {
    if (f.key == "$and" && f.value.IsArray()) {
      for (const auto& e : f.value.arr) {
        if (e.IsDoc()) EqualitySeed(e.doc, seed);
      }
      continue;
    }
    if (!f.key.empty() && f.key[0] == '$') continue;
    const Value* eq = nullptr;
    if (IsOperatorDoc(f.value)) {
      eq = Find(f.value.doc, "$eq");
    } else if (f.value.type != Type::kRegex) {
      eq = &f.value;
    }
    if (eq == nullptr) continue;
    // Build the dotted path as nested documents.
    std::vector<std::string> parts = SplitPath(f.key);
    Document* cur = seed;
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
      Value* child = FindMut(*cur, parts[k]);
      if (child == nullptr) {
        cur->push_back(Field{parts[k], Value::Doc({})});
        child = &cur->back().value;
      }
      if (!child->IsDoc()) break;
      cur = &child->doc;
    }
    Put(*cur, parts.back(), *eq);
  }
}

// One part of a projected path. A leaf stands for the whole field and has no children; an inner
// node applies its children to the documents found there.
struct Projection::Node {
  bool leaf = false;
  std::map<std::string, Node, std::less<>> children;
};

namespace {

void ApplyInclusion(const Projection::Node& node, const Document& doc, Document* out);

// Applies an inner node to a value. With {"a.b": 1}, {a: [{b: 1, c: 2}, 5]} becomes {a: [{b: 1}]}:
// documents are trimmed, arrays are handled element by element, and scalars report keep = false
// because they cannot contain b.
Value IncludeValue(const Projection::Node& node, const Value& v, bool* keep) {
  if (v.IsDoc()) {
    Value sub = Value::Doc({});
    ApplyInclusion(node, v.doc, &sub.doc);
    *keep = true;
    return sub;
  }
  if (v.IsArray()) {
    Value sub = Value::Arr({});
    for (const auto& e : v.arr) {
      bool k = false;
      Value x = IncludeValue(node, e, &k);
      if (k) sub.arr.push_back(std::move(x));
    }
    *keep = true;
    return sub;
  }
  *keep = false;
  return Value{};
}

// Follows the order of the document's fields, not that of the projection.
void ApplyInclusion(const Projection::Node& node, const Document& doc, Document* out) {
  for (const auto& f : doc) {
    auto it = node.children.find(f.key);
    if (it == node.children.end()) continue;
    if (it->second.leaf) {
      out->push_back(f);
      continue;
    }
    bool keep = false;
    Value v = IncludeValue(it->second, f.value, &keep);
    if (keep) out->push_back(Field{f.key, std::move(v)});
  }
}

void ApplyExclusion(const Projection::Node& node, Document* doc);

// The counterpart of IncludeValue(), working in place. Scalars stay: with {"a.b": 0}, {a: [{b: 1,
// c: 2}, 5]} becomes {a: [{c: 2}, 5]}.
void ExcludeValue(const Projection::Node& node, Value* v) {
  if (v->IsDoc()) {
    ApplyExclusion(node, &v->doc);
  } else if (v->IsArray()) {
    for (auto& e : v->arr) ExcludeValue(node, &e);
  }
}

void ApplyExclusion(const Projection::Node& node, Document* doc) {
  for (auto it = doc->begin(); it != doc->end();) {
    auto spec = node.children.find(it->key);
    if (spec == node.children.end()) {
      ++it;
    } else if (spec->second.leaf) {
      // erase() returns the element after the removed one, so the iterator is not advanced again
      // on this branch.
      it = doc->erase(it);
    } else {
      ExcludeValue(spec->second, &it->value);
      ++it;
    }
  }
}

}  // namespace

// Builds the tree of paths and settles whether it includes or excludes. An empty specification
// leaves root_ null, which the other methods take as "no projection".
Projection::Projection(const Document& spec) {
  if (spec.empty()) return;
  auto root = std::make_unique<Node>();
  int mode = 0;  // 1 inclusion, -1 exclusion
  for (const auto& f : spec) {
    bool include;
    if (f.value.IsNumber() || f.value.type == Type::kBool) {
      include = f.value.Truthy();
    } else {
      Throw(ErrorCode::kBadValue,
            "Unsupported projection option: " + f.key + ": " + ToText(f.value));
    }
    if (f.key.empty() || f.key[0] == '$')
      Throw(ErrorCode::kBadValue, "FieldPath field names may not start with '$'");
    // _id is handled apart from the mode, so {a: 1, _id: 0} is allowed although other fields may
    // not mix inclusion and exclusion.
    if (f.key == "_id") {
      include_id_ = include;
      continue;
    }
    int m = include ? 1 : -1;
    if (mode != 0 && mode != m) {
      if (m == -1)
        Throw(ErrorCode::kProjectionExclusionInInclusion,
              "Cannot do exclusion on field " + f.key + " in inclusion projection");
      Throw(ErrorCode::kProjectionInclusionInExclusion,
            "Cannot do inclusion on field " + f.key + " in exclusion projection");
    }
    mode = m;
    Node* cur = root.get();
    for (const auto& part : SplitPath(f.key)) {
      // The broader path wins in either order: for {a: 1, "a.b": 1} the walk stops at the leaf a,
      // and for {"a.b": 1, a: 1} clearing the children below drops b.
      if (cur->leaf) break;
      cur = &cur->children[part];
    }
    cur->leaf = true;
    cur->children.clear();
  }
  inclusion_ = mode == 1;
  if (mode == 0) {
    // Only _id named: {_id: 0} excludes it; {_id: 1} keeps only it.
    inclusion_ = include_id_;
  }
  root_ = std::move(root);
}

Projection::~Projection() = default;
Projection::Projection(Projection&&) noexcept = default;

// Names the only fields needed when *except is false, and the fields that can be dropped when it
// is true. Without a projection the result is an empty list with *except true, so nothing may be
// dropped.
std::vector<std::string> Projection::TopLevelFields(bool* except) const {
  std::vector<std::string> out;
  *except = root_ == nullptr || !inclusion_;
  if (root_ == nullptr) return out;
  if (inclusion_) {
    for (const auto& [key, node] : root_->children) out.push_back(key);
    if (include_id_) out.push_back("_id");
  } else {
    for (const auto& [key, node] : root_->children) {
      // A field excluded only in part, as by {"a.b": 0}, is still needed for the rest of its
      // content and must not be listed.
      if (node.leaf) out.push_back(key);
    }
    if (!include_id_) out.push_back("_id");
  }
  return out;
}

namespace {

void CollectLeaves(const Projection::Node& node, const std::string& path,
                   std::vector<std::string>* out) {
  for (const auto& [key, child] : node.children) {
    std::string below = path.empty() ? key : path + "." + key;
    if (child.leaf) {
      out->push_back(std::move(below));
    } else {
      CollectLeaves(child, below, out);
    }
  }
}

}  // namespace

// Gives the included leaves as dotted paths: {"a.b": 1, d: 1} gives "a.b", "d" and "_id". An empty
// result means that the projection is not an inclusion.
std::vector<std::string> Projection::IncludedPaths() const {
  std::vector<std::string> out;
  if (root_ == nullptr || !inclusion_) return out;
  CollectLeaves(*root_, "", &out);
  if (include_id_) out.push_back("_id");
  return out;
}

Document Projection::Apply(const Document& doc) const {
  if (root_ == nullptr) return doc;
  if (inclusion_) {
    Document out;
    for (const auto& f : doc) {
      // _id follows include_id_ and is tested before the tree, where a plain _id is not entered;
      // otherwise an inclusion would lose it.
      if (f.key == "_id") {
        if (include_id_) out.push_back(f);
        continue;
      }
      auto it = root_->children.find(f.key);
      if (it == root_->children.end()) continue;
      if (it->second.leaf) {
        out.push_back(f);
        continue;
      }
      bool keep = false;
      Value v = IncludeValue(it->second, f.value, &keep);
      if (keep) out.push_back(Field{f.key, std::move(v)});
    }
    return out;
  }
  Document out = doc;
  if (!include_id_) Erase(out, "_id");
  ApplyExclusion(*root_, &out);
  return out;
}

namespace {

// Fills in the four-byte little-endian length that opens a BSON document, counting from `at`
// through the closing zero and including the length itself. A length of 258 is written as the
// bytes 2, 1, 0, 0.
void PutLength(std::string* out, size_t at) {
  auto n = static_cast<uint32_t>(out->size() - at);
  for (int k = 0; k < 4; ++k)
    (*out)[at + static_cast<size_t>(k)] = static_cast<char>((n >> (8 * k)) & 0xFF);
}

// ApplyInclusion() over BSON bytes: kept elements are copied whole.
bool IncludeRaw(const Projection::Node& node, const uint8_t* data, size_t size, bool top,
                bool include_id, std::string* out) {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data, size)) return false;
  size_t start = out->size();
  // Room for the length, which is known only after the elements are written. A nested document
  // starts inside the same buffer, hence the saved start.
  out->append(4, '\0');
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    const auto* element = reinterpret_cast<const char*>(data) + it.off;
    size_t element_size = it.next_off - it.off;
    // Only the outermost document treats _id specially; a nested _id is an ordinary field that
    // must be in the tree.
    if (top && std::strcmp(key, "_id") == 0) {
      if (include_id) out->append(element, element_size);
      continue;
    }
    auto child = node.children.find(std::string_view(key));
    if (child == node.children.end()) continue;
    if (child->second.leaf) {
      out->append(element, element_size);
      continue;
    }
    // Dropping elements of an array would mean rewriting its numbered keys, so this case is left
    // to Apply() on the decoded document.
    if (BSON_ITER_HOLDS_ARRAY(&it)) return false;
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) continue;  // a scalar has no nested field to keep
    uint32_t sub_size = 0;
    const uint8_t* sub = nullptr;
    bson_iter_document(&it, &sub_size, &sub);
    // The header of the nested element (type, name, zero byte) is written by hand because its
    // content shrinks. The document follows even when no field in it is kept, as in
    // IncludeValue(); it is then five bytes, the length and the closing zero.
    out->push_back(static_cast<char>(BSON_TYPE_DOCUMENT));
    out->append(key);
    out->push_back('\0');
    if (!IncludeRaw(child->second, sub, sub_size, false, false, out)) return false;
  }
  if (it.err_off != 0) return false;  // stopped on a malformed element
  out->push_back('\0');
  PutLength(out, start);
  return true;
}

// Apply() of an exclusion of top-level fields only, over BSON bytes: the
// other elements are copied whole.
bool ExcludeRaw(const Projection::Node& node, const uint8_t* data, size_t size, bool include_id,
                std::string* out) {
  // Checked before writing: a path such as "a.b" would need the inside of a rewritten, while here
  // elements are copied or skipped whole.
  for (const auto& [key, child] : node.children) {
    if (!child.leaf) return false;
  }
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data, size)) return false;
  out->append(4, '\0');
  // As Erase() drops it: the first _id only.
  bool id_dropped = include_id;
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    if (!id_dropped && std::strcmp(key, "_id") == 0) {
      id_dropped = true;
      continue;
    }
    if (node.children.contains(std::string_view(key))) continue;
    out->append(reinterpret_cast<const char*>(data) + it.off, it.next_off - it.off);
  }
  if (it.err_off != 0) return false;  // stopped on a malformed element
  out->push_back('\0');
  PutLength(out, 0);
  return true;
}

}  // namespace

// Does the work of Apply() without decoding. False means that *out may hold an unfinished document
// and must not be used: there is no projection, an included path goes into an array, an exclusion
// is nested, or the bytes are malformed.
bool Projection::ApplyRaw(const uint8_t* data, size_t size, std::string* out) const {
  if (root_ == nullptr) return false;
  out->clear();
  if (!inclusion_) return ExcludeRaw(*root_, data, size, include_id_, out);
  return IncludeRaw(*root_, data, size, true, include_id_, out);
}

SortOrder::SortOrder(const Document& spec) {
  for (const auto& f : spec) {
    int64_t dir = 0;
    if (!f.value.AsInt64(&dir) || (dir != 1 && dir != -1)) {
      if (f.value.IsDoc()) Throw(ErrorCode::kBadValue, "$meta sort is not supported");
      Throw(ErrorCode::kSortKeyOrder,
            "$sort key ordering must be 1 (for ascending) or -1 (for descending)");
    }
    // $natural is a direction of reading, not a field, so it becomes a flag. Order() heeds the
    // flag only when there are no other keys.
    if (f.key == "$natural") {
      natural_reverse_ = dir == -1;
      continue;
    }
    if (f.key.empty())
      Throw(ErrorCode::kSortKeyEmpty, "FieldPath cannot be constructed with empty string");
    keys_.push_back(Key{SplitPath(f.key), dir == -1});
  }
}

namespace {

bool IsText(const Value& v) { return v.type == Type::kString || v.type == Type::kSymbol; }

// The value a document sorts by on one key: the least (greatest when
// descending) of the values at the path, arrays standing for their elements.
const Value* SortValue(const Document& doc, const std::vector<std::string>& path, bool descending,
                       const Collation* collation, std::vector<PathValue>* vals) {
  static const Value kNull;
  static const Value kUndefined = [] {
    Value v;
    v.type = Type::kUndefined;
    return v;
  }();
  vals->clear();
  bool missing = false;
  CollectPath(doc, path, vals, &missing);
  const Value* best = nullptr;
  bool saw_empty_array = false;
  // An array at the path is replaced by its elements, which are already in the list. An array
  // inside that array stays one candidate: [[1, 2], 3] offers [1, 2] and 3.
  for (const auto& pv : *vals) {
    if (!pv.from_array && pv.value->IsArray()) {
      if (pv.value->arr.empty()) saw_empty_array = true;
      continue;  // arrays sort by their elements
    }
    if (best == nullptr) {
      best = pv.value;
      continue;
    }
    int c = Compare(*pv.value, *best, collation);
    if (descending ? c > 0 : c < 0) best = pv.value;
  }
  // An absent path competes as null: for "a.b" on {a: [{b: 5}, {}]}, null is taken if it sorts
  // before 5 in the requested direction, otherwise 5.
  if (missing || vals->empty()) {
    if (best == nullptr || (descending ? Compare(kNull, *best) > 0 : Compare(kNull, *best) < 0))
      return &kNull;
  }
  // An empty array has no element to sort by and counts as undefined, which keeps it apart from
  // null and absent fields.
  if (best == nullptr) return saw_empty_array ? &kUndefined : &kNull;
  return best;
}

}  // namespace

std::vector<std::string> SortOrder::TopLevelFields() const {
  std::vector<std::string> out;
  for (const auto& k : keys_) out.push_back(k.path.front());
  return out;
}

// Returns positions in docs in sorted order, at most `first` of them, with 0 meaning all. Each
// position goes through TopK as the tag, and with no keys the ties alone keep the given order.
std::vector<size_t> SortOrder::Order(const std::vector<const Document*>& docs,
                                     const Collation* collation, size_t first) const {
  std::vector<size_t> order;
  if (natural_reverse_ && keys_.empty()) {
    order.resize(docs.size());
    // Numbers are written from the back, so three documents give 2, 1, 0.
    std::iota(order.rbegin(), order.rend(), 0);
    if (first > 0 && order.size() > first) order.resize(first);
    return order;
  }
  TopK top(*this, collation, first);
  for (size_t n = 0; n < docs.size(); ++n) top.Offer(*docs[n], static_cast<int64_t>(n));
  for (int64_t tag : top.Take()) order.push_back(static_cast<size_t>(tag));
  return order;
}

// The sort values of one document, copied so that the document need not outlive Offer().
struct TopK::Entry {
  std::vector<Value> values;  // one per sort key
  // The collation keys of the string values, back to back; ends[k] is where
  // the key of values[k] ends (it starts where the previous one ended).
  std::string collated;
  std::vector<size_t> ends;
  int64_t seq = 0;  // order of Offer(): breaks ties
  int64_t tag = 0;
};

TopK::TopK(const SortOrder& order, const Collation* collation, size_t k)
    : order_(order),
      collation_(collation),
      k_(k),
      // A full sort compares each document about log n times: key it once.
      // A bounded one compares most documents once, with the current last,
      // and the collator does that faster than it builds a key.
      collation_keys_(collation != nullptr && k == 0),
      spare_(std::make_unique<Entry>()) {}

TopK::~TopK() = default;

// Overwrites every member, so it may be given an entry that was moved from or dropped. Each call
// uses up a sequence number, even for a document that is then rejected.
void TopK::Fill(const Document& doc, int64_t tag, Entry* entry) {
  thread_local std::vector<PathValue> vals;
  size_t n = order_.keys_.size();
  entry->values.resize(n);
  entry->ends.resize(n);
  entry->collated.clear();
  for (size_t k = 0; k < n; ++k) {
    const auto& key = order_.keys_[k];
    const Value* v = SortValue(doc, key.path, key.descending, collation_, &vals);
    entry->values[k] = *v;  // assignment keeps the capacity of the entry's buffers
    if (collation_keys_ && IsText(*v)) collation_->AppendSortKey(v->s, &entry->collated);
    // Recorded for every key, text or not, so that Before() can slice by index. With a string key
    // of 4 bytes, a number and a string key of 6 bytes, ends is {4, 4, 10}.
    entry->ends[k] = entry->collated.size();
  }
  entry->seq = offered_++;
  entry->tag = tag;
}

// A strict order in which no two entries tie, because seq differs. Earlier offers win ties in
// descending sorts too, since seq is compared outside the direction test.
bool TopK::Before(const Entry& a, const Entry& b) const {
  for (size_t k = 0; k < a.values.size(); ++k) {
    const Value& x = a.values[k];
    const Value& y = b.values[k];
    int c;
    // Must use the same condition as Fill(), which writes collation keys for text alone. The keys
    // compare as bytes, and a mixed pair falls back to Compare().
    if (collation_keys_ && IsText(x) && IsText(y)) {
      size_t xs = k == 0 ? 0 : a.ends[k - 1];
      size_t ys = k == 0 ? 0 : b.ends[k - 1];
      c = std::string_view(a.collated)
              .substr(xs, a.ends[k] - xs)
              .compare(std::string_view(b.collated).substr(ys, b.ends[k] - ys));
    } else {
      c = Compare(x, y, collation_);
    }
    if (c != 0) return order_.keys_[k].descending ? c > 0 : c < 0;
  }
  return a.seq < b.seq;
}

// Keeps everything when k_ is 0, otherwise the k_ documents that come first. The bounded list is a
// heap whose front is the last of those kept, so one comparison rejects most late documents.
void TopK::Offer(const Document& doc, int64_t tag) {
  auto before = [this](const Entry& a, const Entry& b) { return Before(a, b); };
  if (k_ == 0 || heap_.size() < k_) {
    Fill(doc, tag, spare_.get());
    heap_.push_back(std::move(*spare_));
    if (k_ != 0) std::push_heap(heap_.begin(), heap_.end(), before);
    return;
  }
  Fill(doc, tag, spare_.get());
  // With k_ = 2 and ascending keys 5, 3, 4, the front is 5 when 4 arrives; 4 comes before it and
  // replaces it. A document equal to the front has a later seq and is dropped, which keeps ties in
  // order of arrival.
  if (!Before(*spare_, heap_.front())) return;
  // The dropped entry becomes the spare, so a long scan reuses its buffers.
  std::pop_heap(heap_.begin(), heap_.end(), before);
  std::swap(heap_.back(), *spare_);
  std::push_heap(heap_.begin(), heap_.end(), before);
}

// Returns the tags in sorted order and empties the list. sort_heap needs the heap that Offer()
// maintains under the same comparison; with k_ = 0 no heap was built, so a plain sort is used, and
// seq makes up for its not being stable.
std::vector<int64_t> TopK::Take() {
  auto before = [this](const Entry& a, const Entry& b) { return Before(a, b); };
  if (k_ == 0) {
    std::sort(heap_.begin(), heap_.end(), before);
  } else {
    std::sort_heap(heap_.begin(), heap_.end(), before);
  }
  std::vector<int64_t> tags;
  tags.reserve(heap_.size());
  for (const auto& e : heap_) tags.push_back(e.tag);
  heap_.clear();
  return tags;
}

// Sorts through pointers, then moves each document once into its place. The order has to be
// complete before the first move, because the pointers refer to the documents being moved.
void SortOrder::Sort(std::vector<Document>* docs, const Collation* collation) const {
  std::vector<const Document*> ptrs;
  ptrs.reserve(docs->size());
  for (const auto& d : *docs) ptrs.push_back(&d);
  std::vector<size_t> order = Order(ptrs, collation);
  std::vector<Document> sorted;
  sorted.reserve(docs->size());
  for (size_t idx : order) sorted.push_back(std::move((*docs)[idx]));
  *docs = std::move(sorted);
}

}  // namespace brivantelo::docstore
