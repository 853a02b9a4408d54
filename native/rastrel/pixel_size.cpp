#include "rastrel/pixel_size.h"

#include <algorithm>
#include <cmath>

namespace scrivette::rastrel {
namespace {

// The largest float below 2^32; anything above it rounds up to 2^32 and no
// longer fits 32 bits.
constexpr float kLargestBelowTwoTo32 = 4294967040.0f;

std::uint32_t ClampSide(std::uint32_t side) {
  return std::clamp<std::uint32_t>(side, 1, kMaxSide);
}

}  // namespace

std::uint32_t SaturatingTruncate(float value) {
  if (std::isnan(value) || value <= 0.0f) return 0;
  if (value > kLargestBelowTwoTo32) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(value);
}

PixelSize ComputePixelSize(std::int32_t width, std::int32_t height,
                           float doc_width, float doc_height) {
  float w = 0.0f;
  float h = 0.0f;
  if (width <= 0 && height <= 0) {
    w = doc_width;
    h = doc_height;
  } else if (width <= 0) {
    h = static_cast<float>(height);
    w = h * doc_width / doc_height;
  } else if (height <= 0) {
    w = static_cast<float>(width);
    h = w * doc_height / doc_width;
  } else {
    w = static_cast<float>(width);
    h = static_cast<float>(height);
  }
  // Clamping each side on its own would stretch the drawing; the larger
  // side is brought to the limit and the other scaled with it. An infinite
  // side (a derived one that overflowed) becomes the limit itself.
  const float largest = std::max(w, h);
  if (largest > static_cast<float>(kMaxSide)) {
    const double scale = static_cast<double>(kMaxSide) / static_cast<double>(largest);
    w = w == largest ? static_cast<float>(kMaxSide) : static_cast<float>(w * scale);
    h = h == largest ? static_cast<float>(kMaxSide) : static_cast<float>(h * scale);
  }
  return {ClampSide(SaturatingTruncate(w)), ClampSide(SaturatingTruncate(h))};
}

}  // namespace scrivette::rastrel
