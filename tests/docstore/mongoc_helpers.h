#pragma once

// Small RAII owners for the libmongoc handles the docstore tests use, and
// JSON-to-BSON helpers (relaxed Extended JSON) for compact test tables.

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brivantelo::docstore_test {

// bson_t carries an alignment attribute that std::unique_ptr would drop.
class Bson {
 public:
  explicit Bson(bson_t* b = nullptr) : b_(b) {}
  ~Bson() {
    if (b_ != nullptr) bson_destroy(b_);
  }
  Bson(Bson&& other) noexcept : b_(std::exchange(other.b_, nullptr)) {}
  Bson& operator=(Bson&& other) noexcept {
    std::swap(b_, other.b_);
    return *this;
  }
  bson_t* get() const { return b_; }

 private:
  bson_t* b_;
};

struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct PoolDeleter {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct DatabaseDeleter {
  void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};

using Client = std::unique_ptr<mongoc_client_t, ClientDeleter>;
using Pool = std::unique_ptr<mongoc_client_pool_t, PoolDeleter>;
using Collection = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using Database = std::unique_ptr<mongoc_database_t, DatabaseDeleter>;
using Cursor = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// Parses relaxed Extended JSON; aborts the test program on a typo in a table.
inline Bson J(const std::string& json) {
  bson_error_t error;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &error);
  if (b == nullptr) {
    fprintf(stderr, "bad JSON in test: %s: %s\n", json.c_str(), error.message);
    abort();
  }
  return Bson(b);
}

// Canonical Extended JSON: distinguishes int32, int64 and double.
inline std::string Canonical(const bson_t* b) {
  size_t len = 0;
  char* s = bson_as_canonical_extended_json(b, &len);
  std::string out(s, len);
  bson_free(s);
  return out;
}

inline std::string Relaxed(const bson_t* b) {
  size_t len = 0;
  char* s = bson_as_relaxed_extended_json(b, &len);
  std::string out(s, len);
  bson_free(s);
  return out;
}

inline Client NewClient(const std::string& uri) {
  mongoc_init();
  return Client(mongoc_client_new(uri.c_str()));
}

// A pool of up to `size` connections, so that as many threads can talk at once.
inline Pool NewPool(const std::string& uri, int size) {
  mongoc_init();
  std::unique_ptr<mongoc_uri_t, UriDeleter> parsed(mongoc_uri_new(uri.c_str()));
  mongoc_uri_set_option_as_int32(parsed.get(), MONGOC_URI_MAXPOOLSIZE, size);
  return Pool(mongoc_client_pool_new(parsed.get()));
}

// All documents of a cursor as relaxed JSON; "error: <code>" appended when the
// cursor fails.
inline std::vector<std::string> Drain(mongoc_cursor_t* cursor, uint32_t* error_code = nullptr) {
  std::vector<std::string> out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) out.push_back(Relaxed(doc));
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) {
    if (error_code != nullptr) *error_code = error.code;
    out.push_back("error: " + std::to_string(error.code));
  }
  return out;
}

}  // namespace brivantelo::docstore_test
