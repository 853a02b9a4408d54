// Test helper: one call of the render function with its outcome copied out.
#ifndef SCRIVETTE_TESTS_RASTREL_RENDER_TEST_SUPPORT_H_
#define SCRIVETTE_TESTS_RASTREL_RENDER_TEST_SUPPORT_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "rastrel/png_reader.h"

namespace scrivette::rastrel::testing {

using RenderFunction = std::int32_t (*)(const std::uint8_t*, std::size_t, std::int32_t,
                                        std::int32_t, std::uint8_t**, std::size_t*);
using FreeFunction = void (*)(std::uint8_t*, std::size_t);

struct RenderOutcome {
  std::int32_t status = -1;
  std::vector<std::uint8_t> png;
  DecodedPng image;  // filled when status is 0 and the PNG decodes
  bool decoded = false;
};

// Renders through the given entry points and releases the block.
RenderOutcome RenderWith(RenderFunction render, FreeFunction release, std::string_view svg,
                         std::int32_t width = 0, std::int32_t height = 0);

// A terminal-like screen: rectangles for cell backgrounds and <text> runs
// with classes, `columns` x `rows` cells, seeded so runs are repeatable.
std::string TerminalScreenSvg(int columns, int rows, unsigned seed);

}  // namespace scrivette::rastrel::testing

#endif  // SCRIVETTE_TESTS_RASTREL_RENDER_TEST_SUPPORT_H_
