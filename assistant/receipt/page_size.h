#pragma once

#include <optional>

namespace brivantelo::assistant {

struct PixelSize {
  int width;
  int height;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The bitmap a PDF page is rendered into for recognition: its crop box
// (`box_width` × `box_height` points, before the page's rotation) scaled so
// that the longer side is 2200 pixels, width and height swapped when
// `rotation_degrees` is not a multiple of 180, each cut toward zero. None when
// a side of the box is not finite or under one point, or a side of the bitmap
// comes to less than 1 or more than 2200 pixels.
std::optional<PixelSize> RenderedPageSize(double box_width, double box_height,
                                          int rotation_degrees);

}  // namespace brivantelo::assistant
