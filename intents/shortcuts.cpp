#include "intents/shortcuts.h"

namespace brivantelo::intents {

std::string Phrase::Resolve(std::string_view application_name) const {
  std::string phrase(text_before_application_name);
  phrase += application_name;
  return phrase;
}

std::string Phrase::Template() const { return Resolve("${applicationName}"); }

}  // namespace brivantelo::intents
