/*
 * Finds the ffmpeg and rsvg-convert programs, tests what the found ffmpeg can do, and picks the
 * encoder for mp4 output. Answers live in one process-wide state object as facts whose probes
 * start when they are asked for, not when the state is built. Lookups that take a path go through
 * ResolveFfmpegExecutable, and the result keys a per-executable codec probe. Probes call back into
 * the shared state for the ffmpeg override, so they have to run with the state lock released.
 */
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "common/errors.h"
#include "common/ids.h"
#include "common/text.h"
#include "convert/app_paths.h"
#include "convert/convert_internal.h"
#include "convert/once_fact.h"
#include "convert/rastrel_native.h"
#include "convert/svg_converter.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace scrivette::convert {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFfmpegFileName = "ffmpeg";
constexpr std::string_view kRsvgConvertFileName = "rsvg-convert";

// Process-wide facts, created on first use; creating them runs no probe.
struct ConverterState {
  std::mutex override_mutex;
  std::string ffmpeg_override;

  // This probe reaches State() again through FfmpegOverride. That works because State() has
  // already released its non-recursive mutex by the time Get is called.
  OnceFact<bool> ffmpeg_available{[] { return !SvgConverter::FindFfmpegForDetection().empty(); }};
  OnceFact<bool> rsvg_convert_available{
      [] { return !SvgConverter::FindRsvgConvertExecutable().empty(); }};
  OnceFact<bool> ffmpeg_supports_svg{[] { return SvgConverter::CheckFfmpegSvgSupport(); }};
  OnceFact<bool> rastrel_available{[] { return SvgConverter::DetectRastrel(); }};

  // Guards the map, not the probes in it. Entries are shared pointers so that a probe can be
  // copied out and run after the lock is released.
  std::mutex codec_mutex;
  // Keyed by the executable path in lower case: paths compare ignoring case.
  std::map<std::string, std::shared_ptr<OnceFact<VideoCodecAvailability>>> codec_probes;
};

std::mutex& StateMutex() {
  static std::mutex mutex;
  return mutex;
}

// The caller must hold StateMutex while using the returned reference.
std::shared_ptr<ConverterState>& StateSlot() {
  static std::shared_ptr<ConverterState> state;
  return state;
}

// Returns a copy of the pointer, so a caller keeps its state alive even if ResetForTesting empties
// the slot meanwhile.
std::shared_ptr<ConverterState> State() {
  std::lock_guard lock(StateMutex());
  auto& slot = StateSlot();
  if (!slot) slot = std::make_shared<ConverterState>();
  return slot;
}

std::string FfmpegOverride() {
  auto state = State();
  std::lock_guard lock(state->override_mutex);
  return state->ffmpeg_override;
}

// Asset directories first, then PATH.
std::string FindBundledOrOnPath(std::string_view file_name) {
  for (const auto& directory : AppPaths::GetBundledAssetDirectories()) {
    std::string candidate = (fs::path(directory) / file_name).string();
    if (internal::IsRegularExecutable(candidate)) return candidate;
  }
  return SvgConverter::FindExecutable(file_name);
}

// Finds or creates the probe under the lock, then runs it outside, so a slow ffmpeg does not block
// lookups for other executables. "/opt/FFmpeg" and "/opt/ffmpeg" share one entry, which runs the
// spelling that arrived first.
VideoCodecAvailability CachedCodecs(const std::string& executable) {
  auto state = State();
  std::shared_ptr<OnceFact<VideoCodecAvailability>> probe;
  {
    std::lock_guard lock(state->codec_mutex);
    auto& slot = state->codec_probes[text::AsciiLower(executable)];
    if (!slot) {
      // The path is captured by value because the probe outlives this call's reference parameter.
      slot = std::make_shared<OnceFact<VideoCodecAvailability>>(
          [executable] { return SvgConverter::DetectFfmpegVideoCodecs(executable); });
    }
    probe = slot;
  }
  return probe->Get();
}

bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string SvgConverterModeName(SvgConverterMode mode) {
  switch (mode) {
    case SvgConverterMode::kAuto:
      return "Auto";
    case SvgConverterMode::kFfmpeg:
      return "Ffmpeg";
    case SvgConverterMode::kRsvgConvert:
      return "RsvgConvert";
    case SvgConverterMode::kRastrel:
      return "Rastrel";
  }
  // Reached by a value outside the named enumerators, which is shown as its number.
  return std::to_string(static_cast<int32_t>(mode));
}

// Changes what later searches see but leaves the facts and codec probes in the state alone. An
// empty string or a name without a slash has no effect on FindFfmpegForDetection, which requires a
// slash.
void SvgConverter::SetFfmpegPath(std::string_view path) {
  auto state = State();
  std::lock_guard lock(state->override_mutex);
  state->ffmpeg_override = std::string(path);
}

bool SvgConverter::IsFfmpegAvailable() { return State()->ffmpeg_available.Get(); }
bool SvgConverter::IsRsvgConvertAvailable() { return State()->rsvg_convert_available.Get(); }
bool SvgConverter::FfmpegSupportsSvg() { return State()->ffmpeg_supports_svg.Get(); }
bool SvgConverter::IsRastrelAvailable() { return State()->rastrel_available.Get(); }

// A name containing a slash is treated as a file path, and any other name goes to the platform
// search. An empty result means nothing was found.
std::string SvgConverter::FindExecutable(std::string_view name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (!internal::IsRegularExecutable(path)) return {};
    std::error_code ec;
    // Makes the result independent of later directory changes: from "/work", "bin/../ffmpeg"
    // becomes "/work/ffmpeg". If the current directory cannot be read, the path is returned as
    // given.
    fs::path full = fs::absolute(path, ec);
    return ec ? path : full.lexically_normal().string();
  }
  return platform::FindExecutable(name).value_or(std::string());
}

std::string SvgConverter::FindFfmpegForDetection() {
  // Only an override that names a path is taken as a file; a bare name must
  // not pick up a file from the current directory.
  std::string override_path = FfmpegOverride();
  // An override that fails this test is not an error; the search simply goes on to the asset
  // directories and PATH.
  if (override_path.find('/') != std::string::npos &&
      internal::IsRegularExecutable(override_path)) {
    return override_path;
  }
  return FindBundledOrOnPath(kFfmpegFileName);
}

std::string SvgConverter::FindRsvgConvertExecutable() {
  return FindBundledOrOnPath(kRsvgConvertFileName);
}

// An explicit path that cannot be found gives an empty result. It does not fall back to the
// override or the bundled copy, which are consulted just for an empty argument.
std::string SvgConverter::ResolveFfmpegExecutable(std::string_view ffmpeg_path) {
  if (!ffmpeg_path.empty()) return FindExecutable(ffmpeg_path);
  return FindFfmpegForDetection();
}

// Has ffmpeg convert a one-pixel SVG and requires both exit code 0 and a PNG on disk. Failures
// after the directory is made count as "not supported".
bool SvgConverter::CheckFfmpegSvgSupport() {
  const std::string ffmpeg = FindFfmpegForDetection();
  if (ffmpeg.empty()) return false;

  // Not guarded: failing to make the directory is kept as the fact's error.
  const fs::path directory = platform::TempDirectory() / ("scv-probe-" + NewHexId());
  fs::create_directory(directory);
  const fs::path svg_path = directory / "probe.svg";
  const fs::path png_path = directory / "probe.png";

  bool supported = false;
  try {
    {
      // The inner scope closes the stream, and so flushes it, before ffmpeg opens the file.
      std::ofstream out(svg_path, std::ios::binary | std::ios::trunc);
      out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>";
      if (!out) throw IoError("Could not write the probe SVG.");
    }
    platform::ProcessOptions options;
    options.file = ffmpeg;
    options.args = {"-hide_banner", "-i", svg_path.string(), "-y", "-frames:v", "1",
                    "-update",      "1",  png_path.string()};
    platform::ProcessResult result = platform::RunProcess(options);
    std::error_code ec;
    supported = result.exit_code == 0 && fs::exists(png_path, ec);
  } catch (...) {
    supported = false;
  }

  // Cleanup errors are dropped so that they cannot replace the probe's answer. The files go first
  // because the directory can be removed only when empty.
  std::error_code ignored;
  fs::remove(svg_path, ignored);
  fs::remove(png_path, ignored);
  fs::remove(directory, ignored);  // Not recursive: a stuck file keeps it.
  return supported;
}

// Reads one encoder per line: flags first, then the name. " V....D libx264 H.264" yields "V....D"
// and "libx264" and sets libx264. The name must match exactly, so "libx264rgb" does not count, and
// a legend line such as " V..... = Video" has "=" as its second word and is passed over.
VideoCodecAvailability SvgConverter::ParseEncoderList(std::string_view encoders_output) {
  VideoCodecAvailability codecs;
  size_t start = 0;
  // At start == size one last, empty line is examined; start then becomes size + 1 and the loop
  // ends, so text without a final newline is still read whole.
  while (start <= encoders_output.size()) {
    size_t end = encoders_output.find('\n', start);
    if (end == std::string_view::npos) end = encoders_output.size();
    std::string_view line = encoders_output.substr(start, end - start);
    start = end + 1;

    size_t first = 0;
    while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first]))) ++first;
    line.remove_prefix(first);
    if (line.empty() || line.front() != 'V') continue;

    std::vector<std::string_view> pieces;
    size_t pos = 0;
    // Two words are enough, so the description after the name is not split.
    while (pos < line.size() && pieces.size() < 2) {
      while (pos < line.size() && IsBlankChar(line[pos])) ++pos;
      size_t word_end = pos;
      while (word_end < line.size() && !IsBlankChar(line[word_end])) ++word_end;
      if (word_end > pos) pieces.push_back(line.substr(pos, word_end - pos));
      pos = word_end;
    }
    if (pieces.size() < 2) continue;
    if (pieces[1] == "libx264") {
      codecs.libx264 = true;
    } else if (pieces[1] == "mpeg4") {
      codecs.mpeg4 = true;
    }
  }
  return codecs;
}

// An exception while running ffmpeg yields the default result instead of reaching the caller. The
// exit code is not consulted; the printed list decides.
VideoCodecAvailability SvgConverter::DetectFfmpegVideoCodecs(const std::string& ffmpeg_path) {
  try {
    platform::ProcessOptions options;
    options.file = ffmpeg_path;
    options.args = {"-hide_banner", "-encoders"};
    if (ffmpeg_path.empty()) return {};
    platform::ProcessResult result = platform::RunProcess(options);
    return ParseEncoderList(result.stdout_text);
  } catch (...) {
    return {};
  }
}

// Gives a display name, "h.264", not the encoder name that SelectVideoCodec returns. No ffmpeg and
// no suitable encoder both give nullopt.
std::optional<std::string> SvgConverter::GetMp4CodecForStatus(std::string_view ffmpeg_path) {
  const std::string executable = ResolveFfmpegExecutable(ffmpeg_path);
  if (executable.empty()) return std::nullopt;
  const VideoCodecAvailability codecs = CachedCodecs(executable);
  if (codecs.libx264) return "h.264";
  if (codecs.mpeg4) return "mpeg4";
  return std::nullopt;
}

// Here nullopt means the output is not mp4 and callers leave out "-c:v". For mp4, libx264 is
// preferred to mpeg4, and having neither throws.
std::optional<std::string> SvgConverter::SelectVideoCodec(std::string_view output_path,
                                                          std::string_view ffmpeg_path) {
  if (text::AsciiLower(internal::Extension(output_path)) != ".mp4") return std::nullopt;
  const std::string executable = ResolveFfmpegExecutable(ffmpeg_path);
  if (!executable.empty()) {
    const VideoCodecAvailability codecs = CachedCodecs(executable);
    if (codecs.libx264) return "libx264";
    if (codecs.mpeg4) return "mpeg4";
  }
  throw InvalidOperationError(
      "No compatible video codec found. ffmpeg must have libx264 or mpeg4 encoder. Install "
      "ffmpeg with libx264 support for best compatibility.");
}

// Drops the slot, so the next State() call builds a new state with no override. Callers already
// holding the old state finish with it.
void SvgConverter::ResetForTesting() {
  {
    std::lock_guard lock(StateMutex());
    StateSlot().reset();
  }
  RastrelNative::ResetForTesting();
}

// Asks IsEvaluated rather than Get, since Get is the call that runs a probe. Codec probes are not
// reported.
SvgConverter::EvaluatedFacts SvgConverter::EvaluatedFactsForTesting() {
  auto state = State();
  EvaluatedFacts facts;
  facts.ffmpeg_available = state->ffmpeg_available.IsEvaluated();
  facts.rsvg_convert_available = state->rsvg_convert_available.IsEvaluated();
  facts.ffmpeg_supports_svg = state->ffmpeg_supports_svg.IsEvaluated();
  facts.rastrel_available = state->rastrel_available.IsEvaluated();
  return facts;
}

}  // namespace scrivette::convert
