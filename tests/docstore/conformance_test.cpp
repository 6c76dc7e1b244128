// The behaviour table of the database server, run through libmongoc with a
// single client and with a client pool. Every row seeds a fresh collection,
// runs one operation and compares documents (canonical Extended JSON, so
// int32/int64/double differences count) or error codes, never message texts.
// With MONGODB_URI set the same table runs against that server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "tests/docstore/mongoc_helpers.h"
#include "tests/support/docstore/docstore_server.h"

namespace brivantelo::docstore_test {
namespace {

using testing::DocstoreServer;

// The kind picks how arg is sent and where the result is read from. kFind and kAggregate go
// through a driver cursor, so errors come from the cursor and the reply stays an empty document.
// kCommand and kAdmin share one path that keeps the raw reply and differ only in the database the
// command is sent to.
enum class Kind {
  kFind,       // arg: filter, opts: find options; result: the cursor's documents
  kCommand,    // arg: a command on the test database; result: the reply
  kAdmin,      // arg: a command on admin
  kAggregate,  // arg: pipeline array; result: the cursor's documents
};

// Rows are written with designated initializers, which must name the fields in the order declared
// here, so a new field has to be placed with the existing rows in mind. name, kind and arg have no
// default. arg must be set, since the test turns it into a std::string and a null pointer cannot
// become one.
struct Row {
  const char* name;
  // The text is parsed as it stands: "$C", "$D" and "$U" are not replaced here. The elements must
  // be documents. They are inserted one by one in this order, which is also the natural order that
  // want_docs and after are written in. The default "[]" inserts nothing, so the operation then
  // meets a collection that does not exist unless the row has indexes.
  const char* seed = "[]";  // JSON array of documents inserted first
  Kind kind;
  // Placeholders are replaced before parsing, so a command can name its own collection:
  // {"count":"$C"} in the thirteenth row is sent as {"count":"c12"}. For kFind this is the filter
  // alone, for kAggregate a bare JSON array, and for the two command kinds the whole command with
  // its name as the first field.
  const char* arg;
  // Only kFind and kAggregate read this. A command row carries its options inside arg, and setting
  // opts there has no effect. No placeholders are replaced in it.
  const char* opts = "{}";
  // Documents are compared as canonical text, so both field order and number types count: {"v":1}
  // does not equal {"v":1.0}. Left empty in a cursor row without want_code, it demands an empty
  // result, yet an empty list alone does not satisfy the check that a row expects something. Rows
  // that look for no documents therefore send find as a command and put the empty firstBatch in
  // want_reply.
  std::vector<const char*> want_docs = {};  // documents the cursor returns, in order
  // Only the top-level fields named here are looked up, and others in the reply are ignored. A
  // field that is named must match as a whole, with its nested fields and their order. It belongs
  // to command rows: in a cursor row the reply stays empty and the lookup would fail. Placeholders
  // are replaced, which the "ns" values need.
  const char* want_reply = nullptr;         // fields the reply must contain with these values
  // This is compared for every row, so the default 0 is itself an expectation that no error came
  // back. It can stand beside want_reply: a batch with a write error still answers with counts.
  // The multi update that fails at its second document expects code 14 together with n 1 and
  // nModified 1.
  uint32_t want_code = 0;                   // expected error code
  // An empty list means the collection is not looked at, not that it must be empty. A row that
  // should leave nothing behind has to show it in another way, such as through n in want_reply.
  // The texts are compared in order and without placeholder replacement.
  std::vector<const char*> after = {};      // the collection's documents afterwards (natural order)
  // Both lists are sorted and then compared element by element, so duplicates still count. A
  // document returned twice makes the result one longer than want_docs and fails the row. The rows
  // for multikey indexes and for $or rely on this to show that a document met by several keys or
  // branches comes back once.
  bool unordered = false;                   // compare want_docs as a set (ties)
  // The index build runs over the seeded documents, so a seed under a unique index must not hold
  // duplicate keys, or the test stops before the operation. Null sends no createIndexes at all.
  // The collection's name is added by the test, so only the array of definitions is written here.
  const char* indexes = nullptr;  // JSON array of index definitions created after the seed
};

// "$C" is the row's collection, "$D" the database, "$U" the database's name
// in upper case.
std::string Subst(std::string s, const std::string& db, const std::string& coll) {
  // The conversion is done byte by byte, and the cast to unsigned char is needed because toupper
  // is undefined for negative values, which a plain char can hold. The result differs from the
  // database name only in letter case, which is what the row expecting 13297 needs.
  std::string upper = db;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each pass searches from the start again, so the loops end only because no replacement contains
  // the token it replaces. Matching is by capital letter: "$count", "$date" and "$cmd" are left
  // alone, but an operator that began with "$C", "$D" or "$U" would be damaged. Text that follows
  // stays, so in the row with collection c7 "$D.$C_b" becomes the database's name followed by
  // ".c7_b".
  for (size_t p; (p = s.find("$C")) != std::string::npos;) s.replace(p, 2, coll);
  for (size_t p; (p = s.find("$D")) != std::string::npos;) s.replace(p, 2, db);
  for (size_t p; (p = s.find("$U")) != std::string::npos;) s.replace(p, 2, upper);
  return s;
}

// Expected text takes the same way as the server's documents, through BSON and back to canonical
// JSON, so spacing and shorthand in a row do not matter while types do. {"_id": 1} and
// {"_id":{"$numberInt":"1"}} give the same string, and {"_id":1.0} gives another. The parsed
// document lives until the end of the full expression, long enough for Canonical to read it.
std::string CanonicalOf(const std::string& json) { return Canonical(J(json).get()); }

// Drains the cursor, which makes the driver fetch further batches as needed, so a row with a small
// batchSize also exercises getMore. Each document is turned into text at once because the pointer
// the cursor hands out is valid only until the next call. code is written only on an error, so
// callers must set it to 0 first. Documents read before an error are still returned.
std::vector<std::string> CanonicalDocs(mongoc_cursor_t* cursor, uint32_t* code) {
  std::vector<std::string> out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) out.push_back(Canonical(doc));
  // mongoc_cursor_next returns false both at the end of the results and on a failure. Without this
  // question afterwards a refused query, such as an empty $or with code 2, would look like an
  // empty result.
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) *code = error.code;
  return out;
}

// Dates 10 ms from either end of the int64 range.
constexpr const char* kEdgeDates =
    R"([{"_id":1,"late":{"$date":{"$numberLong":"9223372036854775797"}},"early":{"$date":{"$numberLong":"-9223372036854775798"}}}])";

// A row's position gives its collection its name, and rows share one database but no collection.
// One row can check code, reply and stored documents together. In the multi $inc over a = 1, "x"
// and 3, the first document becomes 2, the second stops the statement with code 14, and the third
// stays 3. The date rows start 10 ms inside the int64 range, so adding 100 passes the upper end by
// 90.
const Row kRows[] = {
    // Equality, null and missing, numbers by value.
    {.name = "eq number matches int, long and double alike",
     .seed =
         R"([{"_id":1,"v":1},{"_id":2,"v":{"$numberLong":"1"}},{"_id":3,"v":1.0},{"_id":4,"v":2}])",
     .kind = Kind::kFind,
     .arg = R"({"v":1})",
     .want_docs = {R"({"_id":1,"v":1})", R"({"_id":2,"v":{"$numberLong":"1"}})",
                   R"({"_id":3,"v":1.0})"}},
    {.name = "null matches null and missing, not other values",
     .seed = R"([{"_id":1,"v":null},{"_id":2},{"_id":3,"v":0},{"_id":4,"v":""}])",
     .kind = Kind::kFind,
     .arg = R"({"v":null})",
     .want_docs = {R"({"_id":1,"v":null})", R"({"_id":2})"}},
    {.name = "$ne and $nin match missing fields",
     .seed = R"([{"_id":1,"v":1},{"_id":2},{"_id":3,"v":2}])",
     .kind = Kind::kFind,
     .arg = R"({"v":{"$ne":1}})",
     .want_docs = {R"({"_id":2})", R"({"_id":3,"v":2})"}},
    {.name = "$in with null matches missing",
     .seed = R"([{"_id":1,"v":1},{"_id":2},{"_id":3,"v":3}])",
     .kind = Kind::kFind,
     .arg = R"({"v":{"$in":[null,3]}})",
     .want_docs = {R"({"_id":2})", R"({"_id":3,"v":3})"}},
    {.name = "$nin excludes listed values",
     .seed = R"([{"_id":1,"v":1},{"_id":2},{"_id":3,"v":3}])",
     .kind = Kind::kFind,
     .arg = R"({"v":{"$nin":[1,3]}})",
     .want_docs = {R"({"_id":2})"}},
    {.name = "$exists true includes null values",
     .seed = R"([{"_id":1,"v":null},{"_id":2},{"_id":3,"v":5}])",
     .kind = Kind::kFind,
     .arg = R"({"v":{"$exists":true}})",
     .want_docs = {R"({"_id":1,"v":null})", R"({"_id":3,"v":5})"}},
    {.name = "$exists false",
     .seed = R"([{"_id":1,"v":null},{"_id":2}])",
     .kind = Kind::kFind,
     .arg = R"({"v":{"$exists":false}})",
     .want_docs = {R"({"_id":2})"}},
    // Ranges stay within one type bracket.
    {.name = "$gt compares numbers only with numbers",
     .seed = R"([{"_id":1,"v":5},{"_id":2,"v":"9"},{"_id":3,"v":7.5},{"_id":4,"v":null}])",
     .kind = Kind::kFind,
     .arg = R"({"v":{"$gt":5}})",
     .want_docs = {R"({"_id":3,"v":7.5})"}},
    {.name = "$gte/$lt range over strings",
     .seed = R"([{"_id":1,"v":"a"},{"_id":2,"v":"b"},{"_id":3,"v":"c"},{"_id":4,"v":2}])",
     .kind = Kind::kFind,
     .arg = R"({"v":{"$gte":"b","$lt":"c"}})",
     .want_docs = {R"({"_id":2,"v":"b"})"}},
    {.name = "$lte with dates",
     .seed =
         R"([{"_id":1,"d":{"$date":"2024-01-01T00:00:00Z"}},{"_id":2,"d":{"$date":"2025-01-01T00:00:00Z"}}])",
     .kind = Kind::kFind,
     .arg = R"({"d":{"$lte":{"$date":"2024-06-01T00:00:00Z"}}})",
     .want_docs = {R"({"_id":1,"d":{"$date":"2024-01-01T00:00:00Z"}})"}},
    {.name = "$eq with a date matches dates only",
     .seed =
         R"([{"_id":1,"d":{"$date":"2024-01-01T00:00:00Z"}},{"_id":2,"d":{"$numberLong":"1704067200000"}}])",
     .kind = Kind::kFind,
     .arg = R"({"d":{"$eq":{"$date":"2024-01-01T00:00:00Z"}}})",
     .want_docs = {R"({"_id":1,"d":{"$date":"2024-01-01T00:00:00Z"}})"}},
    // Decimal128 is exact and numbers compare by value across types.
    {.name = "a Decimal128 query does not match the double of the same text",
     .seed = R"([{"_id":1,"v":{"$numberDecimal":"9.99"}},{"_id":2,"v":9.99}])",
     .kind = Kind::kFind,
     .arg = R"({"v":{"$numberDecimal":"9.99"}})",
     .want_docs = {R"({"_id":1,"v":{"$numberDecimal":"9.99"}})"}},
    {.name = "Decimal128 1.00 equals the integer 1",
     .seed =
         R"([{"_id":1,"v":{"$numberDecimal":"1.00"}},{"_id":2,"v":1},{"_id":3,"v":{"$numberDecimal":"1.000000000000000000000000000000001"}}])",
     .kind = Kind::kFind,
     .arg = R"({"v":{"$numberLong":"1"}})",
     .want_docs = {R"({"_id":1,"v":{"$numberDecimal":"1.00"}})", R"({"_id":2,"v":1})"}},
    {.name = "int64 beyond 2^53 is not equal to the nearest double",
     .seed =
         R"([{"_id":1,"v":{"$numberLong":"9007199254740993"}},{"_id":2,"v":{"$numberLong":"9007199254740992"}}])",
     .kind = Kind::kFind,
     .arg = R"({"v":9007199254740992.0})",
     .want_docs = {R"({"_id":2,"v":{"$numberLong":"9007199254740992"}})"}},
    {.name = "$lt between a decimal and a double by value",
     .seed =
         R"([{"_id":1,"v":{"$numberDecimal":"0.1"}},{"_id":2,"v":{"$numberDecimal":"0.1000000000000000055511151231257828"}}])",
     .kind = Kind::kFind,
     .arg = R"({"v":{"$lt":0.1}})",
     .want_docs = {R"({"_id":1,"v":{"$numberDecimal":"0.1"}})"}},
    {.name = "sort orders int, long, double and decimal by value",
     .seed =
         R"([{"_id":1,"v":{"$numberDecimal":"2.5"}},{"_id":2,"v":2},{"_id":3,"v":3.0},{"_id":4,"v":{"$numberLong":"1"}},{"_id":5,"v":{"$numberDecimal":"-Infinity"}}])",
     .kind = Kind::kFind,
     .arg = "{}",
     .opts = R"({"sort":{"v":1},"projection":{"_id":1}})",
     .want_docs = {R"({"_id":5})", R"({"_id":4})", R"({"_id":2})", R"({"_id":1})", R"({"_id":3})"}},
    // Ranges of _id, read through the _id index in its order.
    {.name = "_id range of strings: value order, open and closed ends, batches",
     .seed =
         R"([{"_id":"b"},{"_id":"aa"},{"_id":"c"},{"_id":"a"},{"_id":"ab"},{"_id":5},{"_id":{"$symbol":"ac"}}])",
     .kind = Kind::kFind,
     .arg = R"({"_id":{"$gt":"a","$lte":"b"}})",
     .opts = R"({"sort":{"_id":1},"batchSize":2})",
     .want_docs = {R"({"_id":"aa"})", R"({"_id":"ab"})", R"({"_id":{"$symbol":"ac"}})",
                   R"({"_id":"b"})"}},
    {.name = "_id range backwards with skip, limit and batches; $gt beats an equal $gte",
     .seed = R"([{"_id":"b"},{"_id":"aa"},{"_id":"c"},{"_id":"a"},{"_id":"ab"},{"_id":"ba"}])",
     .kind = Kind::kFind,
     .arg = R"({"_id":{"$gte":"a","$gt":"a","$lt":"c"}})",
     .opts = R"({"sort":{"_id":-1},"skip":1,"limit":3,"batchSize":1})",
     .want_docs = {R"({"_id":"b"})", R"({"_id":"ab"})", R"({"_id":"aa"})"}},
    {.name = "_id range of numbers by value across types, NaN in none",
     .seed =
         R"([{"_id":1},{"_id":2.5},{"_id":{"$numberLong":"3"}},{"_id":{"$numberDecimal":"3.5"}},{"_id":{"$numberDouble":"NaN"}},{"_id":{"$numberDouble":"-Infinity"}},{"_id":"2"},{"_id":4}])",
     .kind = Kind::kFind,
     .arg = R"({"_id":{"$lt":4}})",
     .opts = R"({"sort":{"_id":1}})",
     .want_docs = {R"({"_id":{"$numberDouble":"-Infinity"}})", R"({"_id":1})", R"({"_id":2.5})",
                   R"({"_id":{"$numberLong":"3"}})", R"({"_id":{"$numberDecimal":"3.5"}})"}},
    {.name = "_id range with another field",
     .seed = R"([{"_id":1,"v":1},{"_id":2,"v":2},{"_id":3,"v":1},{"_id":"x","v":1}])",
     .kind = Kind::kFind,
     .arg = R"({"_id":{"$gte":2},"v":1})",
     .want_docs = {R"({"_id":3,"v":1})"}},
    {.name = "_id range across two types holds nothing",
     .seed = R"([{"_id":1},{"_id":2},{"_id":"a"}])",
     .kind = Kind::kCommand,
     .arg = R"({"find":"$C","filter":{"_id":{"$gt":1,"$lt":"z"}}})",
     .want_reply = R"({"cursor":{"firstBatch":[],"id":{"$numberLong":"0"},"ns":"$D.$C"}})"},
    {.name = "ranges on the field after an index's equalities, ascending and descending",
     .seed =
         R"([{"_id":1,"p":1,"n":"b"},{"_id":2,"p":1,"n":"bb"},{"_id":3,"p":1,"n":"c"},{"_id":4,"p":1,"n":"d"},{"_id":5,"p":1,"n":7},{"_id":6,"p":1},{"_id":7,"p":2,"n":"c"}])",
     .kind = Kind::kFind,
     .arg = R"({"p":1,"n":{"$gt":"b","$lte":"d"}})",
     .opts = R"({"sort":{"n":1},"projection":{"_id":1}})",
     .want_docs = {R"({"_id":2})", R"({"_id":3})", R"({"_id":4})"},
     .indexes = R"([{"key":{"p":1,"n":-1},"name":"pn"}])"},
    // Regular expressions.
    {.name = "$regex with $options i",
     .seed =
         R"([{"_id":1,"s":"Factura"},{"_id":2,"s":"factura"},{"_id":3,"s":"otra"},{"_id":4,"s":5}])",
     .kind = Kind::kFind,
     .arg = R"({"s":{"$regex":"^fac","$options":"i"}})",
     .want_docs = {R"({"_id":1,"s":"Factura"})", R"({"_id":2,"s":"factura"})"}},
    {.name = "BSON regex value and \\z anchor",
     .seed = R"([{"_id":1,"n":"F-12"},{"_id":2,"n":"F-12a"},{"_id":3,"n":"G-1"}])",
     .kind = Kind::kFind,
     .arg = R"({"n":{"$regex":"^F\\-[0-9]+\\z"}})",
     .want_docs = {R"({"_id":1,"n":"F-12"})"}},
    {.name = "regex inside $in and on array elements",
     .seed = R"([{"_id":1,"t":["x","abc"]},{"_id":2,"t":"zzz"},{"_id":3,"t":"ab"}])",
     .kind = Kind::kFind,
     .arg = R"({"t":{"$in":[{"$regularExpression":{"pattern":"^ab","options":""}}]}})",
     .want_docs = {R"({"_id":1,"t":["x","abc"]})", R"({"_id":3,"t":"ab"})"}},
    // Logical operators.
    {.name = "$or",
     .seed = R"([{"_id":1,"a":1},{"_id":2,"b":2},{"_id":3,"a":3}])",
     .kind = Kind::kFind,
     .arg = R"({"$or":[{"a":1},{"b":2}]})",
     .want_docs = {R"({"_id":1,"a":1})", R"({"_id":2,"b":2})"}},
    {.name = "$and",
     .seed = R"([{"_id":1,"a":1,"b":1},{"_id":2,"a":1,"b":2}])",
     .kind = Kind::kFind,
     .arg = R"({"$and":[{"a":1},{"b":2}]})",
     .want_docs = {R"({"_id":2,"a":1,"b":2})"}},
    {.name = "$nor matches documents missing the field",
     .seed = R"([{"_id":1,"a":1},{"_id":2},{"_id":3,"a":2}])",
     .kind = Kind::kFind,
     .arg = R"({"$nor":[{"a":1}]})",
     .want_docs = {R"({"_id":2})", R"({"_id":3,"a":2})"}},
    {.name = "$not",
     .seed = R"([{"_id":1,"a":1},{"_id":2,"a":5}])",
     .kind = Kind::kFind,
     .arg = R"({"a":{"$not":{"$gt":2}}})",
     .want_docs = {R"({"_id":1,"a":1})"}},
    {.name = "empty $or is BadValue", .kind = Kind::kFind, .arg = R"({"$or":[]})", .want_code = 2},
    {.name = "empty $and is BadValue",
     .kind = Kind::kFind,
     .arg = R"({"$and":[]})",
     .want_code = 2},
    {.name = "empty $nor is BadValue",
     .kind = Kind::kFind,
     .arg = R"({"$nor":[]})",
     .want_code = 2},
    {.name = "unknown operator is BadValue",
     .kind = Kind::kFind,
     .arg = R"({"a":{"$foo":1}})",
     .want_code = 2},
    // Paths and arrays.
    {.name = "dotted path through sub-documents",
     .seed = R"([{"_id":1,"c":{"id":"x"}},{"_id":2,"c":{"id":"y"}}])",
     .kind = Kind::kFind,
     .arg = R"({"c.id":"y"})",
     .want_docs = {R"({"_id":2,"c":{"id":"y"}})"}},
    {.name = "dotted path fans out over arrays",
     .seed = R"([{"_id":1,"l":[{"q":1},{"q":5}]},{"_id":2,"l":[{"q":2}]}])",
     .kind = Kind::kFind,
     .arg = R"({"l.q":5})",
     .want_docs = {R"({"_id":1,"l":[{"q":1},{"q":5}]})"}},
    {.name = "equality with an array matches the array or an element",
     .seed = R"([{"_id":1,"t":[1,2]},{"_id":2,"t":2},{"_id":3,"t":[3]}])",
     .kind = Kind::kFind,
     .arg = R"({"t":2})",
     .want_docs = {R"({"_id":1,"t":[1,2]})", R"({"_id":2,"t":2})"}},
    {.name = "whole-array equality",
     .seed = R"([{"_id":1,"t":[1,2]},{"_id":2,"t":[2,1]}])",
     .kind = Kind::kFind,
     .arg = R"({"t":[1,2]})",
     .want_docs = {R"({"_id":1,"t":[1,2]})"}},
    {.name = "$elemMatch and $size",
     .seed = R"([{"_id":1,"l":[{"a":1,"b":2}]},{"_id":2,"l":[{"a":1},{"b":2}]}])",
     .kind = Kind::kFind,
     .arg = R"({"l":{"$elemMatch":{"a":1,"b":2},"$size":1}})",
     .want_docs = {R"({"_id":1,"l":[{"a":1,"b":2}]})"}},
    // Sort, skip, limit, projection.
    {.name = "sort across types follows BSON order",
     .seed =
         R"([{"_id":1,"v":"s"},{"_id":2,"v":3},{"_id":3},{"_id":4,"v":{"a":1}},{"_id":5,"v":true}])",
     .kind = Kind::kFind,
     .arg = "{}",
     .opts = R"({"sort":{"v":1}})",
     .want_docs = {R"({"_id":3})", R"({"_id":2,"v":3})", R"({"_id":1,"v":"s"})",
                   R"({"_id":4,"v":{"a":1}})", R"({"_id":5,"v":true})"}},
    {.name = "descending sort, skip and limit",
     .seed = R"([{"_id":1,"v":1},{"_id":2,"v":2},{"_id":3,"v":3},{"_id":4,"v":4}])",
     .kind = Kind::kFind,
     .arg = "{}",
     .opts = R"({"sort":{"v":-1},"skip":1,"limit":2})",
     .want_docs = {R"({"_id":3,"v":3})", R"({"_id":2,"v":2})"}},
    {.name = "arrays sort by minimum ascending",
     .seed = R"([{"_id":1,"v":[5,0]},{"_id":2,"v":[2,3]}])",
     .kind = Kind::kFind,
     .arg = "{}",
     .opts = R"({"sort":{"v":1}})",
     .want_docs = {R"({"_id":1,"v":[5,0]})", R"({"_id":2,"v":[2,3]})"}},
    {.name = "arrays sort by maximum descending",
     .seed = R"([{"_id":1,"v":[5,0]},{"_id":2,"v":[2,9]}])",
     .kind = Kind::kFind,
     .arg = "{}",
     .opts = R"({"sort":{"v":-1}})",
     .want_docs = {R"({"_id":2,"v":[2,9]})", R"({"_id":1,"v":[5,0]})"}},
    {.name = "numeric collation sorts invoice numbers",
     .seed =
         R"([{"_id":1,"n":"F-10"},{"_id":2,"n":"F-9"},{"_id":3,"n":"F-100"},{"_id":4,"n":"f-3"},{"_id":5,"n":"F-2"}])",
     .kind = Kind::kFind,
     .arg = "{}",
     .opts =
         R"({"sort":{"n":-1},"projection":{"n":1,"_id":0},"collation":{"locale":"en","numericOrdering":true}})",
     .want_docs = {R"({"n":"F-100"})", R"({"n":"F-10"})", R"({"n":"F-9"})", R"({"n":"f-3"})",
                   R"({"n":"F-2"})"}},
    {.name = "sort with skip and limit keeps ties in natural order under a collation",
     .seed =
         R"([{"_id":1,"n":"b"},{"_id":2,"n":"A"},{"_id":3,"n":"a"},{"_id":4,"n":"B"},{"_id":5,"n":"a"}])",
     .kind = Kind::kFind,
     .arg = "{}",
     .opts = R"({"sort":{"n":1},"skip":1,"limit":3,"collation":{"locale":"en","strength":2}})",
     .want_docs = {R"({"_id":3,"n":"a"})", R"({"_id":5,"n":"a"})", R"({"_id":1,"n":"b"})"}},
    {.name = "collation applies to filter equality",
     .seed = R"([{"_id":1,"n":"F-09"},{"_id":2,"n":"F-9"},{"_id":3,"n":"F-90"}])",
     .kind = Kind::kFind,
     .arg = R"({"n":"F-9"})",
     .opts = R"({"collation":{"locale":"en","numericOrdering":true}})",
     .want_docs = {R"({"_id":1,"n":"F-09"})", R"({"_id":2,"n":"F-9"})"}},
    {.name = "inclusion projection with a dotted path keeps field order",
     .seed = R"([{"_id":1,"z":1,"c":{"id":7,"name":"n"},"a":2}])",
     .kind = Kind::kFind,
     .arg = "{}",
     .opts = R"({"projection":{"a":1,"c.id":1}})",
     .want_docs = {R"({"_id":1,"c":{"id":7},"a":2})"}},
    {.name = "inclusion through an array and past a scalar",
     .seed = R"([{"_id":1,"l":[{"q":1,"r":2},{"q":5},3],"c":5,"s":"x"}])",
     .kind = Kind::kFind,
     .arg = "{}",
     .opts = R"({"projection":{"l.q":1,"c.id":1,"_id":0}})",
     .want_docs = {R"({"l":[{"q":1},{"q":5}]})"}},
    {.name = "exclusion projection",
     .seed = R"([{"_id":1,"a":1,"b":{"c":1,"d":2}}])",
     .kind = Kind::kFind,
     .arg = "{}",
     .opts = R"({"projection":{"b.c":0,"_id":0}})",
     .want_docs = {R"({"a":1,"b":{"d":2}})"}},
    {.name = "mixed projection fails",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kFind,
     .arg = "{}",
     .opts = R"({"projection":{"a":1,"b":0}})",
     .want_code = 31254},
    {.name = "small batches reach every document",
     .seed = R"([{"_id":1},{"_id":2},{"_id":3},{"_id":4},{"_id":5}])",
     .kind = Kind::kFind,
     .arg = "{}",
     .opts = R"({"batchSize":2})",
     .want_docs = {R"({"_id":1})", R"({"_id":2})", R"({"_id":3})", R"({"_id":4})", R"({"_id":5})"}},
    {.name = "skip in natural order, then small batches of a projection",
     .seed = R"([{"_id":1,"v":1},{"_id":2,"v":2},{"_id":3,"v":3},{"_id":4,"v":4},{"_id":5,"v":5}])",
     .kind = Kind::kFind,
     .arg = R"({"v":{"$gte":2}})",
     .opts = R"({"skip":1,"batchSize":2,"projection":{"_id":0}})",
     .want_docs = {R"({"v":3})", R"({"v":4})", R"({"v":5})"}},
    // Inserts.
    {.name = "duplicate _id is 11000 and ordered insert stops",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"insert":"$C","documents":[{"_id":2},{"_id":1},{"_id":3}],"ordered":true})",
     .want_code = 11000,
     .after = {R"({"_id":1})", R"({"_id":2})"}},
    {.name = "an insert that does not wait for the journal is answered and applied",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"insert":"$C","documents":[{"_id":2},{"_id":3}],"writeConcern":{"j":false}})",
     .want_reply = R"({"n":2})",
     .after = {R"({"_id":1})", R"({"_id":2})", R"({"_id":3})"}},
    {.name = "1 and 1.0 are the same _id",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"insert":"$C","documents":[{"_id":1.0}]})",
     .want_code = 11000},
    {.name = "_id 0.1 and Decimal128 0.1 are different values",
     .seed = R"([{"_id":0.1}])",
     .kind = Kind::kCommand,
     .arg = R"({"insert":"$C","documents":[{"_id":{"$numberDecimal":"0.1"}}]})",
     .want_reply = R"({"n":1})"},
    {.name = "_id Decimal128 1.0 is the _id 1",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"insert":"$C","documents":[{"_id":{"$numberDecimal":"1.0"}}]})",
     .want_code = 11000},
    {.name = "_id lookup of a decimal finds the equal integer",
     .seed = R"([{"_id":{"$numberLong":"7"}}])",
     .kind = Kind::kFind,
     .arg = R"({"_id":{"$numberDecimal":"7.000"}})",
     .want_docs = {R"({"_id":{"$numberLong":"7"}})"}},
    {.name = "_id is moved first",
     .kind = Kind::kCommand,
     .arg = R"({"insert":"$C","documents":[{"a":1,"_id":9}]})",
     .want_reply = R"({"n":1})",
     .after = {R"({"_id":9,"a":1})"}},
    // Updates.
    {.name = "$set creates sub-documents, $unset of missing is a no-op",
     .seed = R"([{"_id":1,"a":1}])",
     .kind = Kind::kCommand,
     .arg =
         R"({"update":"$C","updates":[{"q":{"_id":1},"u":{"$set":{"b.c":2},"$unset":{"zz":""}}}]})",
     .want_reply = R"({"n":1,"nModified":1})",
     .after = {R"({"_id":1,"a":1,"b":{"c":2}})"}},
    {.name = "$inc sets missing fields and promotes int32 overflow",
     .seed = R"([{"_id":1,"v":2147483647}])",
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{},"u":{"$inc":{"v":1,"w":5}}}]})",
     .want_reply = R"({"n":1})",
     .after = {R"({"_id":1,"v":{"$numberLong":"2147483648"},"w":5})"}},
    {.name = "$inc and $mul of decimals are exact",
     .seed = R"([{"_id":1,"a":{"$numberDecimal":"0.10"},"m":{"$numberDecimal":"1.1"}}])",
     .kind = Kind::kCommand,
     .arg =
         R"({"update":"$C","updates":[{"q":{},"u":{"$inc":{"a":{"$numberDecimal":"0.20"}},"$mul":{"m":{"$numberDecimal":"1.1"}}}}]})",
     .want_reply = R"({"n":1,"nModified":1})",
     .after = {R"({"_id":1,"a":{"$numberDecimal":"0.30"},"m":{"$numberDecimal":"1.21"}})"}},
    {.name = "$inc of a decimal by a double takes the double to 15 digits",
     .seed = R"([{"_id":1,"a":{"$numberDecimal":"1"}}])",
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{},"u":{"$inc":{"a":0.1}}}]})",
     .after = {R"({"_id":1,"a":{"$numberDecimal":"1.100000000000000"}})"}},
    {.name = "$max and $min",
     .seed = R"([{"_id":1,"hi":5,"lo":5}])",
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{},"u":{"$max":{"hi":3,"new":1},"$min":{"lo":3}}}]})",
     .after = {R"({"_id":1,"hi":5,"lo":3,"new":1})"}},
    {.name = "update that changes nothing: n 1, nModified 0",
     .seed = R"([{"_id":1,"a":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{"_id":1},"u":{"$set":{"a":1}}}]})",
     .want_reply = R"({"n":1,"nModified":0})"},
    {.name = "multi update keeps natural order",
     .seed = R"([{"_id":3,"g":1},{"_id":1,"g":1},{"_id":2,"g":2}])",
     .kind = Kind::kCommand,
     .arg =
         R"({"update":"$C","updates":[{"q":{"g":1},"u":{"$set":{"x":"a much longer value than before"}},"multi":true}]})",
     .want_reply = R"({"n":2,"nModified":2})",
     .after = {R"({"_id":3,"g":1,"x":"a much longer value than before"})",
               R"({"_id":1,"g":1,"x":"a much longer value than before"})", R"({"_id":2,"g":2})"}},
    {.name = "replacement keeps _id",
     .seed = R"([{"_id":1,"a":1,"b":2}])",
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{"a":1},"u":{"c":3}}]})",
     .after = {R"({"_id":1,"c":3})"}},
    {.name = "upsert seeds from equality predicates",
     .kind = Kind::kCommand,
     .arg =
         R"({"update":"$C","updates":[{"q":{"_id":"k","p.q":1,"$and":[{"r":{"$eq":2}}],"s":{"$gt":1}},"u":{"$inc":{"n":1}},"upsert":true}]})",
     .want_reply = R"({"n":1,"nModified":0,"upserted":[{"index":0,"_id":"k"}]})",
     .after = {R"({"_id":"k","p":{"q":1},"r":2,"n":1})"}},
    {.name = "replacement upsert takes only _id from the query",
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{"_id":5,"a":1},"u":{"b":2},"upsert":true}]})",
     .want_reply = R"({"n":1,"upserted":[{"index":0,"_id":5}]})",
     .after = {R"({"_id":5,"b":2})"}},
    {.name = "changing _id is ImmutableField",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{},"u":{"$set":{"_id":2}}}]})",
     .want_code = 66},
    {.name = "conflicting paths",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{},"u":{"$set":{"a.b":1},"$inc":{"a":1}}}]})",
     .want_code = 40},
    {.name = "$inc on a string is TypeMismatch",
     .seed = R"([{"_id":1,"a":"x"}])",
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{},"u":{"$inc":{"a":1}}}]})",
     .want_code = 14,
     .after = {R"({"_id":1,"a":"x"})"}},
    {.name = "a multi update failing part-way keeps what it changed",
     .seed = R"([{"_id":1,"a":1},{"_id":2,"a":"x"},{"_id":3,"a":3}])",
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{},"u":{"$inc":{"a":1}},"multi":true}]})",
     .want_reply = R"({"n":1,"nModified":1})",
     .want_code = 14,
     .after = {R"({"_id":1,"a":2})", R"({"_id":2,"a":"x"})", R"({"_id":3,"a":3})"}},
    {.name = "$set through a scalar is PathNotViable",
     .seed = R"([{"_id":1,"a":5}])",
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{},"u":{"$set":{"a.b":1}}}]})",
     .want_code = 28},
    {.name = "pipeline update with $add and $max",
     .seed = R"([{"_id":1,"value":{"$numberLong":"7"}}])",
     .kind = Kind::kCommand,
     .arg =
         R"({"update":"$C","updates":[{"q":{"_id":1},"u":[{"$set":{"value":{"$add":[{"$max":["$value",{"$numberLong":"3"}]},{"$numberLong":"1"}]}}}]}]})",
     .want_reply = R"({"n":1,"nModified":1})",
     .after = {R"({"_id":1,"value":{"$numberLong":"8"}})"}},
    {.name = "$push $slice of the lowest int64 keeps the whole array",
     .seed = R"([{"_id":1,"p":[1]}])",
     .kind = Kind::kCommand,
     .arg =
         R"({"update":"$C","updates":[{"q":{},"u":{"$push":{"p":{"$each":[2],"$slice":{"$numberLong":"-9223372036854775808"}}}}}]})",
     .want_reply = R"({"n":1,"nModified":1})",
     .after = {R"({"_id":1,"p":[1,2]})"}},
    {.name = "$add past the last date is Overflow",
     .seed = kEdgeDates,
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{},"u":[{"$set":{"e":{"$add":["$late",100]}}}]}]})",
     .want_code = 15},
    {.name = "$subtract of dates past the int64 range is Overflow",
     .seed = kEdgeDates,
     .kind = Kind::kCommand,
     .arg =
         R"({"update":"$C","updates":[{"q":{},"u":[{"$set":{"e":{"$subtract":["$late","$early"]}}}]}]})",
     .want_code = 15},
    {.name = "$subtract before the first date is Overflow",
     .seed = kEdgeDates,
     .kind = Kind::kCommand,
     .arg =
         R"({"update":"$C","updates":[{"q":{},"u":[{"$set":{"e":{"$subtract":["$early",100]}}}]}]})",
     .want_code = 15},
    // Deletes.
    {.name = "delete limit 1 removes the first match",
     .seed = R"([{"_id":1,"g":1},{"_id":2,"g":1},{"_id":3,"g":2}])",
     .kind = Kind::kCommand,
     .arg = R"({"delete":"$C","deletes":[{"q":{"g":1},"limit":1}]})",
     .want_reply = R"({"n":1})",
     .after = {R"({"_id":2,"g":1})", R"({"_id":3,"g":2})"}},
    {.name = "delete limit 0 removes all matches",
     .seed = R"([{"_id":1,"g":1},{"_id":2,"g":1},{"_id":3,"g":2}])",
     .kind = Kind::kCommand,
     .arg = R"({"delete":"$C","deletes":[{"q":{"g":1},"limit":0}]})",
     .want_reply = R"({"n":2})",
     .after = {R"({"_id":3,"g":2})"}},
    // findAndModify.
    {.name = "counter upsert with a pipeline returns the new value",
     .kind = Kind::kCommand,
     .arg =
         R"({"findAndModify":"$C","query":{"_id":"F"},"update":[{"$set":{"value":{"$add":[{"$max":["$value",{"$numberLong":"41"}]},{"$numberLong":"1"}]}}}],"upsert":true,"new":true})",
     .want_reply =
         R"({"value":{"_id":"F","value":{"$numberLong":"42"}},"lastErrorObject":{"n":1,"updatedExisting":false,"upserted":"F"}})"},
    {.name = "findAndModify honours sort and returns the old document",
     .seed = R"([{"_id":1,"p":1},{"_id":2,"p":5},{"_id":3,"p":3}])",
     .kind = Kind::kCommand,
     .arg =
         R"({"findAndModify":"$C","query":{},"sort":{"p":-1},"update":{"$set":{"taken":true}},"fields":{"p":1}})",
     .want_reply = R"({"value":{"_id":2,"p":5},"lastErrorObject":{"n":1,"updatedExisting":true}})",
     .after = {R"({"_id":1,"p":1})", R"({"_id":2,"p":5,"taken":true})", R"({"_id":3,"p":3})"}},
    {.name = "findAndModify remove",
     .seed = R"([{"_id":1},{"_id":2}])",
     .kind = Kind::kCommand,
     .arg = R"({"findAndModify":"$C","query":{"_id":2},"remove":true})",
     .want_reply = R"({"value":{"_id":2},"lastErrorObject":{"n":1}})",
     .after = {R"({"_id":1})"}},
    {.name = "findAndModify upsert without new returns null",
     .kind = Kind::kCommand,
     .arg = R"({"findAndModify":"$C","query":{"k":"x"},"update":{"$set":{"v":1}},"upsert":true})",
     .want_reply = R"({"value":null})"},
    {.name = "findAndModify without a match",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"findAndModify":"$C","query":{"_id":9},"update":{"$set":{"a":1}}})",
     .want_reply = R"({"value":null,"lastErrorObject":{"n":0,"updatedExisting":false}})"},
    // Aggregation.
    {.name = "aggregate $match $sort $skip $limit $project",
     .seed = R"([{"_id":1,"v":1},{"_id":2,"v":2},{"_id":3,"v":3},{"_id":4,"v":4}])",
     .kind = Kind::kAggregate,
     .arg =
         R"([{"$match":{"v":{"$gte":2}}},{"$sort":{"v":-1}},{"$skip":1},{"$limit":2},{"$project":{"_id":0,"v":1}}])",
     .want_docs = {R"({"v":3})", R"({"v":2})"}},
    {.name = "aggregate $group with $sum",
     .seed = R"([{"_id":1,"k":"a"},{"_id":2,"k":"b"},{"_id":3,"k":"a"}])",
     .kind = Kind::kAggregate,
     .arg = R"([{"$group":{"_id":"$k","n":{"$sum":1}}},{"$sort":{"_id":1}}])",
     .want_docs = {R"({"_id":"a","n":2})", R"({"_id":"b","n":1})"}},
    {.name = "aggregate $sum, $avg and $add over decimals",
     .seed =
         R"([{"_id":1,"v":{"$numberDecimal":"0.1"}},{"_id":2,"v":{"$numberDecimal":"0.2"}},{"_id":3,"v":1}])",
     .kind = Kind::kAggregate,
     .arg =
         R"([{"$group":{"_id":null,"s":{"$sum":"$v"},"a":{"$avg":"$v"}}},{"$project":{"_id":0,"s":1,"a":1,"t":{"$add":["$s",{"$numberDecimal":"0.7"}]}}}])",
     .want_docs =
         {R"({"s":{"$numberDecimal":"1.3"},"a":{"$numberDecimal":"0.4333333333333333333333333333333333"},"t":{"$numberDecimal":"2.0"}})"}},
    {.name = "countDocuments: $match, $skip and $limit into a constant $group",
     .seed = R"([{"_id":1,"a":1},{"_id":2,"a":2},{"_id":3,"a":1},{"_id":4,"a":1},{"_id":5,"a":1}])",
     .kind = Kind::kAggregate,
     .arg = R"([{"$match":{"a":1}},{"$skip":1},{"$limit":2},{"$group":{"_id":1,"n":{"$sum":1}}}])",
     .want_docs = {R"({"_id":1,"n":2})"}},
    {.name = "stages before $group run in order on each document",
     .seed = R"([{"_id":1,"v":1},{"_id":2,"v":2},{"_id":3,"v":3},{"_id":4,"v":4}])",
     .kind = Kind::kAggregate,
     .arg =
         R"([{"$set":{"w":{"$multiply":["$v",10]}}},{"$limit":3},{"$skip":1},{"$group":{"_id":null,"s":{"$sum":"$w"},"f":{"$first":"$v"}}}])",
     .want_docs = {R"({"_id":null,"s":50,"f":2})"}},
    {.name = "$count after $skip, and stages after it",
     .seed = R"([{"_id":1},{"_id":2},{"_id":3}])",
     .kind = Kind::kAggregate,
     .arg = R"([{"$skip":1},{"$count":"n"},{"$set":{"m":"$n"}}])",
     .want_docs = {R"({"n":2,"m":2})"}},
    {.name = "$out not last",
     .kind = Kind::kAggregate,
     .arg = R"([{"$out":"x"},{"$match":{}}])",
     .want_code = 40601},
    // count, listCollections, create, drop.
    {.name = "count with a query",
     .seed = R"([{"_id":1,"a":1},{"_id":2,"a":2},{"_id":3,"a":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"count":"$C","query":{"a":1}})",
     .want_reply = R"({"n":2})"},
    {.name = "count with a query, skip and limit",
     .seed = R"([{"_id":1,"a":1},{"_id":2,"a":1},{"_id":3,"a":2},{"_id":4,"a":1},{"_id":5,"a":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"count":"$C","query":{"a":1},"skip":1,"limit":2})",
     .want_reply = R"({"n":2})"},
    {.name = "count with the lowest int64 limit counts every match",
     .seed = R"([{"_id":1},{"_id":2}])",
     .kind = Kind::kCommand,
     .arg = R"({"count":"$C","limit":{"$numberLong":"-9223372036854775808"}})",
     .want_reply = R"({"n":2})"},
    {.name = "listCollections filter and nameOnly",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"listCollections":1,"filter":{"name":"$C"},"nameOnly":true})",
     .want_reply =
         R"({"cursor":{"firstBatch":[{"name":"$C","type":"collection"}],"id":{"$numberLong":"0"},"ns":"$D.$cmd.listCollections"}})"},
    {.name = "create of an existing collection",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"create":"$C"})",
     .want_code = 48},
    {.name = "drop of a missing collection",
     .kind = Kind::kCommand,
     .arg = R"({"drop":"$C_missing"})",
     .want_code = 26},
    {.name = "unknown command",
     .kind = Kind::kCommand,
     .arg = R"({"frobnicate":1})",
     .want_code = 59},
    {.name = "getMore of an unknown cursor",
     .kind = Kind::kCommand,
     .arg = R"({"getMore":{"$numberLong":"12345"},"collection":"$C"})",
     .want_code = 43},
    // A 6.0 server's strictness.
    {.name = "unknown command field is 40415",
     .kind = Kind::kCommand,
     .arg = R"({"find":"$C","frobnicate":1})",
     .want_code = 40415},
    {.name = "unknown insert field is 40415 and inserts nothing",
     .kind = Kind::kCommand,
     .arg = R"({"insert":"$C","documents":[{"_id":1}],"bogus":true})",
     .want_code = 40415},
    {.name = "generic arguments drivers send are accepted",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kCommand,
     .arg =
         R"({"find":"$C","filter":{},"comment":"why","maxTimeMS":1000,"readConcern":{"level":"local"},"apiVersion":"1"})",
     .want_reply = R"({"ok":1.0})"},
    {.name = "sort on an update statement is refused and nothing changes",
     .seed = R"([{"_id":1,"a":1},{"_id":2,"a":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{"a":1},"u":{"$set":{"b":1}},"sort":{"_id":-1}}]})",
     .want_code = 40415,
     .after = {R"({"_id":1,"a":1})", R"({"_id":2,"a":1})"}},
    {.name = "unknown update statement field fails the whole batch",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kCommand,
     .arg =
         R"({"update":"$C","updates":[{"q":{},"u":{"$set":{"b":1}}},{"q":{},"u":{"$set":{"c":1}},"x":1}]})",
     .want_code = 40415,
     .after = {R"({"_id":1})"}},
    {.name = "unknown delete statement field is 40415",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"delete":"$C","deletes":[{"q":{},"limit":0,"sort":{"_id":1}}]})",
     .want_code = 40415,
     .after = {R"({"_id":1})"}},
    {.name = "pipeline update with $replaceWith keeps _id",
     .seed = R"([{"_id":1,"a":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{},"u":[{"$replaceWith":{"b":"$a"}}]}]})",
     .want_reply = R"({"n":1,"nModified":1})",
     .after = {R"({"_id":1,"b":1})"}},
    {.name = "pipeline update projecting _id away keeps it",
     .seed = R"([{"_id":1,"a":1,"z":2}])",
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{},"u":[{"$project":{"_id":0,"a":1}}]}]})",
     .after = {R"({"_id":1,"a":1})"}},
    {.name = "pipeline update changing _id is ImmutableField",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{},"u":[{"$set":{"_id":2}}]}]})",
     .want_code = 66,
     .after = {R"({"_id":1})"}},
    {.name = "an ordered update batch stops at a statement whose update is not one",
     .seed = R"([{"_id":1},{"_id":2},{"_id":3}])",
     .kind = Kind::kCommand,
     .arg =
         R"({"update":"$C","updates":[{"q":{"_id":1},"u":{"$set":{"a":1}}},{"q":{"_id":2},"u":{"$bogus":{"a":1}}},{"q":{"_id":3},"u":{"$set":{"a":1}}}]})",
     .want_reply = R"({"n":1,"nModified":1})",
     .want_code = 9,
     .after = {R"({"_id":1,"a":1})", R"({"_id":2})", R"({"_id":3})"}},
    {.name = "an unordered update batch runs the statements after such a one",
     .seed = R"([{"_id":1},{"_id":2},{"_id":3}])",
     .kind = Kind::kCommand,
     .arg =
         R"({"update":"$C","updates":[{"q":{"_id":1},"u":{"$set":{"a":1}}},{"q":{"_id":2},"u":{"$bogus":{"a":1}}},{"q":{"_id":3},"u":{"$set":{"a":1}}}],"ordered":false})",
     .want_reply = R"({"n":2,"nModified":2})",
     .want_code = 9,
     .after = {R"({"_id":1,"a":1})", R"({"_id":2})", R"({"_id":3,"a":1})"}},
    {.name = "a database name differing only in case is 13297",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kAdmin,
     .arg = R"({"renameCollection":"$D.$C","to":"$U.$C"})",
     .want_code = 13297},
    // Secondary indexes (created after the seed).
    {.name = "unique index refuses a second document with its key, naming index and key",
     .seed = R"([{"_id":1,"n":"F-1"}])",
     .kind = Kind::kCommand,
     .arg = R"({"insert":"$C","documents":[{"_id":2,"n":"F-1"}]})",
     .want_reply = R"({"n":0,"writeErrors":[{"index":0,"code":11000,"keyPattern":{"n":1},)"
                   R"("keyValue":{"n":"F-1"},"errmsg":"E11000 duplicate key error collection: )"
                   R"($D.$C index: n_1 dup key: { n: \"F-1\" }"}]})",
     .want_code = 11000,
     .after = {R"({"_id":1,"n":"F-1"})"},
     .indexes = R"([{"key":{"n":1},"name":"n_1","unique":true}])"},
    {.name = "unique index keys strings by its collation",
     .seed = R"([{"_id":1,"n":"factura"}])",
     .kind = Kind::kCommand,
     .arg =
         R"({"insert":"$C","documents":[{"_id":2,"n":"FACTURA"},{"_id":3,"n":"facturas"}],"ordered":false})",
     .want_reply = R"({"n":1})",
     .want_code = 11000,
     .after = {R"({"_id":1,"n":"factura"})", R"({"_id":3,"n":"facturas"})"},
     .indexes =
         R"([{"key":{"n":1},"name":"n_ci","unique":true,"collation":{"locale":"es","strength":2}}])"},
    {.name = "unique index counts a missing field as null",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"insert":"$C","documents":[{"_id":2,"n":null}]})",
     .want_code = 11000,
     .after = {R"({"_id":1})"},
     .indexes = R"([{"key":{"n":1},"name":"n_1","unique":true}])"},
    {.name = "unique index: numbers equal in value are one key",
     .seed = R"([{"_id":1,"n":2}])",
     .kind = Kind::kCommand,
     .arg =
         R"({"insert":"$C","documents":[{"_id":2,"n":{"$numberLong":"2"}},{"_id":3,"n":2.0}],"ordered":false})",
     .want_reply = R"({"n":0})",
     .want_code = 11000,
     .after = {R"({"_id":1,"n":2})"},
     .indexes = R"([{"key":{"n":1},"name":"n_1","unique":true}])"},
    {.name = "update onto a taken unique key leaves the document as it was",
     .seed = R"([{"_id":1,"n":1},{"_id":2,"n":2}])",
     .kind = Kind::kCommand,
     .arg = R"({"update":"$C","updates":[{"q":{"_id":2},"u":{"$set":{"n":1,"x":1}}}]})",
     .want_reply = R"({"n":0,"nModified":0})",
     .want_code = 11000,
     .after = {R"({"_id":1,"n":1})", R"({"_id":2,"n":2})"},
     .indexes = R"([{"key":{"n":1},"name":"n_1","unique":true}])"},
    {.name = "a freed unique key can be taken",
     .seed = R"([{"_id":1,"n":1},{"_id":2,"n":2}])",
     .kind = Kind::kCommand,
     .arg =
         R"({"update":"$C","updates":[{"q":{"_id":1},"u":{"$set":{"n":3}}},{"q":{"_id":2},"u":{"$set":{"n":1}}}]})",
     .want_reply = R"({"n":2,"nModified":2})",
     .after = {R"({"_id":1,"n":3})", R"({"_id":2,"n":1})"},
     .indexes = R"([{"key":{"n":1},"name":"n_1","unique":true}])"},
    {.name = "createIndexes over duplicate keys fails and creates nothing",
     .seed = R"([{"_id":1,"n":1},{"_id":2,"n":1}])",
     .kind = Kind::kCommand,
     .arg =
         R"({"createIndexes":"$C","indexes":[{"key":{"m":1},"name":"m_1"},{"key":{"n":1},"name":"n_1","unique":true}]})",
     .want_code = 11000},
    {.name = "listIndexes shows the _id index and the created ones",
     .kind = Kind::kCommand,
     .arg = R"({"listIndexes":"$C"})",
     .want_reply =
         R"({"cursor":{"firstBatch":[{"v":2,"key":{"_id":1},"name":"_id_"},{"v":2,"key":{"n":1},"name":"n_1","unique":true},{"v":2,"key":{"p":1,"n":-1},"name":"p_n","collation":{"locale":"en","numericOrdering":true}}],"id":{"$numberLong":"0"},"ns":"$D.$C"}})",
     .indexes =
         R"([{"key":{"n":1},"name":"n_1","unique":true},{"key":{"p":1,"n":-1},"name":"p_n","collation":{"locale":"en","numericOrdering":true}}])"},
    {.name = "createIndexes again is a no-op",
     .kind = Kind::kCommand,
     .arg = R"({"createIndexes":"$C","indexes":[{"key":{"n":1},"name":"n_1"}]})",
     .want_reply =
         R"({"numIndexesBefore":2,"numIndexesAfter":2,"note":"all indexes already exist"})",
     .indexes = R"([{"key":{"n":1},"name":"n_1"}])"},
    {.name = "an index name taken by another key pattern",
     .kind = Kind::kCommand,
     .arg = R"({"createIndexes":"$C","indexes":[{"key":{"m":1},"name":"n_1"}]})",
     .want_code = 86,
     .indexes = R"([{"key":{"n":1},"name":"n_1"}])"},
    {.name = "a key pattern indexed under another name",
     .kind = Kind::kCommand,
     .arg = R"({"createIndexes":"$C","indexes":[{"key":{"n":1},"name":"other"}]})",
     .want_code = 85,
     .indexes = R"([{"key":{"n":1},"name":"n_1"}])"},
    {.name = "unsupported index kinds are refused",
     .kind = Kind::kCommand,
     .arg = R"({"createIndexes":"$C","indexes":[{"key":{"n":"text"},"name":"n_text"}]})",
     .want_code = 67},
    {.name = "dropIndexes of an unknown name",
     .kind = Kind::kCommand,
     .arg = R"({"dropIndexes":"$C","index":"nope"})",
     .want_code = 27,
     .indexes = R"([{"key":{"n":1},"name":"n_1"}])"},
    {.name = "dropIndexes refuses the _id index",
     .kind = Kind::kCommand,
     .arg = R"({"dropIndexes":"$C","index":"_id_"})",
     .want_code = 72,
     .indexes = R"([{"key":{"n":1},"name":"n_1"}])"},
    {.name = "dropIndexes by key pattern, then the key is free again",
     .seed = R"([{"_id":1,"n":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"dropIndexes":"$C","index":{"n":1}})",
     .want_reply = R"({"nIndexesWas":2})",
     .after = {R"({"_id":1,"n":1})"},
     .indexes = R"([{"key":{"n":1},"name":"n_1","unique":true}])"},
    {.name = "equality and range through a compound index stay within the type bracket",
     .seed =
         R"([{"_id":1,"p":1,"s":1},{"_id":2,"p":1,"s":2},{"_id":3,"p":1,"s":2.5},{"_id":4,"p":1,"s":{"$numberLong":"3"}},{"_id":5,"p":1,"s":"3"},{"_id":6,"p":2,"s":2},{"_id":7,"p":1}])",
     .kind = Kind::kFind,
     .arg = R"({"p":1,"s":{"$gt":1,"$lte":3}})",
     .want_docs = {R"({"_id":2,"p":1,"s":2})", R"({"_id":3,"p":1,"s":2.5})",
                   R"({"_id":4,"p":1,"s":{"$numberLong":"3"}})"},
     .unordered = true,
     .indexes = R"([{"key":{"p":1,"s":-1},"name":"p_s"}])"},
    {.name = "sort and limit through a descending index",
     .seed =
         R"([{"_id":1,"p":1,"s":5},{"_id":2,"p":1,"s":9},{"_id":3,"p":2,"s":20},{"_id":4,"p":1,"s":7}])",
     .kind = Kind::kFind,
     .arg = R"({"p":1})",
     .opts = R"({"sort":{"s":-1},"limit":2})",
     .want_docs = {R"({"_id":2,"p":1,"s":9})", R"({"_id":4,"p":1,"s":7})"},
     .indexes = R"([{"key":{"p":1,"s":-1},"name":"p_s"}])"},
    {.name = "an index on an array field still finds elements",
     .seed = R"([{"_id":1,"t":[1,2]},{"_id":2,"t":3},{"_id":3,"t":[2]}])",
     .kind = Kind::kFind,
     .arg = R"({"t":2})",
     .want_docs = {R"({"_id":1,"t":[1,2]})", R"({"_id":3,"t":[2]})"},
     .indexes = R"([{"key":{"t":1},"name":"t_1"}])"},
    {.name = "findAndModify takes the highest by an index",
     .seed = R"([{"_id":1,"p":1,"s":5},{"_id":2,"p":1,"s":9},{"_id":3,"p":2,"s":20}])",
     .kind = Kind::kCommand,
     .arg =
         R"({"findAndModify":"$C","query":{"p":1},"sort":{"s":-1},"update":{"$set":{"taken":true}}})",
     .want_reply = R"({"value":{"_id":2,"p":1,"s":9}})",
     .after = {R"({"_id":1,"p":1,"s":5})", R"({"_id":2,"p":1,"s":9,"taken":true})",
               R"({"_id":3,"p":2,"s":20})"},
     .indexes = R"([{"key":{"p":1,"s":-1},"name":"p_s"}])"},
    {.name = "deletes keep the index in step",
     .seed = R"([{"_id":1,"n":1},{"_id":2,"n":2}])",
     .kind = Kind::kCommand,
     .arg = R"({"delete":"$C","deletes":[{"q":{"n":1},"limit":1}]})",
     .want_reply = R"({"n":1})",
     .after = {R"({"_id":2,"n":2})"},
     .indexes = R"([{"key":{"n":1},"name":"n_1","unique":true}])"},
    {.name = "unique index: decimals equal in value are one key, the double 0.1 another",
     .seed = R"([{"_id":1,"n":{"$numberDecimal":"0.1"}}])",
     .kind = Kind::kCommand,
     .arg =
         R"({"insert":"$C","documents":[{"_id":2,"n":{"$numberDecimal":"0.10"}},{"_id":3,"n":0.1}],"ordered":false})",
     .want_reply = R"({"n":1})",
     .want_code = 11000,
     .after = {R"({"_id":1,"n":{"$numberDecimal":"0.1"}})", R"({"_id":3,"n":0.1})"},
     .indexes = R"([{"key":{"n":1},"name":"n_1","unique":true}])"},
    {.name = "sort through an index orders int, long, double and decimal by value",
     .seed =
         R"([{"_id":1,"v":{"$numberDecimal":"2.5"}},{"_id":2,"v":0.1},{"_id":3,"v":3.0},{"_id":4,"v":{"$numberLong":"1"}},{"_id":5,"v":{"$numberDecimal":"0.1"}},{"_id":6,"v":{"$numberDecimal":"1.000000000000000000000000000000001"}},{"_id":7,"v":{"$numberDecimal":"-Infinity"}}])",
     .kind = Kind::kFind,
     .arg = R"({"v":{"$gte":{"$numberDecimal":"0.1"}}})",
     .opts = R"({"sort":{"v":-1},"projection":{"_id":1}})",
     .want_docs = {R"({"_id":3})", R"({"_id":1})", R"({"_id":6})", R"({"_id":4})", R"({"_id":2})",
                   R"({"_id":5})"},
     .indexes = R"([{"key":{"v":1},"name":"v_1"}])"},
    {.name = "numeric collation sort through an index with a limit",
     .seed =
         R"([{"_id":1,"n":"F-10"},{"_id":2,"n":"F-9"},{"_id":3,"n":"F-100"},{"_id":4,"n":"f-3"},{"_id":5,"n":"F-2"}])",
     .kind = Kind::kFind,
     .arg = "{}",
     .opts =
         R"({"sort":{"n":-1},"limit":3,"projection":{"n":1,"_id":0},"collation":{"locale":"en","numericOrdering":true}})",
     .want_docs = {R"({"n":"F-100"})", R"({"n":"F-10"})", R"({"n":"F-9"})"},
     .indexes =
         R"([{"key":{"n":1},"name":"n_num","collation":{"locale":"en","numericOrdering":true}}])"},
    {.name = "a range on an array field through its index: elements meet the bounds apart, each "
             "document "
             "once",
     .seed = R"([{"_id":1,"t":[1,2,3]},{"_id":2,"t":[0,9]},{"_id":3,"t":7},{"_id":4,"t":[[2]]}])",
     .kind = Kind::kFind,
     .arg = R"({"t":{"$gt":1,"$lt":5}})",
     .want_docs = {R"({"_id":1,"t":[1,2,3]})", R"({"_id":2,"t":[0,9]})"},
     .unordered = true,
     .indexes = R"([{"key":{"t":1},"name":"t_1"}])"},
    {.name = "$in through a compound index comes in the sort's order",
     .seed =
         R"([{"_id":1,"p":2,"s":1},{"_id":2,"p":1,"s":3},{"_id":3,"p":3,"s":2},{"_id":4,"p":1,"s":1},{"_id":5,"p":2.0,"s":4}])",
     .kind = Kind::kFind,
     .arg = R"({"p":{"$in":[1,2]}})",
     .opts = R"({"sort":{"p":-1,"s":-1}})",
     .want_docs = {R"({"_id":5,"p":2.0,"s":4})", R"({"_id":1,"p":2,"s":1})",
                   R"({"_id":2,"p":1,"s":3})", R"({"_id":4,"p":1,"s":1})"},
     .indexes = R"([{"key":{"p":1,"s":1},"name":"p_s"}])"},
    {.name = "an anchored prefix through an index matches by bytes, not by case",
     .seed =
         R"([{"_id":1,"n":"F-1"},{"_id":2,"n":"F-10"},{"_id":3,"n":"FR-1"},{"_id":4,"n":"f-1"},{"_id":5,"n":["G","F-12"]},{"_id":6,"n":"F-"}])",
     .kind = Kind::kFind,
     .arg = R"({"n":{"$regex":"^F-1"}})",
     .want_docs = {R"({"_id":1,"n":"F-1"})", R"({"_id":2,"n":"F-10"})",
                   R"({"_id":5,"n":["G","F-12"]})"},
     .unordered = true,
     .indexes = R"([{"key":{"n":1},"name":"n_1"}])"},
    {.name = "$or of indexed branches finds a document both branches meet once",
     .seed =
         R"([{"_id":1,"a":1,"b":1},{"_id":2,"a":1,"b":2},{"_id":3,"a":2,"b":1},{"_id":4,"a":3,"b":3}])",
     .kind = Kind::kFind,
     .arg = R"({"$or":[{"a":1},{"b":1}]})",
     .want_docs = {R"({"_id":1,"a":1,"b":1})", R"({"_id":2,"a":1,"b":2})",
                   R"({"_id":3,"a":2,"b":1})"},
     .unordered = true,
     .indexes = R"([{"key":{"a":1},"name":"a_1"},{"key":{"b":1},"name":"b_1"}])"},
    {.name = "a compound index over two paths of one array: elements may meet the fields apart",
     .seed =
         R"([{"_id":1,"l":[{"q":1,"r":"a"},{"q":2,"r":"b"}]},{"_id":2,"l":[{"q":1,"r":"b"}]},{"_id":3,"l":[{"q":2,"r":"a"}]}])",
     .kind = Kind::kFind,
     .arg = R"({"l.q":1,"l.r":"b"})",
     .want_docs = {R"({"_id":1,"l":[{"q":1,"r":"a"},{"q":2,"r":"b"}]})",
                   R"({"_id":2,"l":[{"q":1,"r":"b"}]})"},
     .unordered = true,
     .indexes = R"([{"key":{"l.q":1,"l.r":1},"name":"l_q_r"}])"},
    {.name = "two arrays under one compound index are refused",
     .seed = R"([{"_id":1,"a":[1],"b":2}])",
     .kind = Kind::kCommand,
     .arg = R"({"insert":"$C","documents":[{"_id":2,"a":[1],"b":[2]}]})",
     .want_code = 171,
     .after = {R"({"_id":1,"a":[1],"b":2})"},
     .indexes = R"([{"key":{"a":1,"b":1},"name":"a_b"}])"},
    {.name = "count through a multikey index counts documents, not keys",
     .seed = R"([{"_id":1,"t":["x","y","x"]},{"_id":2,"t":"x"},{"_id":3,"t":["y"]}])",
     .kind = Kind::kCommand,
     .arg = R"({"count":"$C","query":{"t":{"$in":["x","y"]}}})",
     .want_reply = R"({"n":3})",
     .indexes = R"([{"key":{"t":1},"name":"t_1"}])"},
    {.name = "an equality through an index matches numbers by value and no other type",
     .seed =
         R"([{"_id":1,"t":1},{"_id":2,"t":{"$numberLong":"1"}},{"_id":3,"t":1.0},{"_id":4,"t":{"$numberDecimal":"1.0"}},{"_id":5,"t":"1"},{"_id":6,"t":true},{"_id":7,"t":{"$date":{"$numberLong":"1"}}},{"_id":8,"t":{"$numberLong":"9007199254740993"}},{"_id":9,"t":9007199254740992.0}])",
     .kind = Kind::kFind,
     .arg = R"({"t":1})",
     .want_docs = {R"({"_id":1,"t":1})", R"({"_id":2,"t":{"$numberLong":"1"}})",
                   R"({"_id":3,"t":1.0})", R"({"_id":4,"t":{"$numberDecimal":"1.0"}})"},
     .unordered = true,
     .indexes = R"([{"key":{"t":1},"name":"t_1"}])"},
    {.name = "an equality through an index on a long beside the nearest double", .seed = R"([{"_id":1,"t":{"$numberLong":"9007199254740993"}},{"_id":2,"t":9007199254740992.0},{"_id":3,"t":{"$numberLong":"9223372036854775807"}},{"_id":4,"t":9223372036854775808.0}])", .kind = Kind::kCommand, .arg = R"({"count":"$C","query":{"t":{"$in":[{"$numberLong":"9007199254740993"},{"$numberLong":"9223372036854775807"}]}}})", .want_reply = R"({"n":2})", .indexes = R"([{"key":{"t":1},"name":"t_1"}])"},
    {.name = "an equality through an index still tests the fields the index does not hold",
     .seed = R"([{"_id":1,"t":"x","p":1},{"_id":2,"t":"x","p":2},{"_id":3,"t":"y","p":2}])",
     .kind = Kind::kFind,
     .arg = R"({"t":"x","p":2})",
     .want_docs = {R"({"_id":2,"t":"x","p":2})"},
     .indexes = R"([{"key":{"t":1},"name":"t_1"}])"},
    {.name = "a filter that reads no field and holds for none finds nothing",
     .seed = R"([{"_id":1,"t":"x"},{"_id":2}])",
     .kind = Kind::kCommand,
     .arg = R"({"find":"$C","filter":{"$nor":[{}]}})",
     .want_reply = R"({"cursor":{"firstBatch":[],"id":{"$numberLong":"0"},"ns":"$D.$C"}})"},
    {.name = "a filter that reads no field and holds for none deletes nothing",
     .seed = R"([{"_id":1,"t":"x"},{"_id":2}])",
     .kind = Kind::kCommand,
     .arg = R"({"delete":"$C","deletes":[{"q":{"$nor":[{}]},"limit":0}]})",
     .want_reply = R"({"n":0})",
     .after = {R"({"_id":1,"t":"x"})", R"({"_id":2})"}},
    {.name = "a filter that reads no field and holds for none counts nothing",
     .seed = R"([{"_id":1,"t":"x"},{"_id":2}])",
     .kind = Kind::kCommand,
     .arg = R"({"count":"$C","query":{"$nor":[{}]}})",
     .want_reply = R"({"n":0})"},
    {.name = "a filter that reads no field and holds for all finds all, in every batch",
     .seed = R"([{"_id":1},{"_id":2},{"_id":3}])",
     .kind = Kind::kFind,
     .arg = R"({"$and":[{},{"$or":[{}]}]})",
     .opts = R"({"batchSize":2})",
     .want_docs = {R"({"_id":1})", R"({"_id":2})", R"({"_id":3})"}},
    {.name = "null through an index matches null and a missing field",
     .seed = R"([{"_id":1,"t":null},{"_id":2},{"_id":3,"t":"x"},{"_id":4,"t":0}])",
     .kind = Kind::kFind,
     .arg = R"({"t":null})",
     .want_docs = {R"({"_id":1,"t":null})", R"({"_id":2})"},
     .unordered = true,
     .indexes = R"([{"key":{"t":1},"name":"t_1"}])"},
    {.name = "an equality through a multikey index matches an element, not a nested array's",
     .seed =
         R"([{"_id":1,"t":["x","y"]},{"_id":2,"t":"x"},{"_id":3,"t":[["x"]]},{"_id":4,"t":"xy"}])",
     .kind = Kind::kFind,
     .arg = R"({"t":"x"})",
     .want_docs = {R"({"_id":1,"t":["x","y"]})", R"({"_id":2,"t":"x"})"},
     .unordered = true,
     .indexes = R"([{"key":{"t":1},"name":"t_1"}])"},
    {.name = "an equality through a case-blind index matches every case, and bytes without it",
     .seed = R"([{"_id":1,"t":"a"},{"_id":2,"t":"A"},{"_id":3,"t":"b"}])",
     .kind = Kind::kCommand,
     .arg = R"({"count":"$C","query":{"t":"a"},"collation":{"locale":"en","strength":2}})",
     .want_reply = R"({"n":2})",
     .indexes = R"([{"key":{"t":1},"name":"t_ci","collation":{"locale":"en","strength":2}}])"},
    {.name = "an equality through a case-blind index, asked without the collation",
     .seed = R"([{"_id":1,"t":"a"},{"_id":2,"t":"A"},{"_id":3,"t":"b"}])",
     .kind = Kind::kFind,
     .arg = R"({"t":"a"})",
     .want_docs = {R"({"_id":1,"t":"a"})"},
     .indexes = R"([{"key":{"t":1},"name":"t_ci","collation":{"locale":"en","strength":2}}])"},
    // Statistics.
    {.name = "collStats counts documents and the _id index",
     .seed = R"([{"_id":1,"a":"x"},{"_id":2}])",
     .kind = Kind::kCommand,
     .arg = R"({"collStats":"$C"})",
     .want_reply = R"({"ns":"$D.$C","count":2,"nindexes":1})"},
    {.name = "collStats of a missing collection answers zeros",
     .kind = Kind::kCommand,
     .arg = R"({"collStats":"$C_none"})",
     .want_reply = R"({"ns":"$D.$C_none","count":0,"size":0})"},
    // renameCollection.
    {.name = "rename outside admin",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kCommand,
     .arg = R"({"renameCollection":"$D.$C","to":"$D.$C_b"})",
     .want_code = 13},
    {.name = "rename to itself",
     .seed = R"([{"_id":1}])",
     .kind = Kind::kAdmin,
     .arg = R"({"renameCollection":"$D.$C","to":"$D.$C"})",
     .want_code = 20},
    {.name = "rename of a missing source",
     .kind = Kind::kAdmin,
     .arg = R"({"renameCollection":"$D.$C_none","to":"$D.$C_b"})",
     .want_code = 26},
};

// The parameter chooses how the client is made: false for a single client, true for one taken from
// a pool. The tests use only client_ and dbname_, so they do not depend on which it was. gtest
// builds a new fixture for each test and parameter, so clients and database names are not carried
// from one test to the next.
class ConformanceTest : public ::testing::TestWithParam<bool> {
 protected:
  // Sets up exactly one of two ownership forms: uri_ and pool_ for the pooled client, or single_
  // for the plain one. client_ ends up set in both. TearDown tells the two apart by whether pool_
  // is null, so a new form of client must keep that distinction.
  void SetUp() override {
    DocstoreServer& server = DocstoreServer::Shared();
    // The prefix tells the two client kinds apart when a failure message or a server listing shows
    // the name. Nothing is created by this: the database comes into being with the first write of
    // a test.
    dbname_ = server.FreshDatabaseName(GetParam() ? "conf_pool" : "conf_client");
    if (GetParam()) {
      uri_.reset(mongoc_uri_new(server.uri().c_str()));
      // The driver has to be initialised before the pool is made. The call may be repeated, which
      // happens here because each pooled test has its own SetUp; later calls do nothing.
      mongoc_init();
      pool_.reset(mongoc_client_pool_new(uri_.get()));
      // The popped client is on loan from the pool. It must be given back by a push and never
      // destroyed directly, which is why it is kept in a plain pointer and not in a Client.
      client_ = mongoc_client_pool_pop(pool_.get());
    } else {
      // Here single_ owns the client and client_ only points at it, so no step in TearDown is
      // needed for this form: the member's destructor ends it.
      single_ = NewClient(server.uri());
      client_ = single_.get();
    }
  }
  // gtest calls this even when the test body left early on a failed ASSERT, so the client goes
  // back in that case too. The push has to come before the fixture's members are destroyed, since
  // a pool must have its clients back when it is destroyed. With a single client pool_ is null and
  // nothing is done.
  void TearDown() override {
    if (pool_ != nullptr) mongoc_client_pool_push(pool_.get(), client_);
  }

  // The namespace for everything one test writes. The table's collections c0, c1 and so on, and
  // the named collections of the other tests, all live in a database of their own test instance.
  std::string dbname_;
  // Set only for the pooled form. It is declared before pool_, and members are destroyed in
  // reverse order, so the URI outlives the pool made from it.
  std::unique_ptr<mongoc_uri_t, UriDeleter> uri_;
  Pool pool_;
  Client single_;
  // A borrowed pointer, to the pool's client or to single_'s. No code may destroy through it;
  // ownership stays with whichever of the two was set.
  mongoc_client_t* client_ = nullptr;
};

// Checks that the reply holds each top-level field of want_json with an equal value. With {"n":1}
// wanted, a reply of {"n":1,"ok":1.0} passes. With {"lastErrorObject":{"n":1}} wanted, a reply
// whose lastErrorObject also holds updatedExisting fails, because a nested document is compared
// whole. The ASSERTs leave only this function, so the calling test goes on to its next check.
void ExpectReplyFields(const bson_t* reply, const std::string& want_json) {
  Bson want = J(want_json);
  bson_iter_t it;
  // Starts before the first field, so the first bson_iter_next below lands on it. An empty want
  // document would make the loop run zero times and check nothing.
  ASSERT_TRUE(bson_iter_init(&it, want.get()));
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    bson_iter_t got;
    // The lookup compares names exactly, at the top level only. A missing field ends the check
    // with the whole reply in the message, since got would otherwise point at nothing that can be
    // compared.
    ASSERT_TRUE(bson_iter_init_find(&got, reply, key))
        << "reply lacks " << key << ": " << Relaxed(reply);
    // Canonical takes a document, not a single value, so each value is put into a document of its
    // own under the same key. Any difference in the two texts then comes from the value: its type,
    // its content or the order of fields inside it.
    Bson a(bson_new());
    Bson b(bson_new());
    // The length -1 makes the driver measure the key as a null-terminated string. The expected
    // value goes into a and the server's into b, which matters when reading the failure message
    // below, where the server's text is printed first.
    bson_append_iter(a.get(), key, -1, &it);
    bson_append_iter(b.get(), key, -1, &got);
    EXPECT_EQ(Canonical(b.get()), Canonical(a.get()));
  }
}

// Runs the rows one after another on one client. For each row it seeds a collection, builds the
// indexes, runs the operation, and then compares code, documents, reply and stored state in that
// order. A failed EXPECT marks the row and goes on to the next, while a failed ASSERT, used for
// the preparation, ends the whole table.
TEST_P(ConformanceTest, Table) {
  int index = 0;
  for (const Row& row : kRows) {
    // Adds the row's name to failure messages raised in this pass of the loop, including those
    // from ExpectReplyFields. Without it a failure would show only a line number that the rows
    // share.
    SCOPED_TRACE(row.name);
    // The number comes from the row's place in the table, so a row inserted in the middle renames
    // the collections of the rows after it. Names derived from it with a suffix, like c7_none,
    // cannot meet another row's, since those are a c followed by digits only.
    std::string coll = "c" + std::to_string(index++);
    // A row that sets none of these would pass by doing nothing. The check also catches a cursor
    // row that wants an empty result and says so only by leaving want_docs empty.
    ASSERT_TRUE(row.want_code != 0 || !row.want_docs.empty() || row.want_reply != nullptr ||
                !row.after.empty())
        << "a row must expect something";
    // This makes a handle in the driver and sends nothing. The collection comes into being on the
    // server with the first insert or createIndexes, so a row with neither runs its operation
    // against a missing one.
    Collection c(mongoc_client_get_collection(client_, dbname_.c_str(), coll.c_str()));
    bson_error_t error;
    // Wrapping turns the seed's array into the value of one field that an iterator can descend
    // into. The seed [{"_id":1},{"_id":2}] becomes {"d":[{"_id":1},{"_id":2}]}, and child then
    // steps over the two documents. An empty array gives child nothing to step over, and no insert
    // is sent.
    Bson seed = J(std::string(R"({"d":)") + row.seed + "}");
    bson_iter_t it, child;
    ASSERT_TRUE(bson_iter_init_find(&it, seed.get(), "d") && bson_iter_recurse(&it, &child));
    // One insert per document fixes the natural order to the order of the seed and makes a refused
    // document fail by itself with its own message. The seed goes in before the indexes and the
    // operation, so neither can affect how it is stored.
    while (bson_iter_next(&child)) {
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      // Gives a pointer into the seed's own buffer and the length there, without copying the
      // document.
      bson_iter_document(&child, &len, &data);
      bson_t doc;
      // The bson_t is only a view over those bytes: it needs no bson_destroy and must not be used
      // after seed is gone. The call fails if the length found in the bytes does not agree with
      // len.
      ASSERT_TRUE(bson_init_static(&doc, data, len));
      ASSERT_TRUE(mongoc_collection_insert_one(c.get(), &doc, nullptr, nullptr, &error))
          << error.message;
    }

    // Building after the seed means that the indexes are filled from documents already stored, and
    // keys written by the row's own operation are then added to a finished index. For rows without
    // a seed the command runs on a collection that does not exist yet.
    if (row.indexes != nullptr) {
      // The text is put together around the collection's name. With collection c7 and one
      // definition it reads {"createIndexes":"c7","indexes":[{"key":{"n":1},"name":"n_1"}]}. The
      // definitions come from the row unchanged, so they must already be a valid JSON array.
      Bson create =
          J(std::string(R"({"createIndexes":")") + coll + R"(","indexes":)" + row.indexes + "}");
      // Left uninitialised on purpose: the command fills the reply in, and from then on it has to
      // be released by the caller. Only success matters here, so the content is not read.
      bson_t created;
      ASSERT_TRUE(mongoc_client_command_simple(client_, dbname_.c_str(), create.get(), nullptr,
                                               &created, &error))
          << error.message;
      bson_destroy(&created);
    }

    std::vector<std::string> got_docs;
    // Stays 0 unless one of the branches below finds an error, and 0 is also the default of
    // want_code. That makes an unexpected error fail rows that say nothing about errors.
    uint32_t code = 0;
    // Starts as a valid empty document so that the code after the switch needs no special case:
    // the cursor branches never touch it, yet it can still be printed in a message and destroyed
    // at the end of the pass.
    bson_t reply_storage = BSON_INITIALIZER;
    bson_t* reply = &reply_storage;
    // Only arg is treated here; want_reply gets the same treatment at its comparison. The seed,
    // opts, want_docs and after are used as written, so a placeholder in one of them would be sent
    // or compared literally.
    std::string arg = Subst(row.arg, dbname_, coll);
    switch (row.kind) {
      case Kind::kFind: {
        // The filter and options parsed here are temporaries that end with this statement; the
        // cursor keeps its own copies. No query has been sent at this point. The driver sends it
        // at the first step of the cursor, so a refusal by the server shows up in CanonicalDocs
        // and not here.
        Cursor cursor(
            mongoc_collection_find_with_opts(c.get(), J(arg).get(), J(row.opts).get(), nullptr));
        got_docs = CanonicalDocs(cursor.get(), &code);
        break;
      }
      case Kind::kAggregate: {
        // The driver takes the parsed top-level array as the pipeline itself. As with find, the
        // command goes out at the first step of the cursor, so the code 40601 for a misplaced $out
        // is read from the cursor.
        Cursor cursor(mongoc_collection_aggregate(c.get(), MONGOC_QUERY_NONE, J(arg).get(),
                                                  J(row.opts).get(), nullptr));
        got_docs = CanonicalDocs(cursor.get(), &code);
        break;
      }
      case Kind::kCommand:
      // Both kinds are run alike, and only the database name differs. That difference is what some
      // rows test: renameCollection sent as kCommand is expected to be refused with 13, while the
      // other rename rows send it to admin.
      case Kind::kAdmin: {
        // The call below overwrites the reply without releasing what was there, so the empty
        // document is given up first. The call sets the reply even when it fails, which keeps the
        // later message, comparison and final bson_destroy valid in both cases.
        bson_destroy(reply);
        // False means that the command as a whole failed, either by the server's ok: 0 or in the
        // driver. A batch in which only some statements failed still counts as a success here and
        // is looked at separately below.
        bool ok = mongoc_client_command_simple(client_,
                                               row.kind == Kind::kAdmin ? "admin" : dbname_.c_str(),
                                               J(arg).get(), nullptr, reply, &error);
        // Covers failures of the whole command, such as 40415 for an unknown field or 59 for an
        // unknown command. error is read only in this case, since a successful call leaves nothing
        // in it worth reading.
        if (!ok) code = error.code;
        // Write errors come back with ok: 1.
        bson_iter_t we;
        // Reports the code of the first write error only. An unordered insert with two duplicates
        // has two entries, and the row still sees a single 11000. How many statements went through
        // has to be checked by n in want_reply, as the row with 2, NumberLong 2 and 2.0 does with
        // n 0.
        if (ok && bson_iter_init_find(&we, reply, "writeErrors")) {
          bson_iter_t first, field;
          // Descends step by step: into the array, to its first element, into that document, and
          // on to its "code" field. If a step fails, for example because the array is empty, code
          // keeps its value 0.
          if (bson_iter_recurse(&we, &first) && bson_iter_next(&first) &&
              bson_iter_recurse(&first, &field) && bson_iter_find(&field, "code")) {
            // The reader returns 0 for a value that is not an int32, so a code sent with another
            // type would not match the number a row expects.
            code = static_cast<uint32_t>(bson_iter_int32(&field));
          }
        }
        break;
      }
    }
    // The reply is added to the message because it holds the server's own error text, which the
    // table never compares. For cursor rows it prints as an empty document.
    EXPECT_EQ(code, row.want_code) << Relaxed(reply);
    // Documents are compared when the row lists some, and also for a cursor row that expects
    // success without listing any: then the result must be empty. A cursor row that expects an
    // error, like the mixed projection with 31254, skips this. So does a command row, since it has
    // no cursor and got_docs stays empty.
    if (!row.want_docs.empty() ||
        (row.kind != Kind::kCommand && row.kind != Kind::kAdmin && row.want_code == 0)) {
      std::vector<std::string> want;
      for (const char* d : row.want_docs) want.push_back(CanonicalOf(d));
      // Sorting the texts puts both lists into one common order without dropping equal entries.
      // Rows set the flag where the order is not part of the expectation, such as a range read
      // through an index with no sort asked for.
      if (row.unordered) {
        std::sort(want.begin(), want.end());
        std::sort(got_docs.begin(), got_docs.end());
      }
      EXPECT_EQ(got_docs, want);
    }
    // The replacement has to happen before parsing, because the wanted text names the collection
    // inside strings such as "ns" and the duplicate key message. A mismatch in there is recorded,
    // and the check of the stored documents below still runs.
    if (row.want_reply != nullptr) ExpectReplyFields(reply, Subst(row.want_reply, dbname_, coll));
    if (!row.after.empty()) {
      // Reads the collection back with an empty filter and no sort, so the documents come in
      // natural order. This is how rows prove that a refused write changed nothing: the ordered
      // insert of 2, 1 and 3 over an existing 1 must leave exactly 1 and 2.
      Cursor cursor(mongoc_collection_find_with_opts(c.get(), J("{}").get(), nullptr, nullptr));
      uint32_t after_code = 0;
      std::vector<std::string> now = CanonicalDocs(cursor.get(), &after_code);
      std::vector<std::string> want;
      for (const char* d : row.after) want.push_back(CanonicalOf(d));
      EXPECT_EQ(now, want);
    }
    // Releases whichever document is held by now, the initial empty one or the command's reply. It
    // stands last because the comparisons and messages above read from it.
    bson_destroy(reply);
  }
}

// Follows a dotted path through nested documents and reads the value as an integer, converting
// from int32, int64, double or bool. A missing path gives -1, below any figure the callers accept,
// so a check for at least 0 is also a check that the field is there. A value of another type, such
// as a string, reads as 0.
int64_t NumberAt(const bson_t* doc, const char* dotted) {
  bson_iter_t it, found;
  if (!bson_iter_init(&it, doc) || !bson_iter_find_descendant(&it, dotted, &found)) return -1;
  return bson_iter_as_int64(&found);
}

// What monitoring tools read from dbStats and serverStatus, on a fresh
// database (the table's own collections would blur the figures).
TEST(StatsTest, DbStatsAndServerStatusCarryTheSectionsToolsRead) {
  DocstoreServer& server = DocstoreServer::Shared();
  // The equalities below count collections and documents exactly, which works only in a database
  // that nothing else writes to.
  std::string db = server.FreshDatabaseName("stats");
  Client client = NewClient(server.uri());
  bson_error_t error;
  // Writes two documents to a and one to b, so that the totals for the database, 2 collections and
  // 3 objects, differ from each other and from the figures of either collection.
  for (const char* name : {"a", "b"}) {
    Collection c(mongoc_client_get_collection(client.get(), db.c_str(), name));
    for (int k = 0; k < (name[0] == 'a' ? 2 : 1); ++k) {
      // The document has no _id, so the driver adds one before sending. Each insert is a request
      // of its own, and the lower bounds on the server's counters further down build on that.
      ASSERT_TRUE(mongoc_collection_insert_one(c.get(), J(R"({"text":"some stored bytes"})").get(),
                                               nullptr, nullptr, &error))
          << error.message;
    }
  }
  bson_t reply;
  ASSERT_TRUE(mongoc_client_command_simple(client.get(), db.c_str(), J(R"({"dbStats":1})").get(),
                                           nullptr, &reply, &error))
      << error.message;
  // The reply is printed here once; the checks that follow read the same document. The figures are
  // read by NumberAt, so their integer or double type does not matter.
  EXPECT_EQ(NumberAt(&reply, "collections"), 2) << Relaxed(&reply);
  EXPECT_EQ(NumberAt(&reply, "objects"), 3);
  // No index is created by the test, so the 2 are the _id indexes, one for each collection.
  EXPECT_EQ(NumberAt(&reply, "indexes"), 2);
  // The text "some stored bytes" is 17 bytes long, so three documents hold 51 bytes of text alone.
  // The size must lie above that, because field names, type bytes and the _id take space too. An
  // exact size is not demanded.
  EXPECT_GT(NumberAt(&reply, "dataSize"), 3 * 17);
  EXPECT_GT(NumberAt(&reply, "storageSize"), 0);
  // The same variable receives the next reply, and the command would overwrite it without
  // releasing it, so it is given up here.
  bson_destroy(&reply);

  // These counters belong to the whole server, not to the fresh database, and other tests or
  // clients may have raised them. The checks below therefore set lower bounds, where dbStats above
  // could be checked for equality.
  ASSERT_TRUE(mongoc_client_command_simple(client.get(), "admin", J(R"({"serverStatus":1})").get(),
                                           nullptr, &reply, &error))
      << error.message;
  // The connection this very command travels on is open while the server answers, so the count is
  // at least 1.
  EXPECT_GE(NumberAt(&reply, "connections.current"), 1) << Relaxed(&reply);
  EXPECT_GE(NumberAt(&reply, "opcounters.insert"), 3);
  EXPECT_GT(NumberAt(&reply, "network.bytesIn"), 0);
  // Three inserts and the dbStats command came before this one, which makes 4 requests without
  // counting serverStatus itself.
  EXPECT_GE(NumberAt(&reply, "network.numRequests"), 4);
  EXPECT_GT(NumberAt(&reply, "mem.resident"), 0);
  // A server that has just started may report 0, so 0 is accepted. The check still fails for a
  // missing field, since NumberAt then returns -1.
  EXPECT_GE(NumberAt(&reply, "uptimeMillis"), 0);
  // The same iterator serves as the start and as the result of the lookup. Only the presence of a
  // string is required, not a particular engine name, so that the check does not tie the test to
  // one server.
  bson_iter_t engine;
  EXPECT_TRUE(bson_iter_init(&engine, &reply) &&
              bson_iter_find_descendant(&engine, "storageEngine.name", &engine) &&
              BSON_ITER_HOLDS_UTF8(&engine));
  bson_destroy(&reply);
}

// A find of one document by _id is answered from the command's bytes; a
// generic field the lookup leaves to the general find (comment) must change
// nothing in the reply.
TEST(FindByIdTest, AnswersAsTheGeneralFind) {
  DocstoreServer& server = DocstoreServer::Shared();
  Client client = NewClient(server.uri());
  std::string db = server.FreshDatabaseName("find_by_id");
  // The commands below spell this collection as "c" in their text, so the name here and there has
  // to stay the same.
  Collection c(mongoc_client_get_collection(client.get(), db.c_str(), "c"));
  bson_error_t error;
  // One document for each type of _id that the cases look up. The values of v differ, so a wrong
  // hit is visible in the batch. There is deliberately a true among them and no number 1: the case
  // that asks for 1 would find the bool if the two were taken as equal.
  for (const char* doc : {
           R"({"_id":{"$numberLong":"2"},"v":"long"})",
           R"({"_id":3,"v":"int"})",
           R"({"_id":{"$numberDecimal":"4.50"},"v":"decimal"})",
           R"({"_id":"a","v":"string"})",
           R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"},"v":"oid"})",
           R"({"_id":{"$date":"2026-01-02T03:04:05Z"},"v":"date"})",
           R"({"_id":true,"v":"bool"})",
       }) {
    ASSERT_TRUE(mongoc_collection_insert_one(c.get(), J(doc).get(), nullptr, nullptr, &error))
        << error.message;
  }
  // A case is one find command and the batch it must return. The command is parsed as written, and
  // want_batch is the content of cursor.firstBatch as a JSON array, with "[]" for no match.
  struct Case {
    const char* name;
    const char* command;  // "$D" the database
    const char* want_batch;
  };
  // The number cases ask with another type than the one stored: int 2 for a long 2, 3.0 for an int
  // 3, 4.5 for a decimal 4.50. The stored document must come back with its own type and digits, so
  // the decimal is returned as 4.50 and not as 4.5.
  const Case cases[] = {
      {"int finds a long", R"({"find":"c","filter":{"_id":2}})",
       R"([{"_id":{"$numberLong":"2"},"v":"long"}])"},
      {"double finds an int", R"({"find":"c","filter":{"_id":3.0}})", R"([{"_id":3,"v":"int"}])"},
      {"double finds a decimal of its value", R"({"find":"c","filter":{"_id":4.5}})",
       R"([{"_id":{"$numberDecimal":"4.50"},"v":"decimal"}])"},
      {"string", R"({"find":"c","filter":{"_id":"a"}})", R"([{"_id":"a","v":"string"}])"},
      {"string of another case", R"({"find":"c","filter":{"_id":"A"}})", "[]"},
      {"object id", R"({"find":"c","filter":{"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"}}})",
       R"([{"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"},"v":"oid"}])"},
      {"date", R"({"find":"c","filter":{"_id":{"$date":"2026-01-02T03:04:05Z"}}})",
       R"([{"_id":{"$date":"2026-01-02T03:04:05Z"},"v":"date"}])"},
      {"bool is not the number 1", R"({"find":"c","filter":{"_id":1}})", "[]"},
      {"no such _id", R"({"find":"c","filter":{"_id":99}})", "[]"},
      {"limit, batchSize and singleBatch",
       R"({"find":"c","filter":{"_id":"a"},"limit":1,"batchSize":1,"singleBatch":true})",
       R"([{"_id":"a","v":"string"}])"},
      {"no such collection", R"({"find":"none","filter":{"_id":"a"}})", "[]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    bson_t fast;
    // Sent through the raw command call and not through a cursor, so that the whole reply can be
    // compared, including the cursor's id and namespace and not only the documents.
    ASSERT_TRUE(mongoc_client_command_simple(client.get(), db.c_str(), J(k.command).get(), nullptr,
                                             &fast, &error))
        << error.message;
    // Parses the command a second time and adds a comment as its last field; filter and options
    // stay the same. The two replies then differ only if the server answers the two forms
    // differently.
    Bson general_command = J(k.command);
    BSON_APPEND_UTF8(general_command.get(), "comment", "general");
    bson_t general;
    ASSERT_TRUE(mongoc_client_command_simple(client.get(), db.c_str(), general_command.get(),
                                             nullptr, &general, &error))
        << error.message;
    // Compares the complete replies in canonical form, so a different number type or field order
    // also counts as a difference. This alone would pass if both forms were wrong in the same way,
    // which is why the batch is checked against want_batch as well.
    EXPECT_EQ(Canonical(&fast), Canonical(&general));
    bson_iter_t batch;
    ASSERT_TRUE(bson_iter_init(&batch, &fast) &&
                bson_iter_find_descendant(&batch, "cursor.firstBatch", &batch));
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    // Points into the buffer of fast and copies nothing. The view made from it below is valid only
    // as long as fast is, so fast is destroyed after the comparison.
    bson_iter_array(&batch, &len, &data);
    bson_t got;
    ASSERT_TRUE(bson_init_static(&got, data, len));
    // The wanted array is wrapped in a field so that it can be reached with the same array reader
    // as the reply's. Both sides are then BSON arrays with the keys "0", "1" and so on.
    Bson want = J(std::string(R"({"d":)") + k.want_batch + "}");
    bson_iter_t want_batch;
    ASSERT_TRUE(bson_iter_init_find(&want_batch, want.get(), "d"));
    // len and data can be used again here because got took its pointer and length when it was set
    // up.
    bson_iter_array(&want_batch, &len, &data);
    bson_t want_array;
    ASSERT_TRUE(bson_init_static(&want_array, data, len));
    // Both views are printed the same way, as documents keyed by array position. An empty batch
    // and the wanted "[]" give the same text, which covers the cases without a match.
    EXPECT_EQ(Canonical(&got), Canonical(&want_array));
    bson_destroy(&fast);
    bson_destroy(&general);
  }
  // A database that does not exist answers an empty batch too, and is not made.
  std::string none = server.FreshDatabaseName("find_by_id_none");
  bson_t reply;
  ASSERT_TRUE(mongoc_client_command_simple(client.get(), none.c_str(),
                                           J(R"({"find":"c","filter":{"_id":1}})").get(), nullptr,
                                           &reply, &error))
      << error.message;
  // The relaxed form is used because the id is written here as a plain 0, which parses as an
  // int32, while the table's rows expect an int64 in a cursor's id. Relaxed text shows both as 0,
  // where canonical text would tell them apart. The fields and their order still have to match.
  EXPECT_EQ(
      Relaxed(&reply),
      Relaxed(J(R"({"cursor":{"firstBatch":[],"id":0,"ns":")" + none + R"(.c"},"ok":1.0})").get()));
  bson_destroy(&reply);
  // Asks the server for its database names after the find, to show that reading did not create the
  // database. The result is an array ended by a null pointer and owned by the caller, or null on
  // an error, which is ruled out before the loop.
  char** names = mongoc_client_get_database_names_with_opts(client.get(), nullptr, &error);
  ASSERT_NE(names, nullptr) << error.message;
  for (char** n = names; *n != nullptr; ++n) EXPECT_NE(std::string(*n), none);
  // Releases both the strings and the array, so no name may be used after this.
  bson_strfreev(names);
}

// Results built in memory (a pipeline's) are cut into batches by the reply's
// byte limit: the document a full batch refuses opens the next one, never
// dropped nor sent twice.
TEST_P(ConformanceTest, InMemoryResultsPastTheReplyLimitComeBackOnceInOrder) {
  // The name has no digits after a c, so it cannot be confused with a collection of the table, and
  // this test instance has its own database name in any case.
  Collection c(mongoc_client_get_collection(client_, dbname_.c_str(), "big"));
  bson_error_t error;
  constexpr int kDocs = 5;
  for (int i = 0; i < kDocs; ++i) {
    // Document i holds 64 copies of the letter 'a' + i, so 0 is all a and 4 is all e. The letter
    // survives the growth in the pipeline and ties the content of a returned document to its _id.
    // The stored documents are tiny, and only the pipeline makes them large.
    Bson doc = J(R"({"_id":)" + std::to_string(i) + R"(,"s":")" + std::string(64, 'a' + i) + "\"}");
    ASSERT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error))
        << error.message;
  }
  // Eight fourfold concatenations: 4 MiB per document, so a batch holds three.
  std::string pipeline = "[{\"$sort\":{\"_id\":1}}";
  // Each stage reads the s left by the one before and makes it four times as long: 64, 256, 1024
  // and so on, up to 64 * 4^8 = 4194304 bytes. Four such strings alone fill 16 MiB before field
  // names and _id are added, so five documents need a second batch. The $sort in front fixes the
  // order that the loop below checks.
  for (int k = 0; k < 8; ++k)
    pipeline += R"(,{"$addFields":{"s":{"$concat":["$s","$s","$s","$s"]}}})";
  pipeline += "]";
  // No batchSize is given, so the size of the documents decides where a batch ends.
  Cursor cursor(
      mongoc_collection_aggregate(c.get(), MONGOC_QUERY_NONE, J(pipeline).get(), nullptr, nullptr));
  const bson_t* doc = nullptr;
  // Counts the documents seen and is at the same time the _id expected next. A document sent twice
  // or left out between batches shows up at once as a wrong _id at that position.
  int want = 0;
  // Stepping past the end of the first batch makes the driver ask for the next, so the seam
  // between two batches is crossed inside this loop. doc is valid only until the next step, and
  // all reading from it is done within the body.
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc, "_id"));
    EXPECT_EQ(bson_iter_int32(&it), want);
    ASSERT_TRUE(bson_iter_init_find(&it, doc, "s"));
    uint32_t len = 0;
    // Returns a pointer into the document together with the length in bytes, without the ending
    // null.
    const char* s = bson_iter_utf8(&it, &len);
    // 64 << 16 is 64 * 65536 = 4194304, the same as the eight fourfold steps, since 4^8 = 2^16.
    EXPECT_EQ(len, 64U << 16);
    // Compares all 4 MiB, so a string that has the right length but was cut and joined wrongly at
    // a batch boundary would be noticed. The view avoids copying the server's side.
    EXPECT_EQ(std::string_view(s, len), std::string(len, static_cast<char>('a' + want)));
    ++want;
  }
  // The loop also ends on an error, for instance when fetching the second batch fails, so the
  // cursor has to be asked.
  EXPECT_FALSE(mongoc_cursor_error(cursor.get(), &error)) << error.message;
  // Documents missing at the end would not disturb the order checked in the loop, and only this
  // count shows them.
  EXPECT_EQ(want, kDocs);
}

// A document that cannot be stored is reported at its place in the batch:
// an ordered insert stores those before it and stops, an unordered one
// stores the rest.
TEST_P(ConformanceTest, AnInsertBatchReportsADocumentThatCannotBeStoredWhereItComes) {
  // want_n is the number of documents the reply must report as stored, and want_ids are the ones
  // that must then be found, in ascending order.
  struct Case {
    bool ordered;
    int32_t want_n;
    std::vector<int32_t> want_ids;
  };
  // The batch is 1, [2], 3, and the middle one cannot be stored because an _id may not be an
  // array. Ordered, the insert stops there: n is 1 and only 1 is stored. Unordered, it goes on: n
  // is 2 and both 1 and 3 are stored.
  for (const Case& t : {Case{true, 1, {1}}, Case{false, 2, {1, 3}}}) {
    SCOPED_TRACE(t.ordered ? "ordered" : "unordered");
    // Each pass has its own collection, since both insert the ids 1 and 3, and the second pass
    // would otherwise run into duplicates of the first.
    const std::string coll = t.ordered ? "batch_ordered" : "batch_unordered";
    Bson command = J(R"({"insert":")" + coll +
                     R"(","documents":[{"_id":1},{"_id":[2]},{"_id":3}],"ordered":)" +
                     (t.ordered ? "true" : "false") + "}");
    bson_t raw;
    bson_error_t error;
    const bool ok = mongoc_client_command_simple(client_, dbname_.c_str(), command.get(), nullptr,
                                                 &raw, &error);
    // The copy is owned by a Bson and is released however the test leaves this pass. raw has to be
    // destroyed by hand, so it is given up before the first ASSERT that could return early.
    // Nothing is lost by testing ok only afterwards.
    Bson reply(bson_copy(&raw));
    bson_destroy(&raw);
    // The command is expected to succeed although one document was refused: the refusal belongs in
    // writeErrors. A server that rejected the whole insert would fail here, before the counts are
    // looked at.
    ASSERT_TRUE(ok) << error.message;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, reply.get(), "n")) << Relaxed(reply.get());
    EXPECT_EQ(bson_iter_int32(&it), t.want_n);
    // Array elements are fields with their position as name, so "0" selects the first write error.
    // Its index must be 1, the place of [2] in the documents array counted from 0.
    ASSERT_TRUE(bson_iter_init(&it, reply.get()) &&
                bson_iter_find_descendant(&it, "writeErrors.0.index", &it))
        << Relaxed(reply.get());
    EXPECT_EQ(bson_iter_int32(&it), 1);
    Collection c(mongoc_client_get_collection(client_, dbname_.c_str(), coll.c_str()));
    // Reads back what was really stored, so that n in the reply is not taken on its word. The sort
    // makes the order of ids certain, and they can be compared as a plain list.
    Cursor cursor(mongoc_collection_find_with_opts(c.get(), J("{}").get(),
                                                   J(R"({"sort":{"_id":1}})").get(), nullptr));
    std::vector<int32_t> ids;
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      ASSERT_TRUE(bson_iter_init_find(&it, doc, "_id"));
      ids.push_back(bson_iter_int32(&it));
    }
    EXPECT_EQ(ids, t.want_ids);
  }
}

// Runs each TEST_P of the fixture twice, with false and with true. The function gives the
// instances the endings "Client" and "Pool" in place of 0 and 1. gtest requires such names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Clients, ConformanceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pool" : "Client"; });

}  // namespace
}  // namespace brivantelo::docstore_test
