#include "docstore/wire.h"

#include <array>
#include <atomic>
#include <cstring>
#include <set>

#include "docstore/errors.h"

namespace brivantelo::docstore {

namespace {

constexpr uint32_t kChecksumPresent = 1u << 0;
constexpr uint32_t kMoreToCome = 1u << 1;

std::atomic<int32_t> next_request_id{1};

int32_t ReadI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void PutI32(std::string* out, int32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out->append(b, 4);
}

void WriteHeader(std::string* out, int32_t request_id, int32_t response_to, int32_t op_code) {
  int32_t length = static_cast<int32_t>(out->size());
  std::memcpy(out->data(), &length, 4);
  std::memcpy(out->data() + 4, &request_id, 4);
  std::memcpy(out->data() + 8, &response_to, 4);
  std::memcpy(out->data() + 12, &op_code, 4);
}

std::string EncodeOpReply(int32_t response_to, const Document& body) {
  std::string out(kHeaderSize, '\0');
  PutI32(&out, 0);      // responseFlags
  out.append(8, '\0');  // cursorID
  PutI32(&out, 0);      // startingFrom
  PutI32(&out, 1);      // numberReturned
  AppendBson(body, &out);
  WriteHeader(&out, next_request_id.fetch_add(1), response_to, kOpReply);
  return out;
}

// Reads one BSON document at data[*pos]; false when it does not fit.
bool ReadDocument(const uint8_t* data, size_t end, size_t* pos, Document* doc, std::string* error) {
  if (end - *pos < 5) {
    *error = "truncated BSON document";
    return false;
  }
  int32_t len = ReadI32(data + *pos);
  if (len < 5 || static_cast<size_t>(len) > end - *pos) {
    *error = "BSON document length exceeds the message";
    return false;
  }
  if (!ParseBson(data + *pos, static_cast<size_t>(len), doc, error)) return false;
  *pos += static_cast<size_t>(len);
  return true;
}

Outcome HandleQuery(Service& service, const MessageHeader& h, const uint8_t* data, size_t size,
                    int64_t connection_id) {
  Outcome out;
  size_t pos = kHeaderSize + 4;  // flags
  if (size < pos) return {"", true};
  const void* nul = std::memchr(data + pos, '\0', size - pos);
  if (nul == nullptr) return {"", true};
  std::string ns(reinterpret_cast<const char*>(data + pos),
                 static_cast<const uint8_t*>(nul) - (data + pos));
  pos += ns.size() + 1 + 8;  // numberToSkip, numberToReturn
  if (pos > size) return {"", true};
  Document query;
  std::string error;
  if (!ReadDocument(data, size, &pos, &query, &error)) {
    out.reply = EncodeOpReply(h.request_id, ErrorReply(ErrorCode::kInvalidBSON, error));
    return out;
  }
  if (!query.empty() && (query.front().key == "$query" || query.front().key == "query") &&
      query.front().value.IsDoc()) {
    Document inner = query.front().value.doc;
    query = std::move(inner);
  }
  std::string name = query.empty() ? "" : query.front().key;
  bool is_cmd = ns.size() > 5 && ns.ends_with(".$cmd");
  if (is_cmd && (name == "hello" || name == "isMaster" || name == "ismaster")) {
    out.reply = EncodeOpReply(h.request_id, service.Hello(query, connection_id));
  } else {
    out.reply =
        EncodeOpReply(h.request_id, ErrorReply(ErrorCode::kUnsupportedOpQueryCommand,
                                               "Unsupported OP_QUERY command: " + name +
                                                   ". The client driver may require an upgrade."));
  }
  return out;
}

Outcome HandleMsg(Service& service, const MessageHeader& h, const uint8_t* data, size_t size,
                  int64_t connection_id) {
  size_t pos = kHeaderSize;
  if (size < pos + 4) return {"", true};
  uint32_t flags;
  std::memcpy(&flags, data + pos, 4);
  pos += 4;
  // Bits 0-15 are required to be understood; 16 and up (exhaustAllowed) may be ignored.
  if ((flags & 0xFFFF & ~(kChecksumPresent | kMoreToCome)) != 0) return {"", true};
  size_t end = size;
  if ((flags & kChecksumPresent) != 0) {
    if (end < pos + 4) return {"", true};
    end -= 4;
    uint32_t expected;
    std::memcpy(&expected, data + end, 4);
    if (Crc32c(data, end) != expected) return {"", true};
  }
  bool more_to_come = (flags & kMoreToCome) != 0;
  auto reply = [&](const Document& body) {
    Outcome o;
    if (!more_to_come) o.reply = EncodeMsg(next_request_id.fetch_add(1), h.request_id, body);
    return o;
  };

  // A message of one body section may be a lookup by _id, answered from
  // its bytes.
  if (!more_to_come && end - pos > 5 && data[pos] == 0 &&
      static_cast<size_t>(ReadI32(data + pos + 1)) == end - pos - 1) {
    Outcome o;
    // Room for the usual reply: a small document and its envelope.
    o.reply = MsgPrefix(512);
    if (service.RunFindById(data + pos + 1, end - pos - 1, &o.reply) ||
        service.RunGetMore(data + pos + 1, end - pos - 1, &o.reply)) {
      FinishMsg(&o.reply, next_request_id.fetch_add(1), h.request_id);
      return o;
    }
  }

  Document body;
  bool have_body = false;
  std::vector<std::pair<std::string, std::vector<Value>>> sequences;
  std::string error;
  while (pos < end) {
    uint8_t kind = data[pos++];
    if (kind == 0) {
      if (have_body)
        return reply(
            ErrorReply(ErrorCode::kMultipleBodySections, "Multiple body sections in message"));
      if (end - pos >= 4 && ReadI32(data + pos) > kMaxCommandSize) {
        int32_t n = ReadI32(data + pos);
        return reply(ErrorReply(ErrorCode::kBSONObjectTooLarge,
                                "BSONObj size: " + std::to_string(n) +
                                    " is invalid. Size must be between 0 and " +
                                    std::to_string(kMaxCommandSize) + "(16MB)"));
      }
      if (!ReadDocument(data, end, &pos, &body, &error)) return {"", true};
      have_body = true;
    } else if (kind == 1) {
      if (end - pos < 4) return {"", true};
      int32_t len = ReadI32(data + pos);
      if (len < 5 || static_cast<size_t>(len) > end - pos) return {"", true};
      size_t seq_end = pos + static_cast<size_t>(len);
      size_t p = pos + 4;
      const void* nul = std::memchr(data + p, '\0', seq_end - p);
      if (nul == nullptr) return {"", true};
      std::string id(reinterpret_cast<const char*>(data + p),
                     static_cast<const uint8_t*>(nul) - (data + p));
      p += id.size() + 1;
      std::vector<Value> docs;
      while (p < seq_end) {
        Value v;
        v.type = Type::kDocument;
        if (!ReadDocument(data, seq_end, &p, &v.doc, &error)) return {"", true};
        docs.push_back(std::move(v));
      }
      for (const auto& [name, unused] : sequences) {
        if (name == id)
          return reply(ErrorReply(ErrorCode::kDuplicateDocumentSequence,
                                  "Duplicate document sequence: " + id));
      }
      sequences.emplace_back(std::move(id), std::move(docs));
      pos = seq_end;
    } else {
      return {"", true};
    }
  }
  if (!have_body)
    return reply(ErrorReply(ErrorCode::kBodySectionMissing, "OP_MSG requires a body section"));
  for (auto& [name, docs] : sequences) {
    if (Find(body, name) != nullptr)
      return reply(ErrorReply(ErrorCode::kDuplicateFieldInSequence,
                              "Duplicate field " + name + " in body and document sequence"));
    // Keep $db and the other generic fields after the command's own.
    body.push_back(Field{name, Value::Arr(std::move(docs))});
  }
  return reply(service.Run(body, connection_id));
}

std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0x82F63B78u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

}  // namespace

uint32_t Crc32c(const uint8_t* data, size_t size) {
  static const std::array<uint32_t, 256> kTable = MakeCrcTable();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t k = 0; k < size; ++k) crc = kTable[(crc ^ data[k]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

bool ParseHeader(const uint8_t* data, MessageHeader* out) {
  out->length = ReadI32(data);
  out->request_id = ReadI32(data + 4);
  out->response_to = ReadI32(data + 8);
  out->op_code = ReadI32(data + 12);
  return out->length >= static_cast<int32_t>(kHeaderSize) && out->length <= kMaxMessageSize;
}

std::string MsgPrefix(size_t body_size) {
  std::string out;
  out.reserve(kHeaderSize + 5 + body_size);
  out.resize(kHeaderSize);
  PutI32(&out, 0);
  out.push_back('\0');
  return out;
}

void FinishMsg(std::string* message, int32_t request_id, int32_t response_to) {
  WriteHeader(message, request_id, response_to, kOpMsg);
}

std::string EncodeMsg(int32_t request_id, int32_t response_to, const Document& body) {
  std::string out = MsgPrefix(BsonSize(body));
  AppendBson(body, &out);
  FinishMsg(&out, request_id, response_to);
  return out;
}

Outcome HandleMessage(Service& service, const uint8_t* data, size_t size, int64_t connection_id) {
  if (size < kHeaderSize) return {"", true};
  MessageHeader h;
  if (!ParseHeader(data, &h) || static_cast<size_t>(h.length) != size) return {"", true};
  try {
    if (h.op_code == kOpMsg) return HandleMsg(service, h, data, size, connection_id);
    if (h.op_code == kOpQuery) return HandleQuery(service, h, data, size, connection_id);
  } catch (const std::exception&) {
    // Out of memory while decoding a hostile message: drop the connection.
  }
  return {"", true};
}

}  // namespace brivantelo::docstore
