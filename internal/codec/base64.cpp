#include "internal/codec/base64.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace brivantelo::codec {

namespace {

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

base::Error IllegalAt(size_t position) {
  return base::Error(fmt::format("illegal base64 data at input byte {}", position));
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

base::Result<std::string> DecodeBase64(std::string_view text) {
  // OpenSSL's decoder skips white space and leaves the padding to the caller,
  // so the strict form is checked here first.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const size_t body = text.size() - padding;
  for (size_t i = 0; i < body; ++i) {
    if (!InAlphabet(text[i])) return base::Fail(IllegalAt(i));
  }
  if (text.size() % 4 != 0) return base::Fail(IllegalAt(text.size() - text.size() % 4));
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0) return base::Fail(IllegalAt(0));
  out.resize(static_cast<size_t>(decoded) - padding);
  return out;
}

}  // namespace brivantelo::codec
