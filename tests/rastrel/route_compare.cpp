/*
 * Renders an SVG through a chosen drawing route and measures how far two decoded pictures lie
 * apart. Compare averages blocks at two scales, which forgives small shifts at glyph edges, while
 * LargestPixelDifference looks at single channel values and forgives nothing by itself. Both need
 * pictures of equal size and report a mismatch in their own way. The remaining helpers word a
 * result, save both pictures for inspection and load documents.
 */
#include "rastrel/route_compare.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "rastrel/scrivette_rastrel.h"

namespace scrivette::rastrel::testing {

RoutedRender RenderThrough(DrawRoute route, std::string_view svg, std::int32_t width,
                           std::int32_t height) {
  RoutedRender out;
  std::uint8_t* block = nullptr;
  std::size_t length = 0;
  out.status = static_cast<std::int32_t>(
      RenderSvgToPng(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size(), width,
                     height, &block, &length, route, &out.drawn_by));
  if (out.status == 0 && block != nullptr) {
    out.png.assign(block, block + length);
    scv_rastrel_free_buffer(block, length);
    std::string error;
    out.decoded = DecodePng(out.png, &out.image, &error);
  }
  return out;
}

namespace {

// Counts the blocks of one scale that differ; returns the worst mean
// difference seen and where.
std::size_t DifferingBlocks(const DecodedPng& a, const DecodedPng& b, const BlockScale& scale,
                            double* worst, std::uint32_t* worst_x, std::uint32_t* worst_y) {
  // Both images must have the same size, since the bounds come from a alone; Compare checks this
  // before calling.
  std::size_t differing = 0;
  for (std::uint32_t by = 0; by < a.height; by += scale.side) {
    for (std::uint32_t bx = 0; bx < a.width; bx += scale.side) {
      double sums[2][4] = {};
      std::uint32_t pixels = 0;
      // Blocks at the right and bottom edges are cut short: at width 100 and side 6, the last one
      // starts at 96 and has 4 columns. The mean therefore divides by the pixels counted, not by
      // side squared.
      for (std::uint32_t y = by; y < std::min(by + scale.side, a.height); ++y) {
        for (std::uint32_t x = bx; x < std::min(bx + scale.side, a.width); ++x) {
          const auto p = a.Pixel(x, y);
          const auto q = b.Pixel(x, y);
          for (int c = 0; c < 3; ++c) {
            // Weighting by alpha makes the colour of a fully transparent pixel count as zero, so
            // two invisible pixels never differ.
            sums[0][c] += p[c] * p[3] / 255.0;
            sums[1][c] += q[c] * q[3] / 255.0;
          }
          sums[0][3] += p[3];
          sums[1][3] += q[3];
          ++pixels;
        }
      }
      // The channel with the largest mean difference decides for the block. In an opaque 6 by 6
      // block, 5 pixels going from black to white give 5 * 255 / 36 = 35.4, above the small
      // tolerance of 32; 4 pixels give 28.3 and pass.
      double block = 0.0;
      for (int c = 0; c < 4; ++c) {
        block = std::max(block, std::fabs(sums[0][c] - sums[1][c]) / pixels);
      }
      // The worst block is tracked even when it is within tolerance; on a tie the first one found
      // stays.
      if (block > *worst) {
        *worst = block;
        if (worst_x != nullptr) *worst_x = bx;
        if (worst_y != nullptr) *worst_y = by;
      }
      if (block > scale.tolerance) ++differing;
    }
  }
  return differing;
}

}  // namespace

ImageDifference Compare(const DecodedPng& expected, const DecodedPng& actual) {
  ImageDifference difference;
  difference.same_size = expected.width == actual.width && expected.height == actual.height;
  // differing_blocks is still 0 here, so callers must check same_size as well.
  if (!difference.same_size) return difference;
  // One changed area can be counted at both scales. The two calls write to separate fields, so
  // their order of evaluation does not matter.
  difference.differing_blocks =
      DifferingBlocks(expected, actual, kSmallBlocks, &difference.worst_small,
                      &difference.worst_x, &difference.worst_y) +
      DifferingBlocks(expected, actual, kLargeBlocks, &difference.worst_large, nullptr, nullptr);
  return difference;
}

int LargestPixelDifference(const DecodedPng& expected, const DecodedPng& actual) {
  if (expected.width != actual.width || expected.height != actual.height ||
      expected.rgba.size() != actual.rgba.size()) {
    // One more than two 8-bit channels can differ by, so a limit of up to 255 fails on a size
    // mismatch.
    return 256;
  }
  int largest = 0;
  for (std::size_t i = 0; i < expected.rgba.size(); ++i) {
    largest = std::max(largest, std::abs(int{expected.rgba[i]} - int{actual.rgba[i]}));
  }
  return largest;
}

std::string Describe(const ImageDifference& difference) {
  if (!difference.same_size) return "sizes differ";
  std::ostringstream out;
  out << difference.differing_blocks << " differing blocks, worst small block "
      << difference.worst_small << " at " << difference.worst_x << "," << difference.worst_y
      << ", worst large block " << difference.worst_large;
  return out.str();
}

void DumpPair(std::string_view name, const RoutedRender& general, const RoutedRender& subset) {
  const char* folder = std::getenv("SCRIVETTE_RASTREL_DUMP");
  if (folder == nullptr) return;
  for (const auto& [suffix, render] :
       {std::pair<const char*, const RoutedRender*>{".general.png", &general},
        {".subset.png", &subset}}) {
    std::string file(name);
    // A slash in the name would point into a subfolder: "rastrel/mask.svg" is written as
    // "rastrel_mask.svg.general.png".
    for (char& c : file) {
      if (c == '/') c = '_';
    }
    const std::string path = std::string(folder) + "/" + file + suffix;
    // The folder must already exist, as fopen does not create it; a file that cannot be opened is
    // skipped silently.
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
      std::fwrite(render->png.data(), 1, render->png.size(), file);
      std::fclose(file);
    }
  }
}

// A file that cannot be opened gives an empty string, just like an empty file, so callers that
// need the content must check for that.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace scrivette::rastrel::testing
