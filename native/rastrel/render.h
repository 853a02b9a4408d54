// One render: SVG text -> render tree -> raster -> PNG block.
#ifndef SCRIVETTE_NATIVE_RASTREL_RENDER_H_
#define SCRIVETTE_NATIVE_RASTREL_RENDER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "rastrel/pixel_size.h"

namespace scrivette::rastrel {

// Screen dots per inch used for physical units in the document.
inline constexpr double kDotsPerInch = 96.0;
// Used for a side the document gives neither as an absolute length nor
// through its view box.
inline constexpr float kDefaultDocumentSide = 100.0f;
// Font size behind em and ex units of the root element.
inline constexpr double kDefaultFontSize = 12.0;

// A length from the document's root attributes, as far as it matters for
// sizing: a number and whether it is a percentage.
enum class LengthUnit { kPercent, kPx, kEm, kEx, kIn, kCm, kMm, kPt, kPc };
struct RootLength {
  double value = 0.0;
  LengthUnit unit = LengthUnit::kPx;
};

struct ViewBox {
  double width = 0.0;
  double height = 0.0;
};

struct DocumentSize {
  float width = 0.0f;
  float height = 0.0f;
};

// Maps a zeroed raster block ahead of a render, so that the render takes
// it instead of waiting for fresh pages. Does nothing while one is mapped
// or being mapped. A render whose raster needs more maps its own.
void ReadySpareRaster();

// ReadySpareRaster for the first render of the process, and nothing once
// that render has its raster: the shared library's cairo loader calls it,
// and so does a first render that waits for cairo.
void ReadyFirstRaster();

// Absolute length in pixels; nullopt for a percentage, which says nothing
// about the document's own size.
std::optional<double> AbsolutePixels(const RootLength& length);

// The document size from its width and height attributes (absent ones are
// nullopt) and view box: absolute lengths first, then the view box (keeping
// its aspect when only one side is absolute), then 100 x 100. nullopt when
// a side comes out non-finite or not above 0.
std::optional<DocumentSize> ResolveDocumentSize(
    const std::optional<RootLength>& width,
    const std::optional<RootLength>& height,
    const std::optional<ViewBox>& view_box);

// Render status values shared with the C interface.
enum class RenderStatus : std::int32_t {
  kOk = 0,
  kParseFailed = 1,
  kEncodeFailed = 2,
  kNullArgument = 3,
  kOutOfMemory = 4,
};

// Renders `length` bytes of SVG text; on kOk, *png and *png_length hold a
// malloc'd block of exactly that length. Never throws.
RenderStatus RenderSvgToPng(const std::uint8_t* svg, std::size_t length,
                            std::int32_t width, std::int32_t height,
                            std::uint8_t** png, std::size_t* png_length) noexcept;

#ifdef SCRIVETTE_RASTREL_ROUTE_CONTROL
// Who draws a document: the subset drawing for the documents scrivette
// writes, or the general SVG renderer for everything else (and for every
// document the subset reader refuses, whose status it then decides).
// Only the static copy of the library used by the tests has this.
enum class DrawRoute {
  kAny,      // the subset drawing when it can, else the general renderer
  kSubset,   // reported only
  kGeneral,  // asked for: the general renderer even when the subset could
};

// The same render with the route chosen, and the route that drew reported
// through `drawn_by` (may be null). Tests compare the two routes on the
// same document with it.
RenderStatus RenderSvgToPng(const std::uint8_t* svg, std::size_t length,
                            std::int32_t width, std::int32_t height,
                            std::uint8_t** png, std::size_t* png_length,
                            DrawRoute route, DrawRoute* drawn_by) noexcept;
#endif  // SCRIVETTE_RASTREL_ROUTE_CONTROL

}  // namespace scrivette::rastrel

#endif  // SCRIVETTE_NATIVE_RASTREL_RENDER_H_
