#pragma once

// The one text encoding the standard PDF fonts are drawn with here.

#include <string>
#include <string_view>
#include <vector>

namespace brivantelo::pdf {

// Converts UTF-8 to Windows-1252. Every code point that Windows-1252 lacks
// becomes one "." (so do invalid UTF-8 bytes, one "." per byte). Control
// characters other than line feed become "." as well, since the standard
// fonts have no glyph for them and a NUL would cut the text short; a carriage
// return directly before a line feed is dropped so that CR LF text wraps as
// LF text does.
//
// With `offsets`, it also receives, for each output byte, the offset in
// `utf8` where that byte's character begins, and finally utf8.size(), so that
// a range of output bytes can be mapped back to a range of the input.
std::string ToWindows1252(std::string_view utf8, std::vector<size_t>* offsets = nullptr);

}  // namespace brivantelo::pdf
