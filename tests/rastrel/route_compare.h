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

// Blocks of kBlockSide x kBlockSide pixels are compared by their mean
// premultiplied colour; a block differs when a channel mean is further
// apart than kBlockTolerance (of 255).
inline constexpr std::uint32_t kBlockSide = 6;
inline constexpr double kBlockTolerance = 28.0;

struct ImageDifference {
  bool same_size = false;
  std::size_t differing_blocks = 0;
  double worst_block = 0.0;  // largest channel mean difference seen
  std::uint32_t worst_x = 0, worst_y = 0;  // top-left of that block
};

ImageDifference Compare(const DecodedPng& expected, const DecodedPng& actual);

std::string Describe(const ImageDifference& difference);

// When SCRIVETTE_RASTREL_DUMP names a folder, writes <name>.general.png and
// <name>.subset.png there for a look at both.
void DumpPair(std::string_view name, const RoutedRender& general, const RoutedRender& subset);

std::string ReadFile(const std::string& path);

}  // namespace scrivette::rastrel::testing

#endif  // SCRIVETTE_TESTS_RASTREL_ROUTE_COMPARE_H_
