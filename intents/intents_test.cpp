#include "intents/intents.h"

#include <gtest/gtest.h>

#include <string>

#include "intents/extension.h"
#include "intents/posix_platform.h"
#include "intents/shortcuts.h"

namespace brivantelo::intents {
namespace {

TEST(IntentsTest, EachIntentOpensItsPageAndRequiresAnUnlockedDevice) {
  struct Row {
    std::string_view name;
    std::string_view title;
    Destination destination;
    std::string_view destination_name;
    std::string_view url;
  };
  const Row rows[] = {
      {"OpenAssistant", "Abrir asistente de facturación", Destination::kAssistant, "assistant",
       "brivantelo://assistant"},
      {"PrepareInvoice", "Abrir el asistente de facturas", Destination::kInvoice, "invoice",
       "brivantelo://assistant/invoice"},
      {"PrepareBudget", "Abrir el asistente de presupuestos", Destination::kBudget, "budget",
       "brivantelo://assistant/budget"},
      {"OpenQuery", "Abrir las consultas de facturación", Destination::kQuery, "query",
       "brivantelo://assistant/query"},
  };
  ASSERT_EQ(BrivanteloIntents::Intents().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const Intent& intent = BrivanteloIntents::Intents()[i];
    EXPECT_EQ(intent.name, row.name);
    EXPECT_EQ(FindIntent(row.name), &intent);
    EXPECT_EQ(intent.title, row.title);
    EXPECT_EQ(intent.destination, row.destination);
    EXPECT_EQ(kDestinations[i], row.destination);
    EXPECT_EQ(DestinationName(row.destination), row.destination_name);
    EXPECT_EQ(DestinationURL(row.destination), row.url);
    EXPECT_EQ(AuthenticationPolicyName(intent.authentication_policy), "requiresAuthentication");
  }
  EXPECT_EQ(FindIntent("prepareinvoice"), nullptr);
  EXPECT_EQ(FindIntent(""), nullptr);
}

TEST(IntentsTest, ShortcutPhrasesEndWithTheApplicationName) {
  struct Row {
    std::string_view intent;
    std::string_view resolved;
    std::string_view registered;
    std::string_view short_title;
    std::string_view image;
  };
  const Row rows[] = {
      {"OpenAssistant", "Abre el asistente de Brivantelo",
       "Abre el asistente de ${applicationName}", "Abrir asistente", "sparkles"},
      {"PrepareInvoice", "Prepara una factura en Brivantelo",
       "Prepara una factura en ${applicationName}", "Preparar factura", "doc.text"},
      {"PrepareBudget", "Prepara un presupuesto en Brivantelo",
       "Prepara un presupuesto en ${applicationName}", "Preparar presupuesto", "doc.badge.plus"},
      {"OpenQuery", "Abre las consultas de Brivantelo", "Abre las consultas de ${applicationName}",
       "Consultar facturas", "magnifyingglass"},
  };
  ASSERT_EQ(BrivanteloIntents::Shortcuts().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.intent);
    const AppShortcut& shortcut = BrivanteloIntents::Shortcuts()[i];
    EXPECT_EQ(shortcut.intent, FindIntent(row.intent));
    EXPECT_EQ(shortcut.phrase.Resolve("Brivantelo"), row.resolved);
    EXPECT_EQ(shortcut.phrase.Template(), row.registered);
    EXPECT_EQ(shortcut.short_title, row.short_title);
    EXPECT_EQ(shortcut.system_image_name, row.image);
  }
}

TEST(IntentsTest, RunningAnUnknownIntentFails) {
  PosixBundles bundles("/");
  PosixWorkspace workspace;
  base::Status status = BrivanteloIntents(bundles, workspace).Run("PrepareReceipt");
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), ErrUnknownIntent));
  EXPECT_EQ(status.error().message(), "unknown intent \"PrepareReceipt\"");
}

}  // namespace
}  // namespace brivantelo::intents
