#pragma once

#include <cstdint>
#include <vector>

namespace brivantelo::assistant {

// An upright 8-bit RGB image, rows packed without padding (width * 3 bytes).
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  // Pixels per inch when known (a rendered PDF page), 0 otherwise.
  int pixels_per_inch = 0;
};

}  // namespace brivantelo::assistant
