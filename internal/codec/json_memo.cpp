#include "internal/codec/json_memo.h"

#include <xxhash.h>

#include <cstdint>

namespace brivantelo::codec {

namespace {

// What an entry costs besides its bytes and JSON: the node, the hash and
// the string's own head.
constexpr size_t kEntryOverhead = 96;

}  // namespace

JsonMemo::JsonMemo(size_t max_bytes) : shard_max_(max_bytes / kShards) {}

JsonMemo::Key JsonMemo::KeyOf(const void* form, const bson_t& doc) {
  const std::string_view bytes(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
  // Seeded with the form, so that two forms of one document are two entries.
  const size_t hash =
      XXH3_64bits_withSeed(bytes.data(), bytes.size(), reinterpret_cast<uintptr_t>(form));
  return Key{form, bytes, hash};
}

bool JsonMemo::AppendKept(std::string& out, const Key& key) {
  Shard& shard = ShardOf(key);
  const std::lock_guard lock(shard.mu);
  const auto it = shard.entries.find(key.hash);
  if (it == shard.entries.end()) return false;
  const Entry& entry = it->second;
  const std::string_view kept(entry.bytes_then_json);
  if (entry.form != key.form || kept.substr(0, entry.bytes_size) != key.bytes) return false;
  out += kept.substr(entry.bytes_size);
  return true;
}

void JsonMemo::Keep(const Key& key, std::string_view json) {
  const size_t size = key.bytes.size() + json.size() + kEntryOverhead;
  if (size > shard_max_) return;
  Shard& shard = ShardOf(key);
  const std::lock_guard lock(shard.mu);
  // Another document with the same hash, or this one kept meanwhile by
  // another listing, makes way.
  if (const auto it = shard.entries.find(key.hash); it != shard.entries.end()) {
    shard.bytes -= it->second.bytes_then_json.size() + kEntryOverhead;
    shard.entries.erase(it);
  }
  if (shard.bytes + size > shard_max_) {
    shard.entries.clear();
    shard.bytes = 0;
  }
  std::string data;
  data.reserve(key.bytes.size() + json.size());
  data.append(key.bytes).append(json);
  shard.entries.emplace(key.hash, Entry{key.form, key.bytes.size(), std::move(data)});
  shard.bytes += size;
}

JsonMemo& JsonMemo::Listings() {
  // Never destroyed, so that no listing written while the process exits
  // finds it gone.
  static auto* memo = new JsonMemo(kListingsBytes);
  return *memo;
}

}  // namespace brivantelo::codec
