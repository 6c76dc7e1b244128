#include "assistant/receipt/text_recognition.h"

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

namespace brivantelo::assistant {
namespace {

constexpr char kLanguages[] = "spa+eng";
constexpr int kMaxLines = 300;

// Tesseract splits its network over OpenMP threads that spin while they wait:
// measured on one receipt, that doubled the CPU time and, once other processes
// competed for the cores, made recognition up to four times slower than one
// thread. With no active levels allowed, every parallel region runs on the
// calling thread.
void RecogniseOnCallingThread() {
  static std::once_flag once;
  std::call_once(once, [] { omp_set_max_active_levels(0); });
}

}  // namespace

std::expected<std::string, std::string> recognize(const Bitmap& image) {
  if (image.width < 1 || image.height < 1 ||
      image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    return std::unexpected("empty or inconsistent image");
  }
  RecogniseOnCallingThread();
  tesseract::TessBaseAPI engine;
  // Tesseract reports its warnings through this file; the assistant must keep
  // standard error silent.
  engine.SetVariable("debug_file", "/dev/null");
  if (engine.Init(nullptr, kLanguages, tesseract::OEM_LSTM_ONLY) != 0) {
    return std::unexpected("text recognition could not load its language data");
  }
  engine.SetPageSegMode(tesseract::PSM_AUTO);
  engine.SetImage(image.rgb.data(), image.width, image.height, 3, image.width * 3);
  if (image.pixels_per_inch > 0) engine.SetSourceResolution(image.pixels_per_inch);
  if (engine.Recognize(nullptr) != 0) return std::unexpected("text recognition failed");

  std::string text;
  std::unique_ptr<tesseract::ResultIterator> line(engine.GetIterator());
  if (!line || line->Empty(tesseract::RIL_TEXTLINE)) return text;
  int seen = 0;
  do {
    std::unique_ptr<char[]> utf8(line->GetUTF8Text(tesseract::RIL_TEXTLINE));
    ++seen;
    if (!utf8) continue;
    std::string_view view(utf8.get());
    while (!view.empty() && (view.back() == '\n' || view.back() == ' ')) view.remove_suffix(1);
    if (view.empty()) continue;
    if (!text.empty()) text.push_back('\n');
    text.append(view);
  } while (seen < kMaxLines && line->Next(tesseract::RIL_TEXTLINE));
  return text;
}

}  // namespace brivantelo::assistant
