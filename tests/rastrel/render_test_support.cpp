/*
 * Takes one SVG text through a pair of C entry points to a decoded picture, and builds
 * pseudo-random terminal-like SVG text that can be fed to a renderer. The render function hands
 * back a block; its bytes are copied into the outcome, the block goes back through the release
 * function passed beside it, and the copy is then decoded. The generator takes its choices from
 * one seeded engine, so adding or reordering draws changes the rest of the screen for a given
 * seed.
 */
#include "rastrel/render_test_support.h"

#include <random>
#include <string>

namespace scrivette::rastrel::testing {

RenderOutcome RenderWith(RenderFunction render, FreeFunction release, std::string_view svg,
                         std::int32_t width, std::int32_t height) {
  RenderOutcome outcome;
  std::uint8_t* block = nullptr;
  std::size_t length = 0;
  outcome.status = render(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size(),
                          width, height, &block, &length);
  // On a non-zero status or a null block, png stays empty and decoded stays false, and nothing is
  // released.
  if (outcome.status == 0 && block != nullptr) {
    outcome.png.assign(block, block + length);
    release(block, length);
    std::string error;
    // The error text is dropped; callers learn of a failed decode only through the decoded flag.
    outcome.decoded = DecodePng(outcome.png, &outcome.image, &error);
  }
  return outcome;
}

std::string TerminalScreenSvg(int columns, int rows, unsigned seed) {
  constexpr double kCellWidth = 8.4;
  constexpr double kCellHeight = 17.0;
  static constexpr const char* kWords[] = {"ls", "-la", "drwxr-xr-x", "total", "README.md",
                                           "src", "build", "2026-12-17", "4096", "main.cpp",
                                           "git", "status", "modified:", "origin/main"};
  // The standard fixes the output of mt19937, and plain remainders are used below instead of the
  // library's distributions, whose results may differ between implementations.
  std::mt19937 random(seed);
  const double width = columns * kCellWidth;
  const double height = rows * kCellHeight;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(width) + "\" height=\"" + std::to_string(height) +
                    "\" viewBox=\"0 0 " + std::to_string(width) + " " +
                    std::to_string(height) + "\">\n<style>\n"
                    "text{font-family:monospace;font-size:14px;white-space:pre}\n"
                    ".f1{fill:#cd3131}.f2{fill:#0dbc79}.f3{fill:#e5e510}.f4{fill:#2472c8}\n"
                    ".f5{fill:#bc3fbc}.f6{fill:#11a8cd}.f7{fill:#e5e5e5}.b{font-weight:bold}\n"
                    "</style>\n<rect width=\"100%\" height=\"100%\" fill=\"#1e1e1e\"/>\n";
  for (int row = 0; row < rows; ++row) {
    const double y = row * kCellHeight;
    if (random() % 5 == 0) {
      // The divisor needs at least 2 columns. With 60 columns, start is 0 to 29 and span 5 to 34,
      // so a rectangle may reach cell 63, past the right edge.
      const int start = static_cast<int>(random() % (columns / 2));
      const int span = 5 + static_cast<int>(random() % (columns / 2));
      svg += "<rect x=\"" + std::to_string(start * kCellWidth) + "\" y=\"" +
             std::to_string(y) + "\" width=\"" + std::to_string(span * kCellWidth) +
             "\" height=\"" + std::to_string(kCellHeight) + "\" fill=\"#264f78\"/>\n";
    }
    int column = 0;
    while (column < columns - 1) {
      std::string run;
      const int words = 1 + static_cast<int>(random() % 4);
      for (int w = 0; w < words; ++w) {
        if (!run.empty()) run += ' ';
        run += kWords[random() % std::size(kWords)];
      }
      // The last run is cut at the edge: at column 55 of 60, a run of 10 characters keeps 5.
      if (column + static_cast<int>(run.size()) > columns) {
        run.resize(static_cast<std::size_t>(columns - column));
      }
      const int colour = 1 + static_cast<int>(random() % 7);
      svg += "<text x=\"" + std::to_string(column * kCellWidth) + "\" y=\"" +
             std::to_string(y + 13.0) + "\" class=\"f" + std::to_string(colour) +
             (random() % 6 == 0 ? " b" : "") + "\">" + run + "</text>\n";
      // The extra 1 leaves a blank cell between runs.
      column += static_cast<int>(run.size()) + 1;
    }
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace scrivette::rastrel::testing
