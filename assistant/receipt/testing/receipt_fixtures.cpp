/*
 * Builds PNG, JPEG and PDF files as byte vectors held in memory. Pixels come from text drawn with
 * cairo or from the caller, can be turned in quarter steps, and then go to an encoder. Ordinary
 * images are written by libpng or libjpeg, which share one EXIF orientation block, while the
 * blank, header-only and animated PNGs and the header-only JPEG are assembled byte by byte from
 * chunk and segment helpers. PDFs are built page by page with libharu.
 */
#include "assistant/receipt/testing/receipt_fixtures.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <hpdf.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace brivantelo::assistant::testing {
namespace {

// Most significant byte first, as PNG stores its integers: 0x01020304 is appended as 01 02 03 04.
void PutBig32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void PutBig16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// `type` must be the four letters of the chunk name. The length counts the data alone, so an empty
// IEND still gets a type and a CRC after its zero length.
void Chunk(std::vector<std::uint8_t>& png, std::string_view type,
           const std::vector<std::uint8_t>& data) {
  PutBig32(png, static_cast<std::uint32_t>(data.size()));
  // Taken after the length is written, because the CRC covers the type and the data but not the
  // length.
  const std::size_t crc_from = png.size();
  png.insert(png.end(), type.begin(), type.end());
  png.insert(png.end(), data.begin(), data.end());
  const uLong crc = crc32(0, png.data() + crc_from, static_cast<uInt>(png.size() - crc_from));
  PutBig32(png, static_cast<std::uint32_t>(crc));
}

std::vector<std::uint8_t> Header(std::uint32_t width, std::uint32_t height, std::uint8_t depth) {
  std::vector<std::uint8_t> ihdr;
  PutBig32(ihdr, width);
  PutBig32(ihdr, height);
  ihdr.insert(ihdr.end(), {depth, 0 /* gray */, 0, 0, 0});
  return ihdr;
}

std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> out(size);
  if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
    throw std::runtime_error("deflate failed");
  }
  // compress2 has replaced the capacity in `size` with the compressed length; untrimmed, the chunk
  // would end in stray zeros.
  out.resize(size);
  return out;
}

// Scanlines with filter type 0 before each row.
std::vector<std::uint8_t> Scanlines(const GrayImage& image) {
  // Needs width * height pixels. A 3 × 2 image gives two rows of 1 + 3 bytes, 8 in all.
  std::vector<std::uint8_t> raw;
  raw.reserve(static_cast<std::size_t>(image.width + 1) * image.height);
  for (int y = 0; y < image.height; ++y) {
    raw.push_back(0);
    const auto row = image.pixels.begin() + static_cast<std::ptrdiff_t>(y) * image.width;
    raw.insert(raw.end(), row, row + image.width);
  }
  return raw;
}

// Cairo and fontconfig keep font caches for the life of the process; releasing
// them at exit keeps the leak checker's report to real leaks.
struct FontCachesRelease {
  ~FontCachesRelease() {
    // Cairo goes first because its cached fonts can hold fontconfig objects, which must be dropped
    // before fontconfig shuts down.
    cairo_debug_reset_static_data();
    FcFini();
  }
} font_caches_release;

std::vector<std::uint8_t> Signature() { return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }

std::vector<std::uint8_t> FrameControl(std::uint32_t sequence, const GrayImage& image) {
  std::vector<std::uint8_t> fctl;
  PutBig32(fctl, sequence);
  PutBig32(fctl, static_cast<std::uint32_t>(image.width));
  PutBig32(fctl, static_cast<std::uint32_t>(image.height));
  PutBig32(fctl, 0);
  PutBig32(fctl, 0);
  // The delay is a fraction of a second, here 1/2.
  PutBig16(fctl, 1);
  PutBig16(fctl, 2);
  // Dispose and blend operations: the frame stays in place and the next one overwrites it.
  fctl.push_back(0);
  fctl.push_back(0);
  return fctl;
}

void Segment(std::vector<std::uint8_t>& jpeg, std::uint8_t marker,
             const std::vector<std::uint8_t>& body) {
  jpeg.push_back(0xFF);
  jpeg.push_back(marker);
  // The stored length includes its own two bytes, so a 9-byte body is written with length 11.
  PutBig16(jpeg, static_cast<std::uint16_t>(body.size() + 2));
  jpeg.insert(jpeg.end(), body.begin(), body.end());
}

// A little-endian TIFF block with one IFD holding Orientation.
std::vector<std::uint8_t> OrientationTiff(int orientation) {
  // There is no range check: a value outside EXIF's 1 to 8 is written as its low byte.
  const std::uint8_t value = static_cast<std::uint8_t>(orientation);
  // An 8-byte header pointing to offset 8, a count of one entry, the 12-byte entry (tag 0x0112,
  // type SHORT, count 1, value) and a zero offset for no further directory: 26 bytes. In
  // little-endian order the value is the first byte of its 4-byte field.
  return {'I', 'I', 42, 0, 8, 0,     0, 0, 1, 0, 0x12, 0x01, 3,
          0,   1,   0,  0, 0, value, 0, 0, 0, 0, 0,    0,    0};
}

void AppendToVector(png_structp png, png_bytep data, png_size_t size) {
  auto& out = *static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out.insert(out.end(), data, data + size);
}

struct PngLayout {
  int width;
  int height;
  int colour_type;
  bool interlaced;
  std::vector<png_color> palette;  // for PNG_COLOR_TYPE_PALETTE
};

// Keeps libpng's setjmp away from objects with destructors.
bool WritePng(png_structp png, png_infop info, const PngLayout& layout,
              const std::vector<std::uint8_t>& exif, std::vector<png_bytep>& rows) {
  // A libpng error jumps back here and makes the function return false. The vectors and libpng
  // structs belong to EncodePng, which can then clean up normally.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(layout.width),
               static_cast<png_uint_32>(layout.height), 8, layout.colour_type,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!layout.palette.empty()) {
    png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
  }
  if (!exif.empty())
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()),
                   const_cast<png_bytep>(exif.data()));
  png_set_rows(png, info, rows.data());
  // Writes everything from the header to IEND, and makes the Adam7 passes from the same full rows
  // when interlacing is on.
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

std::vector<std::uint8_t> EncodePng(const PngLayout& layout, std::vector<std::uint8_t>& pixels,
                                    const std::vector<std::uint8_t>& exif) {
  // Derived from the buffer, so one function serves every channel count: a 10 × 4 gray and alpha
  // image has 80 bytes, 20 per row. The height must not be zero.
  const std::size_t row_bytes = pixels.size() / static_cast<std::size_t>(layout.height);
  std::vector<png_bytep> rows(layout.height);
  for (int y = 0; y < layout.height; ++y)
    rows[y] = &pixels[static_cast<std::size_t>(y) * row_bytes];
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info) png_set_write_fn(png, &out, AppendToVector, nullptr);
  const bool written = info && WritePng(png, info, layout, exif, rows);
  // Runs on success and failure alike, before the throw, so that neither struct leaks.
  png_destroy_write_struct(&png, &info);
  if (!written) throw std::runtime_error("libpng could not write the PNG");
  return out;
}

}  // namespace

GrayImage TextImage(int width, int height, const std::vector<std::string>& lines, double font_px) {
  const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), cairo_surface_destroy);
  const std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()),
                                                              cairo_destroy);
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  cairo_set_source_rgb(cr.get(), 0, 0, 0);
  cairo_select_font_face(cr.get(), "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr.get(), font_px);
  // At 20 px the first baseline is at 30 and the next at 62, with a left margin of 10. Text that
  // runs past the image is cut off.
  double baseline = font_px * 1.5;
  for (const std::string& line : lines) {
    cairo_move_to(cr.get(), font_px * 0.5, baseline);
    cairo_show_text(cr.get(), line.c_str());
    baseline += font_px * 1.6;
  }
  // Pending drawing must reach the pixel buffer before it is read directly.
  cairo_surface_flush(surface.get());
  GrayImage image{width, height,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height)};
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t pixel;
      // A pixel is a native-endian 32-bit word, so shifting by 8 gives green on any byte order.
      // Green can stand for gray because the drawing is black on white.
      std::memcpy(&pixel, data + y * stride + x * 4, 4);
      image.pixels[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(pixel >> 8);
    }
  }
  return image;
}

GrayImage Turn(const GrayImage& image, int quarter_turns) {
  GrayImage current = image;
  // C++ keeps the sign of a remainder, hence the second step: -1 becomes 3 clockwise turns, and 4
  // becomes none.
  for (int turn = 0; turn < ((quarter_turns % 4) + 4) % 4; ++turn) {
    // Width and height swap. A 3 × 2 source becomes 2 × 3, and its new top left pixel is read from
    // row 1, column 0, index 3.
    GrayImage turned{current.height, current.width,
                     std::vector<std::uint8_t>(current.pixels.size())};
    for (int y = 0; y < turned.height; ++y) {
      for (int x = 0; x < turned.width; ++x) {
        // Clockwise: the source's last row becomes the first column.
        turned.pixels[static_cast<std::size_t>(y) * turned.width + x] =
            current.pixels[static_cast<std::size_t>(current.height - 1 - x) * current.width + y];
      }
    }
    current = std::move(turned);
  }
  return current;
}

std::vector<std::uint8_t> PngFile(const GrayImage& image, const PngOptions& options) {
  const int channels = options.alpha.empty() ? 1 : 2;
  std::vector<std::uint8_t> pixels(image.pixels.size() * channels);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    pixels[i * channels] = image.pixels[i];
    // Gray and alpha alternate, so pixel 3 fills bytes 6 and 7. With fewer alpha values than
    // pixels, at() throws std::out_of_range.
    if (channels == 2) pixels[i * 2 + 1] = options.alpha.at(i);
  }
  const std::vector<std::uint8_t> exif = options.exif_orientation
                                             ? OrientationTiff(*options.exif_orientation)
                                             : std::vector<std::uint8_t>{};
  return EncodePng({image.width,
                    image.height,
                    channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_GRAY_ALPHA,
                    options.interlaced,
                    {}},
                   pixels, exif);
}

std::vector<std::uint8_t> PngFile(const RgbImage& image, bool palette) {
  if (!palette) {
    std::vector<std::uint8_t> pixels = image.rgb;
    return EncodePng({image.width, image.height, PNG_COLOR_TYPE_RGB, false, {}}, pixels, {});
  }
  PngLayout layout{image.width, image.height, PNG_COLOR_TYPE_PALETTE, false, {}};
  std::vector<std::uint8_t> indices;
  for (std::size_t i = 0; i < image.rgb.size(); i += 3) {
    const png_color colour{image.rgb[i], image.rgb[i + 1], image.rgb[i + 2]};
    std::size_t index = 0;
    // Colours are numbered in order of first appearance, so equal images give equal palettes.
    while (index < layout.palette.size() && !(layout.palette[index].red == colour.red &&
                                              layout.palette[index].green == colour.green &&
                                              layout.palette[index].blue == colour.blue)) {
      ++index;
    }
    if (index == layout.palette.size()) layout.palette.push_back(colour);
    // Index 255 is the 256th colour and still fits in a byte; the 257th distinct colour gets index
    // 256 and throws.
    if (index > 255) throw std::invalid_argument("more than 256 colours");
    indices.push_back(static_cast<std::uint8_t>(index));
  }
  return EncodePng(layout, indices, {});
}

std::vector<std::uint8_t> BlankBilevelPng(std::uint32_t width, std::uint32_t height) {
  // Eight pixels share a byte and a partial byte is rounded up: width 10 needs 2 bytes, plus the
  // filter byte added below.
  const std::size_t row = (width + 7) / 8;
  std::vector<std::uint8_t> raw((row + 1) * height, 0xFF);
  // The fill made every bit 1, which is white, but the first byte of a row must name a valid
  // filter.
  for (std::size_t y = 0; y < height; ++y) raw[y * (row + 1)] = 0;
  std::vector<std::uint8_t> png = Signature();
  Chunk(png, "IHDR", Header(width, height, 1));
  Chunk(png, "IDAT", Deflate(raw));
  Chunk(png, "IEND", {});
  return png;
}

std::vector<std::uint8_t> PngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> png = Signature();
  Chunk(png, "IHDR", Header(width, height, 8));
  // Chunk still computes a correct CRC, so a reader gets past the chunk checks and fails only when
  // it inflates the data.
  Chunk(png, "IDAT", {0xDE, 0xAD, 0xBE, 0xEF});
  Chunk(png, "IEND", {});
  return png;
}

std::vector<std::uint8_t> AnimatedPng(const GrayImage& image, std::uint32_t frames) {
  const std::vector<std::uint8_t> data = Deflate(Scanlines(image));
  std::vector<std::uint8_t> png = Signature();
  Chunk(
      png, "IHDR",
      Header(static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height), 8));
  std::vector<std::uint8_t> actl;
  PutBig32(actl, frames);
  // Zero plays means the animation loops without end.
  PutBig32(actl, 0);
  Chunk(png, "acTL", actl);
  // fcTL and fdAT draw from one counter, while IDAT carries no number. Three frames give fcTL 0,
  // IDAT, fcTL 1, fdAT 2, fcTL 3, fdAT 4.
  std::uint32_t sequence = 0;
  // An fcTL ahead of IDAT makes the main image the first frame, so the loop starts at 1 and
  // `frames` must be at least 1.
  Chunk(png, "fcTL", FrameControl(sequence++, image));
  Chunk(png, "IDAT", data);
  for (std::uint32_t frame = 1; frame < frames; ++frame) {
    Chunk(png, "fcTL", FrameControl(sequence++, image));
    std::vector<std::uint8_t> fdat;
    PutBig32(fdat, sequence++);
    fdat.insert(fdat.end(), data.begin(), data.end());
    Chunk(png, "fdAT", fdat);
  }
  Chunk(png, "IEND", {});
  return png;
}

namespace {

// `samples` holds width * height pixels of the colour space's components.
std::vector<std::uint8_t> EncodeJpeg(int width, int height, J_COLOR_SPACE space, int components,
                                     const std::vector<std::uint8_t>& samples,
                                     const JpegOptions& options) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = space;
  // The defaults depend on the input colour space set above, and would overwrite the quality and
  // progression set below.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  if (options.progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  if (options.exif_orientation) {
    std::vector<std::uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0};
    const std::vector<std::uint8_t> tiff = OrientationTiff(*options.exif_orientation);
    exif.insert(exif.end(), tiff.begin(), tiff.end());
    // Extra markers have to be written after compression starts and before the first scanline.
    jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), static_cast<unsigned int>(exif.size()));
  }
  for (int y = 0; y < height; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(&samples[static_cast<std::size_t>(y) * width * components]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // The pointer and size are final only after jpeg_finish_compress. Destroying the compressor
  // leaves this buffer to the caller, hence the free below.
  std::vector<std::uint8_t> jpeg(buffer, buffer + size);
  std::free(buffer);
  return jpeg;
}

}  // namespace

std::vector<std::uint8_t> JpegFile(const GrayImage& image, const JpegOptions& options) {
  if (!options.cmyk)
    return EncodeJpeg(image.width, image.height, JCS_GRAYSCALE, 1, image.pixels, options);
  // Inverted inks: 255 is no ink. Gray becomes black ink only.
  std::vector<std::uint8_t> inks;
  inks.reserve(image.pixels.size() * 4);
  for (std::uint8_t gray : image.pixels) inks.insert(inks.end(), {255, 255, 255, gray});
  // Libjpeg stores CMYK samples as given and adds the Adobe marker itself, so the inversion has to
  // be in the data.
  return EncodeJpeg(image.width, image.height, JCS_CMYK, 4, inks, options);
}

std::vector<std::uint8_t> JpegFile(const RgbImage& image) {
  return EncodeJpeg(image.width, image.height, JCS_RGB, 3, image.rgb, {});
}

std::vector<std::uint8_t> JpegHeaderOnly(std::uint16_t width, std::uint16_t height) {
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8};
  std::vector<std::uint8_t> frame = {8};
  // A JPEG frame header stores height before width, the reverse of the parameters.
  PutBig16(frame, height);
  PutBig16(frame, width);
  frame.insert(frame.end(), {1, 1, 0x11, 0});
  Segment(jpeg, 0xC0, frame);
  Segment(jpeg, 0xDA, {1, 1, 0, 0, 63, 0});
  // FF 00 is a stuffed byte, a literal FF within scan data, whereas the closing FF D9 is the end
  // marker.
  jpeg.insert(jpeg.end(), {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD9});
  return jpeg;
}

std::vector<std::uint8_t> PdfFile(const std::vector<PdfPage>& pages,
                                  const std::optional<PdfPasswords>& passwords) {
  const std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, decltype(&HPDF_Free)> pdf(
      HPDF_New(nullptr, nullptr), HPDF_Free);
  if (!pdf) throw std::runtime_error("libharu could not start");
  HPDF_SetCompressionMode(pdf.get(), HPDF_COMP_ALL);
  HPDF_Font font = HPDF_GetFont(pdf.get(), "Helvetica", "WinAnsiEncoding");
  for (const PdfPage& wanted : pages) {
    HPDF_Page page = HPDF_AddPage(pdf.get());
    HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(wanted.width));
    HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(wanted.height));
    if (wanted.rotate != 0) HPDF_Page_SetRotate(page, static_cast<HPDF_UINT16>(wanted.rotate));
    if (wanted.image) {
      HPDF_Image image = HPDF_LoadRawImageFromMem(
          pdf.get(), wanted.image->pixels.data(), static_cast<HPDF_UINT>(wanted.image->width),
          static_cast<HPDF_UINT>(wanted.image->height), HPDF_CS_DEVICE_GRAY, 8);
      // The image is stretched to the page whatever its proportions, and is drawn before the text
      // so that it cannot cover it.
      HPDF_Page_DrawImage(page, image, 0, 0, static_cast<HPDF_REAL>(wanted.width),
                          static_cast<HPDF_REAL>(wanted.height));
    }
    if (!wanted.text.empty()) {
      HPDF_Page_BeginText(page);
      HPDF_Page_SetFontAndSize(page, font, 12);
      if (wanted.invisible_text) HPDF_Page_SetTextRenderingMode(page, HPDF_INVISIBLE);
      // PDF coordinates start at the bottom left, so on an 842-point page the first baseline is at
      // 782 and the next at 766.
      HPDF_Page_MoveTextPos(page, 40, static_cast<HPDF_REAL>(wanted.height - 60));
      std::size_t start = 0;
      // `find` returns npos on the last line, which min turns into the text's size; start then
      // becomes size + 1 and ends the loop. Using <= means that a trailing newline yields one
      // more, empty line.
      while (start <= wanted.text.size()) {
        const std::size_t end = std::min(wanted.text.find('\n', start), wanted.text.size());
        HPDF_Page_ShowText(page, wanted.text.substr(start, end - start).c_str());
        HPDF_Page_MoveTextPos(page, 0, -16);
        start = end + 1;
      }
      HPDF_Page_EndText(page);
    }
  }
  if (passwords) {
    // The password must come first, since libharu refuses an encryption mode without it. The key
    // length is in bytes: 16 is 128 bits.
    HPDF_SetPassword(pdf.get(), passwords->owner.c_str(), passwords->user.c_str());
    HPDF_SetEncryptionMode(pdf.get(), HPDF_ENCRYPT_R3, 16);
  }
  if (HPDF_SaveToStream(pdf.get()) != HPDF_OK)
    throw std::runtime_error("libharu could not write the PDF");
  std::vector<std::uint8_t> bytes(HPDF_GetStreamSize(pdf.get()));
  // Passed in as the room available and set by the call to the number of bytes read.
  HPDF_UINT32 size = static_cast<HPDF_UINT32>(bytes.size());
  HPDF_ReadFromStream(pdf.get(), bytes.data(), &size);
  bytes.resize(size);
  return bytes;
}

}  // namespace brivantelo::assistant::testing
