// Rendering must not allocate per cell: with the output buffer reserved up
// front, a screen 25 times wider (same rows, same styles) costs only the few
// extra allocations of buffers growing by doubling (geometry lists, path
// text), not thousands.
// The counting operators below pair malloc with free; once inlined into
// gtest's own new/delete pairs the compiler cannot see that and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "svg/svg_renderer.h"
#include "svg/test_support.h"

namespace {
std::atomic<long> g_allocations{0};

void* CountedAllocate(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// Every plain form is replaced, so that each new meets its own delete.
void* operator new(std::size_t size) {
  if (void* p = CountedAllocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = CountedAllocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocate(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace scrivette {
namespace {

long AllocationsToRender(int width) {
  std::string text;
  const char* colours[] = {"31", "32", "33"};
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col + 4 <= width; col += 4) {
      text += std::string("\x1b[") + colours[(col / 4) % 3] + "mab\x1b[0m ├ ";
      text.resize(text.size() - 1);
    }
    if (row < 7) text += "\r\n";
  }
  auto e = svg_test::Emulate(width, 8, text);
  SvgRenderOptions o = svg_test::Options();
  std::string out;
  out.reserve(1 << 20);
  // Warm-up render: first-use caches of the libraries are not per cell.
  {
    svg::SvgWriter w(out);
    SvgRenderer::Write(w, e->Buffer(), o, false);
  }
  out.clear();
  long before = g_allocations.load();
  {
    svg::SvgWriter w(out);
    SvgRenderer::Write(w, e->Buffer(), o, false);
  }
  return g_allocations.load() - before;
}

TEST(AllocationTest, WiderScreenCostsNoAllocationPerCell) {
  long narrow = AllocationsToRender(40);    // 320 cells
  long wide = AllocationsToRender(1000);    // 8,000 cells
  EXPECT_LT(wide - narrow, 40) << narrow << " vs " << wide;
  RecordProperty("allocations", std::to_string(narrow) + " vs " + std::to_string(wide));
}

}  // namespace
}  // namespace scrivette
