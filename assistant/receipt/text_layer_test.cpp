/*
 * Checks UsableTextLayer against a table of texts around the length limit, with and without
 * numeric characters.
 */
#include "assistant/receipt/text_layer.h"

#include <gtest/gtest.h>

#include <vector>

namespace brivantelo::assistant {
namespace {

TEST(UsableTextLayerTest, NeedsTwentyCharactersAndANumber) {
  struct Row {
    const char* name;
    const char* text;
    bool usable;
  };
  // The near misses have 19 characters: the accented row would pass if UTF-8 bytes were counted
  // (24), and the shorter combining row if code points were (22).
  const std::vector<Row> rows = {
      {"twenty with a digit", "Total 12,50 EUR pago", true},
      {"nineteen with a digit", "Total 12,50 EUR pag", false},
      {"long without a digit", "Gracias por su compra, vuelva pronto", false},
      {"accented letters count once", "Ñandú café años 1 é", false},
      // e + U+0301 is one character however it is stored.
      {"combining marks do not count", "Cafe\u0301 cafe\u0301 cafe\u0301 1 ca", false},
      {"combining marks, enough characters", "Cafe\u0301 cafe\u0301 cafe\u0301 1 caf", true},
      {"vulgar fraction is numeric", "Medio kilo de azúcar ½", true},
      {"Arabic-Indic digit is numeric", "Importe total pagado ٣", true},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, as EXPECT_EQ lets the loop go on.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(UsableTextLayer(row.text), row.usable);
  }
}

}  // namespace
}  // namespace brivantelo::assistant
