/*
 * Turns the bytes of a receipt into text. receiptText picks the path by the leading bytes: ReadPdf
 * takes each page's own text when it is usable and otherwise has RecognisePage render and
 * recognise the page, while an image goes through DecodeReceiptImage straight to recognize.
 * Failures travel up as ReceiptFailure values, with a kind for complaints about the document and
 * none when recognition fails or an exception ends the work. RenderedPageSize settles a page's
 * bitmap size before anything is drawn.
 */
#include "assistant/receipt/receipt_reader.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/receipt/bitmap.h"
#include "assistant/receipt/image_decoding.h"
#include "assistant/receipt/page_size.h"
#include "assistant/receipt/text_layer.h"
#include "assistant/receipt/text_recognition.h"
#include "internal/base/strings.h"

namespace brivantelo::assistant {
namespace {

constexpr int kMaxPages = 3;
// Used both for the bitmap size in RenderedPageSize and for the resolution in RecognisePage; the
// two must agree, or the drawn page would not fit its bitmap.
constexpr int kRenderedSide = 2200;
constexpr double kPointsPerInch = 72.0;

std::unexpected<ReceiptFailure> Fail(ReceiptError kind, std::string detail) {
  return std::unexpected(ReceiptFailure{kind, std::move(detail)});
}

bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  // The length is tested first, so memcmp does not read past the end of a document shorter than
  // the prefix.
  return bytes.size() >= prefix.size() &&
         std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

void IgnorePopplerMessage(const std::string&, void*) {}

// Poppler prints its complaints about damaged files on standard error, which
// the assistant keeps silent; the hook is process-wide.
void SilencePoppler() {
  // Several threads may read their first PDF at the same moment; call_once still sets the hook a
  // single time.
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(IgnorePopplerMessage, nullptr); });
}

std::expected<std::string, ReceiptFailure> RecognisePage(const poppler::page& page) {
  const poppler::rectf box = page.page_rect(poppler::crop_box);
  const poppler::page::orientation_enum turn = page.orientation();
  // Only quarter turns matter for the size, so upside_down can share 0 with portrait: both leave
  // width and height unswapped.
  const int rotation = turn == poppler::page::landscape  ? 90
                       : turn == poppler::page::seascape ? 270
                                                         : 0;
  const std::optional<PixelSize> size = RenderedPageSize(box.width(), box.height(), rotation);
  if (!size) return Fail(ReceiptError::kPixels, "page rendering size out of range");

  // The scale of RenderedPageSize expressed in dots per inch: a longer side of 842 points gives 72
  // * 2200 / 842 = 188.1. The divisor is at least 1, as smaller and non-finite boxes were refused
  // above.
  const double dpi = kPointsPerInch * kRenderedSide / std::max(box.width(), box.height());
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_argb32);
  renderer.set_paper_color(0xFFFFFFFF);
  renderer.set_render_hints(poppler::page_renderer::antialiasing |
                            poppler::page_renderer::text_antialiasing);
  const poppler::image rendered =
      renderer.render_page(&page, dpi, dpi, 0, 0, size->width, size->height);
  // The copy below reads width * 4 bytes from each row, so the format, both dimensions and the row
  // length must hold before it starts.
  if (!rendered.is_valid() || rendered.format() != poppler::image::format_argb32 ||
      rendered.width() != size->width || rendered.height() != size->height ||
      rendered.bytes_per_row() < size->width * 4) {
    return Fail(ReceiptError::kUnreadable, "page could not be rendered");
  }

  Bitmap bitmap{.width = size->width,
                .height = size->height,
                .pixels_per_inch = static_cast<int>(std::lround(dpi))};
  bitmap.rgb.resize(static_cast<std::size_t>(size->width) * size->height * 3);
  // format_argb32 keeps one native-endian 0xAARRGGBB word per pixel (whereas
  // the layout of format_rgb24 changed between Poppler versions).
  std::uint8_t* out = bitmap.rgb.data();
  for (int y = 0; y < size->height; ++y) {
    // Rows are located by bytes_per_row, since a row may be longer than width * 4.
    const char* row =
        rendered.const_data() + static_cast<std::ptrdiff_t>(y) * rendered.bytes_per_row();
    for (int x = 0; x < size->width; ++x) {
      std::uint32_t pixel;
      // memcpy reads the word whatever its alignment. The shifts then take red, green and blue
      // from its value and drop alpha.
      std::memcpy(&pixel, row + x * 4, 4);
      *out++ = static_cast<std::uint8_t>(pixel >> 16);
      *out++ = static_cast<std::uint8_t>(pixel >> 8);
      *out++ = static_cast<std::uint8_t>(pixel);
    }
  }
  auto text = recognize(bitmap);
  if (!text) return std::unexpected(ReceiptFailure{std::nullopt, std::move(text.error())});
  return std::move(*text);
}

std::expected<std::string, ReceiptFailure> ReadPdf(std::span<const std::uint8_t> document) {
  // Poppler takes the length as an int, so a larger size would not survive the cast below.
  if (document.size() > static_cast<std::size_t>(INT_MAX))
    return Fail(ReceiptError::kUnreadable, "PDF too large");
  SilencePoppler();
  // Poppler reads the caller's bytes in place; `document` outlives `pdf`.
  const std::unique_ptr<poppler::document> pdf(poppler::document::load_from_raw_data(
      reinterpret_cast<const char*>(document.data()), static_cast<int>(document.size())));
  if (!pdf) return Fail(ReceiptError::kUnreadable, "not a readable PDF");
  // Poppler returns a document object for a password-protected file too, so the lock is tested
  // before the pages are counted.
  if (pdf->is_locked()) return Fail(ReceiptError::kUnreadable, "PDF is locked");
  const int pages = pdf->pages();
  if (pages < 1) return Fail(ReceiptError::kUnreadable, "PDF has no pages");
  // A longer document is refused as a whole before any page is read, not cut to its first pages.
  if (pages > kMaxPages)
    return Fail(ReceiptError::kPages, "PDF has " + std::to_string(pages) + " pages");

  std::string text;
  for (int index = 0; index < pages; ++index) {
    const std::unique_ptr<poppler::page> page(pdf->create_page(index));
    if (!page)
      return Fail(ReceiptError::kUnreadable, "page " + std::to_string(index + 1) + " missing");
    // Kept in a variable because the view passed to TrimSpace points into these bytes.
    const poppler::byte_array layer = page->text().to_utf8();
    const std::string_view trimmed = base::TrimSpace(std::string_view(layer.data(), layer.size()));
    // Added before the page's text is known, so a page that reads as nothing still keeps its empty
    // line.
    if (index > 0) text.push_back('\n');
    if (UsableTextLayer(trimmed)) {
      text.append(trimmed);
      continue;
    }
    auto recognised = RecognisePage(*page);
    // One failing page fails the whole document; text already gathered from earlier pages is
    // dropped.
    if (!recognised) return std::unexpected(std::move(recognised.error()));
    text.append(*recognised);
  }
  return text;
}

}  // namespace

std::optional<PixelSize> RenderedPageSize(double box_width, double box_height,
                                          int rotation_degrees) {
  // NaN would slip through the comparisons with 1, which are false for it, so isfinite is needed
  // as well.
  if (!std::isfinite(box_width) || !std::isfinite(box_height) || box_width < 1 || box_height < 1) {
    return std::nullopt;
  }
  // For an upright 595 x 842 box the scale is 2200 / 842 = 2.613, which turns 595 into 1554.6, cut
  // to 1554.
  const double scale = kRenderedSide / std::max(box_width, box_height);
  // The remainder keeps the sign, -90 % 180 being -90, so it is compared with zero and not with
  // 90.
  const bool sideways = rotation_degrees % 180 != 0;
  const double width = std::trunc(scale * (sideways ? box_height : box_width));
  const double height = std::trunc(scale * (sideways ? box_width : box_height));
  // Tested while still double, because converting a value outside the range of int is undefined. A
  // 14400 x 3 box stops here: 3 * 2200 / 14400 = 0.46 is cut to 0.
  if (width < 1 || height < 1 || width > kRenderedSide || height > kRenderedSide)
    return std::nullopt;
  return PixelSize{static_cast<int>(width), static_cast<int>(height)};
}

std::expected<std::string, ReceiptFailure> receiptText(std::span<const std::uint8_t> document) {
  try {
    if (StartsWith(document, "%PDF-")) return ReadPdf(document);
    if (StartsWith(document, "\xFF\xD8\xFF") || StartsWith(document, "\x89PNG\r\n\x1A\n")) {
      auto image = DecodeReceiptImage(document);
      // The decoder has already chosen the kind, so its failure is passed on unchanged.
      if (!image) return std::unexpected(std::move(image.error()));
      auto text = recognize(*image);
      if (!text) return std::unexpected(ReceiptFailure{std::nullopt, std::move(text.error())});
      return std::move(*text);
    }
    return Fail(ReceiptError::kUnsupported, "neither PDF, PNG nor JPEG");
  } catch (const std::exception& fault) {
    // Poppler and Tesseract are C++ libraries that may throw (memory, mostly).
    return std::unexpected(ReceiptFailure{std::nullopt, fault.what()});
  }
}

}  // namespace brivantelo::assistant
