#include "rastrel/route_compare.h"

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

ImageDifference Compare(const DecodedPng& expected, const DecodedPng& actual) {
  ImageDifference difference;
  difference.same_size = expected.width == actual.width && expected.height == actual.height;
  if (!difference.same_size) return difference;
  for (std::uint32_t by = 0; by < expected.height; by += kBlockSide) {
    for (std::uint32_t bx = 0; bx < expected.width; bx += kBlockSide) {
      double sums[2][4] = {};
      std::uint32_t pixels = 0;
      for (std::uint32_t y = by; y < std::min(by + kBlockSide, expected.height); ++y) {
        for (std::uint32_t x = bx; x < std::min(bx + kBlockSide, expected.width); ++x) {
          const auto a = expected.Pixel(x, y);
          const auto b = actual.Pixel(x, y);
          for (int c = 0; c < 3; ++c) {
            sums[0][c] += a[c] * a[3] / 255.0;
            sums[1][c] += b[c] * b[3] / 255.0;
          }
          sums[0][3] += a[3];
          sums[1][3] += b[3];
          ++pixels;
        }
      }
      double worst = 0.0;
      for (int c = 0; c < 4; ++c) {
        worst = std::max(worst, std::fabs(sums[0][c] - sums[1][c]) / pixels);
      }
      if (worst > difference.worst_block) {
        difference.worst_block = worst;
        difference.worst_x = bx;
        difference.worst_y = by;
      }
      if (worst > kBlockTolerance) ++difference.differing_blocks;
    }
  }
  return difference;
}

std::string Describe(const ImageDifference& difference) {
  if (!difference.same_size) return "sizes differ";
  std::ostringstream out;
  out << difference.differing_blocks << " differing blocks, worst " << difference.worst_block
      << " at " << difference.worst_x << "," << difference.worst_y;
  return out.str();
}

void DumpPair(std::string_view name, const RoutedRender& general, const RoutedRender& subset) {
  const char* folder = std::getenv("SCRIVETTE_RASTREL_DUMP");
  if (folder == nullptr) return;
  for (const auto& [suffix, render] :
       {std::pair<const char*, const RoutedRender*>{".general.png", &general},
        {".subset.png", &subset}}) {
    std::string file(name);
    for (char& c : file) {
      if (c == '/') c = '_';
    }
    const std::string path = std::string(folder) + "/" + file + suffix;
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
      std::fwrite(render->png.data(), 1, render->png.size(), file);
      std::fclose(file);
    }
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace scrivette::rastrel::testing
