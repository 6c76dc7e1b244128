#pragma once

// The extension's four intents and the destinations they open in the desktop
// application, with the algorithm that opens them.

#include <array>
#include <string_view>

#include "intents/platform.h"
#include "internal/base/error.h"

namespace brivantelo::intents {

// The assistant pages of the desktop application, in this order.
enum class Destination { kAssistant, kInvoice, kBudget, kQuery };

inline constexpr std::array<Destination, 4> kDestinations = {
    Destination::kAssistant, Destination::kInvoice, Destination::kBudget, Destination::kQuery};

// "assistant", "invoice", "budget", "query".
std::string_view DestinationName(Destination destination);
// The page's URL in the application's scheme, such as "brivantelo://assistant/invoice".
std::string_view DestinationURL(Destination destination);

// The bundle identifier of the desktop application, fixed when the extension
// is built (BRIVANTELO_DESKTOP_BUNDLE_ID).
std::string_view DesktopBundleIdentifier();

// Opens the destination in the desktop application that contains the running
// extension: the application bundle three folders above the extension's own
// bundle (App.app/Contents/PlugIns/Extension.appex), and only when that
// bundle's identifier is DesktopBundleIdentifier(). An extension copied into
// another application therefore opens nothing.
//
// Errors: ErrFileNoSuchFile, bare, when the containing folder is not an ".app",
// cannot be opened as a bundle, has no identifier or another one; otherwise the
// workspace's error exactly as the workspace returned it. Blocks until the
// workspace has launched the application (not until it exits).
base::Status Open(Destination destination, const Bundles& bundles, Workspace& workspace);

// Every intent requires the device to be unlocked; no other policy is used.
enum class AuthenticationPolicy { kRequiresAuthentication };

// "requiresAuthentication".
std::string_view AuthenticationPolicyName(AuthenticationPolicy policy);

// An intent without parameters that opens one destination. Every other
// property keeps the framework's default: no description, discoverable, and
// the system does not open the application itself (the intent does).
struct Intent {
  std::string_view name;
  std::string_view title;
  Destination destination;
  AuthenticationPolicy authentication_policy;
};

inline constexpr std::array<Intent, 4> kIntents = {{
    {"OpenAssistant", "Abrir asistente de facturación", Destination::kAssistant,
     AuthenticationPolicy::kRequiresAuthentication},
    {"PrepareInvoice", "Abrir el asistente de facturas", Destination::kInvoice,
     AuthenticationPolicy::kRequiresAuthentication},
    {"PrepareBudget", "Abrir el asistente de presupuestos", Destination::kBudget,
     AuthenticationPolicy::kRequiresAuthentication},
    {"OpenQuery", "Abrir las consultas de facturación", Destination::kQuery,
     AuthenticationPolicy::kRequiresAuthentication},
}};

// The intent of that exact name, or nullptr.
const Intent* FindIntent(std::string_view name);

// Runs the intent: opens its destination. Succeeds with no value and no
// dialog; fails with the error of Open.
base::Status Perform(const Intent& intent, const Bundles& bundles, Workspace& workspace);

}  // namespace brivantelo::intents
