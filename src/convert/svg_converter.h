// Raster and video conversion: finds and probes ffmpeg and rsvg-convert,
// picks the SVG-to-PNG converter (the rasterizer library, rsvg-convert or an
// SVG-decoding ffmpeg), turns one SVG into an image and frame sequences into
// video.
//
// The operations block the calling thread until their work is done and take
// a stop token: a stop kills the external tool with its whole process group
// and ends the operation with OperationCanceled. Failures the user can act on
// are InvalidOperationError with a fixed message; an error caused by another
// carries it as a nested exception (see InnerError).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/progress.h"
#include "platform/process.h"

namespace spdlog {
class logger;
}

namespace scrivette::convert {

// The converter a user asks for with --svg-converter.
enum class SvgConverterMode : int32_t {
  kAuto = 0,
  kFfmpeg = 1,
  kRsvgConvert = 2,
  kRastrel = 3,
};

// "Auto", "Ffmpeg", "RsvgConvert", "Rastrel"; other values as their number.
std::string SvgConverterModeName(SvgConverterMode mode);

// Which of the two MP4 encoders an ffmpeg executable offers.
struct VideoCodecAvailability {
  bool libx264 = false;
  bool mpeg4 = false;
  bool operator==(const VideoCodecAvailability&) const = default;
};

struct VideoCodecAvailabilityHash {
  size_t operator()(const VideoCodecAvailability& v) const {
    return (v.libx264 ? 1u : 0u) | (v.mpeg4 ? 2u : 0u);
  }
};

// The pixel size a conversion asks its tool for, after the raster limit.
struct FittedSize {
  std::optional<double> width;
  std::optional<double> height;
  // Set when the request was reduced: the line that tells the user so.
  std::optional<std::string> notice;
};

// One SVG text per video frame, pulled in order. A frame that did not change
// may be handed as the same object again, which saves its render. Null ends
// the sequence.
using SvgFrameSource = std::function<std::shared_ptr<const std::string>()>;

// A frame source over a prepared list.
SvgFrameSource SvgFramesFromList(std::vector<std::shared_ptr<const std::string>> frames);

class SvgConverter {
 public:
  SvgConverter() = delete;

  // --- Tool discovery ---------------------------------------------------

  // Stores the ffmpeg path later lookups prefer; empty clears it.
  static void SetFfmpegPath(std::string_view path);
  // Once-evaluated facts: probed at the first read, kept for the process.
  static bool IsFfmpegAvailable();
  static bool IsRsvgConvertAvailable();
  static bool FfmpegSupportsSvg();
  static bool IsRastrelAvailable();

  static std::string FindRsvgConvertExecutable();
  static std::string FindFfmpegForDetection();
  static std::string ResolveFfmpegExecutable(std::string_view ffmpeg_path);
  // A name with '/' is a path that must be a regular executable file (its
  // full path is returned); a bare name is looked up on PATH only, never in
  // the current directory. Empty when nothing is found.
  static std::string FindExecutable(std::string_view name);

  // Runs ffmpeg once on a 1x1 SVG; true when it writes the PNG.
  static bool CheckFfmpegSvgSupport();
  static VideoCodecAvailability DetectFfmpegVideoCodecs(const std::string& ffmpeg_path);
  // Reads the output of "ffmpeg -encoders".
  static VideoCodecAvailability ParseEncoderList(std::string_view encoders_output);
  // "h.264", "mpeg4" or none.
  static std::optional<std::string> GetMp4CodecForStatus(std::string_view ffmpeg_path);
  // "libx264" or "mpeg4" for an .mp4 output, none for other containers.
  static std::optional<std::string> SelectVideoCodec(std::string_view output_path,
                                                     std::string_view ffmpeg_path);

  // --- Rasterizer library ----------------------------------------------

  static bool DetectRastrel();
  // Starts loading the library on a thread of its own: the availability
  // fact, evaluated later, then waits only for what is left of the load.
  static void StartLoadingRastrelAsync();
  static bool IsRastrelLoadFailure(const std::exception& error);
  // Rounds half away from zero and saturates to 32 bits; NaN becomes 0.
  static std::optional<int32_t> ToNativePixels(std::optional<double> size);
  // The native render step: PNG bytes of the SVG text.
  static std::string RenderWithRastrel(std::string_view svg, std::optional<double> width,
                                       std::optional<double> height, std::stop_token stop);

  // --- Converter choice ------------------------------------------------

  static SvgConverterMode ResolveConverter(SvgConverterMode requested, bool ffmpeg_available,
                                           spdlog::logger* logger);
  static SvgConverterMode ResolvePreConversionConverter(SvgConverterMode mode);
  static SvgConverterMode ResolveInMemoryPngConverter(SvgConverterMode mode);
  // Checks before recording that the output's whole route can run.
  static void VerifyConversionPipeline(SvgConverterMode mode, bool needs_ffmpeg,
                                       spdlog::logger* logger);

  // --- Images ------------------------------------------------------------

  // Writes the image in the format of the output's extension: PNG directly,
  // anything else from an intermediate PNG through ffmpeg.
  static void ConvertSvgToImage(const std::string& svg_path, const std::string& output_path,
                                SvgConverterMode converter, std::string_view ffmpeg_path,
                                std::optional<double> width, std::optional<double> height,
                                spdlog::logger* logger, IProgressReporter* progress,
                                std::stop_token stop);
  // Whether ConvertSvgTextToImage can make images with this converter: the
  // rasterizer library draws SVG text held in memory, the external tools
  // read a file.
  static bool ConvertsSvgText(SvgConverterMode converter);
  // ConvertSvgToImage for SVG text held in memory, with no SVG file written
  // or read; only for a converter ConvertsSvgText accepts.
  static void ConvertSvgTextToImage(std::string_view svg, const std::string& output_path,
                                    SvgConverterMode converter, std::string_view ffmpeg_path,
                                    std::optional<double> width, std::optional<double> height,
                                    spdlog::logger* logger, IProgressReporter* progress,
                                    std::stop_token stop);
  static void ConvertSvgToPng(const std::string& svg_path, const std::string& png_path,
                              SvgConverterMode converter, std::optional<double> width,
                              std::optional<double> height, spdlog::logger* logger,
                              std::stop_token stop);
  static void ConvertSvgToPngViaRsvg(const std::string& svg_path, const std::string& png_path,
                                     std::optional<double> width, std::optional<double> height,
                                     spdlog::logger* logger, std::stop_token stop);
  static void ConvertSvgToPngViaRastrel(const std::string& svg_path, const std::string& png_path,
                                        std::optional<double> width, std::optional<double> height,
                                        spdlog::logger* logger, std::stop_token stop);
  // PNG bytes of SVG text, in memory.
  static std::string RenderSvgToPng(std::string_view svg, SvgConverterMode converter,
                                    std::optional<double> width, std::optional<double> height,
                                    spdlog::logger* logger, std::stop_token stop);
  static void EnsureDirectoryFor(const std::string& path);

  // The largest side of a raster the rasterizer makes (16384 x 16384 x 4
  // bytes is 1 GiB).
  static constexpr double kMaxRasterSide = 16384;
  // The width and height of the document's root element in pixels (a plain
  // number or "px"; the view box when they are absent); none when the text
  // does not say.
  static std::optional<std::pair<double, double>> ReadSvgDocumentSize(std::string_view svg);
  // The size to ask for: a request whose picture would have a side above
  // kMaxRasterSide is reduced by one factor on both sides, so that the
  // picture keeps its aspect, and both sides are then given; otherwise the
  // request as it is. `svg` is the document (its start is enough).
  static FittedSize FitRequestedSize(std::string_view svg, std::optional<double> width,
                                     std::optional<double> height);
  // Whole pixels, halves away from zero: 99.5 -> "100", -0.5 -> "-1".
  static std::string FormatPx(double value);

  // --- ffmpeg ------------------------------------------------------------

  static platform::ProcessOptions CreateFfmpegStartInfo(std::string_view ffmpeg_path,
                                                        const std::vector<std::string>& args);
  static void RunFfmpeg(std::string_view ffmpeg_path, const std::vector<std::string>& args,
                        spdlog::logger* logger, std::stop_token stop);
  // "\nffmpeg stderr:\n" and the last 2000 UTF-16 units of the trimmed text;
  // empty for blank text.
  static std::string FormatFfmpegError(std::string_view stderr_text);

  // --- Video ---------------------------------------------------------------

  // Encodes the numbered frame-NNNN.svg files of a directory.
  static void ConvertFramesToVideo(const std::string& frames_directory, double fps,
                                   const std::string& output_path, SvgConverterMode converter,
                                   std::string_view ffmpeg_path, std::optional<double> width,
                                   std::optional<double> height, spdlog::logger* logger,
                                   IProgressReporter* progress, std::stop_token stop);
  // Removes frame-*.svg and frame-*.png files of a frames directory so that
  // a new run's numbered sequence is not extended by an older, longer one.
  static void ClearStaleFrameFiles(const std::string& frames_directory);

  static std::vector<std::string> CreateInMemoryVideoFfmpegArgs(
      double fps, const std::string& output_path, const std::optional<std::string>& codec);
  // Renders each frame to PNG in memory and pipes the PNGs, in order, to one
  // ffmpeg process.
  static void ConvertSvgFramesToVideo(const SvgFrameSource& frames, double fps,
                                      const std::string& output_path, SvgConverterMode converter,
                                      std::string_view ffmpeg_path, std::optional<double> width,
                                      std::optional<double> height, spdlog::logger* logger,
                                      IProgressReporter* progress, std::stop_token stop);
  // Frame renders outstanding at once: min(max(processor_count, 1), 8).
  static int RenderWindowFor(unsigned processor_count);
  // Parallel frame-file conversions: min(processor_count, 8), at least 1.
  static int PreConversionParallelismFor(unsigned processor_count);

  // --- Tests ---------------------------------------------------------------

  // Drops every kept fact, probe and the ffmpeg override.
  static void ResetForTesting();
  struct EvaluatedFacts {
    bool ffmpeg_available = false;
    bool rsvg_convert_available = false;
    bool ffmpeg_supports_svg = false;
    bool rastrel_available = false;
  };
  static EvaluatedFacts EvaluatedFactsForTesting();
};

}  // namespace scrivette::convert
