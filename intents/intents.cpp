#include "intents/intents.h"

#include <filesystem>

#include "intents/cocoa_error.h"

namespace brivantelo::intents {

std::string_view DestinationName(Destination destination) {
  switch (destination) {
    case Destination::kAssistant:
      return "assistant";
    case Destination::kInvoice:
      return "invoice";
    case Destination::kBudget:
      return "budget";
    case Destination::kQuery:
      return "query";
  }
  return {};
}

std::string_view DestinationURL(Destination destination) {
  switch (destination) {
    case Destination::kAssistant:
      return "brivantelo://assistant";
    case Destination::kInvoice:
      return "brivantelo://assistant/invoice";
    case Destination::kBudget:
      return "brivantelo://assistant/budget";
    case Destination::kQuery:
      return "brivantelo://assistant/query";
  }
  return {};
}

std::string_view DesktopBundleIdentifier() { return BRIVANTELO_DESKTOP_BUNDLE_ID; }

base::Status Open(Destination destination, const Bundles& bundles, Workspace& workspace) {
  // The extension sits in App.app/Contents/PlugIns/, so its bundle's third
  // parent is the application that contains it.
  std::filesystem::path application = bundles.MainBundleLocation();
  for (int step = 0; step < 3; ++step) application = application.parent_path();
  if (application.extension() != ".app") return base::Fail(ErrFileNoSuchFile);

  std::optional<BundleInfo> bundle = bundles.Open(application);
  if (!bundle || bundle->identifier != DesktopBundleIdentifier()) {
    return base::Fail(ErrFileNoSuchFile);
  }
  // The URLs are fixed texts of the scheme; there is nothing left to build.
  return workspace.OpenURL(DestinationURL(destination), application);
}

std::string_view AuthenticationPolicyName(AuthenticationPolicy policy) {
  switch (policy) {
    case AuthenticationPolicy::kRequiresAuthentication:
      return "requiresAuthentication";
  }
  return {};
}

const Intent* FindIntent(std::string_view name) {
  for (const Intent& intent : kIntents) {
    if (intent.name == name) return &intent;
  }
  return nullptr;
}

base::Status Perform(const Intent& intent, const Bundles& bundles, Workspace& workspace) {
  return Open(intent.destination, bundles, workspace);
}

}  // namespace brivantelo::intents
