// Test helper: renders one document through a chosen drawing route and
// compares two renderings with a tolerance that lets glyph anti-aliasing
// and sub-pixel placement through, but not a missing, moved or recoloured
// element.
#ifndef SCRIVETTE_TESTS_RASTREL_ROUTE_COMPARE_H_
#define SCRIVETTE_TESTS_RASTREL_ROUTE_COMPARE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "rastrel/png_reader.h"
#include "rastrel/render.h"

namespace scrivette::rastrel::testing {

struct RoutedRender {
  std::int32_t status = -1;
  DrawRoute drawn_by = DrawRoute::kAny;
  std::vector<std::uint8_t> png;
  DecodedPng image;
  bool decoded = false;
};

RoutedRender RenderThrough(DrawRoute route, std::string_view svg, std::int32_t width = 0,
                           std::int32_t height = 0);

// The images are compared block by block by their mean premultiplied
// colour, at two scales. Small blocks catch a local change (a missing or
// recoloured element, a run drawn elsewhere) and tolerate glyph edges that
// are shaded or placed a fraction of a pixel differently; large blocks
// average those away and catch a change spread over an area (an opacity,
// a gradient, a pattern).
struct BlockScale {
  std::uint32_t side;
  double tolerance;  // of 255, per channel mean
};
inline constexpr BlockScale kSmallBlocks{6, 32.0};
inline constexpr BlockScale kLargeBlocks{24, 5.0};

struct ImageDifference {
  bool same_size = false;
  std::size_t differing_blocks = 0;  // of both scales
  double worst_small = 0.0, worst_large = 0.0;  // largest channel mean difference
  std::uint32_t worst_x = 0, worst_y = 0;  // top-left of the worst small block
};

ImageDifference Compare(const DecodedPng& expected, const DecodedPng& actual);

// The largest difference of one channel of one pixel; 256 when the sizes
// differ. For documents without text, where both routes fill the same
// outlines and only rounding of colours may differ.
int LargestPixelDifference(const DecodedPng& expected, const DecodedPng& actual);

std::string Describe(const ImageDifference& difference);

// When SCRIVETTE_RASTREL_DUMP names a folder, writes <name>.general.png and
// <name>.subset.png there for a look at both.
void DumpPair(std::string_view name, const RoutedRender& general, const RoutedRender& subset);

std::string ReadFile(const std::string& path);

}  // namespace scrivette::rastrel::testing

#endif  // SCRIVETTE_TESTS_RASTREL_ROUTE_COMPARE_H_
