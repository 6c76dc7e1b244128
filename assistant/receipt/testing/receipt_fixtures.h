#pragma once

// Receipt files built in memory for the receipt reader's tests and benchmark:
// real PDFs (libharu), PNGs and JPEGs of rendered text (cairo, zlib, libjpeg),
// and headers of files too large to build whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivantelo::assistant::testing {

struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // 8-bit gray, width * height
};

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3
};

// Black text on white in DejaVu Sans Bold, one line per entry, `font_px` high.
GrayImage TextImage(int width, int height, const std::vector<std::string>& lines, double font_px);

// The image turned clockwise by `quarter_turns` quarters.
GrayImage Turn(const GrayImage& image, int quarter_turns);

struct PngOptions {
  bool interlaced = false;              // Adam7
  std::optional<int> exif_orientation;  // in an eXIf chunk
  std::vector<std::uint8_t> alpha;      // gray + alpha when not empty (one per pixel)
};

// An 8-bit gray PNG of `image`, written by libpng.
std::vector<std::uint8_t> PngFile(const GrayImage& image, const PngOptions& options = {});

// An RGB PNG of `image`, or an indexed one when `palette` (at most 256 colours).
std::vector<std::uint8_t> PngFile(const RgbImage& image, bool palette);

// A genuine white 1-bit PNG of `width` × `height` (cheap even when large).
std::vector<std::uint8_t> BlankBilevelPng(std::uint32_t width, std::uint32_t height);

// A structurally complete PNG whose header says `width` × `height` and whose
// image data is not a valid compressed stream: reading it past the header fails.
std::vector<std::uint8_t> PngHeaderOnly(std::uint32_t width, std::uint32_t height);

// A valid animated PNG showing `image` in `frames` frames (acTL, fcTL, fdAT).
std::vector<std::uint8_t> AnimatedPng(const GrayImage& image, std::uint32_t frames);

struct JpegOptions {
  std::optional<int> exif_orientation;  // in an APP1 Exif segment
  bool progressive = false;
  bool cmyk = false;  // Adobe CMYK with inverted inks, as Photoshop writes it
};

// A JPEG of `image` (gray unless `cmyk`), written by libjpeg at quality 90.
std::vector<std::uint8_t> JpegFile(const GrayImage& image, const JpegOptions& options = {});

// A colour (YCbCr) JPEG of `image`.
std::vector<std::uint8_t> JpegFile(const RgbImage& image);

// A marker-complete baseline JPEG claiming `width` × `height`, with a few
// bytes of meaningless scan data.
std::vector<std::uint8_t> JpegHeaderOnly(std::uint16_t width, std::uint16_t height);

struct PdfPage {
  double width = 595;
  double height = 842;
  int rotate = 0;
  std::string text;                // Helvetica lines ('\n'-separated), ASCII only
  bool invisible_text = false;     // text in the text layer but not drawn
  std::optional<GrayImage> image;  // drawn over the whole page
};

struct PdfPasswords {
  std::string owner;
  std::string user;  // empty: anyone may open the file
};

std::vector<std::uint8_t> PdfFile(const std::vector<PdfPage>& pages,
                                  const std::optional<PdfPasswords>& passwords = std::nullopt);

}  // namespace brivantelo::assistant::testing
