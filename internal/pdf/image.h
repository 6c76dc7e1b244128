#pragma once

// Reading PNG, JPEG and GIF images: their headers (type, size, resolution)
// without decoding pixels, and their pixels where the PDF needs them decoded.
// Hostile input yields errors, never a crash: the C libraries' error exits
// are caught inside this file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brivantelo::pdf {

enum class ImageType { kPNG, kJPEG, kGIF };

// "png", "jpg" or "gif".
std::string_view ImageTypeName(ImageType type);
// The inverse of ImageTypeName; "jpeg" is accepted as well.
std::optional<ImageType> ParseImageType(std::string_view name);

struct ImageHeader {
  ImageType type;
  uint32_t width = 0;  // pixels
  uint32_t height = 0;
  // Dots per inch as the file states them; 72 when it states none (GIF
  // never does).
  double dpi_x = 72;
  double dpi_y = 72;
};

// Recognises the image by its signature and reads its header. Fails for
// anything that is not a PNG, JPEG or GIF with a readable header.
base::Result<ImageHeader> ReadImageHeader(std::string_view bytes);

// Decoded pixels: 8-bit RGB rows, and an 8-bit alpha plane when any pixel is
// not fully opaque (empty otherwise).
struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string rgb;
  std::string alpha;
};

// Decodes a PNG or the first frame of a GIF (placed on its logical screen,
// transparent around it). Images above `max_pixels` are refused before any
// pixel buffer is allocated.
base::Result<Pixels> DecodePNG(std::string_view bytes, uint64_t max_pixels);
base::Result<Pixels> DecodeGIF(std::string_view bytes, uint64_t max_pixels);

}  // namespace brivantelo::pdf
