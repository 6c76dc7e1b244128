#include "internal/http/response.h"

namespace brivantelo::http {

void Response::Write(int status, std::string_view content_type, std::string body) {
  if (streaming_) {
    broken_ = true;
    return;
  }
  status_ = status;
  headers_.Set("Content-Type", content_type);
  body_ = std::move(body);
  file_.Reset();
}

void Response::WriteFile(int status, std::string_view content_type, base::UniqueFd file) {
  if (streaming_) {
    broken_ = true;
    return;
  }
  status_ = status;
  headers_.Set("Content-Type", content_type);
  body_.clear();
  file_ = std::move(file);
  file_offset_ = 0;
  file_length_.reset();
}

void Response::WriteFile(int status, std::string_view content_type, base::UniqueFd file,
                         uint64_t offset, uint64_t length) {
  WriteFile(status, content_type, std::move(file));
  file_offset_ = offset;
  file_length_ = length;
}

void Response::Empty(int status) {
  if (streaming_) {
    broken_ = true;
    return;
  }
  status_ = status;
  headers_.Remove("Content-Type");
  body_.clear();
  file_.Reset();
}

void Response::Stream(int status, std::string_view content_type) {
  Write(status, content_type, std::string());
}

base::Status Response::WritePart(std::string& part) {
  if (sent_ || broken_) return base::Fail("answer already given");
  if (!parts_) {
    body_.append(part);
    part.clear();
    return {};
  }
  streaming_ = true;
  streamed_bytes_ += part.size();
  return parts_(*this, part);
}

void Response::Send() {
  if (sent_) return;
  sent_ = true;
  if (sender_) return sender_(*this, std::move(written_));
  for (auto& callback : written_) callback();
  written_.clear();
}

}  // namespace brivantelo::http
