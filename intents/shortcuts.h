#pragma once

// The App Shortcuts the extension registers: one Spanish phrase per intent,
// ending with the application's name, which the system fills in.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "intents/intents.h"

namespace brivantelo::intents {

// A fixed text followed by the application-name token.
struct Phrase {
  std::string_view text_before_application_name;

  // The phrase as the user says it in an application called `application_name`.
  std::string Resolve(std::string_view application_name) const;
  // The phrase as registered, with the token written "${applicationName}".
  std::string Template() const;
};

struct AppShortcut {
  const Intent* intent;
  Phrase phrase;
  std::string_view short_title;
  std::string_view system_image_name;
};

// The shortcuts provider. The shortcuts' tile colour is the framework's default.
struct BrivanteloShortcuts {
  static constexpr std::array<AppShortcut, 4> kAppShortcuts = {{
      {&kIntents[0], {"Abre el asistente de "}, "Abrir asistente", "sparkles"},
      {&kIntents[1], {"Prepara una factura en "}, "Preparar factura", "doc.text"},
      {&kIntents[2], {"Prepara un presupuesto en "}, "Preparar presupuesto", "doc.badge.plus"},
      {&kIntents[3], {"Abre las consultas de "}, "Consultar facturas", "magnifyingglass"},
  }};
};

}  // namespace brivantelo::intents
