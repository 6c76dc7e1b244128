#pragma once

// The extension as the system sees it: its intents and shortcuts, and the
// running of one intent over the platform it was started on.

#include <span>
#include <string_view>

#include "intents/intents.h"
#include "intents/platform.h"
#include "intents/shortcuts.h"
#include "internal/base/error.h"

namespace brivantelo::intents {

// "unknown intent": no intent has the name asked for.
extern const base::Error ErrUnknownIntent;

// The extension with the framework's default configuration. Holds references
// to the platform, which must outlive it; keeps nothing between runs. Runs
// may happen concurrently when the platform's implementations allow it.
class BrivanteloIntents {
 public:
  BrivanteloIntents(const Bundles& bundles, Workspace& workspace)
      : bundles_(bundles), workspace_(workspace) {}

  static std::span<const Intent> Intents() { return kIntents; }
  static std::span<const AppShortcut> Shortcuts() { return BrivanteloShortcuts::kAppShortcuts; }

  // Performs the intent of that name as the system would. Errors: those of
  // Perform; ErrUnknownIntent, wrapped with the name, when there is none.
  base::Status Run(std::string_view intent_name) const;

 private:
  const Bundles& bundles_;
  Workspace& workspace_;
};

}  // namespace brivantelo::intents
