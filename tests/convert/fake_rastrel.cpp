// A stand-in for the rasterizer library with answers the tests control
// through the SVG text: "status=N" returns that status, "sleep=MS" delays
// the render, "oversize" reports a block longer than 2^31 - 1 bytes. A
// normal render returns "PNG:" followed by the SVG text and the sizes, so a
// test can see what reached the library and in which order.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The counters are atomic because renders may overlap on several threads. g_active counts the
// renders in progress, and g_max_active keeps the highest value it has reached.
std::atomic<int> g_render_calls{0};
std::atomic<int> g_active{0};
std::atomic<int> g_max_active{0};
// Goes up for each block handed out and down when it is given back, so zero means that no block is
// still held.
std::atomic<int> g_outstanding{0};
std::atomic<int> g_warm_calls{0};
std::atomic<int32_t> g_last_width{0};
std::atomic<int32_t> g_last_height{0};
std::mutex g_version_mutex;
std::string g_version = "0.49.0";
bool g_version_null = false;
// Its address marks the oversize answer. It is static storage, so it must not be passed to free.
uint8_t g_oversize_block[1];

// Reads the digits right after the key and stops at the first other character: "status=1;x" gives
// 1. A missing key gives the fallback, and a key without digits gives 0.
int FindNumber(const std::string& text, const char* key, int fallback) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return fallback;
  return std::atoi(text.c_str() + at + std::strlen(key));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t scv_rastrel_render_png(const uint8_t* svg,
                                                                      size_t length, int32_t width,
                                                                      int32_t height, uint8_t** out,
                                                                      size_t* out_length) {
  // Refused before any counter moves, so a call with a null pointer does not show up as a render.
  if (svg == nullptr || out == nullptr || out_length == nullptr) return 3;
  ++g_render_calls;
  const int active = ++g_active;
  int seen = g_max_active.load();
  // A failed exchange reloads `seen`, so the loop ends once this thread has stored its count or
  // another has stored one at least as high. With 3 active and 2 seen, 3 is stored.
  while (active > seen && !g_max_active.compare_exchange_weak(seen, active)) {
  }
  const std::string text(reinterpret_cast<const char*>(svg), length);
  g_last_width = width;
  g_last_height = height;
  const int sleep_ms = FindNumber(text, "sleep=", 0);
  if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  const int status = FindNumber(text, "status=", 0);
  // Lowered after the sleep, so that overlapping renders are counted together, and before the
  // status is returned, so that a failed render does not stay active.
  --g_active;
  if (status != 0) return status;
  if (text.find("oversize") != std::string::npos) {
    // The reported length is 2147483648 although the block holds one byte, so a caller has to
    // check the length before it reads.
    ++g_outstanding;
    *out = g_oversize_block;
    *out_length = static_cast<size_t>(INT32_MAX) + 1;
    return 0;
  }
  // For "<svg/>" with width 10 and height -1 this is "PNG:<svg/>;w=10;h=-1" and a newline.
  const std::string png =
      "PNG:" + text + ";w=" + std::to_string(width) + ";h=" + std::to_string(height) + "\n";
  // Allocated with malloc to match the free in scv_rastrel_free_buffer. The block has no
  // terminating zero; its length is returned separately.
  auto* block = static_cast<uint8_t*>(std::malloc(png.size()));
  std::memcpy(block, png.data(), png.size());
  ++g_outstanding;
  *out = block;
  *out_length = png.size();
  return 0;
}

__attribute__((visibility("default"))) void scv_rastrel_free_buffer(uint8_t* block, size_t length) {
  // A null or empty block is ignored without touching the count of outstanding blocks.
  if (block == nullptr || length == 0) return;
  --g_outstanding;
  if (block != g_oversize_block) std::free(block);
}

#ifndef FAKE_RASTREL_WITHOUT_VERSION
// The pointer leads into g_version, so it holds only until a reset or fake_rastrel_set_version
// assigns a new text. A build with FAKE_RASTREL_WITHOUT_VERSION lacks this symbol altogether.
__attribute__((visibility("default"))) const uint8_t* scv_rastrel_version(size_t* length) {
  if (length == nullptr) return nullptr;
  std::lock_guard lock(g_version_mutex);
  if (g_version_null) return nullptr;
  *length = g_version.size();
  return reinterpret_cast<const uint8_t*>(g_version.data());
}
#endif

__attribute__((visibility("default"))) int32_t scv_rastrel_warm_system_fonts() {
  ++g_warm_calls;
  return 0;
}

// Controls for the tests.
__attribute__((visibility("default"))) void fake_rastrel_reset() {
  // g_outstanding is not cleared, so a block handed out before the reset is still counted until it
  // is freed.
  g_render_calls = 0;
  g_max_active = 0;
  g_warm_calls = 0;
  g_last_width = 0;
  g_last_height = 0;
  std::lock_guard lock(g_version_mutex);
  g_version = "0.49.0";
  g_version_null = false;
}
__attribute__((visibility("default"))) int fake_rastrel_render_calls() { return g_render_calls; }
__attribute__((visibility("default"))) int fake_rastrel_max_active() { return g_max_active; }
__attribute__((visibility("default"))) int fake_rastrel_outstanding() { return g_outstanding; }
__attribute__((visibility("default"))) int fake_rastrel_warm_calls() { return g_warm_calls; }
__attribute__((visibility("default"))) int32_t fake_rastrel_last_width() { return g_last_width; }
__attribute__((visibility("default"))) int32_t fake_rastrel_last_height() { return g_last_height; }
__attribute__((visibility("default"))) void fake_rastrel_set_version(const char* text) {
  std::lock_guard lock(g_version_mutex);
  // A null text makes scv_rastrel_version return null and leaves the stored string alone; a later
  // non-null text switches the answer back on.
  g_version_null = text == nullptr;
  if (text != nullptr) g_version = text;
}

}  // extern "C"
