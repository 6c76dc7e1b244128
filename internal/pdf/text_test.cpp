#include "internal/pdf/text.h"

#include <gtest/gtest.h>

namespace brivantelo::pdf {
namespace {

TEST(ToWindows1252, MapsWhatTheCodePageHasAndDotsTheRest) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"ascii", "Factura 12", "Factura 12"},
      {"latin letters", "Teléfono ñ Ü",
       "Tel\xE9"
       "fono \xF1 \xDC"},
      {"euro and other 0x80 block", "€ Š – “x” …", "\x80 \x8A \x96 \x93x\x94 \x85"},
      {"chinese, one dot per character", "发票", ".."},
      {"emoji outside the BMP", "a😀b", "a.b"},
      {"C1 control that only Latin-1 has", "\xC2\x81", "."},
      {"invalid bytes, one dot each",
       "a\xFF\xFE"
       "b",
       "a..b"},
      {"controls", std::string("a\tb\0c", 5), "a.b.c"},
      {"line feeds stay, CR LF becomes LF", "a\r\nb\nc\rd", "a\nb\nc.d"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ToWindows1252(row.in), row.want);
  }
}

TEST(ToWindows1252, OffsetsMapOutputBytesBackToInput) {
  const std::string in = "é€x\r\ny";
  std::vector<size_t> offsets;
  const std::string out = ToWindows1252(in, &offsets);
  ASSERT_EQ(out, "\xE9\x80x\ny");
  // é is two bytes, € three; the line feed stands where the CR began.
  EXPECT_EQ(offsets, (std::vector<size_t>{0, 2, 5, 6, 8, 9}));
}

}  // namespace
}  // namespace brivantelo::pdf
