#include "assistant/receipt/image_decoding.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
// clang-format on
#include <libexif/exif-data.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brivantelo::assistant {
namespace {

constexpr std::int64_t kMaxSide = 8192;
constexpr std::int64_t kMaxPixels = 24'000'000;
constexpr int kWorkingSide = 2200;
// Every progressive scan passes over all blocks of its components, so a small
// file of many near-empty scans could keep the decoder busy for hours; real
// encoders write ten or so (500 is the limit libjpeg-turbo's tools offer).
constexpr int kMaxJpegScans = 500;
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<std::uint8_t, 6> kExifHeader = {'E', 'x', 'i', 'f', 0, 0};

std::unexpected<ReceiptFailure> Fail(ReceiptError kind, std::string detail) {
  return std::unexpected(ReceiptFailure{kind, std::move(detail)});
}

std::uint32_t Big32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint16_t Big16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// What the file's structure says, learnt without decoding any pixel.
struct StoredImage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> exif;  // "Exif\0\0" and the TIFF block, or empty
};

std::expected<StoredImage, ReceiptFailure> ReadPngStructure(std::span<const std::uint8_t> file) {
  StoredImage stored;
  bool have_header = false;
  bool have_data = false;
  std::size_t pos = kPngSignature.size();
  for (;;) {
    if (file.size() - pos < 12) return Fail(ReceiptError::kUnsupported, "truncated PNG");
    const std::uint32_t length = Big32(&file[pos]);
    if (length > 0x7FFFFFFF || file.size() - pos - 12 < length) {
      return Fail(ReceiptError::kUnsupported, "truncated PNG chunk");
    }
    const std::string_view type(reinterpret_cast<const char*>(&file[pos + 4]), 4);
    const std::uint8_t* data = &file[pos + 8];
    if (!have_header) {
      if (type != "IHDR" || length != 13)
        return Fail(ReceiptError::kUnsupported, "PNG without header");
      stored.width = Big32(data);
      stored.height = Big32(data + 4);
      have_header = true;
    } else if (type == "acTL") {
      // An animated PNG holds as many images as it declares frames.
      if (length < 8 || Big32(data) != 1) return Fail(ReceiptError::kUnsupported, "animated PNG");
    } else if (type == "IDAT") {
      have_data = true;
    } else if (type == "eXIf" && stored.exif.empty()) {
      stored.exif.assign(kExifHeader.begin(), kExifHeader.end());
      stored.exif.insert(stored.exif.end(), data, data + length);
    } else if (type == "IEND") {
      if (!have_data) return Fail(ReceiptError::kUnsupported, "PNG without image data");
      return stored;
    }
    pos += 12 + std::size_t{length};
  }
}

bool IsStartOfFrame(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the markers up to the end of image, so that a truncated file is
// refused before any decoding; entropy-coded data is skipped to its next marker.
std::expected<StoredImage, ReceiptFailure> ReadJpegStructure(std::span<const std::uint8_t> file) {
  StoredImage stored;
  bool have_size = false;
  std::size_t pos = 2;
  for (;;) {
    if (pos >= file.size() || file[pos] != 0xFF) {
      return Fail(ReceiptError::kUnsupported,
                  pos >= file.size() ? "truncated JPEG" : "JPEG marker expected");
    }
    while (pos < file.size() && file[pos] == 0xFF) ++pos;
    if (pos >= file.size()) return Fail(ReceiptError::kUnsupported, "truncated JPEG");
    const std::uint8_t marker = file[pos++];
    if (marker == 0xD9) {
      if (!have_size) return Fail(ReceiptError::kUnsupported, "JPEG without frame header");
      return stored;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0x00 || marker == 0xD8)
      return Fail(ReceiptError::kUnsupported, "invalid JPEG marker");
    if (file.size() - pos < 2) return Fail(ReceiptError::kUnsupported, "truncated JPEG");
    const std::size_t length = Big16(&file[pos]);
    if (length < 2 || file.size() - pos < length)
      return Fail(ReceiptError::kUnsupported, "truncated JPEG segment");
    const std::span<const std::uint8_t> segment = file.subspan(pos + 2, length - 2);
    if (IsStartOfFrame(marker) && !have_size) {
      if (segment.size() < 6) return Fail(ReceiptError::kUnsupported, "short JPEG frame header");
      stored.height = Big16(&segment[1]);
      stored.width = Big16(&segment[3]);
      have_size = true;
    } else if (marker == 0xE1 && stored.exif.empty() && segment.size() > kExifHeader.size() &&
               std::equal(kExifHeader.begin(), kExifHeader.end(), segment.begin())) {
      stored.exif.assign(segment.begin(), segment.end());
    }
    pos += length;
    if (marker == 0xDA) {
      for (;;) {
        if (file.size() - pos < 2) return Fail(ReceiptError::kUnsupported, "truncated JPEG scan");
        const std::uint8_t next = file[pos + 1];
        if (file[pos] == 0xFF && next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7))
          break;
        ++pos;
      }
    }
  }
}

// EXIF orientation 1..8 (1, upright, when absent or unusable).
int ExifOrientation(const std::vector<std::uint8_t>& exif) {
  if (exif.empty()) return 1;
  const std::unique_ptr<ExifData, decltype(&exif_data_unref)> data(
      exif_data_new_from_data(exif.data(), static_cast<unsigned int>(exif.size())),
      exif_data_unref);
  if (!data) return 1;
  const ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (!entry || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 || entry->size < 2)
    return 1;
  const int orientation = exif_get_short(entry->data, exif_data_get_byte_order(data.get()));
  return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

struct Size {
  int width;
  int height;
};

Size WorkingSize(int width, int height) {
  const int longer = std::max(width, height);
  if (longer <= kWorkingSide) return {width, height};
  const double scale = static_cast<double>(kWorkingSide) / longer;
  const auto side = [scale](int v) {
    return std::clamp(static_cast<int>(std::lround(v * scale)), 1, kWorkingSide);
  };
  return {side(width), side(height)};
}

// Area-averaging reduction fed one row at a time, so that only the reduced
// image is held in memory (interlaced PNGs aside, which libpng needs whole). Every source pixel
// covers at most two target pixels along each axis because the target is never larger. Gray images
// stay one channel until the end, a third of the work of RGB.
class AreaScaler {
 public:
  AreaScaler(int in_width, int in_height, Size out, int channels)
      : in_width_(in_width),
        channels_(channels),
        columns_(Taps(in_width, out.width)),
        rows_(Taps(in_height, out.height)),
        row_(static_cast<std::size_t>(out.width) * channels),
        current_(row_.size()),
        next_(row_.size()),
        reduced_(row_.size() * out.height),
        out_(out) {}

  // `row` holds in_width pixels of `channels` interleaved 8-bit samples.
  void AddRow(const std::uint8_t* row) {
    std::fill(row_.begin(), row_.end(), 0.0f);
    for (int x = 0; x < in_width_; ++x) {
      const Tap& tap = columns_[x];
      float* target = &row_[static_cast<std::size_t>(tap.index) * channels_];
      const std::uint8_t* source = row + static_cast<std::ptrdiff_t>(x) * channels_;
      for (int c = 0; c < channels_; ++c) target[c] += tap.first * source[c];
      if (tap.second > 0) {
        for (int c = 0; c < channels_; ++c) target[channels_ + c] += tap.second * source[c];
      }
    }
    const Tap& tap = rows_[row_in_++];
    while (row_out_ < tap.index) Emit();
    for (std::size_t i = 0; i < row_.size(); ++i) current_[i] += tap.first * row_[i];
    if (tap.second > 0) {
      for (std::size_t i = 0; i < row_.size(); ++i) next_[i] += tap.second * row_[i];
    }
  }

  Bitmap Finish() {
    while (row_out_ < out_.height) Emit();
    Bitmap result{.width = out_.width, .height = out_.height};
    if (channels_ == 3) {
      result.rgb = std::move(reduced_);
    } else {
      result.rgb.resize(reduced_.size() * 3);
      for (std::size_t i = 0; i < reduced_.size(); ++i) {
        std::memset(&result.rgb[i * 3], reduced_[i], 3);
      }
    }
    return result;
  }

 private:
  struct Tap {
    int index;     // first target pixel covered
    float first;   // share of the source pixel in it
    float second;  // share in the following target pixel
  };

  static std::vector<Tap> Taps(int in, int out) {
    std::vector<Tap> taps(in);
    const float unit = 1.0f / static_cast<float>(in);
    for (std::int64_t i = 0; i < in; ++i) {
      // Positions in units of 1/in of a target pixel, exact in integers.
      const std::int64_t start = i * out;
      const std::int64_t end = start + out;
      const std::int64_t index = start / in;
      const std::int64_t boundary = (index + 1) * in;
      if (end <= boundary) {
        taps[i] = {static_cast<int>(index), static_cast<float>(out) * unit, 0.0f};
      } else {
        taps[i] = {static_cast<int>(index), static_cast<float>(boundary - start) * unit,
                   static_cast<float>(end - boundary) * unit};
      }
    }
    return taps;
  }

  void Emit() {
    std::uint8_t* out = &reduced_[static_cast<std::size_t>(row_out_) * current_.size()];
    for (std::size_t i = 0; i < current_.size(); ++i) {
      out[i] = static_cast<std::uint8_t>(std::clamp(std::lround(current_[i]), 0L, 255L));
    }
    std::swap(current_, next_);
    std::fill(next_.begin(), next_.end(), 0.0f);
    ++row_out_;
  }

  int in_width_;
  int channels_;
  std::vector<Tap> columns_;
  std::vector<Tap> rows_;
  std::vector<float> row_;
  std::vector<float> current_;
  std::vector<float> next_;
  std::vector<std::uint8_t> reduced_;
  Size out_;
  int row_in_ = 0;
  int row_out_ = 0;
};

// libpng and libjpeg report errors by longjmp. The functions that call setjmp
// below own no object with a destructor: everything they touch lives in a
// context owned by their caller, which cleans up either way.

struct PngContext {
  std::span<const std::uint8_t> file;
  Size out{};
  std::size_t read_pos = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<std::uint8_t> image;  // the whole image, for interlaced files only
  std::vector<png_bytep> rows;
  std::vector<std::uint8_t> opaque_row;
  std::optional<AreaScaler> scaler;

  ~PngContext() { png_destroy_read_struct(&png, &info, nullptr); }
};

void PngRead(png_structp png, png_bytep out, png_size_t count) {
  auto& context = *static_cast<PngContext*>(png_get_io_ptr(png));
  if (context.file.size() - context.read_pos < count) png_error(png, "truncated");
  std::memcpy(out, context.file.data() + context.read_pos, count);
  context.read_pos += count;
}
[[noreturn]] void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

// Lays a row with alpha (`channels` 2 or 4) over white, as on paper, into
// `out` without it.
void OverWhite(const std::uint8_t* in, int channels, int width, std::uint8_t* out) {
  const int colours = channels - 1;
  for (int x = 0; x < width; ++x) {
    const int alpha = in[x * channels + colours];
    for (int c = 0; c < colours; ++c) {
      out[x * colours + c] = static_cast<std::uint8_t>(
          (in[x * channels + c] * alpha + 255 * (255 - alpha) + 127) / 255);
    }
  }
}

bool RunPngDecode(PngContext& c) {
  c.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (c.png == nullptr) return false;
  c.info = png_create_info_struct(c.png);
  if (c.info == nullptr) return false;
  if (setjmp(png_jmpbuf(c.png))) return false;
  png_set_read_fn(c.png, &c, PngRead);
  png_set_user_limits(c.png, kMaxSide, kMaxSide);
  png_read_info(c.png, c.info);
  const png_uint_32 width = png_get_image_width(c.png, c.info);
  const png_uint_32 height = png_get_image_height(c.png, c.info);
  const int color_type = png_get_color_type(c.png, c.info);
  // Everything becomes 8-bit gray or RGB, with alpha while there is any.
  png_set_strip_16(c.png);
  png_set_packing(c.png);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(c.png);
  if ((color_type & PNG_COLOR_MASK_COLOR) == 0) png_set_expand_gray_1_2_4_to_8(c.png);
  if (png_get_valid(c.png, c.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(c.png);
  const int passes = png_set_interlace_handling(c.png);
  png_read_update_info(c.png, c.info);
  const int channels = png_get_channels(c.png, c.info);
  const std::size_t row_bytes = png_get_rowbytes(c.png, c.info);
  if (channels < 1 || channels > 4 || row_bytes != std::size_t{width} * channels) return false;
  const bool alpha = channels == 2 || channels == 4;
  const int colours = alpha ? channels - 1 : channels;

  c.scaler.emplace(static_cast<int>(width), static_cast<int>(height), c.out, colours);
  c.opaque_row.resize(std::size_t{width} * colours);
  const auto add = [&c, alpha, channels, width](const std::uint8_t* row) {
    if (alpha) {
      OverWhite(row, channels, static_cast<int>(width), c.opaque_row.data());
      row = c.opaque_row.data();
    }
    c.scaler->AddRow(row);
  };
  if (passes == 1) {
    c.image.resize(row_bytes);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(c.png, c.image.data(), nullptr);
      add(c.image.data());
    }
  } else {
    c.image.resize(row_bytes * height);
    c.rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) c.rows[y] = &c.image[row_bytes * y];
    png_read_image(c.png, c.rows.data());
    for (png_uint_32 y = 0; y < height; ++y) add(c.rows[y]);
  }
  png_read_end(c.png, nullptr);
  return true;
}

struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

[[noreturn]] void JpegErrorExit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrorManager*>(info->err)->jump, 1);
}
void JpegSilence(j_common_ptr) {}

void JpegLimitScans(j_common_ptr info) {
  if (info->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) {
    JpegErrorExit(info);
  }
}

struct JpegContext {
  std::span<const std::uint8_t> file;
  Size out{};
  jpeg_decompress_struct info{};
  JpegErrorManager error{};
  jpeg_progress_mgr progress{};
  bool created = false;
  std::vector<std::uint8_t> row;
  std::vector<std::uint8_t> rgb_row;
  std::optional<AreaScaler> scaler;

  ~JpegContext() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

bool RunJpegDecode(JpegContext& c) {
  c.info.err = jpeg_std_error(&c.error.base);
  c.error.base.error_exit = JpegErrorExit;
  c.error.base.output_message = JpegSilence;
  if (setjmp(c.error.jump)) return false;
  jpeg_create_decompress(&c.info);
  c.created = true;
  c.progress.progress_monitor = JpegLimitScans;
  c.info.progress = &c.progress;
  jpeg_mem_src(&c.info, c.file.data(), static_cast<unsigned long>(c.file.size()));
  if (jpeg_read_header(&c.info, TRUE) != JPEG_HEADER_OK) return false;
  // Adobe's CMYK JPEGs store inverted inks; libjpeg does not convert them.
  const bool cmyk = c.info.jpeg_color_space == JCS_CMYK || c.info.jpeg_color_space == JCS_YCCK;
  const bool gray = c.info.jpeg_color_space == JCS_GRAYSCALE;
  c.info.out_color_space = cmyk ? JCS_CMYK : gray ? JCS_GRAYSCALE : JCS_RGB;
  // The DCT can decode at k/8 of the size: take the smallest k that still
  // covers the working size, so a large photo is never decoded whole.
  unsigned int k = 1;
  while (k < 8 && ((c.info.image_width * k + 7) / 8 < static_cast<unsigned int>(c.out.width) ||
                   (c.info.image_height * k + 7) / 8 < static_cast<unsigned int>(c.out.height))) {
    ++k;
  }
  c.info.scale_num = k;
  c.info.scale_denom = 8;
  c.info.dct_method = JDCT_ISLOW;
  if (!jpeg_start_decompress(&c.info)) return false;
  const int width = static_cast<int>(c.info.output_width);
  const int height = static_cast<int>(c.info.output_height);
  const int components = c.info.output_components;
  if (width < c.out.width || height < c.out.height || components != (cmyk ? 4 : gray ? 1 : 3))
    return false;
  c.row.resize(static_cast<std::size_t>(width) * components);
  c.rgb_row.resize(static_cast<std::size_t>(width) * 3);
  c.scaler.emplace(width, height, c.out, gray ? 1 : 3);
  while (c.info.output_scanline < c.info.output_height) {
    JSAMPROW row = c.row.data();
    if (jpeg_read_scanlines(&c.info, &row, 1) != 1) return false;
    const std::uint8_t* source = c.row.data();
    if (cmyk) {
      for (int x = 0; x < width; ++x) {
        const int black = source[x * 4 + 3];
        for (int ch = 0; ch < 3; ++ch) {
          c.rgb_row[x * 3 + ch] =
              static_cast<std::uint8_t>((source[x * 4 + ch] * black + 127) / 255);
        }
      }
      source = c.rgb_row.data();
    }
    c.scaler->AddRow(source);
  }
  jpeg_finish_decompress(&c.info);
  return true;
}

// The image as displayed under EXIF `orientation` (1..8).
Bitmap Orient(Bitmap image, int orientation) {
  if (orientation == 1) return image;
  const int w = image.width;
  const int h = image.height;
  const bool transposed = orientation >= 5;
  Bitmap turned;
  turned.width = transposed ? h : w;
  turned.height = transposed ? w : h;
  turned.rgb.resize(image.rgb.size());
  for (int y = 0; y < turned.height; ++y) {
    for (int x = 0; x < turned.width; ++x) {
      int sx = x;
      int sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
        default:
          break;
      }
      std::memcpy(&turned.rgb[(static_cast<std::size_t>(y) * turned.width + x) * 3],
                  &image.rgb[(static_cast<std::size_t>(sy) * w + sx) * 3], 3);
    }
  }
  return turned;
}

}  // namespace

std::expected<Bitmap, ReceiptFailure> DecodeReceiptImage(std::span<const std::uint8_t> file) {
  const bool png = file.size() >= kPngSignature.size() &&
                   std::equal(kPngSignature.begin(), kPngSignature.end(), file.begin());
  const bool jpeg = file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF;
  if (!png && !jpeg) return Fail(ReceiptError::kUnsupported, "neither PNG nor JPEG");
  auto stored = png ? ReadPngStructure(file) : ReadJpegStructure(file);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->width < 1 || stored->height < 1 || stored->width > kMaxSide ||
      stored->height > kMaxSide || stored->width * stored->height > kMaxPixels) {
    return Fail(ReceiptError::kPixels, "image of " + std::to_string(stored->width) + "x" +
                                           std::to_string(stored->height) + " pixels");
  }
  const Size out = WorkingSize(static_cast<int>(stored->width), static_cast<int>(stored->height));
  std::optional<Bitmap> decoded;
  if (png) {
    PngContext context{.file = file, .out = out};
    if (RunPngDecode(context)) decoded = context.scaler->Finish();
  } else {
    JpegContext context{.file = file, .out = out};
    if (RunJpegDecode(context)) decoded = context.scaler->Finish();
  }
  if (!decoded)
    return Fail(ReceiptError::kUnreadable, png ? "corrupt PNG data" : "corrupt JPEG data");
  return Orient(std::move(*decoded), ExifOrientation(stored->exif));
}

}  // namespace brivantelo::assistant
