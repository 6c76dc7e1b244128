#include "assistant/writing.h"

#include <gtest/gtest.h>

#include <string>

#include "assistant/scripted/scripted_model.h"

namespace brivantelo::assistant {
namespace {

using nlohmann::json;

const json kUnusable = {
    {"error", "La propuesta no se puede utilizar. Prueba con un texto más breve."}};
const json kFiguresChanged = {
    {"error", "La propuesta cambia las cifras. Se mantiene la descripción original."}};
const json kBadReminder = {
    {"error", "No se pudo preparar una frase de cortesía. Vuelve a intentarlo."}};

std::string Proposal(const std::string& text) { return json{{"text", text}}.dump(); }

struct Row {
  const char* name;
  std::string prompt;
  std::string proposal;
  json expected;
};

void RunRows(bool reminder, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModel model;
    model.Answer(Proposal(row.proposal));
    const auto answer = writing(row.prompt, reminder, model);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, row.expected);
  }
}

TEST(WritingTest, RewriteKeepsEveryFigureInOrder) {
  const std::string prompt = "desarollo web 10 h a 45,50 €/h";
  const std::string long_prompt(2500, 'a');
  RunRows(
      false,
      {
          {"figures kept", prompt, " Desarrollo web: 10 h a 45,50 €/h \n",
           json{{"text", "Desarrollo web: 10 h a 45,50 €/h"}}},
          {"a figure spelled out", prompt, "Desarrollo web: diez horas a 45,50 €/h",
           kFiguresChanged},
          {"thousands separator dropped", "total 1.000,50 €", "Total 1000,50 €", kFiguresChanged},
          {"decimal comma turned to a dot", "45,50 la hora", "45.50 la hora", kFiguresChanged},
          {"minus sign turned to hyphen", "ajuste de −5 €", "Ajuste de -5 €", kFiguresChanged},
          {"space before the percent sign", "descuento del 21%", "Descuento del 21 %",
           kFiguresChanged},
          {"two figures swapped", "2 sesiones de 3 h", "3 h en 2 sesiones", kFiguresChanged},
          {"a figure added", "diseño de logotipo", "Diseño de 1 logotipo", kFiguresChanged},
          {"dates and times are figures too", "reunión 12/03 a las 10:30",
           "Reunión 12/03 a las 10:30", json{{"text", "Reunión 12/03 a las 10:30"}}},
          {"too long", long_prompt, std::string(2001, 'a'), kUnusable},
          {"exactly the longest", long_prompt, std::string(2000, 'a'),
           json{{"text", std::string(2000, 'a')}}},
          {"two lines", "diseño web", "Diseño\nweb", kUnusable},
          {"a line separator", "diseño web", "Diseño\u2028web", kUnusable},
          {"empty after trimming", "diseño web", " \n ", kUnusable},
      });
}

TEST(WritingTest, ReminderIsOneCourtesySentenceOfAFixedShape) {
  RunRows(true, {
                    {"accepted", "x", "Si ya ha realizado el pago, puede ignorar este aviso.",
                     json{{"text", "Si ya ha realizado el pago, puede ignorar este aviso."}}},
                    {"accented lower-case letters", "x",
                     "Si ya abonó el importe, ignore esta notificación.",
                     json{{"text", "Si ya abonó el importe, ignore esta notificación."}}},
                    {"a capital letter inside", "x", "Si ya pagó la Factura, ignore este aviso.",
                     kBadReminder},
                    {"exclamation", "x", "¡Si ya ha pagado, gracias!", kBadReminder},
                    {"no final full stop", "x", "Si ya pagó, gracias", kBadReminder},
                    {"body shorter than twelve", "x", "Si pagó, ok.", kBadReminder},
                    {"digits", "x", "Si ya pagó los 20 euros, ignore esto.", kBadReminder},
                    {"text after the full stop", "x",
                     "Si ya ha pagado, ignore este aviso. Gracias.", kBadReminder},
                    {"two lines", "x", "Si ya ha pagado,\nignore este aviso.", kUnusable},
                });
}

TEST(WritingTest, SendsTheUserTextOnlyForARewrite) {
  struct Case {
    bool reminder;
    const char* expected_prompt;
    const char* first_instruction;
  };
  for (const Case& c : {Case{false, "desarollo web", "Corrige la ortografía y mejora la redacción"},
                        Case{true, "Redacta la frase de cortesía.",
                             "Escribe una única frase de cortesía en español"}}) {
    SCOPED_TRACE(c.reminder ? "reminder" : "rewrite");
    ScriptedModel model;
    model.Answer(Proposal("Si ya ha realizado el pago, puede ignorar este aviso."));
    (void)writing("desarollo web", c.reminder, model);
    ASSERT_EQ(model.calls().size(), 1u);
    const ScriptedModel::Call& call = model.calls()[0];
    EXPECT_EQ(call.prompt, c.expected_prompt);
    EXPECT_EQ(call.instructions.rfind(c.first_instruction, 0), 0u);
    EXPECT_EQ(call.temperature, 0.1);
    EXPECT_EQ(call.maximum_response_tokens, 512);
    EXPECT_EQ(
        call.schema.dump(),
        R"({"title":"Redaccion","type":"object","properties":{"text":{"type":"string",)"
        R"("description":"Texto final sin comillas ni explicaciones"}},"required":["text"]})");
  }
  ScriptedModel model;
  model.Answer(Proposal("x"));
  ASSERT_TRUE(writing("x", true, model).has_value());
  EXPECT_EQ(
      model.calls()[0].instructions,
      "Escribe una única frase de cortesía en español para un recordatorio de cobro.\n"
      "Empieza con «Si» e indica que, si el pago ya se ha realizado, se puede ignorar el "
      "aviso.\n"
      "No incluyas saludos, firma, nombres, enlaces, direcciones, cifras, fechas, importes ni "
      "marcadores.");
}

TEST(WritingTest, FailsWithoutAText) {
  for (const char* answer : {R"({})", R"({"text":null})", R"({"text":3})"}) {
    SCOPED_TRACE(answer);
    ScriptedModel model;
    model.Answer(answer);
    EXPECT_FALSE(writing("diseño", false, model).has_value());
  }
}

}  // namespace
}  // namespace brivantelo::assistant
