#pragma once

// Small images made on the spot for tests: real files written by the image
// libraries, so that readers are tested against what encoders produce.

#include <cstdint>
#include <string>

namespace brivantelo::pdf::testing {

// A PNG of one colour; `dpi` 0 writes no resolution chunk. With `alpha` the
// image has an alpha channel with a transparent left half.
std::string MakePNG(uint32_t width, uint32_t height, double dpi = 0, bool alpha = false);
// A baseline JPEG; `dpi` 0 writes a JFIF header without a resolution.
std::string MakeJPEG(uint32_t width, uint32_t height, double dpi = 0);
// A GIF with a two-colour table; `transparent` marks colour 1 transparent.
std::string MakeGIF(uint32_t width, uint32_t height, bool transparent = false);

}  // namespace brivantelo::pdf::testing
