#include "internal/mongo/document.h"

#include <cstring>

namespace brivantelo::mongo {

Document::Document() : doc_(bson_new()) {}

Document::Document(bson_t* owned) : doc_(owned != nullptr ? owned : bson_new()) {}

Document Document::Copy(const bson_t& doc) { return Document(bson_copy(&doc)); }

base::Result<Document> Document::FromJSON(std::string_view json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  if (doc == nullptr) return base::Fail(std::string(error.message));
  return Document(doc);
}

Document::Document(const Document& other) : doc_(bson_copy(other.doc_.get())) {}

Document& Document::operator=(const Document& other) {
  if (this != &other) doc_.reset(bson_copy(other.doc_.get()));
  return *this;
}

std::string Document::ToJSON() const {
  size_t length = 0;
  char* text = bson_as_relaxed_extended_json(doc_.get(), &length);
  if (text == nullptr) return {};
  std::string out(text, length);
  bson_free(text);
  return out;
}

bson_oid_t ToOID(const base::ObjectID& id) {
  bson_oid_t oid;
  static_assert(sizeof oid.bytes == std::tuple_size_v<base::ObjectID::Bytes>);
  std::memcpy(oid.bytes, id.bytes().data(), sizeof oid.bytes);
  return oid;
}

base::ObjectID FromOID(const bson_oid_t& oid) {
  base::ObjectID::Bytes bytes;
  std::memcpy(bytes.data(), oid.bytes, bytes.size());
  return base::ObjectID(bytes);
}

}  // namespace brivantelo::mongo
