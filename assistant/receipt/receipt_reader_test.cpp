/*
 * Checks receiptText from document bytes to text or failure kind, and RenderedPageSize by itself.
 * The kind shows how far a document got: whether its signature, its header, its page count or its
 * content stopped it. The recognition tests draw the same short receipt and look for its two
 * words, so they run the real engine and need its language data. Invisible text tells the two PDF
 * paths apart, since it can come from a page's text layer but not from its rendered picture.
 */
#include "assistant/receipt/receipt_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "assistant/receipt/page_size.h"
#include "assistant/receipt/testing/receipt_fixtures.h"

namespace brivantelo::assistant {

// gtest finds this printer by argument-dependent lookup, so it must stand in the namespace of
// PixelSize and not in the unnamed one below. A failed comparison then shows a size as 1554x2200.
void PrintTo(const PixelSize& size, std::ostream* out) { *out << size.width << "x" << size.height; }

namespace {

using testing::GrayImage;
using testing::PdfPage;

// The bytes of a string literal, embedded NULs included.
template <std::size_t N>
std::vector<std::uint8_t> Bytes(const char (&literal)[N]) {
  // The length comes from the array type, not from a search for a NUL; N - 1 leaves out only the
  // terminator the compiler adds.
  return {literal, literal + N - 1};
}

std::string Describe(const std::expected<std::string, ReceiptFailure>& result) {
  if (result) return "text \"" + *result + "\"";
  if (!result.error().kind) return "failure without kind: " + result.error().detail;
  // The kind appears as its position in ReceiptError, counted from 0, so 2 stands for kPixels.
  return "failure " + std::to_string(static_cast<int>(*result.error().kind)) + ": " +
         result.error().detail;
}

void ExpectFailure(const std::vector<std::uint8_t>& document, std::optional<ReceiptError> kind) {
  const auto result = receiptText(document);
  // A failed ASSERT leaves only this helper, so a table test still runs its remaining rows. It has
  // to come before error(), which must not be called on a success.
  ASSERT_FALSE(result.has_value()) << Describe(result);
  EXPECT_EQ(result.error().kind, kind) << Describe(result);
}

// The receipt every recognition test looks for.
GrayImage ReceiptImage(int width, int height, double font_px) {
  return testing::TextImage(width, height, {"Total 12,50"}, font_px);
}

void ExpectReceiptRead(const std::expected<std::string, ReceiptFailure>& result) {
  ASSERT_TRUE(result.has_value()) << Describe(result);
  // The two words are looked up separately, so the spacing the engine puts between them does not
  // matter.
  EXPECT_NE(result->find("Total"), std::string::npos) << *result;
  EXPECT_NE(result->find("12,50"), std::string::npos) << *result;
}

TEST(ReceiptTextTest, RefusesWhatIsNotOneCompleteImageOrPdf) {
  const GrayImage small = ReceiptImage(120, 40, 12);
  std::vector<std::uint8_t> truncated_png = testing::PngFile(small);
  // The closing IEND chunk carries no data and takes 12 bytes: 4 for its length, 4 for its type
  // and 4 for its checksum.
  truncated_png.erase(truncated_png.end() - 12, truncated_png.end());  // IEND gone
  std::vector<std::uint8_t> truncated_jpeg = testing::JpegFile(small);
  // Half of the file keeps the signature but loses the end marker, so it still reaches the
  // decoder.
  truncated_jpeg.resize(truncated_jpeg.size() / 2);
  // A start marker directly followed by the end marker. The first three bytes, FF D8 FF, pass the
  // signature test in receiptText, so it is the decoder that refuses the file.
  std::vector<std::uint8_t> jpeg_without_frame = {0xFF, 0xD8, 0xFF, 0xD9};

  struct Row {
    const char* name;
    std::vector<std::uint8_t> document;
    std::optional<ReceiptError> kind;
  };
  // The empty, GIF, HEIC and text rows and the PDF without its dash match no signature and are
  // refused by receiptText itself. The PNG and JPEG rows match and are refused by the decoder, and
  // the last row gets as far as Poppler, hence its other kind. The HEIC literal is split after
  // \x18 because a hex escape would otherwise take in the f that follows.
  const std::vector<Row> rows = {
      {"empty", {}, ReceiptError::kUnsupported},
      {"GIF",
       Bytes("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!"
             "\xf9\x04\x01\x00\x00\x00\x00,"
             "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;"),
       ReceiptError::kUnsupported},
      {"HEIC",
       Bytes("\0\0\0\x18"
             "ftypheic\0\0\0\0mif1heic"),
       ReceiptError::kUnsupported},
      {"text", Bytes("Total 12,50 EUR\n"), ReceiptError::kUnsupported},
      {"PDF signature without its dash", Bytes("%PDF1.7\n"), ReceiptError::kUnsupported},
      {"PNG signature alone", Bytes("\x89PNG\r\n\x1A\n"), ReceiptError::kUnsupported},
      {"PNG cut before its end", truncated_png, ReceiptError::kUnsupported},
      {"animated PNG of two frames", testing::AnimatedPng(small, 2), ReceiptError::kUnsupported},
      {"JPEG cut in its scan", truncated_jpeg, ReceiptError::kUnsupported},
      {"JPEG without frame header", jpeg_without_frame, ReceiptError::kUnsupported},
      {"PDF signature then garbage", Bytes("%PDF-1.7\nthis is not a PDF at all\n"),
       ReceiptError::kUnreadable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectFailure(row.document, row.kind);
  }
}

TEST(ReceiptTextTest, ChecksStoredPixelSizeBeforeDecoding) {
  // Header-only files carry image data that cannot be decoded: kPixels shows
  // the size was refused from the header; kUnreadable shows it was accepted
  // and decoding started.
  struct Row {
    const char* name;
    std::vector<std::uint8_t> document;
    ReceiptError kind;
  };
  // The rows sit on both sides of each limit: 8192 * 2929 = 23,994,368 pixels is within 24,000,000
  // and 8192 * 2930 = 24,002,560 is over, while 8193 x 1 has few pixels but too long a side. The
  // 4294967295 wide row would turn into -1 if the width were squeezed into a 32-bit int.
  const std::vector<Row> rows = {
      {"PNG 8192x2929", testing::PngHeaderOnly(8192, 2929), ReceiptError::kUnreadable},
      {"PNG 8192x2930", testing::PngHeaderOnly(8192, 2930), ReceiptError::kPixels},
      {"PNG 8193x1", testing::PngHeaderOnly(8193, 1), ReceiptError::kPixels},
      {"PNG 1x8193", testing::PngHeaderOnly(1, 8193), ReceiptError::kPixels},
      {"PNG 0x10", testing::PngHeaderOnly(0, 10), ReceiptError::kPixels},
      {"PNG 4294967295 wide", testing::PngHeaderOnly(0xFFFFFFFF, 1), ReceiptError::kPixels},
      {"JPEG 8192x2929", testing::JpegHeaderOnly(8192, 2929), ReceiptError::kUnreadable},
      {"JPEG 8192x2930", testing::JpegHeaderOnly(8192, 2930), ReceiptError::kPixels},
      {"JPEG 8193x1", testing::JpegHeaderOnly(8193, 1), ReceiptError::kPixels},
      {"JPEG 65535x65535", testing::JpegHeaderOnly(65535, 65535), ReceiptError::kPixels},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectFailure(row.document, row.kind);
  }
}

TEST(ReceiptTextTest, ReadsImageAtTheLargestStoredSize) {
  // 8192 x 2929 is just under 24 million pixels; a blank page reads as no text.
  const auto result = receiptText(testing::BlankBilevelPng(8192, 2929));
  // Unlike the header-only file of this size above, this one holds real image data, so decoding
  // and recognition both run to the end. Empty text counts as success.
  ASSERT_TRUE(result.has_value()) << Describe(result);
  EXPECT_EQ(*result, "");
}

TEST(ReceiptTextTest, RecognisesPngText) {
  // At 900 pixels wide the image is under the 2200 limit, so it is recognised without being
  // reduced.
  ExpectReceiptRead(receiptText(testing::PngFile(ReceiptImage(900, 200, 72))));
}

TEST(ReceiptTextTest, ScalesLargeJpegAndTurnsItByItsOrientation) {
  // Stored a quarter turn counter-clockwise and 3000 pixels long; orientation 6
  // says "turn clockwise to display". Without the turn the text lies sideways.
  const GrayImage upright = ReceiptImage(3000, 700, 200);
  // The stored image is 700 x 3000. Reducing the longer side to 2200 brings the other to about
  // 513, and the turn then makes it 2200 x 513.
  ExpectReceiptRead(
      receiptText(testing::JpegFile(testing::Turn(upright, 3), {.exif_orientation = 6})));
}

TEST(ReceiptTextTest, ReportsRecognitionFailureWithoutKind) {
  // Without its language data the engine cannot start: not one of the
  // document complaints, so the caller answers with its generic message.
  const char* saved = std::getenv("TESSDATA_PREFIX");
  // Copied before setenv runs, because changing the variable may invalidate the pointer getenv
  // returned.
  const std::string previous = saved ? saved : "";
  ASSERT_EQ(setenv("TESSDATA_PREFIX", "/nonexistent/tessdata", 1), 0);
  const auto result = receiptText(testing::PngFile(ReceiptImage(120, 40, 12)));
  // The environment belongs to the whole process, so it is restored before the assertions: a
  // failed ASSERT returns at once and would leave later tests without language data. A variable
  // that was not set is removed again, as an empty value is not the same as none.
  if (saved) {
    setenv("TESSDATA_PREFIX", previous.c_str(), 1);
  } else {
    unsetenv("TESSDATA_PREFIX");
  }
  ASSERT_FALSE(result.has_value()) << Describe(result);
  EXPECT_EQ(result.error().kind, std::nullopt) << Describe(result);
}

TEST(ReceiptTextTest, ChecksPdfDocumentBeforeItsPages) {
  const PdfPage text_page{.text = "Factura 2024-0007\nTotal 12,50 EUR"};
  struct Row {
    const char* name;
    std::vector<std::uint8_t> document;
    ReceiptError kind;
  };
  // The first three rows are stopped before any page is read, although text_page has a usable
  // layer. The thin page has no text, so it goes to rendering, where its short side comes to 3 *
  // 2200 / 14400 = 0.46 pixels and is cut to 0.
  const std::vector<Row> rows = {
      {"locked", testing::PdfFile({text_page}, testing::PdfPasswords{"owner", "secret"}),
       ReceiptError::kUnreadable},
      {"no pages", testing::PdfFile({}), ReceiptError::kUnreadable},
      {"four pages", testing::PdfFile({text_page, text_page, text_page, text_page}),
       ReceiptError::kPages},
      {"too thin to render", testing::PdfFile({PdfPage{.width = 14400, .height = 3}}),
       ReceiptError::kPixels},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectFailure(row.document, row.kind);
  }
}

TEST(ReceiptTextTest, UsesUsableTextLayersAndJoinsPagesInOrder) {
  // Invisible text would read as nothing if the page were rendered instead.
  // The middle page's layer is too short (10 characters), so that page is
  // rendered and reads as nothing: its line stays empty.
  const std::vector<PdfPage> pages = {
      {.text = "Proveedor S.L.\nFactura 7", .invisible_text = true},
      {.text = "  Base 10,33  ", .invisible_text = true},
      {.text = "Total 12,50 EUR - gracias", .invisible_text = true},
  };
  const auto result = receiptText(testing::PdfFile(pages));
  ASSERT_TRUE(result.has_value()) << Describe(result);
  // Two line feeds in a row: one was added before the empty middle page and one before the last.
  // The outer layers have 24 and 25 characters and contain digits, which makes them usable.
  EXPECT_EQ(*result, "Proveedor S.L.\nFactura 7\n\nTotal 12,50 EUR - gracias");

  // Read by anyone when only the owner has a password.
  const auto owner_only =
      receiptText(testing::PdfFile({pages[2]}, testing::PdfPasswords{"owner", ""}));
  ASSERT_TRUE(owner_only.has_value()) << Describe(owner_only);
  EXPECT_EQ(*owner_only, "Total 12,50 EUR - gracias");
}

TEST(ReceiptTextTest, RecognisesPagesWithoutUsableTextLayer) {
  const GrayImage receipt = ReceiptImage(842, 1191, 90);
  // The layer is longer than 20 characters but has no digit, so the page is rendered and the
  // receipt is read from its picture.
  const auto digitless =
      receiptText(testing::PdfFile({{.text = "Gracias por su compra, vuelva pronto",
                                     .invisible_text = true,
                                     .image = receipt}}));
  ExpectReceiptRead(digitless);
  // The rejected layer must be replaced, not added to: its invisible words may not turn up beside
  // the recognised ones.
  EXPECT_EQ(digitless->find("Gracias"), std::string::npos) << *digitless;

  // A landscape display of a portrait box: the content is drawn turned so that
  // it reads upright only once the page's rotation is applied.
  const GrayImage landscape = ReceiptImage(1191, 842, 110);
  // Turning the 1191 x 842 picture makes it 842 x 1191, to suit the portrait box. This covers the
  // quarter-turn case in RecognisePage, where the bitmap's sides are swapped.
  ExpectReceiptRead(
      receiptText(testing::PdfFile({{.rotate = 90, .image = testing::Turn(landscape, 3)}})));
}

TEST(RenderedPageSizeTest, ScalesLongerSideTo2200AndSwapsTurnedPages) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    double width, height;
    int rotation;
    std::optional<PixelSize> size;
  };
  // A4 gives 595 * 2200 / 842 = 1554.6, cut to 1554, and only quarter turns swap the sides, -90
  // included. The 0.5 x 800 box would still come to 0.5 * 2.75 = 1.4 pixels, so that row shows the
  // one-point limit working by itself, while 14400 x 3 passes that limit and fails on pixels.
  const std::vector<Row> rows = {
      {"A4 upright", 595, 842, 0, PixelSize{1554, 2200}},
      {"landscape box turned 90", 842, 595, 90, PixelSize{1554, 2200}},
      {"A4 turned 270", 595, 842, 270, PixelSize{2200, 1554}},
      {"A4 turned 180", 595, 842, 180, PixelSize{1554, 2200}},
      {"A4 turned -90", 595, 842, -90, PixelSize{2200, 1554}},
      {"small square enlarged", 100, 100, 0, PixelSize{2200, 2200}},
      {"one point wide", 1, 2200, 0, PixelSize{1, 2200}},
      {"short side under a pixel", 14400, 3, 0, std::nullopt},
      {"side under a point", 0.5, 800, 0, std::nullopt},
      {"not finite", kNan, 800, 0, std::nullopt},
      {"infinite", kInf, 800, 0, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares whole optionals, so a size where none is expected fails just as a wrong size does.
    EXPECT_EQ(RenderedPageSize(row.width, row.height, row.rotation), row.size);
  }
}

}  // namespace
}  // namespace brivantelo::assistant
