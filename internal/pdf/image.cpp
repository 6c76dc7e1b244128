#include "internal/pdf/image.h"

#include <gif_lib.h>
#include <png.h>
// jpeglib.h needs size_t and FILE declared first.
#include <fmt/format.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace brivantelo::pdf {
namespace {

constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";

bool StartsWith(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// --- libpng: its errors leave through png_longjmp to the setjmp of the one
// function that owns the read structures; no C++ object lives in between.

struct MemoryReader {
  const unsigned char* data;
  size_t size;
  size_t pos;
};

struct PNGFacts {
  uint32_t width;
  uint32_t height;
  double dpi_x;
  double dpi_y;
  char message[128];
};

void PNGRead(png_structp png, png_bytep out, size_t count) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (count > reader->size - reader->pos) png_error(png, "truncated image");
  std::memcpy(out, reader->data + reader->pos, count);
  reader->pos += count;
}

void PNGError(png_structp png, png_const_charp message) {
  auto* facts = static_cast<PNGFacts*>(png_get_error_ptr(png));
  std::snprintf(facts->message, sizeof facts->message, "%s", message);
  png_longjmp(png, 1);
}

void PNGWarning(png_structp, png_const_charp) {}

bool ReadPNGFacts(const unsigned char* data, size_t size, PNGFacts* facts) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, facts, PNGError, PNGWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  MemoryReader reader{data, size, 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &reader, PNGRead);
  png_read_info(png, info);
  facts->width = png_get_image_width(png, info);
  facts->height = png_get_image_height(png, info);
  png_uint_32 res_x = 0;
  png_uint_32 res_y = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &res_x, &res_y, &unit) == PNG_INFO_pHYs &&
      unit == PNG_RESOLUTION_METER && res_x > 0 && res_y > 0) {
    facts->dpi_x = res_x * 0.0254;
    facts->dpi_y = res_y * 0.0254;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// --- libjpeg: the same arrangement with its error_exit.

struct JPEGError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

struct JPEGFacts {
  uint32_t width;
  uint32_t height;
  double dpi_x;
  double dpi_y;
};

void JPEGErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JPEGError*>(cinfo->err)->jump, 1);
}

void JPEGSilence(j_common_ptr) {}

bool ReadJPEGFacts(const unsigned char* data, size_t size, JPEGFacts* facts) {
  jpeg_decompress_struct cinfo;
  JPEGError error;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JPEGErrorExit;
  error.manager.output_message = JPEGSilence;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  facts->width = cinfo.image_width;
  facts->height = cinfo.image_height;
  if (cinfo.saw_JFIF_marker && cinfo.X_density > 0 && cinfo.Y_density > 0) {
    if (cinfo.density_unit == 1) {
      facts->dpi_x = cinfo.X_density;
      facts->dpi_y = cinfo.Y_density;
    } else if (cinfo.density_unit == 2) {
      facts->dpi_x = cinfo.X_density * 2.54;
      facts->dpi_y = cinfo.Y_density * 2.54;
    }
  }
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// --- giflib reports errors through return codes.

int GIFRead(GifFileType* gif, GifByteType* out, int count) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(count), reader->size - reader->pos);
  std::memcpy(out, reader->data + reader->pos, n);
  reader->pos += n;
  return static_cast<int>(n);
}

struct GIFCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GIFHandle = std::unique_ptr<GifFileType, GIFCloser>;

// giflib has no text for some of its codes.
base::Error GIFError(int code) {
  const char* text = GifErrorString(code);
  return base::Error(fmt::format("gif: {}", text != nullptr ? text : "damaged image"));
}

base::Error GIFError(const GifFileType* gif) { return GIFError(gif->Error); }

base::Result<GIFHandle> OpenGIF(MemoryReader& reader) {
  int error = 0;
  GIFHandle gif(DGifOpen(&reader, GIFRead, &error));
  if (!gif) return base::Fail(GIFError(error));
  return gif;
}

MemoryReader ReaderOf(std::string_view bytes) {
  return MemoryReader{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
}

base::Status CheckPixels(uint64_t width, uint64_t height, uint64_t max_pixels) {
  if (width == 0 || height == 0) return base::Fail("image has no pixels");
  if (width * height > max_pixels) {
    return base::Fail(fmt::format("image of {}x{} pixels is too large", width, height));
  }
  return {};
}

// Drops the alpha plane when every pixel is opaque.
void DropOpaqueAlpha(Pixels& pixels) {
  if (pixels.alpha.find_first_not_of('\xff') == std::string::npos) pixels.alpha.clear();
}

}  // namespace

std::string_view ImageTypeName(ImageType type) {
  switch (type) {
    case ImageType::kPNG:
      return "png";
    case ImageType::kJPEG:
      return "jpg";
    case ImageType::kGIF:
      return "gif";
  }
  return "";
}

std::optional<ImageType> ParseImageType(std::string_view name) {
  if (name == "png") return ImageType::kPNG;
  if (name == "jpg" || name == "jpeg") return ImageType::kJPEG;
  if (name == "gif") return ImageType::kGIF;
  return std::nullopt;
}

base::Result<ImageHeader> ReadImageHeader(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (StartsWith(bytes, kPNGSignature)) {
    PNGFacts facts{0, 0, 72, 72, {}};
    if (!ReadPNGFacts(data, bytes.size(), &facts)) {
      return base::Fail(fmt::format("png: {}", facts.message));
    }
    return ImageHeader{ImageType::kPNG, facts.width, facts.height, facts.dpi_x, facts.dpi_y};
  }
  if (StartsWith(bytes, "\xff\xd8")) {
    JPEGFacts facts{0, 0, 72, 72};
    if (!ReadJPEGFacts(data, bytes.size(), &facts)) return base::Fail("jpeg: unreadable header");
    return ImageHeader{ImageType::kJPEG, facts.width, facts.height, facts.dpi_x, facts.dpi_y};
  }
  if (StartsWith(bytes, "GIF87a") || StartsWith(bytes, "GIF89a")) {
    MemoryReader reader = ReaderOf(bytes);
    ASSIGN_OR_RETURN(GIFHandle gif, OpenGIF(reader));
    return ImageHeader{ImageType::kGIF, static_cast<uint32_t>(gif->SWidth),
                       static_cast<uint32_t>(gif->SHeight), 72, 72};
  }
  return base::Fail("unknown image format");
}

base::Result<Pixels> DecodePNG(std::string_view bytes, uint64_t max_pixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    base::Error err(fmt::format("png: {}", image.message));
    png_image_free(&image);
    return base::Fail(std::move(err));
  }
  if (auto ok = CheckPixels(image.width, image.height, max_pixels); !ok) {
    png_image_free(&image);
    return base::Fail(ok.error());
  }
  const bool has_alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = has_alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::string buffer(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr)) {
    base::Error err(fmt::format("png: {}", image.message));
    png_image_free(&image);
    return base::Fail(std::move(err));
  }
  Pixels pixels{image.width, image.height, {}, {}};
  if (!has_alpha) {
    pixels.rgb = std::move(buffer);
    return pixels;
  }
  const size_t count = static_cast<size_t>(image.width) * image.height;
  pixels.rgb.resize(count * 3);
  pixels.alpha.resize(count);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(&pixels.rgb[i * 3], &buffer[i * 4], 3);
    pixels.alpha[i] = buffer[i * 4 + 3];
  }
  DropOpaqueAlpha(pixels);
  return pixels;
}

base::Result<Pixels> DecodeGIF(std::string_view bytes, uint64_t max_pixels) {
  MemoryReader reader = ReaderOf(bytes);
  ASSIGN_OR_RETURN(GIFHandle gif, OpenGIF(reader));
  const auto width = static_cast<uint32_t>(gif->SWidth);
  const auto height = static_cast<uint32_t>(gif->SHeight);
  RETURN_IF_ERROR(CheckPixels(width, height, max_pixels));
  const size_t count = static_cast<size_t>(width) * height;
  Pixels pixels{width, height, std::string(count * 3, '\xff'), std::string(count, '\0')};

  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return base::Fail(GIFError(gif.get()));
    if (record == TERMINATE_RECORD_TYPE) return base::Fail("gif: no image");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
        return base::Fail(GIFError(gif.get()));
      }
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
        GraphicsControlBlock control;
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
          transparent = control.TransparentColor;
        }
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
          return base::Fail(GIFError(gif.get()));
        }
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return base::Fail(GIFError(gif.get()));
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* colors = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colors == nullptr) return base::Fail("gif: no colour table");
    RETURN_IF_ERROR(CheckPixels(static_cast<uint64_t>(std::max(frame.Width, 0)),
                                static_cast<uint64_t>(std::max(frame.Height, 0)), max_pixels));
    // The frame may claim to be larger than the screen; only what lies on the
    // screen is kept, one line buffer at a time.
    std::string line(static_cast<size_t>(frame.Width), '\0');
    auto* line_bytes = reinterpret_cast<GifPixelType*>(line.data());
    auto put_row = [&](int row) {
      const int64_t y = static_cast<int64_t>(frame.Top) + row;
      if (y < 0 || y >= height) return;
      for (int col = 0; col < frame.Width; ++col) {
        const int64_t x = static_cast<int64_t>(frame.Left) + col;
        if (x >= width) break;
        const int index = line_bytes[col];
        if (index == transparent) continue;
        const size_t at = static_cast<size_t>(y) * width + static_cast<size_t>(x);
        GifColorType color{0, 0, 0};
        if (index < colors->ColorCount) color = colors->Colors[index];
        pixels.rgb[at * 3] = static_cast<char>(color.Red);
        pixels.rgb[at * 3 + 1] = static_cast<char>(color.Green);
        pixels.rgb[at * 3 + 2] = static_cast<char>(color.Blue);
        pixels.alpha[at] = '\xff';
      }
    };
    auto read_row = [&](int row) -> base::Status {
      if (DGifGetLine(gif.get(), line_bytes, frame.Width) == GIF_ERROR)
        return base::Fail(GIFError(gif.get()));
      put_row(row);
      return {};
    };
    if (frame.Interlace) {
      constexpr int kOffsets[] = {0, 4, 2, 1};
      constexpr int kSteps[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int row = kOffsets[pass]; row < frame.Height; row += kSteps[pass]) {
          RETURN_IF_ERROR(read_row(row));
        }
      }
    } else {
      for (int row = 0; row < frame.Height; ++row) RETURN_IF_ERROR(read_row(row));
    }
    DropOpaqueAlpha(pixels);
    return pixels;
  }
}

}  // namespace brivantelo::pdf
