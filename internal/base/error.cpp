#include "internal/base/error.h"

namespace brivantelo::base {

Error Error::Sentinel(std::string message) {
  Error err(std::move(message));
  err.identity_ = std::make_shared<const Identity>();
  return err;
}

bool Error::Is(const Error& target) const {
  if (!target.identity_) return false;
  if (identity_ == target.identity_) return true;
  for (const Error& cause : causes_) {
    if (cause.Is(target)) return true;
  }
  return false;
}

Error Error::Wrapping(std::string message, Error cause) {
  Error err(std::move(message));
  err.causes_.push_back(std::move(cause));
  return err;
}

Error Wrap(Error cause, std::string_view context) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return Error::Wrapping(std::move(message), std::move(cause));
}

Error Join(std::vector<Error> errors) {
  std::string message;
  for (const Error& err : errors) {
    if (!message.empty()) message += '\n';
    message += err.message();
  }
  Error joined(std::move(message));
  joined.causes_ = std::move(errors);
  return joined;
}

}  // namespace brivantelo::base
