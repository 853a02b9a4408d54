/*
 * Turns a terminal size into an error message, or nothing when it fits the limits.
 */
#include "common/screen_limits.h"

namespace scrivette {

std::optional<std::string> CheckScreenSize(int64_t width, int64_t height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width < 1 || height < 1) {
    return "Terminal size " + size + " is invalid: width and height must be at least 1.";
  }
  // Sides are tested first, so the product stays within 65535 * 65535 and cannot overflow;
  // 1000x1000 passes, 1001x1000 fails.
  if (width > kMaxScreenSide || height > kMaxScreenSide ||
      width * height > kMaxScreenCells) {
    return "Terminal size " + size + " is too large: a screen holds at most " +
           std::to_string(kMaxScreenCells) + " cells (width x height), with at most " +
           std::to_string(kMaxScreenSide) + " columns or rows.";
  }
  return std::nullopt;
}

}  // namespace scrivette
