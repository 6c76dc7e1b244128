#include "internal/http/body.h"

#include <algorithm>
#include <cstring>

namespace brivantelo::http {

const base::Error ErrBodyTooLarge = base::Error::Sentinel("request body too large");

namespace {

class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string body) : body_(std::move(body)) {}

  base::Result<size_t> Read(std::span<char> buffer) override {
    size_t n = std::min(buffer.size(), body_.size() - offset_);
    std::memcpy(buffer.data(), body_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string body_;
  size_t offset_ = 0;
};

class LimitedBodyReader final : public BodyReader {
 public:
  LimitedBodyReader(std::unique_ptr<BodyReader> inner, size_t limit, std::function<void()> on_limit)
      : inner_(std::move(inner)), remaining_(limit), on_limit_(std::move(on_limit)) {}

  base::Result<size_t> Read(std::span<char> buffer) override {
    if (hit_) return base::Fail(ErrBodyTooLarge);
    if (buffer.empty()) return 0;
    // One byte beyond the limit is asked for, so that a body of exactly the
    // limit reads to its end while a longer one is noticed.
    size_t want = std::min(buffer.size(), remaining_ + 1);
    ASSIGN_OR_RETURN(size_t n, inner_->Read(buffer.first(want)));
    if (n > remaining_) {
      hit_ = true;
      if (on_limit_) on_limit_();
      return base::Fail(ErrBodyTooLarge);
    }
    remaining_ -= n;
    return n;
  }

 private:
  std::unique_ptr<BodyReader> inner_;
  size_t remaining_;
  std::function<void()> on_limit_;
  bool hit_ = false;
};

}  // namespace

std::unique_ptr<BodyReader> StringBody(std::string body) {
  return std::make_unique<StringBodyReader>(std::move(body));
}

std::unique_ptr<BodyReader> LimitedBody(std::unique_ptr<BodyReader> inner, size_t limit,
                                        std::function<void()> on_limit) {
  return std::make_unique<LimitedBodyReader>(std::move(inner), limit, std::move(on_limit));
}

}  // namespace brivantelo::http
