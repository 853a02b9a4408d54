/*
 * Runs ffmpeg to its end and turns a non-zero exit into an error that quotes the last part of its
 * stderr. RunFfmpeg builds the process options, starts the tool and waits under the stop token; a
 * stop raises OperationCanceled before the exit code is looked at.
 */
#include "common/errors.h"
#include "common/text.h"
#include "convert/convert_internal.h"
#include "convert/svg_converter.h"

namespace scrivette::convert {

namespace {
constexpr size_t kStderrTailUnits = 2000;
}  // namespace

platform::ProcessOptions SvgConverter::CreateFfmpegStartInfo(std::string_view ffmpeg_path,
                                                             const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  options.file = std::string(ffmpeg_path);
  options.args = args;
  options.pipe_stdin = false;
  options.capture_stdout = true;
  options.capture_stderr = true;
  return options;
}

std::string SvgConverter::FormatFfmpegError(std::string_view stderr_text) {
  // Blank stderr adds nothing to the message, not even the heading.
  if (text::IsBlank(stderr_text)) return {};
  // The trimmed view below points into this string, so it must live until the result is built.
  std::string clean = text::SanitizeUtf8(stderr_text);
  std::string_view tail = text::Trim(clean);
  const size_t units = text::Utf16Length(tail);
  if (units > kStderrTailUnits) {
    // Keeps the last 2000 units: with 2500 in all, the first 500 are skipped.
    size_t offset = text::ByteOffsetOfUtf16(tail, units - kStderrTailUnits);
    // Never start inside a code point: skip to the next one instead.
    if (text::Utf16Length(tail.substr(offset)) > kStderrTailUnits) {
      // The cut fell on a surrogate pair, so 2001 units remain; dropping that whole code point
      // leaves 1999.
      size_t pos = offset;
      char32_t cp;
      text::NextCodePoint(tail, pos, cp);
      offset = pos;
    }
    tail.remove_prefix(offset);
  }
  return "\nffmpeg stderr:\n" + std::string(tail);
}

void SvgConverter::RunFfmpeg(std::string_view ffmpeg_path, const std::vector<std::string>& args,
                             spdlog::logger* logger, std::stop_token stop) {
  internal::LogDebug(
      logger, "Running ffmpeg: " + std::string(ffmpeg_path) + " " + internal::JoinArgs(args));
  auto process = internal::StartTool(
      CreateFfmpegStartInfo(ffmpeg_path, args),
      "Failed to start ffmpeg. Please ensure ffmpeg is installed (bundled with the application "
      "or available in PATH).");
  const int code = internal::WaitObservingStop(*process, stop);
  if (code != 0) {
    throw InvalidOperationError(
        "ffmpeg exited with code " + std::to_string(code) +
        ". Ensure ffmpeg supports the requested output format (SVG input requires the librsvg "
        "input device)." +
        FormatFfmpegError(process->StderrText()));
  }
  internal::LogDebug(logger, "ffmpeg completed successfully.");
}

}  // namespace scrivette::convert
