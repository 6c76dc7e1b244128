#pragma once

// Query filters, projections and sort orders over Value documents, with the
// MongoDB semantics: dotted paths that walk sub-documents and fan out over
// arrays, null matching missing fields, comparisons within one type bracket,
// strings under an optional collation. Constructors throw CommandError for a
// malformed filter, projection or sort (BadValue for unknown operators and empty $and/$or,
// and so on). Built objects are immutable and safe to share between threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "docstore/collation.h"
#include "docstore/value.h"

namespace brivantelo::docstore {

std::vector<std::string> SplitPath(std::string_view path);
// A path part naming an array element: decimal digits only, at most nine.
bool ArrayIndex(std::string_view part, size_t* index);

// A compiled PCRE2 pattern with MongoDB's options (i, m, s, x, u).
class Regex {
 public:
  Regex(const std::string& pattern, const std::string& options);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  bool Matches(std::string_view subject) const;

 private:
  void* code_ = nullptr;  // pcre2_code_8
};

class Matcher {
 public:
  // collation may be nullptr and must outlive the matcher.
  Matcher(const Document& filter, const Collation* collation);
  ~Matcher();
  Matcher(Matcher&&) noexcept;
  bool Matches(const Document& doc) const;
  // The top-level fields the filter reads: a document holding only these
  // matches exactly when the whole document does.
  std::vector<std::string> TopLevelFields() const;
  // The equality predicates of the filter (field = value, $eq, through $and),
  // which seed the document an upsert inserts.
  static void EqualitySeed(const Document& filter, Document* seed);

  struct Node;

 private:
  std::unique_ptr<Node> root_;
  const Collation* collation_;
};

class Projection {
 public:
  // An empty spec keeps whole documents.
  explicit Projection(const Document& spec);
  ~Projection();
  Projection(Projection&&) noexcept;
  bool empty() const { return root_ == nullptr; }
  Document Apply(const Document& doc) const;
  // Apply() on a BSON document, copying the kept elements as they are into
  // *out (a BSON document) without decoding them. False, with *out
  // unspecified, where it does not apply: an exclusion of a nested field, an
  // array on the way to an included nested field, or bytes that are not a
  // well-formed document.
  bool ApplyRaw(const uint8_t* data, size_t size, std::string* out) const;
  // The top-level fields Apply() reads (*except false), or those it drops
  // whole (*except true): what a reader may leave undecoded. Empty with
  // *except true for an empty projection.
  std::vector<std::string> TopLevelFields(bool* except) const;
  // The dotted paths an inclusion keeps, "_id" among them when it is kept;
  // empty for an exclusion or an empty projection.
  std::vector<std::string> IncludedPaths() const;

  struct Node;

 private:
  std::unique_ptr<Node> root_;
  bool inclusion_ = false;
  bool include_id_ = true;
};

class SortOrder {
 public:
  // {field: 1 | -1, ...}; {$natural: -1} reverses natural order.
  explicit SortOrder(const Document& spec);
  bool empty() const { return keys_.empty() && !natural_reverse_; }
  bool natural_reverse() const { return natural_reverse_; }
  // Stable: documents with equal keys keep their natural order.
  void Sort(std::vector<Document>* docs, const Collation* collation) const;
  // The top-level fields the keys are read from.
  std::vector<std::string> TopLevelFields() const;
  // Index order of docs by this sort (stable); only the first `first` when
  // that is above 0.
  std::vector<size_t> Order(const std::vector<const Document*>& docs, const Collation* collation,
                            size_t first = 0) const;

 private:
  friend class TopK;
  struct Key {
    std::vector<std::string> path;
    bool descending = false;
  };
  std::vector<Key> keys_;
  bool natural_reverse_ = false;
};

// The first k documents of a sort order among those offered, without sorting
// or keeping the others: a heap of k entries (k == 0 keeps and sorts all).
// Each document's sort values are found once, when offered; for a full sort
// a string under a collation is keyed once too (its collation key), so that
// ordering never goes back to the collator. Documents with equal keys keep
// the order they were offered in, as a stable sort would.
// Not thread-safe; the order and the collation must outlive it.
class TopK {
 public:
  TopK(const SortOrder& order, const Collation* collation, size_t k);
  ~TopK();
  // doc needs only the fields the order reads; tag names it in Take().
  void Offer(const Document& doc, int64_t tag);
  // The tags of the kept documents, first to last; leaves the TopK empty.
  std::vector<int64_t> Take();

 private:
  struct Entry;
  bool Before(const Entry& a, const Entry& b) const;
  void Fill(const Document& doc, int64_t tag, Entry* entry);

  const SortOrder& order_;
  const Collation* collation_;
  size_t k_;
  bool collation_keys_;
  int64_t offered_ = 0;
  std::vector<Entry> heap_;  // a max-heap by Before(): the entry to drop first on top
  std::unique_ptr<Entry> spare_;
};

// The values found at a dotted path: the value itself and, when it is an
// array, its elements. *missing is set when some branch lacks the path.
struct PathValue {
  const Value* value;
  bool from_array;  // an element of an array found at the end of the path
};
void CollectPath(const Document& doc, const std::vector<std::string>& path,
                 std::vector<PathValue>* out, bool* missing);

}  // namespace brivantelo::docstore
