/*
 * Runs an interactive terminal session and saves the screenshots or recordings taken in it, each
 * to its own time-stamped file. RunInteractive turns the options into recorder settings and gives
 * the recorder a callback; a save picks a free name, then goes through WriteInteractiveCapture.
 * SVG output is written directly, while other formats pass through the converter. For numbered
 * frames and videos, the captured frames are first cut to the time window and moved to start near
 * zero, then sampled at the video rate; sampling counts its slots from zero, so that order
 * matters. All saves of a session share one render options object, whose cursor setting is
 * rewritten by each save.
 */
#include "host/interactive_command.h"

#include <time.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <unordered_map>

#include "common/errors.h"
#include "common/ids.h"
#include "common/numbers.h"
#include "common/text.h"
#include "host/environment.h"
#include "host/frame_files.h"
#include "host/output.h"
#include "host/render_options_factory.h"
#include "platform/paths.h"
#include "svg/animated_svg_renderer.h"
#include "svg/svg_renderer.h"
#include "svg/svg_writer.h"

namespace scrivette::host {
namespace {

namespace fs = std::filesystem;

// Slack in seconds for comparing frame times with computed ones. At 49 fps, slot 49 comes out as
// 49 * (1.0 / 49), just under 1, and would otherwise miss a frame stamped 1.0.
constexpr double kTimeEpsilon = 1e-9;

bool IsBlank(const std::optional<std::string>& value) {
  return !value || text::IsBlank(*value);
}

// "yyyyMMdd_HHmmssfff" in local time.
std::string FormatSaveStamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const time_t seconds = system_clock::to_time_t(now);
  const auto millis =
      duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  tm local{};
  localtime_r(&seconds, &local);
  // The widths in the format are minimums. Even seven eleven-character integers, the underscore
  // and the terminator need only 79 bytes.
  char buffer[96];
  // A time before the epoch leaves a negative remainder; adding 1000 keeps the field within 0 to
  // 999, so -250 prints as 750.
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d_%02d%02d%02d%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis < 0 ? millis + 1000 : millis));
  return buffer;
}

// Only files count as taken; a directory of that name does not.
bool FileExists(const fs::path& path) {
  // With an error code nothing is thrown: a path whose status cannot be read counts as free.
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

void WriteTextFile(const fs::path& path, std::string_view text) {
  OutputFile file(path.string());
  file.stream() << text;
  file.Commit();
}

// The file name split at its last dot, the dot going with the extension
// (".svg" is all extension; a trailing dot is no extension).
std::pair<std::string, std::string> SplitExtension(const std::string& path) {
  // The directory is dropped from both halves: "a/demo.tar.gz" gives "demo.tar" and ".gz", and
  // "demo." gives "demo" and an empty extension.
  std::string name = fs::path(path).filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  std::string extension = dot + 1 == name.size() ? "" : name.substr(dot);
  return {name.substr(0, dot), extension};
}

std::string StemOf(const std::string& path) { return SplitExtension(path).first; }

}  // namespace

// For "out/demo.gif" the result is "out/demo_STAMP.gif", or "out/demo_STAMP_1.gif" when that file
// exists, then _2 and so on. A missing or empty `extension` leaves the path's own, and without
// either it is ".svg". A path of just ".svg" has no name part and is saved as "output_STAMP.svg".
std::string GetInteractiveOutputPath(const std::string& output_path,
                                     const std::optional<std::string>& extension,
                                     std::chrono::system_clock::time_point now) {
  const fs::path directory = fs::path(output_path).parent_path();
  auto [name, own_extension] = SplitExtension(output_path);
  std::string ext = extension && !extension->empty() ? *extension : own_extension;
  if (ext.empty()) ext = ".svg";
  if (name.empty()) name = "output";
  const std::string stamp = FormatSaveStamp(now);
  auto join = [&directory](const std::string& file) {
    return directory.empty() ? fs::path(file) : directory / file;
  };
  fs::path candidate = join(name + "_" + stamp + ext);
  for (int n = 1; FileExists(candidate); ++n) {
    candidate = join(name + "_" + stamp + "_" + std::to_string(n) + ext);
  }
  return candidate.string();
}

// Needs frames in ascending time order. With frames at 0, 2 and 5 and a window of 3 to 6, the
// screen from 2 is carried to the window's start, and the result has frames at 0 and 2 seconds.
// Without a window the frames come back with their times unchanged.
std::vector<TerminalFrame> FilterInteractiveFrames(const std::vector<TerminalFrame>& frames,
                                                   const SvgRenderOptions& render) {
  if (frames.empty() || (!render.time_start && !render.time_end)) return frames;
  const double start = render.time_start.value_or(std::numeric_limits<double>::lowest());
  const double end = render.time_end.value_or(std::numeric_limits<double>::max());
  const TerminalFrame* before = nullptr;
  std::vector<TerminalFrame> taken;
  for (const TerminalFrame& frame : frames) {
    if (frame.time < start - kTimeEpsilon) {
      before = &frame;
      continue;
    }
    if (frame.time > end + kTimeEpsilon) break;
    taken.push_back(frame);
  }
  // The screen already showing when the window opens becomes its first frame. If another frame
  // falls exactly on the start, both get that time and sampling picks the later one.
  if (before != nullptr) taken.insert(taken.begin(), TerminalFrame(before->screen, start, -1));
  // The window ends before the first frame, so that frame stands in, with its own time, instead of
  // an empty list.
  if (taken.empty()) return {frames.front()};
  // An explicit start keeps a leading gap: with start 3 and a first frame at 4, that frame lands
  // at 1. With just an end given, the first frame lands at 0.
  const double base = render.time_start ? start : taken.front().time;
  std::vector<TerminalFrame> result;
  result.reserve(taken.size());
  for (const TerminalFrame& frame : taken) result.emplace_back(frame.screen, frame.time - base, -1);
  return result;
}

// Frames at 0, 0.25 and 1.1 sampled at 2 fps give three slots, 0, 0.5 and 1, showing the first,
// second and second frame; the third is then added at 1.1. Fewer than two frames, or a rate that
// is not above zero, return the input as it is.
std::vector<TerminalFrame> SampleInteractiveFrames(const std::vector<TerminalFrame>& frames,
                                                   double fps) {
  if (frames.size() < 2 || !(fps > 0)) return frames;
  const double step = 1.0 / fps;
  const double last = frames.back().time;
  const long long count = static_cast<long long>(numbers::Floor(fps * last)) + 1;
  std::vector<TerminalFrame> result;
  // The clamp keeps a negative count from turning into a huge size; the extra place is for the
  // closing frame.
  result.reserve(static_cast<size_t>(std::max(count, 0LL)) + 1);
  size_t i = 0;
  for (long long j = 0; j < count; ++j) {
    // Computed from the index, not summed, so rounding errors do not build up. `i` moves only
    // forward and stops at the latest frame due by `t`, which skips frames that came and went
    // between two slots.
    const double t = static_cast<double>(j) * step;
    while (i + 1 < frames.size() && frames[i + 1].time <= t + kTimeEpsilon) ++i;
    result.emplace_back(frames[i].screen, t, -1);
  }
  // A last frame that falls between slots would be lost, so the final screen is added at its real
  // time.
  if (result.empty() || result.back().screen != frames.back().screen) {
    result.emplace_back(frames.back().screen, last, -1);
  }
  return result;
}

// Frames are rendered one by one as the source is called, and null ends the sequence. `render` is
// kept as a pointer and must outlive the source; the capture's screen is held through a shared
// pointer. Copies of the source share one position and cache.
convert::SvgFrameSource RenderInteractiveFrameSvgs(std::vector<TerminalFrame> frames,
                                                   const record::InteractiveCapture& capture,
                                                   const SvgRenderOptions& render) {
  struct State {
    std::vector<TerminalFrame> frames;
    std::shared_ptr<ScreenBuffer> screen;
    const SvgRenderOptions* render;
    size_t next = 0;
    bool single_done = false;
    std::unordered_map<uint64_t, std::shared_ptr<const std::string>> cache;
  };
  auto state = std::make_shared<State>();
  state->frames = std::move(frames);
  state->screen = capture.Screen();
  state->render = &render;
  return [state]() -> std::shared_ptr<const std::string> {
    // With no frames, the capture's screen is given once as a single picture, then null.
    if (state->frames.empty()) {
      if (state->single_done) return nullptr;
      state->single_done = true;
      return std::make_shared<const std::string>(
          SvgRenderer::Render(*state->screen, *state->render, false));
    }
    if (state->next >= state->frames.size()) return nullptr;
    ScreenBuffer& screen = *state->frames[state->next++].screen;
    const uint64_t signature = screen.GetVisualSignature();
    if (auto found = state->cache.find(signature); found != state->cache.end()) {
      return found->second;
    }
    auto svg = std::make_shared<const std::string>(SvgRenderer::Render(screen, *state->render, false));
    // At 128 entries the whole cache is emptied before the next is added. Texts already handed out
    // stay alive through their shared pointers.
    if (state->cache.size() > FrameSvgSequence::kCacheLimit - 1) state->cache.clear();
    state->cache.emplace(signature, svg);
    return svg;
  };
}

void WriteInteractiveCapture(const record::InteractiveCapture& capture, const std::string& target,
                             SvgRenderOptions& render, const AppOptions& options,
                             const Logger& logger, IProgressReporter* progress) {
  EnsureDirectory(target);
  // A screenshot is a picture of the screen; a recording's frames show the
  // cursor where the program had it.
  render.render_cursor = capture.IsRecording();
  const std::string format = ExtensionWord(target);
  const bool save_frames = capture.IsRecording() && !IsBlank(options.save_frames_dir);
  // The target's stem names a subfolder, so with a stamped target each recording keeps its frames
  // apart: "demo_STAMP.mp4" puts them in "demo_STAMP".
  const fs::path frames_directory =
      save_frames ? fs::path(*options.save_frames_dir) / StemOf(target) : fs::path();

  if (format.empty() || format == "svg") {
    OutputFile file(target);
    {
      // The inner block flushes and destroys the writer before Commit, so no output is still held
      // back when the file is committed.
      svg::SvgWriter writer(file.stream());
      if (capture.IsRecording()) {
        // The animation receives the unfiltered frames along with the render options; cutting and
        // sampling here serve just the numbered files below.
        AnimatedSvgRenderer::WriteFrames(writer, capture.Frames(), render);
      } else {
        SvgRenderer::Write(writer, *capture.Screen(), render, false);
      }
      writer.Flush();
    }
    file.Commit();
    if (save_frames) {
      fs::create_directories(frames_directory);
      convert::SvgConverter::ClearStaleFrameFiles(frames_directory.string());
      std::vector<TerminalFrame> frames = SampleInteractiveFrames(
          FilterInteractiveFrames(capture.Frames(), render), options.video_fps);
      for (size_t i = 0; i < frames.size(); ++i) {
        WriteTextFile(frames_directory / FrameFileName(static_cast<int>(i)),
                      SvgRenderer::Render(*frames[i].screen, render, false));
      }
    }
    return;
  }

  const std::string ffmpeg = FindFfmpegExecutable();
  // Set before IsFfmpegAvailable is asked, because that call takes no path.
  convert::SvgConverter::SetFfmpegPath(ffmpeg);
  // The cast goes by number, so both enums must keep the same values in the same order.
  auto requested = static_cast<convert::SvgConverterMode>(static_cast<int>(options.svg_converter));
  const convert::SvgConverterMode converter = convert::SvgConverter::ResolveConverter(
      requested, convert::SvgConverter::IsFfmpegAvailable(), logger.get());
  // A call uses at most one of these two paths: the directory for a recording whose frames are
  // saved, the ".svg" file beside it for a still. Streamed videos create neither.
  const fs::path work = platform::TempDirectory() / ("scv-" + NewHexId());
  const fs::path work_svg = fs::path(work.string() + ".svg");
  // Declared before any work file is made, so cleanup also runs when rendering or conversion
  // throws. The error-code overloads keep file system failures from throwing out of the
  // destructor.
  struct CleanUp {
    const fs::path& work;
    const fs::path& work_svg;
    const Logger& logger;
    ~CleanUp() {
      std::error_code ec;
      if (fs::is_directory(work, ec)) {
        fs::remove_all(work, ec);
      } else if (fs::is_regular_file(work_svg, ec)) {
        fs::remove(work_svg, ec);
      }
      if (ec) {
        LogDebug(logger, [&] {
          return "Failed to remove interactive conversion work path " + work.string() + ".\n" +
                 ec.message();
        });
      }
    }
  } clean_up{work, work_svg, logger};

  if (capture.IsRecording()) {
    std::vector<TerminalFrame> frames = SampleInteractiveFrames(
        FilterInteractiveFrames(capture.Frames(), render), options.video_fps);
    if (save_frames) {
      fs::create_directories(work);
      fs::create_directories(frames_directory);
      convert::SvgConverter::ClearStaleFrameFiles(frames_directory.string());
      // Each frame is rendered once and written twice; the converter is given the work directory,
      // not the folder the user keeps.
      for (size_t i = 0; i < frames.size(); ++i) {
        const std::string svg = SvgRenderer::Render(*frames[i].screen, render, false);
        const std::string name = FrameFileName(static_cast<int>(i));
        WriteTextFile(work / name, svg);
        WriteTextFile(frames_directory / name, svg);
      }
      convert::SvgConverter::ConvertFramesToVideo(work.string(), options.video_fps, target,
                                                  converter, ffmpeg, options.size_width,
                                                  options.size_height, logger.get(), progress, {});
    } else {
      convert::SvgConverter::ConvertSvgFramesToVideo(
          RenderInteractiveFrameSvgs(std::move(frames), capture, render), options.video_fps,
          target, converter, ffmpeg, options.size_width, options.size_height, logger.get(),
          progress, {});
    }
    return;
  }
  // Stills reach the converter as a file, so the screen is first written as a temporary SVG.
  WriteTextFile(work_svg, SvgRenderer::Render(*capture.Screen(), render, false));
  convert::SvgConverter::ConvertSvgToImage(work_svg.string(), target, converter, ffmpeg,
                                           options.size_width, options.size_height, logger.get(),
                                           progress, {});
}

int RunInteractive(const AppOptions& options, const MaskingLoggerFactory& logger_factory,
                   std::stop_token stop, const record::InteractiveRecorderOptions& seams) {
  SvgRenderOptions render = SvgRenderOptionsFactory::Create(options);
  const int width = ResolveSize(options.width, options.auto_width, TryGetConsoleWidth, 100);
  const int height = ResolveSize(options.height, options.auto_height, TryGetConsoleHeight, 24);
  const std::string extension_word = ExtensionWord(options.output_path);

  // Only fields not assigned below keep their values from `seams`; its size, theme, keys and save
  // callback, among others, are replaced.
  record::InteractiveRecorderOptions recorder = seams;
  recorder.width = width;
  recorder.height = height;
  // The colours of the saved pictures, so the session looks like them.
  recorder.theme = SvgRenderShared::ResolveTheme(render);
  recorder.screenshot_key = std::string(kScreenshotKey);
  recorder.record_key = std::string(kRecordKey);
  recorder.pause_key = std::string(kPauseKey);
  recorder.keep_ci_environment = options.no_delete_envs;
  recorder.command = options.command_args.value_or(std::vector<std::string>{});
  // "demo.mp4" and "demo.gif" allow recording only, "demo.png" screenshots only, and "demo.svg" or
  // a name without extension both.
  recorder.recording_supported = IsInteractiveRecordingFormat(options.output_path);
  recorder.screenshot_supported = !IsVideoFormat(extension_word);
  recorder.logger = logger_factory.CreateLogger("Scrivette.InteractiveRecorder");
  recorder.on_screen_changed = nullptr;
  recorder.use_host_console = true;
  recorder.hot_keys_enabled = true;
  recorder.get_host_size = nullptr;
  recorder.save_cast_path = options.save_cast_path;
  recorder.forward_mouse = options.mouse;
  // The callback holds references to this function's `render` and to its arguments, so it must not
  // be called after the function returns.
  recorder.save_capture = [&options, &render, &logger_factory](
                              const record::InteractiveCapture& capture,
                              IProgressReporter& progress,
                              std::stop_token) -> std::optional<std::string> {
    // A save that has started runs to its end, also when the session ends.
    const std::string target =
        GetInteractiveOutputPath(options.output_path, SplitExtension(options.output_path).second);
    Logger logger = logger_factory.CreateLogger("Scrivette.InteractiveCapture");
    WriteInteractiveCapture(capture, target, render, options, logger, &progress);
    return "Saved";
  };
  // Zero is the sole return value; an exception leaving Run passes on to the caller.
  record::InteractiveRecorder::Run(std::move(recorder), stop);
  return 0;
}

}  // namespace scrivette::host
