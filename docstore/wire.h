#pragma once

// The MongoDB wire protocol: OP_MSG (kind 0 and kind 1 sections, CRC-32C
// checksum, moreToCome) for every command, OP_QUERY only for the hello
// handshake, answered with OP_REPLY. HandleMessage takes one complete message
// as read from a socket and returns what to send back; it never throws and
// never trusts a length it has not checked. Thread-safe as the Service is.

#include <cstdint>
#include <string>
#include <string_view>

#include "docstore/commands.h"

namespace brivantelo::docstore {

inline constexpr int32_t kOpReply = 1;
inline constexpr int32_t kOpQuery = 2004;
inline constexpr int32_t kOpMsg = 2013;
inline constexpr size_t kHeaderSize = 16;

struct MessageHeader {
  int32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t op_code = 0;
};

// Reads the 16-byte header; false when the declared length is below the header
// size or above the message limit (the connection must then be closed).
bool ParseHeader(const uint8_t* data, MessageHeader* out);

struct Outcome {
  std::string reply;   // empty when nothing is to be sent
  bool close = false;  // the peer sent something we cannot answer: hang up
};

// data/size: the whole message, header included (size == header.length).
Outcome HandleMessage(Service& service, const uint8_t* data, size_t size, int64_t connection_id);

// An OP_MSG reply: flags 0, one kind-0 section, no checksum.
std::string EncodeMsg(int32_t request_id, int32_t response_to, const Document& body);
// Its start, with room for a body of about body_size bytes, which is
// appended to it, and the header written once the body is in.
std::string MsgPrefix(size_t body_size);
void FinishMsg(std::string* message, int32_t request_id, int32_t response_to);

uint32_t Crc32c(const uint8_t* data, size_t size);

}  // namespace brivantelo::docstore
