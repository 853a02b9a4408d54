#include <signal.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "common/errors.h"
#include "common/ids.h"
#include "common/numbers.h"
#include "common/text.h"
#include "convert/convert_internal.h"
#include "convert/svg_converter.h"
#include "platform/paths.h"

namespace scrivette::convert {
namespace {

namespace fs = std::filesystem;
using internal::LogDebug;
using internal::Report;

constexpr const char* kRsvgStartFailure =
    "Failed to start rsvg-convert. Install 'librsvg2-bin' (Debian/Ubuntu) or 'librsvg' "
    "(Homebrew).";

std::vector<std::string> RsvgSizeArgs(std::optional<double> width, std::optional<double> height) {
  std::vector<std::string> args;
  if (width) {
    args.push_back("-w");
    args.push_back(SvgConverter::FormatPx(*width));
  }
  if (height) {
    args.push_back("-h");
    args.push_back(SvgConverter::FormatPx(*height));
  }
  return args;
}

// SVG files are UTF-8; a byte-order mark is honoured (UTF-8 dropped, UTF-16
// decoded) so that hand-edited files render too.
std::string DecodeSvgFile(const std::string& bytes) {
  auto starts = [&bytes](std::string_view bom) { return bytes.rfind(bom, 0) == 0; };
  if (starts("\xEF\xBB\xBF")) return bytes.substr(3);
  const bool little = starts("\xFF\xFE");
  if (!little && !starts("\xFE\xFF")) return bytes;
  std::string out;
  char32_t pending_high = 0;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const char32_t unit = little ? (b1 << 8 | b0) : (b0 << 8 | b1);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (pending_high) text::AppendUtf8(out, text::kReplacementChar);
      pending_high = unit;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF && pending_high) {
      text::AppendUtf8(out, 0x10000 + ((pending_high - 0xD800) << 10) + (unit - 0xDC00));
      pending_high = 0;
      continue;
    }
    if (pending_high) text::AppendUtf8(out, text::kReplacementChar);
    pending_high = 0;
    text::AppendUtf8(out, unit);
  }
  if (pending_high) text::AppendUtf8(out, text::kReplacementChar);
  return out;
}

// Deletes the intermediate PNG on every way out of the conversion.
class TempPngGuard {
 public:
  TempPngGuard(std::string path, spdlog::logger* logger)
      : path_(std::move(path)), logger_(logger) {}
  ~TempPngGuard() {
    if (path_.empty()) return;
    std::error_code ec;
    if (!fs::exists(path_, ec)) return;
    if (!fs::remove(path_, ec) && ec) {
      const IoError error(ec.message());
      LogDebug(logger_, "Failed to delete temp PNG " + path_ + ": " + ec.message(), error);
    }
  }

 private:
  std::string path_;
  spdlog::logger* logger_;
};

}  // namespace

std::string SvgConverter::FormatPx(double value) {
  return numbers::FormatMaxDecimals(std::round(value), 0);
}

void SvgConverter::EnsureDirectoryFor(const std::string& path) {
  std::error_code ec;
  fs::path full = fs::absolute(path, ec);
  if (ec) throw IoError("Could not resolve the path " + path + ": " + ec.message());
  const fs::path directory = full.parent_path();
  if (text::IsBlank(directory.string())) return;
  fs::create_directories(directory, ec);
  if (ec) {
    throw IoError("Could not create the directory " + directory.string() + ": " + ec.message());
  }
}

void SvgConverter::ConvertSvgToImage(const std::string& svg_path, const std::string& output_path,
                                     SvgConverterMode converter, std::string_view ffmpeg_path,
                                     std::optional<double> width, std::optional<double> height,
                                     spdlog::logger* logger, IProgressReporter* progress,
                                     std::stop_token stop) {
  std::string extension = internal::Extension(output_path);
  while (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  const bool is_png = text::AsciiLower(extension) == "png";
  const SvgConverterMode route = ResolvePreConversionConverter(converter);

  if (route == SvgConverterMode::kFfmpeg) {
    // ffmpeg renders at the document's own size: width and height do not apply.
    Report(progress, "Converting SVG to image...", stop);
    RunFfmpeg(ffmpeg_path, {"-y", "-i", svg_path, "-frames:v", "1", "-update", "1", output_path},
              logger, stop);
    Report(progress, "Image conversion completed.", {});
    return;
  }

  const std::string png_target =
      is_png ? output_path : (platform::TempDirectory() / ("scv-" + NewHexId() + ".png")).string();
  TempPngGuard cleanup(is_png ? std::string() : png_target, logger);

  Report(progress, "Converting SVG to PNG...", stop);
  ConvertSvgToPng(svg_path, png_target, route, width, height, logger, stop);
  if (is_png) {
    LogDebug(logger, "PNG written via fallback converter: " + output_path);
    Report(progress, "PNG conversion completed.", {});
    return;
  }
  Report(progress, "Converting PNG to final format...", stop);
  RunFfmpeg(ffmpeg_path, {"-y", "-i", png_target, "-frames:v", "1", "-update", "1", output_path},
            logger, stop);
  Report(progress, "Image conversion completed.", {});
}

void SvgConverter::ConvertSvgToPng(const std::string& svg_path, const std::string& png_path,
                                   SvgConverterMode converter, std::optional<double> width,
                                   std::optional<double> height, spdlog::logger* logger,
                                   std::stop_token stop) {
  EnsureDirectoryFor(png_path);
  switch (converter) {
    case SvgConverterMode::kRsvgConvert:
      return ConvertSvgToPngViaRsvg(svg_path, png_path, width, height, logger, stop);
    case SvgConverterMode::kRastrel:
      return ConvertSvgToPngViaRastrel(svg_path, png_path, width, height, logger, stop);
    default:
      throw InvalidOperationError(
          "Converter " + SvgConverterModeName(converter) +
          " cannot directly produce PNG (use ffmpeg for SVG-capable builds).");
  }
}

void SvgConverter::ConvertSvgToPngViaRsvg(const std::string& svg_path, const std::string& png_path,
                                          std::optional<double> width, std::optional<double> height,
                                          spdlog::logger* logger, std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCanceled();
  const std::string executable = FindRsvgConvertExecutable();
  std::vector<std::string> args = RsvgSizeArgs(width, height);
  args.push_back(svg_path);
  args.push_back("-o");
  args.push_back(png_path);
  LogDebug(logger, "Running rsvg-convert: " + executable + " " + internal::JoinArgs(args));

  platform::ProcessOptions options;
  options.file = executable;
  options.args = std::move(args);
  options.capture_stdout = false;
  options.capture_stderr = false;
  auto process = internal::StartTool(options, kRsvgStartFailure);
  const int code = internal::WaitObservingStop(*process, stop);
  if (code != 0) {
    throw InvalidOperationError("rsvg-convert exited with code " + std::to_string(code) + ".");
  }
}

void SvgConverter::ConvertSvgToPngViaRastrel(const std::string& svg_path,
                                             const std::string& png_path,
                                             std::optional<double> width,
                                             std::optional<double> height, spdlog::logger* logger,
                                             std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCanceled();
  const std::string svg = DecodeSvgFile(platform::ReadFile(svg_path));
  LogDebug(logger, "Rendering SVG (" + std::to_string(text::Utf16Length(svg)) +
                       " chars) via bundled rastrel \u2192 " + png_path);
  const std::string png = RenderWithRastrel(svg, width, height, stop);
  if (stop.stop_requested()) throw OperationCanceled();
  EnsureDirectoryFor(png_path);
  platform::WriteFileAtomic(png_path, png);
}

std::string SvgConverter::RenderSvgToPng(std::string_view svg, SvgConverterMode converter,
                                         std::optional<double> width, std::optional<double> height,
                                         spdlog::logger* logger, std::stop_token stop) {
  if (converter == SvgConverterMode::kRastrel) {
    return RenderWithRastrel(svg, width, height, stop);
  }
  if (converter != SvgConverterMode::kRsvgConvert) {
    throw InvalidOperationError("Converter " + SvgConverterModeName(converter) +
                                " cannot directly produce PNG.");
  }
  if (stop.stop_requested()) throw OperationCanceled();
  platform::ProcessOptions options;
  options.file = FindRsvgConvertExecutable();
  options.args = RsvgSizeArgs(width, height);
  options.pipe_stdin = true;
  LogDebug(logger, "Rendering in-memory SVG (" + std::to_string(text::Utf16Length(svg)) +
                       " chars) via rsvg-convert.");
  auto process = internal::StartTool(options, kRsvgStartFailure);

  // The runner drains both outputs while the text is written, so the tool
  // never blocks on a full pipe.
  bool written;
  {
    std::stop_callback kill(stop, [&process] { process->KillGroup(SIGKILL); });
    written = process->WriteStdin(svg);
    process->CloseStdin();
  }
  const int code = internal::WaitObservingStop(*process, stop);
  if (code != 0) {
    std::string message = "rsvg-convert exited with code " + std::to_string(code) + ". " +
                          text::SanitizeUtf8(process->StderrText());
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) {
      message.pop_back();
    }
    throw InvalidOperationError(message);
  }
  if (!written) throw IoError("rsvg-convert closed its input before the SVG was written.");
  return process->StdoutText();
}

}  // namespace scrivette::convert
