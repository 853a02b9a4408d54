/*
 * Runs a single documentation capture and turns its problems into text for the caller. The options
 * are built first; ExecuteBatchJob then wraps the core step, which records the script, trims the
 * recording and hands it to RenderAndWrite. The wrapper owns the setup log: it picks the name,
 * lets the core read the log, deletes it and then runs the teardown. The options object is shared
 * and modified along the way, so it belongs to one job at a time. Output goes to a temporary name
 * in the object's directory and is renamed at the end, which keeps an older object intact when
 * rendering fails.
 */
#include "batch/jobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "batch/file_util.h"
#include "batch/paths.h"
#include "batch/planning.h"
#include "batch/scripts.h"
#include "batch/text_util.h"
#include "common/errors.h"
#include "common/ids.h"
#include "common/numbers.h"
#include "common/text.h"
#include "convert/console_progress_reporter.h"
#include "convert/svg_converter.h"
#include "host/capture_road.h"
#include "host/environment.h"
#include "host/frame_files.h"
#include "host/output.h"
#include "host/render_options_factory.h"
#include "platform/paths.h"
#include "platform/temporary_paths.h"
#include "record/pty_recorder.h"
#include "svg/animated_svg_renderer.h"
#include "svg/svg_renderer.h"

namespace scrivette::batch {

namespace fs = std::filesystem;

namespace {

// A new name beside the object for the tools to write to: it keeps the
// object's extension, which tells the converters the format.
std::string TemporaryObjectPath(const std::string& object_path) {
  // For "img/demo.png" this gives "img/.demo.<hex>.tmp.png". Staying in the same directory keeps
  // the later rename within one file system, where it replaces the target in a single step.
  fs::path object(object_path);
  return (object.parent_path() /
          ("." + object.stem().string() + "." + NewHexId() + ".tmp" + object.extension().string()))
      .string();
}

void MoveOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowFileError(to, errno);
}

}  // namespace

// Works on a copy of the job's capture options, so the parsed job stays unchanged. The command set
// here is a single line; the script that is recorded is built from the job itself in
// ExecuteBatchJobCore.
AppOptions BatchJobs::BuildBatchJobOptions(const AppOptions& batch_options, const BatchParsedJob& job,
                                           const std::string& document_directory) {
  AppOptions options = job.capture_options;
  options.verbose = batch_options.verbose;
  options.verbose_log_path = batch_options.verbose_log_path;
  options.command = FirstBatchLine(job.capture);
  options.command_args.reset();
  if (options.background_specified && options.backgrounds.size() == 1 &&
      BatchPlanning::IsBatchLocalImagePath(options.backgrounds[0])) {
    fs::path background(options.backgrounds[0]);
    // The path operator drops the left side when the right side is absolute, so an absolute
    // background path passes through and "bg.png" lands in the document's directory.
    options.backgrounds = {FullPath((fs::path(document_directory) / background).string())};
  }
  if (!options.prompt || text::IsBlank(*options.prompt)) options.prompt = host::GetDefaultPrompt();
  return options;
}

// Returns the first line that still has content after trimming, or an empty string when there is
// none: "\r\n  ls -l\r\npwd" gives "ls -l". The loop ends through the break on the last line; a
// text ending in a line feed yields one more empty line, for which `pos` equals the size.
std::string BatchJobs::FirstBatchLine(std::string_view value) {
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t lf = value.find('\n', pos);
    std::string_view line = value.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimWhiteSpace(line);
    if (!line.empty()) return std::string(line);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return std::string();
}

// Does nothing without a path. A file that was never created, as when the shell did not get that
// far, is no error. symlink_status looks at the name itself, so a dangling link is removed too,
// and a failed deletion is logged rather than thrown because this also runs from a destructor.
void BatchJobs::CleanupTempFile(const std::optional<std::string>& path, const host::Logger& logger) {
  if (!path) return;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*path, ec)) && !fs::remove(*path, ec) && ec) {
    host::LogDebug(logger, [&] { return "Failed to delete temp file " + *path + "."; });
  }
  platform::UnregisterTemporaryPath(*path);
}

// Takes the lines by value, so sorting leaves the caller's list alone and the output does not
// depend on the order in which the failures were gathered.
void BatchJobs::WriteBatchFailures(std::vector<std::string> lines, std::stop_token stop) {
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) {
    if (stop.stop_requested()) throw OperationCanceled();
    host::WriteStderrLine("error: " + line);
  }
}

std::optional<std::string> BatchJobs::ExecuteBatchJob(const BatchParsedJob& job, AppOptions& options,
                                                      const std::string& object_path,
                                                      const std::string& working_directory,
                                                      const host::MaskingLoggerFactory& logger_factory,
                                                      const host::Logger& logger, std::stop_token stop) {
  std::optional<std::string> setup_log;
  if (!job.setup.empty()) {
    setup_log = (platform::TempDirectory() / ("scv-batch-" + NewHexId() + ".log")).string();
    // The shell creates it; a forced exit removes it.
    platform::RegisterTemporaryPath(*setup_log);
  }
  // The core's outcome is held in one of these two, text or exception, so that the log cleanup and
  // the teardown run in either case.
  std::optional<std::string> core;
  std::exception_ptr passed_on;
  try {
    core = ExecuteBatchJobCore(job, options, object_path, working_directory, setup_log, logger_factory, logger, stop);
  } catch (...) {
    passed_on = std::current_exception();
  }
  // Has to follow the core step, which quotes the log in its message when the setup fails.
  CleanupTempFile(setup_log, logger);

  std::optional<std::string> teardown;
  if (!job.teardown.empty()) {
    try {
      // A token of its own: a cancelled run still cleans up after the job.
      ShellResult result = BatchScripts::RunShellScript(job.teardown, working_directory, {},
                                                        std::chrono::seconds(kTeardownSeconds));
      if (result.exit_code != 0) {
        // SanitizeUtf8 comes first because a command may print arbitrary bytes. The trimmed view
        // is copied into a string within this statement, while the sanitized text it points into
        // still exists.
        teardown = "teardown exited with code " + std::to_string(result.exit_code) + ": " +
                   std::string(TrimWhiteSpace(text::SanitizeUtf8(result.output)));
      }
    } catch (const OperationCanceled&) {
      // The run's token is not handed to the script, so a cancellation arriving here stands for
      // the time limit.
      teardown = "teardown timed out after " + std::to_string(kTeardownSeconds) + " seconds.";
    } catch (const std::exception& failure) {
      host::LogWithException(logger, spdlog::level::debug, "Batch teardown failed.", failure);
      teardown = std::string("teardown failed: ") + failure.what();
    }
  }
  // An exception from the core outranks the teardown's text, which is dropped in that case.
  // Otherwise both texts are joined, the core's first.
  if (passed_on) std::rethrow_exception(passed_on);
  if (core && teardown) return *core + " " + *teardown;
  if (core) return core;
  return teardown;
}

std::optional<std::string> BatchJobs::ExecuteBatchJobCore(const BatchParsedJob& job, AppOptions& options,
                                                          const std::string& object_path,
                                                          const std::string& working_directory,
                                                          const std::optional<std::string>& setup_log,
                                                          const host::MaskingLoggerFactory& logger_factory,
                                                          const host::Logger& logger, std::stop_token stop) {
  options.output_path = object_path;
  std::string script = BatchScripts::BuildScript(job, setup_log, /*windows=*/false);
  int columns = host::ResolveSize(options.width, options.auto_width, host::TryGetConsoleWidth, 100);
  int rows = host::ResolveSize(options.height, options.auto_height, host::TryGetConsoleHeight, 24);

  std::unique_ptr<RecordingSession> recording;
  {
    // Combines the run's stop request with the job's time limit. Its block ends with the
    // recording, so the limit does not count rendering time; the later steps get `stop` alone.
    host::RoadCancellation cancellation(stop, options.timeout, logger);
    try {
      // Kept in a variable because the scope object must live until the recording is done; it is
      // gone before rendering starts.
      std::unique_ptr<host::EnvironmentVariableScope> environment =
          host::ApplyProcessEnvironmentOverrides(options, logger);
      record::RecordOptions record;
      record.command = script;
      record.width = columns;
      record.height = rows;
      record.logger = logger_factory.CreateLogger("Scrivette.BatchPty");
      record.forward_console = false;
      record.keep_ci = options.no_delete_envs;
      record.replay_save_path = options.replay_save_path;
      record.replay_path = options.replay_path;
      if (options.mode != OutputMode::kVideo) record.coalesce_ms = 0;  // one event per output chunk
      record.fps = options.video_fps;
      record.working_directory = working_directory;
      recording = record::PtyRecorder::Record(std::move(record), cancellation.token());
    } catch (const OperationCanceled&) {
      // The combined token cannot tell who cancelled. If the run itself was stopped the exception
      // travels on; otherwise the time limit expired, which is this job's failure text.
      if (stop.stop_requested()) throw;
      return "timed out after " + (options.timeout ? numbers::FormatRoundTrip(*options.timeout) : std::string()) +
             "s.";
    } catch (const std::exception& failure) {
      host::LogWithException(logger, spdlog::level::debug, "Batch recording failed.", failure);
      return std::string("recording failed: ") + failure.what();
    }
  }

  // The script prints a marker between setup and capture. A recording without it means the capture
  // was not reached, so the setup log is quoted if the shell left a regular file there; without
  // one the message stands alone.
  if (!BatchScripts::TryTrimBeforeMarker(*recording)) {
    std::string message = "setup failed before capture started.";
    struct stat st{};
    if (setup_log && ::stat(setup_log->c_str(), &st) == 0 && S_ISREG(st.st_mode))
      message += " Setup log: " + text::SanitizeUtf8(ReadWholeFile(*setup_log, stop));
    return message;
  }

  try {
    RenderAndWrite(*recording, options, object_path, logger, stop);
  } catch (const std::exception& failure) {
    host::LogWithException(logger, spdlog::level::debug, "Batch render failed for " + object_path, failure);
    return std::string("render failed: ") + failure.what();
  }
  return std::nullopt;
}

void BatchJobs::RenderAndWrite(const RecordingSession& recording, AppOptions& options, const std::string& object_path,
                               const host::Logger& logger, std::stop_token stop) {
  SvgRenderOptions render = host::SvgRenderOptionsFactory::Create(options);
  std::string extension = host::ExtensionWord(object_path);
  // An object without an extension is treated as SVG and needs no converter.
  if (extension.empty() || extension == "svg") {
    host::EnsureDirectory(object_path);
    std::string svg = options.mode == OutputMode::kVideo ? AnimatedSvgRenderer::Render(recording, render)
                                                         : SvgRenderer::Render(recording, render);
    // The last look at the stop request before writing: a run cancelled during rendering leaves
    // the existing object as it was.
    if (stop.stop_requested()) throw OperationCanceled();
    TempFile temp(TemporaryObjectPath(object_path));
    temp.Write(svg);
    temp.CommitTo(object_path);
    return;
  }

  std::string ffmpeg = host::FindFfmpegExecutable();
  // The path is set before the pipeline check and the availability query below, so that both work
  // with the executable found here.
  convert::SvgConverter::SetFfmpegPath(ffmpeg);
  convert::SvgConverterMode requested = host::RequestedConverter(options);
  convert::SvgConverter::VerifyConversionPipeline(requested, host::RequiresFfmpeg(options, extension), logger.get());
  convert::SvgConverterMode converter =
      convert::SvgConverter::ResolveConverter(requested, convert::SvgConverter::IsFfmpegAvailable(), logger.get());
  // An explicitly chosen mode wins over the extension; without one the object's format decides
  // between a video and a still image.
  bool video = options.is_mode_explicit ? options.mode == OutputMode::kVideo : host::IsVideoFormat(extension);
  render.render_cursor = video;
  host::EnsureDirectory(object_path);
  IProgressReporter* progress = &convert::ConsoleProgressReporter::Instance();

  // The converters write this file themselves, so TempFile with its own descriptor does not fit; a
  // listing and a guard take its place.
  const std::string temp_object = TemporaryObjectPath(object_path);
  platform::TemporaryPathListing listed_object(temp_object);
  // Declared after listed_object and therefore destroyed before it, so the file is unlinked first.
  // After a successful MoveOver the name no longer exists and the unlink has no effect.
  struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() { ::unlink(path.c_str()); }
  } remove_object{temp_object};

  if (video) {
    // Comes before the frames are produced, so an oversized recording fails early.
    host::CheckVideoFrameLimit(recording, render, options.video_fps);
    convert::SvgFrameSource frames = host::RenderFrameSvgs(recording, render, options.video_fps, stop, true);
    convert::SvgConverter::ConvertSvgFramesToVideo(frames, options.video_fps, temp_object, converter, ffmpeg,
                                                   options.size_width, options.size_height, logger.get(), progress,
                                                   stop);
  } else {
    std::string svg = SvgRenderer::Render(recording, render);
    const std::string temp_svg = (platform::TempDirectory() / ("scv-batch-" + NewHexId() + ".svg")).string();
    platform::TemporaryPathListing listed_svg(temp_svg);
    // Removes the intermediate SVG on return and on a throw alike, whether or not it was written.
    struct RemoveSvg {
      std::string path;
      const host::Logger& logger;
      ~RemoveSvg() { BatchJobs::CleanupTempFile(path, logger); }
    } remove_svg{temp_svg, logger};
    if (stop.stop_requested()) throw OperationCanceled();
    platform::WriteFileAtomic(temp_svg, svg, 0600);
    convert::SvgConverter::ConvertSvgToImage(temp_svg, temp_object, converter, ffmpeg, options.size_width,
                                             options.size_height, logger.get(), progress, stop);
  }
  // Reached only when the conversion did not throw, so a partial file does not replace the object.
  MoveOver(temp_object, object_path);
}

}  // namespace scrivette::batch
