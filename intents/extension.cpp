#include "intents/extension.h"

#include <fmt/format.h>

namespace brivantelo::intents {

const base::Error ErrUnknownIntent = base::Error::Sentinel("unknown intent");

base::Status BrivanteloIntents::Run(std::string_view intent_name) const {
  const Intent* intent = FindIntent(intent_name);
  if (intent == nullptr) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("{} {:?}", ErrUnknownIntent.message(), intent_name), ErrUnknownIntent));
  }
  return Perform(*intent, bundles_, workspace_);
}

}  // namespace brivantelo::intents
