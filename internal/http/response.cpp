#include "internal/http/response.h"

namespace brivantelo::http {

void Response::Write(int status, std::string_view content_type, std::string body) {
  status_ = status;
  headers_.Set("Content-Type", content_type);
  body_ = std::move(body);
}

void Response::Empty(int status) {
  status_ = status;
  headers_.Remove("Content-Type");
  body_.clear();
}

void Response::Send() {
  if (sent_) return;
  sent_ = true;
  if (sender_) return sender_(*this, std::move(written_));
  for (auto& callback : written_) callback();
  written_.clear();
}

}  // namespace brivantelo::http
