#include "host/capture_road.h"

#include <sys/utsname.h>

#include <chrono>
#include <filesystem>

#include "cli/termination_signals.h"
#include "common/base64.h"
#include "common/durations.h"
#include "common/errors.h"
#include "common/ids.h"
#include "common/numbers.h"
#include "common/screen_limits.h"
#include "common/text.h"
#include "convert/console_progress_reporter.h"
#include "host/capture_json.h"
#include "host/capture_masking.h"
#include "host/environment.h"
#include "host/frame_files.h"
#include "host/interactive_command.h"
#include "host/output.h"
#include "host/render_options_factory.h"
#include "platform/file_output.h"
#include "platform/paths.h"
#include "platform/temporary_paths.h"
#include "record/asciicast.h"
#include "record/pty_recorder.h"
#include "svg/animated_svg_renderer.h"
#include "svg/svg_renderer.h"

#ifndef SCRIVETTE_VERSION
#define SCRIVETTE_VERSION "0.0.0"
#endif

namespace scrivette::host {

namespace fs = std::filesystem;

namespace {

bool IsBlank(const std::optional<std::string>& value) {
  return !value || text::IsBlank(*value);
}

std::string OrEmpty(const std::optional<std::string>& value) { return value.value_or(""); }

template <typename T>
std::string OrEmpty(const std::optional<T>& value) {
  if (!value) return "";
  if constexpr (std::is_floating_point_v<T>) {
    return numbers::FormatRoundTrip(*value);
  } else {
    return std::to_string(*value);
  }
}

std::string Bool(bool value) { return value ? "True" : "False"; }

std::string ModeName(OutputMode mode) { return mode == OutputMode::kVideo ? "Video" : "Image"; }

std::string Number(double value) { return numbers::FormatRoundTrip(value); }

// Writes a line on standard error after checking the token the line is
// written with, so that a cancellation arriving just before is reported.
void WriteStderrLineChecked(std::string_view line, const std::stop_token& stop) {
  if (stop.stop_requested()) throw OperationCanceled();
  WriteStderrLine(line);
}

void LogStartup(const Logger& logger, const AppOptions& options,
                const std::vector<std::string>& args) {
  LogDebug(logger, [] {
    utsname names{};
    uname(&names);
    return std::string("Application started. Version=") + SCRIVETTE_VERSION +
           " OS=" + names.sysname + " Arch=" + names.machine;
  });
  LogDebug(logger, [&] {
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
    return "Verbose=" + Bool(options.verbose) + " VerboseLogPath=" +
           (IsBlank(options.verbose_log_path) ? std::string("(default)")
                                              : *options.verbose_log_path) +
           " Args=" + joined;
  });
  LogDebug(logger, [&] {
    return "Parsed options: Mode=" + ModeName(options.mode) + " Out=" + options.output_path +
           " In=" + OrEmpty(options.input_cast_path) + " Command=" + OrEmpty(options.command) +
           " Width=" + OrEmpty(options.width) + " Height=" + OrEmpty(options.height) +
           " Frame=" + OrEmpty(options.frame) + " Theme=" + options.Theme() +
           " ForeColor=" + OrEmpty(options.fore_color) + " Window=" + options.window +
           " Margin=" + OrEmpty(options.margin) + " Padding=" + OrEmpty(options.padding) +
           " SaveCast=" + OrEmpty(options.save_cast_path) + " Font=" + OrEmpty(options.font) +
           " LengthAdjust=" + options.length_adjust + " Prompt=" + OrEmpty(options.prompt) +
           " Header=" + OrEmpty(options.header) + " NoColorEnv=" + Bool(options.no_color_env) +
           " NoDeleteEnvs=" + Bool(options.no_delete_envs) +
           " VideoTiming=" + std::to_string(static_cast<int>(options.video_timing)) +
           " CoalesceMs=" +
           (options.output_coalesce_ms ? Number(*options.output_coalesce_ms)
                                       : std::string("auto")) +
           " SvgConverter=" + convert::SvgConverterModeName(RequestedConverter(options));
  });
}

// Deletes a directory tree on a thread of its own once the video case is
// left; the road waits for it before it returns.
class BackgroundDeletion {
 public:
  void Start(std::string directory, Logger logger) {
    thread_ = std::jthread([directory = std::move(directory), logger = std::move(logger)] {
      std::error_code ec;
      fs::remove_all(fs::absolute(directory), ec);
      platform::UnregisterTemporaryPath(directory);
      if (ec) {
        LogDebug(logger, [&] {
          return "Failed to delete temp dir " + directory + ": " + ec.message();
        });
      }
    });
  }
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::jthread thread_;
};

// State of one run of the guarded steps.
struct Run {
  Run(AppOptions& options, const MaskingLoggerFactory& factory, Logger logger,
      std::shared_ptr<EmbeddedLogCollector> collector, RoadCancellation& cancellation,
      std::stop_token invocation)
      : options(options),
        factory(factory),
        logger(std::move(logger)),
        collector(std::move(collector)),
        cancellation(cancellation),
        invocation(std::move(invocation)),
        masker(options.masks, options.mask_auto) {}

  AppOptions& options;
  const MaskingLoggerFactory& factory;
  Logger logger;
  std::shared_ptr<EmbeddedLogCollector> collector;
  RoadCancellation& cancellation;
  std::stop_token invocation;

  std::unique_ptr<RecordingSession> recording;
  // A still that nothing else reads the recording for: the events go to it
  // as they come and the recording keeps none of them.
  std::unique_ptr<StillScreen> still;
  bool cancelled = false;
  std::stop_token step;
  SvgRenderOptions render;
  std::string format_word;
  bool video_output = false;
  std::optional<std::string> frames_directory;
  double frame_rate = 12;
  bool frames_saved = false;
  BackgroundDeletion temp_deletion;
  std::unique_ptr<platform::TemporaryPathListing> json_frames;
  CaptureMasker masker;
  std::unique_ptr<RecordingSession> masked_recording;

  // The recording as every output other than the pictures and --save-cast
  // carries it; masked once, on first use.
  const RecordingSession& Masked() {
    if (!masker.active()) return *recording;
    if (!masked_recording) masked_recording = masker.MaskRecording(*recording);
    return *masked_recording;
  }
};

// The replay file's bytes as embedded: unchanged unless typed text in it is
// masked.
std::string EmbeddedReplayBytes(Run& run, const std::string& path) {
  std::string bytes = platform::ReadFile(path);
  if (!run.masker.active()) return bytes;
  record::InputReplayData data = record::InputReplayFile::ParseData(bytes);
  if (!run.masker.MaskReplay(data.replay)) return bytes;
  data.replay = record::InputReplayFile::ToFileForm(data.replay);
  return record::InputReplayFile::Serialize(data);
}

CaptureJsonResult MaskedJsonResult(Run& run, bool partial) {
  CaptureJsonResult result =
      CreateCaptureJsonResult(run.options, run.Masked(), run.render, partial, run.frames_directory,
                              run.frame_rate, run.format_word);
  // A secret the stream showed in pieces may still stand whole on the screen.
  if (run.masker.active() && result.screen.text) {
    result.screen.text = run.masker.MaskText(*result.screen.text);
  }
  return result;
}

// The still's document: from the events as they came, or from the kept
// recording.
void WriteStill(Run& run, std::ostream& out) {
  if (run.still) {
    run.still->Write(out, run.render);
  } else {
    SvgRenderer::Write(out, *run.recording, run.render);
  }
}

std::string RenderStill(Run& run) {
  return run.still ? run.still->Render(run.render) : SvgRenderer::Render(*run.recording, run.render);
}

// The still that can be drawn without keeping the recording, when no other
// output reads it: no animation or video, no saved or embedded cast, no
// frames, no JSON document (its screen is that of the masked recording),
// no time to look up among the events. Null otherwise. The render options
// it draws with are made here as they would be after the recording (they
// depend on nothing recorded); should that fail, they fail again where
// they always have.
std::unique_ptr<StillScreen> StillWithoutRecording(const AppOptions& options,
                                                   std::optional<SvgRenderOptions>& render) {
  const bool video = options.mode == OutputMode::kVideo ||
                     (!options.is_mode_explicit && IsVideoFormat(FormatWord(options.output_path)));
  if (video || !IsBlank(options.save_cast_path) || options.embed_cast || options.json ||
      !IsBlank(options.save_frames_dir)) {
    return nullptr;
  }
  try {
    render = SvgRenderOptionsFactory::Create(options);
  } catch (const std::exception&) {
    render.reset();
    return nullptr;
  }
  if (render->time && !render->frame) return nullptr;
  return std::make_unique<StillScreen>(*render);
}

void WriteOutputSvg(Run& run, std::ostream& out) {
  LogDebug(run.logger, [&] { return "Rendering SVG stream. Mode=" + ModeName(run.options.mode); });
  if (run.options.mode == OutputMode::kVideo) {
    AnimatedSvgRenderer::Write(out, *run.recording, run.render);
  } else {
    WriteStill(run, out);
  }
  LogDebug(run.logger, [] { return std::string("SVG stream rendering completed."); });
}

void WriteImageOrVideo(Run& run, const std::string& extension) {
  AppOptions& options = run.options;
  bool video = options.is_mode_explicit ? options.mode == OutputMode::kVideo
                                        : IsVideoFormat(extension);
  run.render.render_cursor = video;

  std::string ffmpeg = FindFfmpegExecutable();
  convert::SvgConverter::SetFfmpegPath(ffmpeg);
  auto converter = convert::SvgConverter::ResolveConverter(
      RequestedConverter(options), convert::SvgConverter::IsFfmpegAvailable(), run.logger.get());
  LogDebug(run.logger, [&] {
    return "Resolved converter: " + convert::SvgConverterModeName(converter) +
           " FfmpegPath=" + ffmpeg;
  });
  IProgressReporter* progress = &convert::ConsoleProgressReporter::Instance();

  if (video && IsBlank(options.save_frames_dir)) {
    EnsureDirectory(options.output_path);
    auto frames = RenderFrameSvgs(*run.recording, run.render, options.video_fps, run.step, true);
    convert::SvgConverter::ConvertSvgFramesToVideo(frames, options.video_fps, options.output_path,
                                                   converter, ffmpeg, options.size_width,
                                                   options.size_height, run.logger.get(),
                                                   progress, run.step);
    return;
  }

  if (video) {
    std::string temp_dir = (platform::TempDirectory() / ("scv-" + NewHexId())).string();
    // Listed until its deletion has finished (BackgroundDeletion unlists it).
    platform::RegisterTemporaryPath(temp_dir);
    struct DeleteOnExit {
      Run& run;
      std::string dir;
      ~DeleteOnExit() { run.temp_deletion.Start(dir, run.logger); }
    } delete_on_exit{run, temp_dir};
    LogDebug(run.logger, [&] { return "Video output: saving frames to temp dir " + temp_dir; });
    // The working copy is deleted afterwards: the frames are reported where
    // they end up, once they are there.
    int saved = SaveFrames(*run.recording, run.render, temp_dir, options.video_fps, run.logger,
                           run.step, false);
    if (saved == 0) {
      platform::WriteFileAtomic(fs::path(temp_dir) / FrameFileName(0),
                                SvgRenderer::Render(*run.recording, run.render));
      LogDebug(run.logger, [&] {
        return "Empty recording: wrote single fallback frame to " + temp_dir;
      });
    }
    EnsureDirectory(options.output_path);
    convert::SvgConverter::ConvertFramesToVideo(temp_dir, options.video_fps, options.output_path,
                                                converter, ffmpeg, options.size_width,
                                                options.size_height, run.logger.get(), progress,
                                                run.step);
    int copied = CopyRenderedFrameSvgs(temp_dir, *options.save_frames_dir, run.logger);
    std::string message = SavedFramesMessage(copied, *options.save_frames_dir);
    LogDebug(run.logger, [&] { return message; });
    WriteStderrLine(message);
    run.frames_saved = true;
    return;
  }

  if (convert::SvgConverter::ConvertsSvgText(converter)) {
    // The rasterizer library takes the document as text: no file to write
    // and read back. It holds the whole text while drawing either way.
    LogDebug(run.logger, [] { return std::string("Image output: rendering the SVG in memory"); });
    if (run.step.stop_requested()) throw OperationCanceled();
    const std::string svg = RenderStill(run);
    EnsureDirectory(options.output_path);
    convert::SvgConverter::ConvertSvgTextToImage(svg, options.output_path, converter, ffmpeg,
                                                 options.size_width, options.size_height,
                                                 run.logger.get(), progress, run.step);
    return;
  }

  std::string temp_svg = (platform::TempDirectory() / ("scv-" + NewHexId() + ".svg")).string();
  platform::TemporaryPathListing listed(temp_svg);
  struct RemoveOnExit {
    const Logger& logger;
    std::string path;
    ~RemoveOnExit() {
      std::error_code ec;
      if (fs::exists(path, ec) && !fs::remove(path, ec) && ec) {
        LogDebug(logger, [&] { return "Failed to delete temp SVG " + path + ": " + ec.message(); });
      }
    }
  } remove_on_exit{run.logger, temp_svg};
  LogDebug(run.logger, [&] { return "Image output: writing temp SVG to " + temp_svg; });
  if (run.step.stop_requested()) throw OperationCanceled();
  {
    // Written as it is produced: the document of a long history is never
    // held whole in memory.
    platform::AtomicFileStream out(temp_svg, 0600);
    WriteStill(run, out);
    out.Commit();
  }
  EnsureDirectory(options.output_path);
  convert::SvgConverter::ConvertSvgToImage(temp_svg, options.output_path, converter, ffmpeg,
                                           options.size_width, options.size_height,
                                           run.logger.get(), progress, run.step);
}

int RunGuardedSteps(Run& run) {
  AppOptions& options = run.options;
  const Logger& logger = run.logger;

  // 1. Conversion pre-check: a missing converter fails before recording.
  const std::string output_extension =
      options.std_out ? std::string() : ExtensionWord(options.output_path);
  const bool converted = !output_extension.empty() && output_extension != "svg";
  std::optional<SvgRenderOptions> early_render;
  std::unique_ptr<StillScreen> still;
  bool still_chosen = false;
  const convert::SvgConverterMode requested = RequestedConverter(options);
  if (converted && !options.interactive &&
      (requested == convert::SvgConverterMode::kAuto ||
       requested == convert::SvgConverterMode::kRastrel)) {
    // The check asks for the rasterizer library first: it loads while the
    // still's render options are made, which fails nothing.
    convert::SvgConverter::StartLoadingRastrelAsync();
    still = StillWithoutRecording(options, early_render);
    still_chosen = true;
  }
  if (converted) {
    convert::SvgConverter::SetFfmpegPath(FindFfmpegExecutable());
    convert::SvgConverter::VerifyConversionPipeline(
        requested, RequiresFfmpeg(options, output_extension), logger.get());
    LogDebug(logger, [&] {
      return "Pre-conversion check passed: converter verified for ." + output_extension +
             " output.";
    });
  }

  // Every file the run will write must be writable before anything is
  // recorded: a long recording is not lost to a typo in a folder name.
  if (!options.std_out) platform::CheckOutputPath(options.output_path);
  if (!IsBlank(options.save_cast_path)) platform::CheckOutputPath(*options.save_cast_path);

  // 2. Interactive capture is a road of its own.
  if (options.interactive) return RunInteractive(options, run.factory, run.cancellation.token());

  // 3. Input. A recording cut short by a signal is finished into a
  // picture however long that takes, so the forced exit that follows a
  // signal is held off from the start of the recording (a second signal
  // still ends the process at once). Reading a cast is not held: it is
  // cancelled without output.
  std::optional<TerminationSignals::Hold> hold;
  if (IsBlank(options.input_cast_path)) hold.emplace();
  if (!still_chosen) still = StillWithoutRecording(options, early_render);
  run.still = std::move(still);
  run.recording = LoadOrRecord(options, run.factory, run.cancellation.token(), run.still.get());
  if (!hold) hold.emplace();
  // 4. A cancellation during the input makes a partial run that finishes
  // every later step without looking at cancellation again.
  run.cancelled = run.cancellation.cancelled();
  run.step = run.cancelled ? std::stop_token() : run.cancellation.token();
  if (run.cancelled && run.cancellation.interrupted()) {
    WriteStderrLine("Recording stopped; writing what was captured (interrupt again to quit at once).");
  }

  LogDebug(logger, [&] {
    return "Recording loaded. Events=" + std::to_string(run.recording->GetEventCount()) +
           " Width=" + std::to_string(run.recording->header.width) +
           " Height=" + std::to_string(run.recording->header.height);
  });

  if (!IsBlank(options.save_cast_path)) {
    const std::string& path = *options.save_cast_path;
    LogDebug(logger, [&] { return "Saving asciicast to " + path; });
    // The raw recording (re-rendering needs it), readable by the owner only.
    record::AsciicastWriter::WriteToFile(path, *run.recording, run.step, 0600);
    LogDebug(logger, [&] { return "Saved asciicast to " + path; });
  }

  run.render = early_render ? std::move(*early_render) : SvgRenderOptionsFactory::Create(options);
  run.format_word = FormatWord(options.output_path);
  run.video_output = options.mode == OutputMode::kVideo ||
                     (!options.is_mode_explicit && IsVideoFormat(run.format_word));

  // Frames on a fixed grid (a converted video, a frames directory) are
  // counted before any is rendered.
  {
    std::string extension = ExtensionWord(options.output_path);
    bool converted_video = !options.std_out && !extension.empty() && extension != "svg" &&
                           (options.is_mode_explicit ? options.mode == OutputMode::kVideo
                                                     : IsVideoFormat(extension));
    if (converted_video || !IsBlank(options.save_frames_dir)) {
      CheckVideoFrameLimit(*run.recording, run.render, options.video_fps);
    }
  }

  if (options.embed_cast) {
    LogDebug(logger, [] { return std::string("Embedding asciicast data in SVG metadata."); });
    run.render.embedded_asciicast = record::AsciicastWriter::WriteBase64(run.Masked(), run.step);
  }
  if (options.embed_replay) {
    LogDebug(logger, [] { return std::string("Embedding replay data in SVG metadata."); });
    if (run.step.stop_requested()) throw OperationCanceled();
    run.render.embedded_replay = base64::Encode(EmbeddedReplayBytes(run, OrEmpty(options.replay_save_path)));
  }
  if (run.collector) {
    LogDebug(logger, [] { return std::string("Embedding verbose logs in SVG metadata."); });
    run.render.embedded_logs = run.collector->GetBase64();
  }

  // Output.
  std::string extension = ExtensionWord(options.output_path);
  if (options.std_out) {
    LogDebug(logger, [] { return std::string("Writing SVG to stdout."); });
    auto out = OpenStandardOutput();
    WriteOutputSvg(run, out->stream());
    if (run.step.stop_requested()) throw OperationCanceled();
    out->Flush();
    LogDebug(logger, [] { return std::string("SVG written to stdout."); });
  } else if (!extension.empty() && extension != "svg") {
    WriteImageOrVideo(run, extension);
  } else {
    EnsureDirectory(options.output_path);
    LogDebug(logger, [&] { return "Writing output file: " + options.output_path; });
    OutputFile file(options.output_path);
    WriteOutputSvg(run, file.stream());
    if (run.step.stop_requested()) throw OperationCanceled();
    file.Commit();
    LogDebug(logger, [&] { return "Output file written: " + options.output_path; });
  }

  run.frames_directory = options.save_frames_dir;
  run.frame_rate = options.video_fps;
  if (!IsBlank(options.save_frames_dir) && !run.frames_saved) {
    SaveFrames(*run.recording, run.render, *options.save_frames_dir, options.video_fps, logger,
               run.step);
  }

  if (run.video_output && options.json && IsBlank(run.frames_directory)) {
    double duration = 0;
    if (run.recording->duration_seconds) {
      duration = *run.recording->duration_seconds;
    } else if (!run.recording->events.empty()) {
      duration = run.recording->events.back().time;
    }
    double rate = duration > 0 ? std::min(options.video_fps, 11.0 / duration) : options.video_fps;
    fs::path output = fs::absolute(options.output_path);
    std::string directory =
        (output.parent_path() / ("." + output.filename().string() + ".frames-" + NewHexId()))
            .string();
    // Only the document refers to these frames: until it is written they
    // are removed by a forced exit.
    run.json_frames = std::make_unique<platform::TemporaryPathListing>(directory);
    int saved = SaveFrames(*run.recording, run.render, directory, rate, logger, run.step);
    if (saved == 0) {
      fs::create_directories(directory);
      platform::WriteFileAtomic(fs::path(directory) / FrameFileName(0),
                                SvgRenderer::Render(*run.recording, run.render));
    }
    run.frames_directory = directory;
    run.frame_rate = rate;
  }

  const std::string where = options.std_out ? "(stdout)" : DisplayPath(options.output_path);
  if (run.cancelled) {
    LogDebug(logger, [&] {
      return "Recording stopped. Cause=" +
             GetCancellationCause(options, run.cancellation.interrupted());
    });
    WriteStderrLine("Generated (partial): " + where);
    if (options.json) WriteCaptureJson(MaskedJsonResult(run, true));
    run.json_frames.reset();
    run.temp_deletion.Wait();
    return 0;
  }
  WriteStderrLineChecked("Generated: " + where, run.invocation);
  if (options.json) {
    WriteCaptureJson(MaskedJsonResult(run, false), run.invocation);
  }
  run.json_frames.reset();
  run.temp_deletion.Wait();
  return 0;
}

}  // namespace

RoadCancellation::RoadCancellation(std::stop_token invocation,
                                   std::optional<double> timeout_seconds, Logger logger)
    : logger_(std::move(logger)) {
  link_.emplace(std::move(invocation), std::function<void()>([this] {
                  interrupted_ = true;
                  source_.request_stop();
                  LogDebug(logger_, [] { return std::string("Cancellation requested by Ctrl+C."); });
                }));
  if (timeout_seconds) {
    double seconds = *timeout_seconds;
    LogDebug(logger_, [&] { return "Timeout set: " + Number(seconds) + " seconds."; });
    // A time-out beyond a century never fires: no timer at all.
    if (!IsEndlessWait(seconds)) {
      auto wait = SaturatingSeconds(seconds);
      timer_ = std::jthread([this, wait](std::stop_token stop) {
        std::unique_lock lock(timer_mutex_);
        if (!timer_cv_.wait_for(lock, stop, wait, [] { return false; }) && !stop.stop_requested())
          source_.request_stop();
      });
    }
  }
}

RoadCancellation::~RoadCancellation() {
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  link_.reset();
}

std::string GetCancellationCause(const AppOptions& options, bool interrupted) {
  if (interrupted) return "Ctrl+C";
  if (options.timeout) return "timeout (" + Number(*options.timeout) + "s)";
  return "cancellation";
}

std::string NoInputSourceMessage() {
  return "No input source specified.\n"
         "Usage:\n"
         "  scrivette \"your-command with args\" [options]\n"
         "  scrivette [options] -- your-command with args\n"
         "  scrivette cast path/to/file.cast [options]\n"
         "For more details, see --help.";
}

convert::SvgConverterMode RequestedConverter(const AppOptions& options) {
  return static_cast<convert::SvgConverterMode>(static_cast<int>(options.svg_converter));
}

std::unique_ptr<RecordingSession> LoadOrRecord(const AppOptions& options,
                                               const MaskingLoggerFactory& logger_factory,
                                               std::stop_token stop, RecordingEventSink* sink) {
  Logger logger = logger_factory.CreateLogger("Scrivette.LoadOrRecord");
  if (!IsBlank(options.input_cast_path)) {
    LogDebug(logger, [&] { return "Input source: asciicast file. Path=" + *options.input_cast_path; });
    return record::AsciicastReader::ReadFromFile(*options.input_cast_path, stop, sink);
  }
  if (IsBlank(options.command)) throw InvalidOperationError(NoInputSourceMessage());

  int width = ResolveSize(options.width, options.auto_width, TryGetConsoleWidth, 100);
  int height = ResolveSize(options.height, options.auto_height, TryGetConsoleHeight, 24);
  if (auto message = CheckScreenSize(width, height)) throw InvalidOperationError(*message);
  LogDebug(logger, [&] {
    return "Input source: PTY command. Command=" + *options.command +
           " Width=" + std::to_string(width) + " Height=" + std::to_string(height);
  });

  record::RecordOptions record;
  record.command = *options.command;
  record.width = width;
  record.height = height;
  record.logger = logger_factory.CreateLogger("Scrivette.PtyRecorder");
  record.forward_console = !(options.std_out || options.json || options.tmux_action.has_value());
  record.keep_ci = options.no_delete_envs;
  record.replay_save_path = options.replay_save_path;
  record.replay_path = options.replay_path;
  if (options.output_coalesce_ms) {
    record.coalesce_ms = options.output_coalesce_ms;
  } else if (options.mode != OutputMode::kVideo) {
    record.coalesce_ms = 0;  // one event per output chunk
  }
  record.fps = options.video_fps;
  record.event_sink = sink;
  return record::PtyRecorder::Record(std::move(record), std::move(stop));
}

std::optional<std::string> FindOutputOverInput(const AppOptions& options) {
  std::vector<std::pair<std::string, std::string>> inputs;
  if (!IsBlank(options.input_cast_path)) inputs.emplace_back("input", *options.input_cast_path);
  if (!IsBlank(options.replay_path)) inputs.emplace_back("replay file", *options.replay_path);
  std::vector<std::pair<std::string, std::string>> outputs;
  if (!options.std_out) outputs.emplace_back("output", options.output_path);
  if (!IsBlank(options.save_cast_path)) outputs.emplace_back("--save-cast file", *options.save_cast_path);
  if (!IsBlank(options.replay_save_path)) {
    outputs.emplace_back("--replay-save file", *options.replay_save_path);
  }
  if (options.verbose && !IsBlank(options.verbose_log_path)) {
    outputs.emplace_back("log file", *options.verbose_log_path);
  }
  for (const auto& [output_name, output] : outputs) {
    for (const auto& [input_name, input] : inputs) {
      if (platform::IsSameExistingFile(output, input)) {
        return "The " + output_name + " '" + DisplayPath(output) + "' is the same file as the " +
               input_name + " '" + DisplayPath(input) + "'; choose another path.";
      }
    }
  }
  return std::nullopt;
}

int RunCapture(AppOptions& options, const std::vector<std::string>& args,
               std::stop_token invocation) {
  // An output over an input would destroy the input before it is read
  // whole: refused before anything (the log included) is written.
  if (auto message = FindOutputOverInput(options)) {
    WriteStderrLine(*message);
    return 1;
  }
  // Set-up: failures here are not caught by the road.
  if (IsBlank(options.prompt)) options.prompt = GetDefaultPrompt();
  std::shared_ptr<EmbeddedLogCollector> collector;
  if (options.embed_logs) collector = std::make_shared<EmbeddedLogCollector>();
  std::unique_ptr<MaskingLoggerFactory> factory = CreateLoggerFactory(
      options.verbose, options.verbose_log_path, collector, options.mask_auto, options.masks);
  Logger logger = factory->CreateLogger("Scrivette.Program");
  LogStartup(logger, options, args);

  int code = 1;
  {
    std::unique_ptr<EnvironmentVariableScope> environment =
        ApplyProcessEnvironmentOverrides(options, logger);
    {
      RoadCancellation cancellation(invocation, options.timeout, logger);
      if (options.std_out || options.json) {
        RedirectConsoleOutToStderr();
        LogDebug(logger, [] {
          return std::string("Console.Out redirected to stderr for machine-readable output mode.");
        });
      }
      std::optional<std::string> temp_replay;
      if (options.embed_replay && IsBlank(options.replay_save_path)) {
        temp_replay = (platform::TempDirectory() / ("scrivette-replay-" + NewHexId() + ".json"))
                          .string();
        options.replay_save_path = temp_replay;
        platform::RegisterTemporaryPath(*temp_replay);
      }

      Run run(options, *factory, logger, collector, cancellation, invocation);
      try {
        code = RunGuardedSteps(run);
      } catch (const OperationCanceled&) {
        LogDebug(logger, [&] {
          return "Execution canceled. Cause=" +
                 GetCancellationCause(options, cancellation.interrupted());
        });
        WriteStderrLine("Canceled.");
        code = 0;
      } catch (const std::exception& failure) {
        LogWithException(logger, spdlog::level::err,
                         std::string("Unhandled exception occurred: ") + failure.what(), failure);
        WriteStderrLine(FailureMessageWithCauses(failure));
        code = 1;
      }
      run.temp_deletion.Wait();

      if (temp_replay) {
        std::error_code ec;
        fs::remove(*temp_replay, ec);
        if (ec) LogDebug(logger, [] { return std::string("Failed to delete temporary replay file."); });
        platform::UnregisterTemporaryPath(*temp_replay);
      }
    }  // the cancellation is released here
  }    // the environment is restored here
  factory.reset();  // flushes and closes the log file
  return code;
}

}  // namespace scrivette::host
