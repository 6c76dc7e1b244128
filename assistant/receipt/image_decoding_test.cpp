/*
 * Feeds DecodeReceiptImage PNG and JPEG files built in memory and checks the pixels, sizes and
 * refusals that come back. Most tests draw an image with known values, encode it through the
 * fixtures and decode it again; JPEG results are held to bounds, as that format is lossy. Decode
 * and GrayRows turn a file into rows of numbers, so a pixel in the wrong place shows up in the
 * comparison. The last test splices JPEG bytes by hand to reach the limit on scans.
 */
#include "assistant/receipt/image_decoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assistant/receipt/testing/receipt_fixtures.h"

namespace brivantelo::assistant {
namespace {

using testing::GrayImage;

Bitmap Decode(const std::vector<std::uint8_t>& file) {
  auto bitmap = DecodeReceiptImage(file);
  if (!bitmap) {
    // gtest's ASSERT macros work only in functions returning void, so the failure is recorded and
    // the caller goes on with a default Bitmap. Tests that index into the pixels therefore assert
    // the size first.
    ADD_FAILURE() << "not decoded: " << bitmap.error().detail;
    return {};
  }
  return std::move(*bitmap);
}

// The bitmap's rows as gray values, after checking that it is gray.
std::vector<std::vector<int>> GrayRows(const Bitmap& bitmap) {
  std::vector<std::vector<int>> rows(bitmap.height, std::vector<int>(bitmap.width));
  for (int y = 0; y < bitmap.height; ++y) {
    for (int x = 0; x < bitmap.width; ++x) {
      // Three bytes per pixel and no padding between rows: in an image 3 wide, pixel (1, 1) starts
      // at byte (1 * 3 + 1) * 3 = 12.
      const std::uint8_t* pixel = &bitmap.rgb[(static_cast<std::size_t>(y) * bitmap.width + x) * 3];
      EXPECT_TRUE(pixel[0] == pixel[1] && pixel[1] == pixel[2]) << "at " << x << "," << y;
      rows[y][x] = pixel[0];
    }
  }
  return rows;
}

// Left half black, right half white.
GrayImage HalfBlack(int width, int height) {
  GrayImage image{width, height,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, 255)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width / 2; ++x) image.pixels[static_cast<std::size_t>(y) * width + x] = 0;
  }
  return image;
}

TEST(DecodeReceiptImageTest, TurnsImageByItsExifOrientation) {
  // Six different values, so that each turn and mirroring gives an arrangement of its own.
  const GrayImage stored{3, 2, {10, 20, 30, 40, 50, 60}};
  struct Row {
    int orientation;
    std::vector<std::vector<int>> shown;
  };
  // Orientations 5 to 8 swap the sides, 3 x 2 becoming 2 x 3. For 6, a clockwise quarter turn, the
  // left column read upwards (40, 10) becomes the top row.
  const std::vector<Row> rows = {
      {1, {{10, 20, 30}, {40, 50, 60}}},   {2, {{30, 20, 10}, {60, 50, 40}}},
      {3, {{60, 50, 40}, {30, 20, 10}}},   {4, {{40, 50, 60}, {10, 20, 30}}},
      {5, {{10, 40}, {20, 50}, {30, 60}}}, {6, {{40, 10}, {50, 20}, {60, 30}}},
      {7, {{60, 30}, {50, 20}, {40, 10}}}, {8, {{30, 60}, {20, 50}, {10, 40}}},
      {9, {{10, 20, 30}, {40, 50, 60}}},  // not an orientation: left as stored
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("orientation " + std::to_string(row.orientation));
    EXPECT_EQ(GrayRows(Decode(testing::PngFile(stored, {.exif_orientation = row.orientation}))),
              row.shown);
  }
}

TEST(DecodeReceiptImageTest, DecodesEveryPngLayoutToTheSamePixels) {
  // Neither side is a multiple of 8, so the 8 x 8 pattern of PNG interlacing is cut off at the
  // right and bottom edges.
  GrayImage gradient{61, 37, {}};
  for (int y = 0; y < gradient.height; ++y) {
    for (int x = 0; x < gradient.width; ++x)
      gradient.pixels.push_back(static_cast<std::uint8_t>(x * 3 + y));
  }
  const std::vector<std::vector<int>> plain = GrayRows(Decode(testing::PngFile(gradient)));
  ASSERT_EQ(plain.size(), 37u);
  // The last pixel holds the largest value, 180 + 36 = 216, so no value wraps round in its byte.
  EXPECT_EQ(plain[36][60], 60 * 3 + 36);
  EXPECT_EQ(GrayRows(Decode(testing::PngFile(gradient, {.interlaced = true}))), plain);

  // Transparency is laid over white paper.
  const GrayImage ink{4, 1, {0, 0, 0, 200}};
  // Black at alpha 128 lets 255 - 128 = 127 of the white through; alpha 0 shows bare paper, and
  // the opaque 200 stays 200.
  const auto over_white = GrayRows(Decode(testing::PngFile(ink, {.alpha = {0, 255, 128, 255}})));
  EXPECT_EQ(over_white, (std::vector<std::vector<int>>{{255, 0, 127, 200}}));
}

TEST(DecodeReceiptImageTest, KeepsColourChannelsInOrder) {
  // One pure primary per pixel: swapping red and blue would exchange the first and last pixel,
  // which gray images cannot reveal.
  const testing::RgbImage colours{3, 1, {255, 0, 0, 0, 255, 0, 0, 0, 255}};
  EXPECT_EQ(Decode(testing::PngFile(colours, false)).rgb, colours.rgb);
  EXPECT_EQ(Decode(testing::PngFile(colours, true)).rgb, colours.rgb);

  testing::RgbImage halves{64, 16, {}};
  for (int i = 0; i < 64 * 16; ++i) {
    const bool left = i % 64 < 32;
    halves.rgb.insert(halves.rgb.end(),
                      {std::uint8_t(left ? 255 : 0), 0, std::uint8_t(left ? 0 : 255)});
  }
  const Bitmap jpeg = Decode(testing::JpegFile(halves));
  ASSERT_EQ(jpeg.rgb.size(), halves.rgb.size());
  // Columns 8 and 56 each lie 24 pixels from the colour edge at column 32, away from the blur JPEG
  // leaves there.
  const std::uint8_t* red = &jpeg.rgb[(8 * 64 + 8) * 3];
  const std::uint8_t* blue = &jpeg.rgb[(8 * 64 + 56) * 3];
  EXPECT_TRUE(red[0] > 200 && red[2] < 60) << int(red[0]) << " " << int(red[2]);
  EXPECT_TRUE(blue[0] < 60 && blue[2] > 200) << int(blue[0]) << " " << int(blue[2]);
}

TEST(DecodeReceiptImageTest, ReducesLongerSideTo2200ByAveraging) {
  GrayImage stripes{4400, 2, std::vector<std::uint8_t>(8800)};
  // The width is even, so both rows start with 0 and whole columns alternate. Averaging a pair
  // gives 127.5, whereas picking one of the two pixels would give 0 or 255.
  for (std::size_t i = 0; i < stripes.pixels.size(); ++i) stripes.pixels[i] = i % 2 ? 255 : 0;
  const Bitmap halved = Decode(testing::PngFile(stripes));
  ASSERT_EQ(halved.width, 2200);
  ASSERT_EQ(halved.height, 1);
  const std::vector<std::vector<int>> averaged = GrayRows(halved);
  for (int value : averaged[0]) ASSERT_NEAR(value, 128, 1);

  // The largest accepted image, 8192 x 2929.
  const Bitmap largest = Decode(testing::BlankBilevelPng(8192, 2929));
  EXPECT_EQ(largest.width, 2200);
  // 2929 * 2200 / 8192 = 786.6: the shorter side is rounded to the nearest pixel, not cut as in
  // RenderedPageSize.
  EXPECT_EQ(largest.height, 787);
  EXPECT_EQ(std::count(largest.rgb.begin(), largest.rgb.end(), 255),
            static_cast<std::ptrdiff_t>(largest.rgb.size()));
}

TEST(DecodeReceiptImageTest, DecodesJpegKindsAtWorkingSize) {
  struct Row {
    const char* name;
    int width, height;
    testing::JpegOptions options;
    int scaled_width, scaled_height;
  };
  // Heights are rounded: 64 * 2200 / 3000 = 46.9 gives 47, and 64 * 2200 / 2400 = 58.7 gives 59.
  const std::vector<Row> rows = {
      {"baseline, kept", 800, 64, {}, 800, 64},
      {"baseline, a quarter by the DCT", 4400, 64, {}, 2200, 32},
      {"baseline, 3000 wide", 3000, 64, {}, 2200, 47},
      {"progressive", 4400, 64, {.progressive = true}, 2200, 32},
      {"Adobe CMYK", 2400, 64, {.cmyk = true}, 2200, 59},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded =
        DecodeReceiptImage(testing::JpegFile(HalfBlack(row.width, row.height), row.options));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().detail;
    ASSERT_EQ(decoded->width, row.scaled_width);
    ASSERT_EQ(decoded->height, row.scaled_height);
    // Samples a quarter and three quarters of the way across, far from the edge in the middle
    // where scaling blends black and white. CMYK inks read the wrong way round would swap the two
    // sides here.
    const std::uint8_t* middle_row =
        &decoded->rgb[static_cast<std::size_t>(decoded->height / 2) * decoded->width * 3];
    EXPECT_LT(middle_row[(decoded->width / 4) * 3], 30);
    EXPECT_GT(middle_row[(decoded->width * 3 / 4) * 3], 225);
  }
}

TEST(DecodeReceiptImageTest, RefusesJpegOfEndlessScans) {
  // A progressive file whose last scan is repeated: each copy makes the
  // decoder pass over the whole image once more.
  const std::vector<std::uint8_t> jpeg =
      testing::JpegFile(HalfBlack(64, 64), {.progressive = true});
  // Steps back from the end marker FF D9 to the last start-of-scan marker FF DA. Compressed data
  // cannot imitate it, as JPEG puts a zero byte after an FF that belongs to the data.
  std::size_t last_scan = jpeg.size() - 2;
  while (!(jpeg[last_scan] == 0xFF && jpeg[last_scan + 1] == 0xDA)) --last_scan;
  const std::vector<std::uint8_t> scan(jpeg.begin() + static_cast<std::ptrdiff_t>(last_scan),
                                       jpeg.end() - 2);
  struct Row {
    const char* name;
    int copies;
    bool decoded;
  };
  // 600 copies exceed the limit of 500 scans by themselves, while 20 stay far below it.
  for (const Row& row : {Row{"a few repeats", 20, true}, Row{"hundreds of repeats", 600, false}}) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> file(jpeg.begin(), jpeg.end() - 2);
    for (int i = 0; i < row.copies; ++i) file.insert(file.end(), scan.begin(), scan.end());
    // Puts back the end marker cut off above. Without it the file would count as truncated, which
    // is kUnsupported, and the scan limit would not be what refuses it.
    file.insert(file.end(), {0xFF, 0xD9});
    const auto decoded = DecodeReceiptImage(file);
    EXPECT_EQ(decoded.has_value(), row.decoded);
    if (!row.decoded) {
      EXPECT_EQ(decoded.error().kind, ReceiptError::kUnreadable);
    }
  }
}

}  // namespace
}  // namespace brivantelo::assistant
