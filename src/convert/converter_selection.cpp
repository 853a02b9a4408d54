/*
 * Decides which tool turns SVG into PNG or the final image, and raises InvalidOperationError with
 * install advice when none fits. ResolveConverter settles an explicit choice or picks a converter
 * itself. The other two resolvers take a settled mode and replace ffmpeg where it cannot do the
 * job, one for conversions to a file, the other for rendering in memory. VerifyConversionPipeline
 * goes through the first two steps for their errors alone.
 */
#include "common/errors.h"
#include "convert/convert_internal.h"
#include "convert/svg_converter.h"

namespace scrivette::convert {

using internal::LogDebug;

SvgConverterMode SvgConverter::ResolveConverter(SvgConverterMode requested, bool ffmpeg_available,
                                                spdlog::logger* logger) {
  switch (requested) {
    case SvgConverterMode::kFfmpeg:
      // A caller that already found ffmpeg passes true and spares a second probe; false is checked
      // again here.
      if (!ffmpeg_available && !IsFfmpegAvailable()) {
        throw InvalidOperationError(
            "--svg-converter ffmpeg was requested but ffmpeg is not installed or not on PATH. "
            "Install ffmpeg and ensure it is on PATH.");
      }
      // Missing SVG support is only logged, because ResolvePreConversionConverter can still swap
      // in another converter for the SVG step.
      if (!FfmpegSupportsSvg()) {
        LogDebug(logger, "ffmpeg forced but lacks librsvg; SVG input will likely fail.");
      }
      return SvgConverterMode::kFfmpeg;
    case SvgConverterMode::kRsvgConvert:
      if (IsRsvgConvertAvailable()) return SvgConverterMode::kRsvgConvert;
      throw InvalidOperationError(
          "--svg-converter rsvg-convert was requested but rsvg-convert is not installed "
          "(install 'librsvg2-bin' on Debian/Ubuntu or 'librsvg' via Homebrew).");
    case SvgConverterMode::kRastrel:
      if (IsRastrelAvailable()) return SvgConverterMode::kRastrel;
      throw InvalidOperationError(
          "--svg-converter rastrel was requested but the bundled rastrel native library is not "
          "available.");
    default:
      break;
  }
  // Automatic choice from here on; an explicit mode has returned or thrown above. The order is
  // rastrel, ffmpeg with librsvg, then rsvg-convert.
  if (IsRastrelAvailable()) {
    LogDebug(logger, "Auto-selected bundled rastrel for SVG conversion.");
    return SvgConverterMode::kRastrel;
  }
  if (IsFfmpegAvailable() && FfmpegSupportsSvg()) {
    LogDebug(logger, "Auto-selected ffmpeg (librsvg) for SVG conversion.");
    return SvgConverterMode::kFfmpeg;
  }
  if (IsRsvgConvertAvailable()) {
    LogDebug(logger, "Auto-selected rsvg-convert for SVG conversion.");
    return SvgConverterMode::kRsvgConvert;
  }
  // If ffmpeg is present at this point it lacks SVG support, as the earlier test would have taken
  // it otherwise.
  if (IsFfmpegAvailable()) {
    LogDebug(logger,
             "No SVG-capable fallback found; falling through to ffmpeg (will likely fail).");
    return SvgConverterMode::kFfmpeg;
  }
  throw InvalidOperationError(
      "No SVG-to-PNG converter available. Install ffmpeg (with librsvg) and ensure it is on "
      "PATH, rsvg-convert ('librsvg2-bin' / 'brew install librsvg'), or build with the bundled "
      "rastrel native runtime.");
}

SvgConverterMode SvgConverter::ResolvePreConversionConverter(SvgConverterMode mode) {
  // Modes other than ffmpeg pass through without a check that they are available.
  if (mode != SvgConverterMode::kFfmpeg) return mode;
  if (FfmpegSupportsSvg()) return SvgConverterMode::kFfmpeg;
  if (IsRastrelAvailable()) return SvgConverterMode::kRastrel;
  if (IsRsvgConvertAvailable()) return SvgConverterMode::kRsvgConvert;
  throw InvalidOperationError(
      "ffmpeg cannot decode SVG (librsvg input device not enabled) and no fallback converter "
      "(rsvg-convert, bundled rastrel) is available. Install librsvg for ffmpeg, rsvg-convert "
      "('librsvg2-bin' on Debian/Ubuntu or 'librsvg' via Homebrew), or use a build with the "
      "bundled rastrel native runtime.");
}

SvgConverterMode SvgConverter::ResolveInMemoryPngConverter(SvgConverterMode mode) {
  // ffmpeg is replaced even when it can read SVG, so it is never the result.
  if (mode != SvgConverterMode::kFfmpeg) return mode;
  if (IsRastrelAvailable()) return SvgConverterMode::kRastrel;
  if (IsRsvgConvertAvailable()) return SvgConverterMode::kRsvgConvert;
  throw InvalidOperationError(
      "In-memory video rendering requires rastrel or rsvg-convert. Install 'librsvg2-bin' "
      "(Debian/Ubuntu) or 'librsvg' (Homebrew).");
}

void SvgConverter::VerifyConversionPipeline(SvgConverterMode mode, bool needs_ffmpeg,
                                            spdlog::logger* logger) {
  const bool ffmpeg_available = IsFfmpegAvailable();
  // The returned mode is dropped; the call is made for the exceptions it raises.
  ResolvePreConversionConverter(ResolveConverter(mode, ffmpeg_available, logger));
  // Separate from the choice above: rastrel may draw the PNG while the output format still needs
  // ffmpeg.
  if (needs_ffmpeg && !IsFfmpegAvailable()) {
    throw InvalidOperationError(
        "ffmpeg is required for the requested output format but was not found. Install ffmpeg "
        "and ensure it is on PATH.");
  }
}

}  // namespace scrivette::convert
