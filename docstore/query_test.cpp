// A bounded sort must return exactly the head of the full, stable sort:
// ties in the order offered, BSON type order, arrays by their elements, and
// strings under a collation (the full sort keys strings, the bounded one asks
// the collator, and both must agree).

#include "docstore/query.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "docstore/collation.h"

namespace brivantelo::docstore {
namespace {

// Runs three checks of ordering and projection, driven by tables of inputs. The first offers
// documents to a TopK, tagged with their positions, and compares what Take() returns with an order
// written out by hand and cut to the bound. The other two hold no written answers: one sets the
// byte order of sort keys against the collator's verdict on pairs of strings, the other sets
// ApplyRaw() against Apply() followed by encoding. The tests share no state, only the builders
// Text and One, which keep the tables short.
Value Text(const char* s) { return Value::String(s); }

// Builds the single-field documents used both as data and as sort or projection specs, so One("a",
// Value::Int32(-1)) in the sort column means descending by a.
Document One(std::string key, Value v) { return Document{Field{std::move(key), std::move(v)}}; }

struct Row {
  const char* name;
  std::vector<Document> docs;
  Document sort;
  Document collation;             // empty: bytewise
  std::vector<int64_t> expected;  // the whole sorted order, as indexes of docs
};

// Bounds run from 0, which keeps everything, to one more than the number of documents, where the
// heap never fills. In the first row with k = 2, document 2 (1.0) ties with document 0 (1) and
// came later, so it is not kept; document 3 (0) then displaces document 0, leaving 1, 3.
TEST(TopKTest, HeadOfTheStableSortForEveryBound) {
  const Document numeric{Field{"locale", Text("en")}, Field{"numericOrdering", Value::Bool(true)}};
  // Strength 2 ignores case but still tells accents apart, so "A" and "a" tie while "á" sorts
  // after both.
  const Document caseless{Field{"locale", Text("es")}, Field{"strength", Value::Int32(2)}};
  // Expected orders also pin how types rank: a missing field ties with null, then come numbers,
  // strings, sub-documents and booleans. The array {9, -1} counts as -1 when ascending and so
  // precedes 3. In the descending numeric row the plain number 5 comes last, because numbers rank
  // below strings whatever the collation.
  const std::vector<Row> rows = {
      {"ties keep the order offered",
       {One("a", Value::Int32(1)), One("a", Value::Int32(0)), One("a", Value::Double(1.0)),
        One("a", Value::Int64(0))},
       One("a", Value::Int32(1)),
       {},
       {1, 3, 0, 2}},
      {"descending ties keep the order offered too",
       {One("a", Value::Int32(1)), One("a", Value::Int32(0)), One("a", Value::Int32(1)),
        One("a", Value::Int32(0))},
       One("a", Value::Int32(-1)),
       {},
       {0, 2, 1, 3}},
      {"types in BSON order, missing and null alike, arrays by their least element",
       {One("a", Text("s")), One("b", Value::Int32(1)), One("a", Value::Bool(true)),
        One("a", Value::Null()), One("a", Value::Arr({Value::Int32(9), Value::Int32(-1)})),
        One("a", Value::Doc({})), One("a", Value::Int32(3))},
       One("a", Value::Int32(1)),
       {},
       {1, 3, 4, 6, 0, 5, 2}},
      {"arrays by their greatest element when descending",
       {One("a", Value::Arr({Value::Int32(5), Value::Int32(0)})),
        One("a", Value::Arr({Value::Int32(2), Value::Int32(9)})), One("a", Value::Int32(7))},
       One("a", Value::Int32(-1)),
       {},
       {1, 2, 0}},
      {"bytewise strings put F-9 above F-100",
       {One("n", Text("F-10")), One("n", Text("F-9")), One("n", Text("F-100")),
        One("n", Text("F-2"))},
       One("n", Value::Int32(-1)),
       {},
       {1, 3, 2, 0}},
      {"numeric collation orders the numbers",
       {One("n", Text("F-10")), One("n", Text("F-9")), One("n", Text("F-100")),
        One("n", Text("F-2")), One("n", Value::Int32(5))},
       One("n", Value::Int32(-1)),
       numeric,
       {2, 0, 1, 3, 4}},
      {"strings equal under the collation are ties",
       {One("n", Text("b")), One("n", Text("A")), One("n", Text("á")), One("n", Text("a")),
        One("n", Text("B"))},
       One("n", Value::Int32(1)),
       caseless,
       {1, 3, 2, 0, 4}},
      {"a second key orders the ties of the first",
       {Document{Field{"a", Value::Int32(1)}, Field{"b", Text("x")}},
        Document{Field{"a", Value::Int32(0)}, Field{"b", Text("y")}},
        Document{Field{"a", Value::Int32(1)}, Field{"b", Text("z")}},
        Document{Field{"a", Value::Int32(1)}, Field{"b", Text("x")}}},
       Document{Field{"a", Value::Int32(-1)}, Field{"b", Value::Int32(-1)}},
       {},
       {2, 0, 3, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The TopK below keeps a reference to this order and a pointer to the collation, so both are
    // declared outside the loop over k and outlive it.
    SortOrder order(row.sort);
    std::unique_ptr<Collation> collation;
    // Left null for an empty spec, which selects bytewise comparison.
    if (!row.collation.empty()) collation = Collation::FromSpec(Value::Doc(row.collation));
    for (size_t k = 0; k <= row.docs.size() + 1; ++k) {
      SCOPED_TRACE("k = " + std::to_string(k));
      TopK top(order, collation.get(), k);
      // The tag is the document's position, so the result of Take() can be compared directly with
      // the indexes in expected.
      for (size_t n = 0; n < row.docs.size(); ++n) top.Offer(row.docs[n], static_cast<int64_t>(n));
      std::vector<int64_t> expected = row.expected;
      // A k of 0 must not reach resize(), since it would empty the expectation although that bound
      // keeps everything.
      if (k > 0 && k < expected.size()) expected.resize(k);
      EXPECT_EQ(top.Take(), expected);
    }
  }
}

// Goes through ordered pairs, each string with itself included, so equal strings must give equal
// keys and swapping the arguments must flip the sign.
TEST(CollationTest, SortKeysOrderAsTheCollatorCompares) {
  auto collation = Collation::FromSpec(
      Value::Doc({Field{"locale", Text("es")}, Field{"numericOrdering", Value::Bool(true)},
                  Field{"strength", Value::Int32(3)}}));
  // Includes a prefix pair, case and accent variants, digits, and ill-formed UTF-8.
  const std::vector<std::string> strings = {
      "",  "a",   "ab",   "A",     "á",     "ñ", "n",
      "o", "F-9", "F-10", "F-010", "z\xff", "z", std::string(300, 'x')};
  for (const auto& a : strings) {
    for (const auto& b : strings) {
      SCOPED_TRACE(a + " / " + b);
      // AppendSortKey() adds to its output, so each pair starts with empty keys.
      std::string ka;
      std::string kb;
      collation->AppendSortKey(a, &ka);
      collation->AppendSortKey(b, &kb);
      int by_key = ka.compare(kb);
      // string::compare() promises only a sign, so it is reduced to -1, 0 or 1 before being
      // matched with the result of Compare().
      EXPECT_EQ(by_key < 0 ? -1 : (by_key > 0 ? 1 : 0), collation->Compare(a, b));
    }
  }
}

// A projection applied to the stored bytes must give the bytes of the
// decoded document projected and encoded again, and must refuse what it
// cannot do that way.
TEST(ProjectionTest, RawProjectionsGiveWhatDecodedOnesGive) {
  // The repeated "_id" and "pdf" fields, and an "_id" that is not first, make both routes agree on
  // duplicates and field order. The "pdf" fields inside b and c check that excluding the top-level
  // name is handled alike at depth.
  const Document doc{
      Field{"a", Value::Int32(1)},
      Field{"_id", Value::Int32(7)},
      Field{"pdf", Text("big")},
      Field{"b", Value::Arr({Value::Int32(1), Value::Doc({Field{"pdf", Value::Null()}})})},
      Field{"c", Value::Doc({Field{"pdf", Text("inner")}, Field{"d", Value::Int32(2)}})},
      Field{"_id", Value::Int32(8)},
      Field{"pdf", Text("again")},
  };
  struct Case {
    const char* name;
    Document spec;
    bool raw;  // done on the bytes
  };
  const Case cases[] = {
      {"exclusion of a top-level field, repeated", One("pdf", Value::Int32(0)), true},
      {"exclusion of fields and of the first _id",
       Document{Field{"pdf", Value::Int32(0)}, Field{"_id", Value::Int32(0)},
                Field{"zz", Value::Int32(0)}},
       true},
      {"exclusion of _id alone", One("_id", Value::Int32(0)), true},
      {"inclusion", One("c", Value::Int32(1)), true},
      {"exclusion of a nested field", One("c.pdf", Value::Int32(0)), false},
  };
  std::string bytes;
  // Encoded once and only read afterwards, so the cases all project the same bytes.
  AppendBson(doc, &bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Projection projection(c.spec);
    std::string raw;
    // A fatal assertion, because after an unexpected refusal the contents of raw are unspecified
    // and comparing them would mean nothing.
    ASSERT_EQ(
        projection.ApplyRaw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &raw),
        c.raw);
    // A refusal that was expected ends the case here: there is no raw output to compare.
    if (!c.raw) continue;
    std::string decoded;
    AppendBson(projection.Apply(doc), &decoded);
    // Compares encoded bytes rather than values, so a difference in field order, number type or
    // length prefix also fails.
    EXPECT_EQ(raw, decoded);
  }
}

}  // namespace
}  // namespace brivantelo::docstore
