// Output size of a render: from the requested width and height and the
// document's own size, in single precision, truncated and clamped per side.
#ifndef SCRIVETTE_NATIVE_RASTREL_PIXEL_SIZE_H_
#define SCRIVETTE_NATIVE_RASTREL_PIXEL_SIZE_H_

#include <cstdint>

namespace scrivette::rastrel {

// The largest side of a raster. 16384 x 16384 x 4 bytes is exactly 1 GiB, so
// the byte size of the largest raster still fits a 32-bit signed stride
// computation without overflow.
inline constexpr std::uint32_t kMaxSide = 16384;
static_assert(std::uint64_t{kMaxSide} * kMaxSide * 4 == (std::uint64_t{1} << 30));

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// Truncates toward zero into 0..4294967295: negatives and NaN become 0,
// anything past the top becomes the top.
std::uint32_t SaturatingTruncate(float value);

// `width` and `height` of 0 or below mean "not given"; a missing side follows
// from the given one and the document aspect (`doc_width` x `doc_height`,
// both > 0). A size with a side above kMaxSide is reduced by one factor, so
// that the drawing keeps its aspect instead of being squeezed; then each
// side is clamped to 1..kMaxSide.
PixelSize ComputePixelSize(std::int32_t width, std::int32_t height,
                           float doc_width, float doc_height);

}  // namespace scrivette::rastrel

#endif  // SCRIVETTE_NATIVE_RASTREL_PIXEL_SIZE_H_
