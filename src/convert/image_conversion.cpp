/*
 * Converts SVG files or SVG text to PNG and other image formats with rastrel, rsvg-convert or
 * ffmpeg. Unless ffmpeg reads the SVG itself, both image entry points meet in ConvertThroughPng,
 * which fits the size to the raster limit, has a callback draw a PNG and, for other formats,
 * passes a temporary PNG to ffmpeg. Outputs written by a tool go through a ToolOutputFile that is
 * committed only after the tool succeeded. RenderSvgToPng stands apart: it returns the PNG bytes
 * and applies no size limit of its own.
 */
#include <signal.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#include "common/errors.h"
#include "common/ids.h"
#include "common/numbers.h"
#include "common/text.h"
#include "convert/convert_internal.h"
#include "convert/svg_converter.h"
#include "platform/file_output.h"
#include "platform/paths.h"

namespace scrivette::convert {
namespace {

namespace fs = std::filesystem;
using internal::LogDebug;
using internal::Report;

constexpr const char* kRsvgStartFailure =
    "Failed to start rsvg-convert. Install 'librsvg2-bin' (Debian/Ubuntu) or 'librsvg' "
    "(Homebrew).";

// A side that is not given adds no option, which leaves it to rsvg-convert to work out.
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
  // rfind with position 0 can only match at the very start, so this is a prefix test that does not
  // search the whole file.
  auto starts = [&bytes](std::string_view bom) { return bytes.rfind(bom, 0) == 0; };
  if (starts("\xEF\xBB\xBF")) return bytes.substr(3);
  const bool little = starts("\xFF\xFE");
  if (!little && !starts("\xFE\xFF")) return bytes;
  std::string out;
  char32_t pending_high = 0;
  // Starts behind the two-byte mark; the i + 1 bound leaves out an odd last byte.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const char32_t unit = little ? (b1 << 8 | b0) : (b0 << 8 | b1);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // Two high surrogates in a row: the first has lost its partner and is replaced, the second
      // starts waiting.
      if (pending_high) text::AppendUtf8(out, text::kReplacementChar);
      pending_high = unit;
      continue;
    }
    // A low surrogate with nothing pending does not enter here; it falls through to the plain
    // append at the end of the loop, where AppendUtf8 turns a surrogate into U+FFFD.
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

}  // namespace

namespace internal {

std::string ReadSvgHead(const std::string& path) {
  // The root element's attributes come first; scrivette's fit in far less.
  constexpr size_t kHeadBytes = 8192;
  std::ifstream in(path, std::ios::binary);
  std::string head(kHeadBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Cuts the buffer to what was really read: a 300-byte file gives 300 bytes, and a file that
  // could not be opened gives an empty string.
  head.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
  return head;
}

FittedSize FitAndReport(std::string_view svg, std::optional<double> width,
                        std::optional<double> height, spdlog::logger* logger,
                        IProgressReporter* progress, std::stop_token stop) {
  // The notice is set only when the size was reduced, so it also serves as the sign that there is
  // something to tell. Reporting may raise OperationCanceled if a stop was requested.
  FittedSize fitted = SvgConverter::FitRequestedSize(svg, width, height);
  if (fitted.notice) {
    LogDebug(logger, *fitted.notice);
    Report(progress, *fitted.notice, stop);
  }
  return fitted;
}

}  // namespace internal

namespace {

// Deletes the intermediate PNG on every way out of the conversion.
class TempPngGuard {
 public:
  TempPngGuard(std::string path, spdlog::logger* logger)
      : path_(std::move(path)), logger_(logger) {}
  ~TempPngGuard() {
    // An empty path means there is nothing to clean up: the PNG is then the output itself and must
    // stay.
    if (path_.empty()) return;
    // The error_code overloads keep file system failures from throwing out of a destructor that
    // may run while another exception is under way.
    std::error_code ec;
    if (!fs::exists(path_, ec)) return;
    if (!fs::remove(path_, ec) && ec) {
      // Never thrown; it only gives the logging overload an exception to print.
      const IoError error(ec.message());
      LogDebug(logger_, "Failed to delete temp PNG " + path_ + ": " + ec.message(), error);
    }
  }

 private:
  std::string path_;
  spdlog::logger* logger_;
};

}  // namespace

// Finds the size by searching the text of the first <svg tag, not by parsing XML. Width and height
// win if both are usable; otherwise the viewBox supplies what is missing. The result is empty if
// the tag is absent or not closed within the given text, as can happen with a head cut short, or
// if neither source gives two positive sides.
std::optional<std::pair<double, double>> SvgConverter::ReadSvgDocumentSize(std::string_view svg) {
  size_t start = svg.find("<svg");
  if (start == std::string_view::npos) return std::nullopt;
  const size_t end = svg.find('>', start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view tag = svg.substr(start, end - start);
  auto attribute = [&tag](std::string_view name) -> std::optional<std::string_view> {
    for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
      // Index at - 1 is valid because the tag begins with "<svg", so no name searched for here can
      // match at 0. Asking for white space before it keeps "stroke-width" from passing as "width".
      const char before = tag[at - 1];
      if (before != ' ' && before != '\t' && before != '\n' && before != '\r') continue;
      size_t value = at + name.size();
      // Only name="value" is recognised, in double quotes and without spaces around the equals
      // sign; other matches are passed over.
      if (tag.substr(value, 2) != "=\"") continue;
      value += 2;
      const size_t close = tag.find('"', value);
      if (close == std::string_view::npos) return std::nullopt;
      return tag.substr(value, close - value);
    }
    return std::nullopt;
  };
  auto pixels = [](std::optional<std::string_view> text) -> std::optional<double> {
    if (!text) return std::nullopt;
    std::string_view value = text::Trim(*text);
    if (value.ends_with("px")) value.remove_suffix(2);
    double number = 0;
    // Written as !(number > 0) so that NaN is refused along with zero and negative values.
    if (!numbers::TryParseDouble(value, number) || !(number > 0) || !std::isfinite(number)) {
      return std::nullopt;
    }
    return number;
  };
  const std::optional<double> width = pixels(attribute("width"));
  const std::optional<double> height = pixels(attribute("height"));
  if (width && height) return std::pair{*width, *height};
  if (const auto box = attribute("viewBox")) {
    std::vector<double> numbers;
    std::string item;
    // The added space ends the last number, which would otherwise stay in item. "0 0 800 600"
    // gives four entries; an empty item between a comma and a space is skipped.
    for (const char c : std::string(*box) + " ") {
      if (c == ' ' || c == ',') {
        double number = 0;
        if (!item.empty() && numbers::TryParseDouble(item, number)) numbers.push_back(number);
        item.clear();
      } else {
        item.push_back(c);
      }
    }
    if (numbers.size() == 4 && numbers[2] > 0 && numbers[3] > 0) {
      // One known side is completed from the viewBox aspect: width 400 with "0 0 800 600" gives
      // 400 * 600 / 800 = 300.
      if (width) return std::pair{*width, *width * numbers[3] / numbers[2]};
      if (height) return std::pair{*height * numbers[2] / numbers[3], *height};
      return std::pair{numbers[2], numbers[3]};
    }
  }
  return std::nullopt;
}

// Shrinks a request whose longer side exceeds kMaxRasterSide, scaling both sides by the same
// factor. A request without any side, or within the limit, comes back as it was, with a missing
// side still missing and no notice.
FittedSize SvgConverter::FitRequestedSize(std::string_view svg, std::optional<double> width,
                                          std::optional<double> height) {
  FittedSize fitted{width, height, std::nullopt};
  if (!width && !height) return fitted;
  // The picture's size as the tools work it out: a missing side follows
  // from the document's aspect.
  double w = width.value_or(0);
  // 0 stands for an unknown side from here on; it stays 0 if the document's size cannot be read.
  double h = height.value_or(0);
  if (!width || !height) {
    const auto document = ReadSvgDocumentSize(svg);
    if (document) {
      // For a document of 800x600, a height of 300 gives w = 300 * 800 / 600 = 400. The derived
      // side counts too, since it may be the one above the limit.
      if (!width) w = h * document->first / document->second;
      if (!height) h = w * document->second / document->first;
    }
  }
  const double largest = std::max(w, h);
  if (!(largest > kMaxRasterSide)) return fitted;
  // If the limit were 1000, a request of 4000x2 would give a scale of 0.25 and end as 1000x1: the
  // short side comes to 0.5, is floored to 0 and raised to 1.
  const double scale = kMaxRasterSide / largest;
  auto side = [&](double value) -> std::optional<double> {
    if (!(value > 0)) return std::nullopt;  // unknown: the tool derives it
    // Rounding down keeps a side from ending above its scaled value, and the minimum of 1 keeps a
    // very thin picture from losing a side.
    return std::max(1.0, numbers::Floor(value * scale));
  };
  fitted.width = side(w);
  fitted.height = side(h);
  // An unknown side is shown as "*" in the notice, before and after the reduction.
  auto shown = [](double value) { return value > 0 ? FormatPx(value) : std::string("*"); };
  auto shown_fitted = [](std::optional<double> value) {
    return value ? FormatPx(*value) : std::string("*");
  };
  fitted.notice = "Requested size " + shown(w) + "x" + shown(h) + " is larger than the " +
                  FormatPx(kMaxRasterSide) + "-pixel limit; the size was reduced to " +
                  shown_fitted(fitted.width) + "x" + shown_fitted(fitted.height) +
                  ", keeping the aspect ratio.";
  return fitted;
}

std::string SvgConverter::FormatPx(double value) {
  // Whole pixels without a decimal part: 99.5 becomes "100".
  return numbers::FormatMaxDecimals(numbers::RoundHalfAwayFromZero(value), 0);
}

void SvgConverter::EnsureDirectoryFor(const std::string& path) {
  std::error_code ec;
  // Made absolute first so that a bare name such as "out.png" has the working directory as its
  // parent.
  fs::path full = fs::absolute(path, ec);
  if (ec) throw IoError("Could not resolve the path " + path + ": " + ec.message());
  const fs::path directory = full.parent_path();
  if (text::IsBlank(directory.string())) return;
  // A directory that exists already is no error here, so calling this again for the same path does
  // no harm.
  fs::create_directories(directory, ec);
  if (ec) {
    throw IoError("Could not create the directory " + directory.string() + ": " + ec.message());
  }
}

namespace {

// Draws the PNG of the document at `png_path`, sized as given.
using PngDrawing = std::function<void(const std::string& png_path, std::optional<double> width,
                                      std::optional<double> height)>;

// The conversion once the document is drawn as a PNG: the output itself,
// or a temporary PNG that ffmpeg turns into the output's format.
// `svg_head` is the start of the document, which holds its size.
void ConvertThroughPng(std::string_view svg_head, const std::string& output_path,
                       std::string_view ffmpeg_path, std::optional<double> width,
                       std::optional<double> height, spdlog::logger* logger,
                       IProgressReporter* progress, std::stop_token stop,
                       const PngDrawing& draw_png) {
  std::string extension = internal::Extension(output_path);
  while (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  // Compared in lower case, so "out.PNG" is also written directly, without ffmpeg.
  const bool is_png = text::AsciiLower(extension) == "png";
  // The fresh id in the name keeps conversions running side by side from sharing a temporary file.
  const std::string png_target =
      is_png ? output_path : (platform::TempDirectory() / ("scv-" + NewHexId() + ".png")).string();
  // Set up before drawing so that a half-written PNG is removed too if drawing, ffmpeg or a stop
  // raises. For PNG output the empty path switches it off.
  TempPngGuard cleanup(is_png ? std::string() : png_target, logger);

  Report(progress, "Converting SVG to PNG...", stop);
  // A reduction is worked out before drawing, so the callback gets sizes already fitted and ffmpeg
  // later keeps the PNG's size.
  const FittedSize size =
      internal::FitAndReport(svg_head, width, height, logger, progress, stop);
  draw_png(png_target, size.width, size.height);
  if (is_png) {
    LogDebug(logger, "PNG written via fallback converter: " + output_path);
    // Reported with an empty stop token: the output is finished, and a late stop must not turn
    // success into a cancellation.
    Report(progress, "PNG conversion completed.", {});
    return;
  }
  Report(progress, "Converting PNG to final format...", stop);
  // ffmpeg writes to output.path(), not to the target. If RunFfmpeg throws, Commit is never
  // reached.
  platform::ToolOutputFile output(output_path);
  // -y lets ffmpeg overwrite an existing file instead of asking; -frames:v 1 with -update 1 writes
  // one single image to a name without a number pattern.
  SvgConverter::RunFfmpeg(
      ffmpeg_path, {"-y", "-i", png_target, "-frames:v", "1", "-update", "1", output.path()},
      logger, stop);
  output.Commit();
  Report(progress, "Image conversion completed.", {});
}

}  // namespace

void SvgConverter::ConvertSvgToImage(const std::string& svg_path, const std::string& output_path,
                                     SvgConverterMode converter, std::string_view ffmpeg_path,
                                     std::optional<double> width, std::optional<double> height,
                                     spdlog::logger* logger, IProgressReporter* progress,
                                     std::stop_token stop) {
  // May differ from the requested mode: an ffmpeg without SVG support is replaced by rastrel or
  // rsvg-convert, or an error is raised before any output is touched.
  const SvgConverterMode route = ResolvePreConversionConverter(converter);

  if (route == SvgConverterMode::kFfmpeg) {
    // ffmpeg renders at the document's own size: width and height do not apply.
    Report(progress, "Converting SVG to image...", stop);
    platform::ToolOutputFile output(output_path);
    RunFfmpeg(ffmpeg_path, {"-y", "-i", svg_path, "-frames:v", "1", "-update", "1", output.path()},
              logger, stop);
    output.Commit();
    Report(progress, "Image conversion completed.", {});
    return;
  }

  // The head serves only to work out the size; the drawing step reads the whole file itself
  // through svg_path.
  ConvertThroughPng(internal::ReadSvgHead(svg_path), output_path, ffmpeg_path, width, height,
                    logger, progress, stop,
                    [&](const std::string& png_path, std::optional<double> fitted_width,
                        std::optional<double> fitted_height) {
                      // Passes the resolved route, not the caller's converter: ConvertSvgToPng
                      // refuses ffmpeg. Capturing by reference is sound because the callback is
                      // used only before ConvertThroughPng returns.
                      ConvertSvgToPng(svg_path, png_path, route, fitted_width, fitted_height,
                                      logger, stop);
                    });
}

bool SvgConverter::ConvertsSvgText(SvgConverterMode converter) {
  // Resolves the mode just as the file route does, so ffmpeg counts as able if it would be
  // replaced by rastrel. Like that route, it raises when no converter is left.
  return ResolvePreConversionConverter(converter) == SvgConverterMode::kRastrel;
}

void SvgConverter::ConvertSvgTextToImage(std::string_view svg, const std::string& output_path,
                                         SvgConverterMode converter,
                                         std::string_view ffmpeg_path,
                                         std::optional<double> width,
                                         std::optional<double> height, spdlog::logger* logger,
                                         IProgressReporter* progress, std::stop_token stop) {
  // Text has no file to hand to a tool, so only the rastrel route is open; callers can ask
  // ConvertsSvgText first and write a file when it says no.
  if (!ConvertsSvgText(converter)) {
    throw InvalidOperationError("Converter " + SvgConverterModeName(converter) +
                                " cannot draw SVG text without a file.");
  }
  ConvertThroughPng(svg, output_path, ffmpeg_path, width, height, logger, progress, stop,
                    [&](const std::string& png_path, std::optional<double> fitted_width,
                        std::optional<double> fitted_height) {
                      EnsureDirectoryFor(png_path);
                      LogDebug(logger, "Rendering SVG (" + std::to_string(text::Utf16Length(svg)) +
                                           " chars) via bundled rastrel \u2192 " + png_path);
                      const std::string png =
                          RenderWithRastrel(svg, fitted_width, fitted_height, stop);
                      // Checked again after rendering so that a stop which came meanwhile leaves
                      // no file behind.
                      if (stop.stop_requested()) throw OperationCanceled();
                      platform::WriteFileAtomic(png_path, png);
                    });
}

// Writes a PNG with one of the two direct converters. The mode must be resolved already: ffmpeg
// and any other value end in the exception, though the target's directory has been created by
// then.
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
  // Looked up before the output file is set up, so a failing search leaves no temporary output to
  // deal with.
  const std::string executable = FindRsvgConvertExecutable();
  // rsvg-convert empties its output before it knows whether it can draw:
  // it writes a temporary file that replaces the target only on success.
  platform::ToolOutputFile output(png_path);
  std::vector<std::string> args = RsvgSizeArgs(width, height);
  // Options come first, then the input; -o sends the picture to the temporary path rather than to
  // standard output.
  args.push_back(svg_path);
  args.push_back("-o");
  args.push_back(output.path());
  LogDebug(logger, "Running rsvg-convert: " + executable + " " + internal::JoinArgs(args));

  platform::ProcessOptions options;
  options.file = executable;
  options.args = std::move(args);
  // Neither output is captured, which is why the failure message below holds only the exit code,
  // unlike the one in RenderSvgToPng.
  options.capture_stdout = false;
  options.capture_stderr = false;
  auto process = internal::StartTool(options, kRsvgStartFailure);
  const int code = internal::WaitObservingStop(*process, stop);
  // Throwing here skips Commit, so a failed run does not replace an existing target.
  if (code != 0) {
    throw InvalidOperationError("rsvg-convert exited with code " + std::to_string(code) + ".");
  }
  output.Commit();
}

void SvgConverter::ConvertSvgToPngViaRastrel(const std::string& svg_path,
                                             const std::string& png_path,
                                             std::optional<double> width,
                                             std::optional<double> height, spdlog::logger* logger,
                                             std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCanceled();
  // rastrel is given text, not a path, so the file is loaded whole and its byte-order mark dealt
  // with here.
  const std::string svg = DecodeSvgFile(platform::ReadFile(svg_path));
  LogDebug(logger, "Rendering SVG (" + std::to_string(text::Utf16Length(svg)) +
                       " chars) via bundled rastrel \u2192 " + png_path);
  const std::string png = RenderWithRastrel(svg, width, height, stop);
  if (stop.stop_requested()) throw OperationCanceled();
  // ConvertSvgToPng has done this already; a direct call to this method gets its directory here.
  EnsureDirectoryFor(png_path);
  platform::WriteFileAtomic(png_path, png);
}

// Returns the PNG as bytes, drawn by rastrel in the process or by rsvg-convert through pipes.
// Modes other than these two are refused, so ffmpeg has to go through ResolveInMemoryPngConverter
// beforehand.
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
  // With no input file and no -o among the arguments, rsvg-convert reads the SVG from standard
  // input and writes the PNG to standard output.
  options.pipe_stdin = true;
  LogDebug(logger, "Rendering in-memory SVG (" + std::to_string(text::Utf16Length(svg)) +
                       " chars) via rsvg-convert.");
  auto process = internal::StartTool(options, kRsvgStartFailure);

  // The runner drains both outputs while the text is written, so the tool
  // never blocks on a full pipe.
  bool written;
  {
    // Covers the time spent writing, when WaitObservingStop is not yet watching: killing the tool
    // ends a write that would otherwise go on waiting. The block ends before the wait below, which
    // registers its own callback.
    std::stop_callback kill(stop, [&process] { process->KillGroup(SIGKILL); });
    written = process->WriteStdin(svg);
    // Closing the pipe marks the end of the SVG; without it the tool would go on waiting for input
    // and the wait below would not end.
    process->CloseStdin();
  }
  const int code = internal::WaitObservingStop(*process, stop);
  // Checked before the write result: a tool that rejects the SVG may close its input early, and
  // its exit code and stderr tell more than the failed write.
  if (code != 0) {
    std::string message = "rsvg-convert exited with code " + std::to_string(code) + ". " +
                          text::SanitizeUtf8(process->StderrText());
    // Drops the line end of the tool's message, or the space after the full stop if stderr was
    // empty. The cast is needed because isspace is undefined for negative char values.
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) {
      message.pop_back();
    }
    throw InvalidOperationError(message);
  }
  // Exit code 0 is not enough: if the SVG did not go through whole, the picture may be drawn from
  // part of it and is not returned.
  if (!written) throw IoError("rsvg-convert closed its input before the SVG was written.");
  return process->StdoutText();
}

}  // namespace scrivette::convert
