#pragma once

// The JSON that a form writes for a stored document, kept by the document's
// bytes: a listing asked for again copies what was written for each document
// that did not change instead of writing it anew. A document is found by its
// whole bytes (a hash finds the one candidate, whose bytes are then compared
// in full), and what a form writes depends on nothing else, so what is kept
// is never that of another state of the document: it needs no word from
// writers, imports or other servers sharing the database.
//
// Bounded: a shard past its share of `max_bytes` drops all it holds.
// Thread-safe.

#include <bson/bson.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brivantelo::codec {

class JsonMemo {
 public:
  explicit JsonMemo(size_t max_bytes);

  // A document as written with one form (any address that names the form).
  struct Key {
    const void* form = nullptr;
    std::string_view bytes;
    size_t hash = 0;
  };
  static Key KeyOf(const void* form, const bson_t& doc);

  // Appends the JSON kept for `key`; false when none is.
  bool AppendKept(std::string& out, const Key& key);
  // Keeps `json` as what `key`'s form writes for its document.
  void Keep(const Key& key, std::string_view json);

  // The one that this process's listings share, and how much one listing
  // may keep in it.
  static JsonMemo& Listings();
  static constexpr size_t kListingsBytes = size_t{32} << 20;
  static constexpr size_t kListingBudget = kListingsBytes / 4;

 private:
  // The document's bytes and its JSON in one buffer, read one after the other.
  struct Entry {
    const void* form;
    size_t bytes_size;
    std::string bytes_then_json;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<size_t, Entry> entries;  // by Key::hash
    size_t bytes = 0;
  };
  static constexpr size_t kShards = 64;
  Shard& ShardOf(const Key& key) { return shards_[key.hash % kShards]; }

  const size_t shard_max_;
  std::array<Shard, kShards> shards_;
};

}  // namespace brivantelo::codec
