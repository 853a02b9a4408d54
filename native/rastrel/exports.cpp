// The four functions the program binds by name. Nothing thrown inside may
// leave through them.
#include <cstdlib>

#include "rastrel/cairo_library.h"
#include "rastrel/font_database.h"
#include "rastrel/font_sets.h"
#include "rastrel/png_encoder.h"
#include "rastrel/render.h"
#include "rastrel/scrivette_rastrel.h"
#include "rastrel/subset_draw.h"

namespace {

// The version of the SVG rendering stack this library stands for.
constexpr std::uint8_t kVersion[] = {'0', '.', '4', '9', '.', '0'};

}  // namespace

extern "C" {

SCV_RASTREL_API int32_t scv_rastrel_render_png(const uint8_t* svg,
                                               size_t svg_length,
                                               int32_t width, int32_t height,
                                               uint8_t** png,
                                               size_t* png_length) {
  return static_cast<int32_t>(scrivette::rastrel::RenderSvgToPng(
      svg, svg_length, width, height, png, png_length));
}

SCV_RASTREL_API void scv_rastrel_free_buffer(uint8_t* png, size_t png_length) {
  if (png == nullptr || png_length == 0) return;
  std::free(png);
}

SCV_RASTREL_API const uint8_t* scv_rastrel_version(size_t* length) {
  if (length == nullptr) return nullptr;
  *length = sizeof(kVersion);
  return kVersion;
}

SCV_RASTREL_API int32_t scv_rastrel_warm_system_fonts(void) {
  // Building uses only C interfaces and std::call_once; it cannot throw
  // anything but a failure to start the once-only call, which would leave
  // the first render to build the database instead.
  try {
    // cairo is loaded on a thread of its own while the database is built.
    // Not when the library is loaded: a load holds the loader's lock, and
    // the program's binding of this very function would wait for it.
    scrivette::rastrel::StartLoadingCairo();
    // The fonts of the stills' own text are sorted as soon as the database
    // is built.
    scrivette::rastrel::AskForStillFonts();
    scrivette::rastrel::SharedFontDatabase();
    // Renders waiting for the database go on with their text layout now;
    // this thread makes the sorts asked for (the stills' own and any a
    // first render asked for meanwhile), then readies what renders need
    // after their layout, first cairo's glyph drawing, then the encoder. A
    // render that asks while the glyph drawing is readied gets its sorts
    // made after it.
    scrivette::rastrel::SortAskedFonts();
    scrivette::rastrel::subset::WarmGlyphDrawing();
    scrivette::rastrel::SortAskedFonts();
    scrivette::rastrel::WarmEncoder();
  } catch (...) {
  }
  return 0;
}

}  // extern "C"
