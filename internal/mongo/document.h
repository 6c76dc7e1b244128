#pragma once

// An owned BSON document (libbson's bson_t) and the conversions between our
// identifiers and times and their BSON forms. A Document is a value: copies are
// deep, moves are cheap. Not thread-safe for writing; const use from several
// threads is fine.

#include <bson/bson.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/object_id.h"
#include "internal/base/time.h"

namespace brivantelo::mongo {

class Document {
 public:
  // An empty document.
  Document();
  // Takes ownership of a document made by bson_new(), BCON_NEW() or
  // bson_copy(); a null pointer is taken as an empty document.
  explicit Document(bson_t* owned);
  static Document Copy(const bson_t& doc);
  // Parses MongoDB Extended JSON (relaxed or canonical); used for filters
  // written as text and in tests.
  static base::Result<Document> FromJSON(std::string_view json);

  Document(const Document& other);
  Document& operator=(const Document& other);
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  bson_t* get() { return doc_.get(); }
  const bson_t* get() const { return doc_.get(); }
  const bson_t& operator*() const { return *doc_; }
  // So that a Document can be passed wherever a `const bson_t&` is taken.
  operator const bson_t&() const { return *doc_; }  // NOLINT(google-explicit-constructor)

  bool empty() const { return bson_empty(doc_.get()); }
  // Relaxed Extended JSON, for messages and tests.
  std::string ToJSON() const;

 private:
  struct Deleter {
    void operator()(bson_t* doc) const { bson_destroy(doc); }
  };
  std::unique_ptr<bson_t, Deleter> doc_;
};

bson_oid_t ToOID(const base::ObjectID& id);
base::ObjectID FromOID(const bson_oid_t& oid);

// Milliseconds since the epoch, truncated (sub-millisecond parts are lost).
inline int64_t ToDateTime(const base::Time& time) { return time.UnixMilli(); }
// A UTC time of millisecond precision.
inline base::Time FromDateTime(int64_t millis) { return base::Time::FromUnixMilli(millis); }

}  // namespace brivantelo::mongo
