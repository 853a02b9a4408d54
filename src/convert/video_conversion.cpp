/*
 * Turns SVG frames into a video through ffmpeg, starting either from numbered files in a directory
 * or from a source that hands out frames in memory. Where PNGs are needed, the size is fitted once
 * from the first frame and a bounded thread pool does the rendering. The directory route finishes
 * its PNG files before ffmpeg starts, while the in-memory route pipes PNGs to a running ffmpeg in
 * frame order. Both write to a temporary output and commit it last, so an exception on the way
 * leaves the commit undone.
 */
#include <signal.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "convert/convert_errors.h"
#include "convert/convert_internal.h"
#include "convert/svg_converter.h"
#include "platform/file_output.h"

namespace scrivette::convert {
namespace {

namespace fs = std::filesystem;
using internal::LogDebug;
using internal::Report;

// Rounds both sides up to even numbers, which yuv420p needs because its colour planes have half
// the resolution: 101x50 becomes 102x50. The picture stays at 0:0, so padding appears on the right
// and bottom.
constexpr const char* kPadFilter = "pad=ceil(iw/2)*2:ceil(ih/2)*2:0:0";
constexpr size_t kRenderCacheCapacity = 16;

// The length test comes first so that the subtraction below cannot wrap on a short name. What
// stands between prefix and extension is not checked, so "frame-x.svg" matches too.
bool IsFrameFile(const std::string& name, std::string_view extension) {
  return name.size() >= 6 + extension.size() && name.rfind("frame-", 0) == 0 &&
         name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
}

// Directory order is unspecified, so names are sorted; the first one later supplies the video's
// size. The order is textual: "frame-0002" precedes "frame-0010" thanks to the zero padding.
std::vector<std::string> ListFrameFiles(const std::string& directory, std::string_view extension) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsFrameFile(name, extension)) names.push_back(name);
  }
  if (ec) throw IoError("Could not list the frames directory " + directory + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

// May be 0 when the count is unknown; RenderWindowFor raises that to 1.
unsigned ProcessorCount() { return std::thread::hardware_concurrency(); }

}  // namespace

// The list and position sit behind shared pointers, so copies of the returned function continue
// one sequence instead of restarting. A null entry in the list reads as the end of the frames. The
// position is not locked, so calls must not overlap.
SvgFrameSource SvgFramesFromList(std::vector<std::shared_ptr<const std::string>> frames) {
  auto list = std::make_shared<std::vector<std::shared_ptr<const std::string>>>(std::move(frames));
  auto next = std::make_shared<size_t>(0);
  return [list, next]() -> std::shared_ptr<const std::string> {
    if (*next >= list->size()) return nullptr;
    return (*list)[(*next)++];
  };
}

// Clamps to 1 through 8: 0 gives 1, 4 gives 4, 32 gives 8.
int SvgConverter::RenderWindowFor(unsigned processor_count) {
  return static_cast<int>(std::min(std::max(processor_count, 1u), 8u));
}

int SvgConverter::PreConversionParallelismFor(unsigned processor_count) {
  return RenderWindowFor(processor_count);
}

void SvgConverter::ClearStaleFrameFiles(const std::string& frames_directory) {
  std::error_code ec;
  for (fs::directory_iterator it(frames_directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsFrameFile(name, ".svg") && !IsFrameFile(name, ".png")) continue;
    // Only plain files are removed; a link is removed itself, never followed.
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    // A directory with a frame-like name is left alone, as is an entry whose type cannot be read.
    if (type_ec || !(fs::is_regular_file(status) || fs::is_symlink(status))) continue;
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);
    if (remove_ec) {
      throw IoError("Could not remove the stale frame " + it->path().string() + ": " +
                    remove_ec.message());
    }
  }
  // A directory that does not exist yet has nothing stale in it, so that case is not an error.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw IoError("Could not list the frames directory " + frames_directory + ": " + ec.message());
  }
}

void SvgConverter::ConvertFramesToVideo(const std::string& frames_directory, double fps,
                                        const std::string& output_path, SvgConverterMode converter,
                                        std::string_view ffmpeg_path, std::optional<double> width,
                                        std::optional<double> height, spdlog::logger* logger,
                                        IProgressReporter* progress, std::stop_token stop) {
  // Chosen before any rendering, so an mp4 target without a usable encoder fails before frames are
  // converted.
  const std::optional<std::string> codec = SelectVideoCodec(output_path, ffmpeg_path);
  const SvgConverterMode route = ResolvePreConversionConverter(converter);

  std::string input_pattern;
  if (route == SvgConverterMode::kFfmpeg) {
    // ffmpeg reads the SVG files itself on this route, so no PNGs are made and no size is fitted.
    input_pattern = (fs::path(frames_directory) / "frame-%04d.svg").string();
  } else {
    const std::vector<std::string> names = ListFrameFiles(frames_directory, ".svg");
    if (names.empty()) {
      throw InvalidOperationError("No SVG frames found in " + frames_directory +
                                  " for video conversion.");
    }
    LogDebug(logger, "Pre-converting " + std::to_string(names.size()) +
                         " SVG frame(s) to PNG via " + SvgConverterModeName(route) + ".");
    // Frames of one video share one size: fitted once, from the first.
    const FittedSize size = internal::FitAndReport(
        internal::ReadSvgHead((fs::path(frames_directory) / names.front()).string()), width,
        height, logger, progress, stop);
    width = size.width;
    height = size.height;
    // PNGs of an earlier, longer run would extend the numbered sequence
    // ffmpeg reads; every PNG frame is made again from its SVG below.
    for (const auto& stale : ListFrameFiles(frames_directory, ".png")) {
      std::error_code ec;
      fs::remove(fs::path(frames_directory) / stale, ec);
    }

    // Workers watch this one source, which is triggered by the caller's stop or by the first
    // failing frame.
    std::stop_source failed;
    std::stop_callback link(stop, [&failed] { failed.request_stop(); });
    std::mutex error_mutex;
    std::exception_ptr first_error;
    // Hands each index to exactly one worker. With 3 frames and 8 workers, the workers that draw 3
    // or more return at once.
    std::atomic<size_t> next{0};
    {
      const int workers = PreConversionParallelismFor(ProcessorCount());
      asio::thread_pool pool(static_cast<size_t>(workers));
      for (int w = 0; w < workers; ++w) {
        asio::post(pool, [&] {
          const std::stop_token token = failed.get_token();
          while (!token.stop_requested()) {
            const size_t index = next.fetch_add(1);
            if (index >= names.size()) return;
            const fs::path svg = fs::path(frames_directory) / names[index];
            fs::path png = svg;
            png.replace_extension(".png");
            try {
              ConvertSvgToPng(svg.string(), png.string(), route, width, height, logger, token);
            } catch (...) {
              std::lock_guard lock(error_mutex);
              // Stored before the stop is requested, so cancellations that the stop causes in
              // other workers cannot displace the real error.
              if (!first_error) first_error = std::current_exception();
              failed.request_stop();
              return;
            }
          }
        });
      }
      // After the join no worker is running, so first_error can be read without the lock and the
      // locals captured by reference are no longer in use.
      pool.join();
    }
    // Tested before first_error, because a caller's stop also makes workers fail and must surface
    // as a cancellation.
    if (stop.stop_requested()) throw OperationCanceled();
    if (first_error) std::rethrow_exception(first_error);
    input_pattern = (fs::path(frames_directory) / "frame-%04d.png").string();
  }

  // ffmpeg writes a temporary file that replaces the target only on success.
  platform::ToolOutputFile output(output_path);
  std::vector<std::string> args = {"-y", "-framerate", numbers::FormatRoundTrip(fps), "-i",
                                   input_pattern};
  if (codec) {
    args.push_back("-c:v");
    args.push_back(*codec);
  }
  for (const char* arg : {"-pix_fmt", "yuv420p", "-vf", kPadFilter}) args.push_back(arg);
  args.push_back(output.path());

  Report(progress, "Encoding video frames...", stop);
  RunFfmpeg(ffmpeg_path, args, logger, stop);
  output.Commit();
  // The output is already committed, so the caller's token is not passed on here.
  Report(progress, "Video encoding completed.", {});
}

// Option order matters to ffmpeg: those before "-i" describe the input, a stream of PNG images on
// stdin at the given rate, and those after it apply to the output.
std::vector<std::string> SvgConverter::CreateInMemoryVideoFfmpegArgs(
    double fps, const std::string& output_path, const std::optional<std::string>& codec) {
  // Written as a negation so that NaN is rejected along with zero and negative rates.
  if (!(fps > 0)) {
    throw ArgumentOutOfRangeError("Frame rate must be positive.", "fps", fps);
  }
  std::vector<std::string> args = {"-y",  "-framerate", numbers::FormatRoundTrip(fps),
                                   "-f",  "image2pipe", "-vcodec",
                                   "png", "-i",         "pipe:0"};
  if (codec) {
    args.push_back("-c:v");
    args.push_back(*codec);
  }
  for (const char* arg : {"-pix_fmt", "yuv420p", "-vf", kPadFilter}) args.push_back(arg);
  args.push_back(output_path);
  return args;
}

// The calling thread pulls frames and writes finished PNGs, while pool threads render. At most one
// window of renders is queued, which bounds memory however long the video is.
void SvgConverter::ConvertSvgFramesToVideo(const SvgFrameSource& frames, double fps,
                                           const std::string& output_path,
                                           SvgConverterMode converter, std::string_view ffmpeg_path,
                                           std::optional<double> width,
                                           std::optional<double> height, spdlog::logger* logger,
                                           IProgressReporter* progress, std::stop_token stop) {
  const SvgConverterMode route = ResolveInMemoryPngConverter(converter);
  const std::optional<std::string> codec = SelectVideoCodec(output_path, ffmpeg_path);
  CreateInMemoryVideoFfmpegArgs(fps, output_path, codec);  // a bad rate fails before any file
  // ffmpeg writes a temporary file that replaces the target only on success.
  platform::ToolOutputFile output(output_path);
  // The codec was picked from the real target's extension; only the path handed to ffmpeg is the
  // temporary one.
  const std::vector<std::string> args = CreateInMemoryVideoFfmpegArgs(fps, output.path(), codec);

  LogDebug(logger, "Encoding video from in-memory PNG frames.");
  Report(progress, "Encoding video frames...", stop);

  platform::ProcessOptions options = CreateFfmpegStartInfo(ffmpeg_path, args);
  options.pipe_stdin = true;
  auto process = internal::StartTool(options, "Failed to start ffmpeg.");

  std::exception_ptr feed_failure;
  int64_t frame_count = 0;
  int exit_code = -1;
  {
    // Killing ffmpeg also releases a write or wait blocked on it. Exceptions are swallowed because
    // one escaping a stop callback would terminate the program. The enclosing scope unregisters
    // the callback before the process is handled further below.
    std::stop_callback kill(stop, [&process] {
      try {
        process->KillGroup(SIGKILL);
      } catch (...) {
      }
    });

    // Renders run on their own token so that renders abandoned by a failed
    // feed stop early too.
    std::stop_source render_stop;
    std::stop_callback link(stop, [&render_stop] { render_stop.request_stop(); });
    const int window = RenderWindowFor(ProcessorCount());
    asio::thread_pool pool(static_cast<size_t>(window));

    struct CacheEntry {
      std::shared_ptr<const std::string> text;  // Keeps the key's address in use.
      std::shared_future<std::string> png;
    };
    // Keyed by the address of the text, not its content: a source that repeats the same pointer
    // for a still image is rendered once, while equal texts in separate strings are rendered
    // separately.
    std::unordered_map<const std::string*, CacheEntry> cache;
    // Holds results in frame order, so renders may finish in any order without disturbing the
    // video.
    std::deque<std::shared_future<std::string>> queue;

    auto write_oldest = [&] {
      std::shared_future<std::string> png = std::move(queue.front());
      queue.pop_front();
      // Blocks until this render is done and rethrows its exception here, on the feeding thread.
      const std::string& bytes = png.get();
      if (stop.stop_requested()) throw OperationCanceled();
      if (!process->WriteStdin(bytes)) {
        // A stop kills ffmpeg and makes the write fail, so it is checked again to report a
        // cancellation rather than an I/O error.
        if (stop.stop_requested()) throw OperationCanceled();
        throw IoError("ffmpeg stopped reading its input before every frame was written.");
      }
      ++frame_count;
    };

    // Frames of one video share one size: fitted once, from the first.
    bool sized = false;
    try {
      while (true) {
        if (stop.stop_requested()) throw OperationCanceled();
        std::shared_ptr<const std::string> text = frames();
        if (!text) break;
        if (!sized) {
          const FittedSize size =
              internal::FitAndReport(*text, width, height, logger, progress, stop);
          width = size.width;
          height = size.height;
          sized = true;
        }
        auto found = cache.find(text.get());
        std::shared_future<std::string> png;
        if (found != cache.end()) {
          png = found->second.png;
        } else {
          // The task holds its own reference to the text, so clearing the cache cannot free a
          // frame that is still waiting to be rendered.
          auto task = std::make_shared<std::packaged_task<std::string()>>(
              [text, route, width, height, logger, token = render_stop.get_token()] {
                return RenderSvgToPng(*text, route, width, height, logger, token);
              });
          png = task->get_future().share();
          asio::post(pool, [task] { (*task)(); });
          // The 17th distinct frame empties the whole cache. Queued futures keep their own
          // results, so the cost is at most rendering a repeated frame again.
          if (cache.size() >= kRenderCacheCapacity) cache.clear();
          cache.emplace(text.get(), CacheEntry{text, png});
        }
        queue.push_back(std::move(png));
        // With a window of 4, the fourth push writes the first frame and leaves three queued; with
        // 1, each frame is written before the next is pulled.
        if (queue.size() >= static_cast<size_t>(window)) write_oldest();
      }
      while (!queue.empty()) write_oldest();
      // Closing stdin tells ffmpeg that no more frames follow, so it must come before the wait.
      process->CloseStdin();
      exit_code = internal::WaitObservingStop(*process, stop);
    } catch (const OperationCanceled&) {
      render_stop.request_stop();
      pool.stop();  // Renders not started yet are abandoned.
      pool.join();
      throw;
    } catch (...) {
      // Kept rather than thrown, because ffmpeg must first be ended and its error text collected.
      feed_failure = std::current_exception();
      render_stop.request_stop();
      pool.stop();
    }
    pool.join();
  }

  if (feed_failure) {
    try {
      process->KillGroup(SIGKILL);
    } catch (...) {
    }
    // Waiting first means the error text is read after ffmpeg has ended.
    process->Wait();
    ThrowWithInner(InvalidOperationError("Failed while feeding frames to ffmpeg." +
                                         FormatFfmpegError(process->StderrText())),
                   feed_failure);
  }
  if (exit_code != 0) {
    throw InvalidOperationError("ffmpeg exited with code " + std::to_string(exit_code) +
                                ". Ensure ffmpeg supports the requested output format." +
                                FormatFfmpegError(process->StderrText()));
  }
  output.Commit();
  // Counts frames written, so a repeated frame counts each time it is shown.
  Report(progress, "Encoded " + std::to_string(frame_count) + " frames to video.", {});
}

}  // namespace scrivette::convert
