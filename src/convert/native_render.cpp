/*
 * Probes for the rasterizer library and runs the native render step on top of RastrelNative. Pixel
 * sizes are narrowed to 32 bits before the call. Errors coming back are sorted by walking their
 * nested causes, so that a library that failed to load gets one fixed message and other failures
 * pass through unchanged.
 */
#include <climits>
#include <cmath>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "convert/convert_errors.h"
#include "convert/rastrel_native.h"
#include "convert/svg_converter.h"

namespace scrivette::convert {
namespace {

bool IsLoadFailureItself(const std::exception& error) {
  if (dynamic_cast<const NativeLibraryLoadError*>(&error) != nullptr) return true;
  const std::string message = text::AsciiLower(error.what() != nullptr ? error.what() : "");
  for (std::string_view fragment :
       {"librastrel", "cannot find", "shared object", "librarynotfounderror"}) {
    if (message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// True once the library is loaded and its warm-up export bound; the font database may still be
// building on its thread.
bool SvgConverter::DetectRastrel() {
  try {
    RastrelNative::StartWarmingSystemFonts();
    return true;
  } catch (...) {
    return false;
  }
}

void SvgConverter::StartLoadingRastrelAsync() { RastrelNative::StartLoadingAsync(); }

bool SvgConverter::IsRastrelLoadFailure(const std::exception& error) {
  if (IsLoadFailureItself(error)) return true;
  std::exception_ptr inner = InnerError(error);
  while (inner) {
    try {
      // Rethrowing is the only way to look inside an exception_ptr; each pass goes one cause
      // deeper until none is left.
      std::rethrow_exception(inner);
    } catch (const std::exception& next) {
      if (IsLoadFailureItself(next)) return true;
      inner = InnerError(next);
    } catch (...) {
      return false;
    }
  }
  return false;
}

std::optional<int32_t> SvgConverter::ToNativePixels(std::optional<double> size) {
  if (!size) return std::nullopt;
  const double value = *size;
  if (std::isnan(value)) return 0;
  const double rounded = numbers::RoundHalfAwayFromZero(value);
  // Casting an out-of-range double is undefined, so clamp first: 3e9 gives 2147483647, as does
  // infinity.
  if (rounded >= 2147483647.0) return INT32_MAX;
  if (rounded <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(rounded);
}

std::string SvgConverter::RenderWithRastrel(std::string_view svg, std::optional<double> width,
                                            std::optional<double> height, std::stop_token stop) {
  // The only point where a stop is noticed: the native call takes no token and runs to its end.
  if (stop.stop_requested()) throw OperationCanceled();
  try {
    return RastrelNative::RenderToPng(svg, ToNativePixels(width), ToNativePixels(height));
  } catch (const std::exception& error) {
    if (IsRastrelLoadFailure(error)) {
      ThrowWithInner(InvalidOperationError(
          "Bundled rastrel native library failed to load. Falling back requires the rastrel "
          "native runtime shipped with this build."));
    }
    // Keeps the original error and its type, such as the one for an SVG that does not parse.
    throw;
  }
}

}  // namespace scrivette::convert
