#include "host/frame_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "common/errors.h"
#include "common/numbers.h"
#include "host/output.h"
#include "platform/paths.h"
#include "svg/layout.h"
#include "svg/svg_renderer.h"

namespace scrivette::host {

namespace fs = std::filesystem;

namespace {

// Frame times compare with this slack so that a grid slot computed as j/fps
// still includes an event stamped at exactly that time.
constexpr double kTimeEpsilon = 1e-9;

// Whole numbers in plain digits while they are short, else in exponent form.
std::string Count(double value) {
  return value < 1e15 ? numbers::FormatMaxDecimals(value, 0) : numbers::FormatRoundTrip(value);
}

}  // namespace

std::string FrameFileName(int number) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "frame-%04d.svg", number);
  return buffer;
}

double CountVideoFrames(const RecordingSession& recording, const SvgRenderOptions& render_options,
                        double fps) {
  if (!(fps > 0) || recording.events.empty()) return 0;
  double last_time = recording.events.back().time;
  double last_slot = std::ceil(fps * last_time - kTimeEpsilon);
  double end = render_options.time_end.value_or(last_time);
  double start = render_options.time_start.value_or(0);
  double first = std::max(0.0, std::ceil(fps * start - fps * kTimeEpsilon));
  // A window that ends between two slots may take one slot more.
  double final_slot = std::min(last_slot, std::floor(fps * end + fps * kTimeEpsilon) + 1);
  if (!(final_slot >= first)) return 0;
  return final_slot - first + 1;
}

void CheckVideoFrameLimit(const RecordingSession& recording, const SvgRenderOptions& render_options,
                          double fps) {
  double frames = CountVideoFrames(recording, render_options, fps);
  if (frames <= static_cast<double>(kMaxVideoFrames)) return;
  double seconds = frames / fps;
  throw InvalidOperationError(
      "The video would have " + Count(frames) + " frames (" + Count(seconds) + " seconds at " +
      numbers::FormatRoundTrip(fps) + " frames per second); the limit is " +
      std::to_string(kMaxVideoFrames) +
      " frames. Lower the rate with --fps or choose a shorter span with --time START-END.");
}

FrameSvgSequence::FrameSvgSequence(const RecordingSession& recording,
                                   SvgRenderOptions& render_options, double fps,
                                   std::stop_token stop, bool fallback)
    : recording_(recording),
      options_(render_options),
      fps_(fps),
      stop_(std::move(stop)),
      fallback_(fallback) {}

FrameSvgSequence::~FrameSvgSequence() {
  if (started_) End();
}

void FrameSvgSequence::End() {
  ended_ = true;
  options_.frame.reset();
}

void FrameSvgSequence::Start() {
  started_ = true;
  Theme theme = SvgRenderShared::ResolveTheme(options_);
  emulator_ = std::make_unique<TerminalEmulator>(recording_.header.width,
                                                 recording_.header.height, theme);
  event_count_ = static_cast<int>(recording_.events.size());
  // Frames of one video have one size: a text crop is found once, in the
  // first screen of the recording that holds its pattern.
  svg::TextCropResolver crops(options_.crop);
  if (crops.Pending()) {
    TerminalEmulator search(recording_.header.width, recording_.header.height, theme);
    for (const AsciicastEventView event : recording_.events) {
      if (event.type != "o") continue;
      search.Parser().Process(event.data);
      crops.Offer(search.Buffer());
      if (!crops.Pending()) break;
    }
    fixed_ = options_;
    fixed_->crop = crops.Result();
  }
  grid_ = fps_ > 0 && event_count_ > 0;
  if (grid_) {
    double last_time = recording_.events.back().time;
    // Enough slots for one at or after the last event: a last event between
    // two slots is shown by the later one instead of being left out.
    // Callers check the frame limit first; the bounds only keep the
    // conversion defined for any time a file may hold.
    double count = std::ceil(fps_ * last_time - kTimeEpsilon) + 1;
    frame_count_ = !(count > 0) ? 0
                   : count >= 9e18 ? std::numeric_limits<long long>::max()
                                   : static_cast<long long>(count);
    window_start_ = options_.time_start.value_or(0);
    window_end_ = options_.time_end.value_or(last_time);
  }
}

std::shared_ptr<const std::string> FrameSvgSequence::RenderThrough(int index,
                                                                   uint64_t* signature) {
  while (last_fed_ < index) {
    ++last_fed_;
    const AsciicastEventView event = recording_.events[last_fed_];
    // Only output drives the screen; input, markers and resizes stay in the
    // recording without touching it.
    if (event.type == "o") emulator_->Parser().Process(event.data);
  }
  uint64_t sig = emulator_->Buffer().GetVisualSignature();
  if (signature) *signature = sig;
  if (auto it = cache_.find(sig); it != cache_.end()) return it->second;
  auto svg = std::make_shared<const std::string>(
      SvgRenderer::Render(emulator_->Buffer(), FrameOptions(), false));
  if (cache_.size() >= kCacheLimit) cache_.clear();
  cache_.emplace(sig, svg);
  return svg;
}

std::shared_ptr<const std::string> FrameSvgSequence::Produce(
    std::shared_ptr<const std::string> svg) {
  produced_any_ = true;
  return svg;
}

std::shared_ptr<const std::string> FrameSvgSequence::Next() {
  if (ended_) return nullptr;
  if (!started_) Start();
  if (grid_) {
    while (j_ < frame_count_) {
      if (stop_.stop_requested()) throw OperationCanceled();
      double t = static_cast<double>(j_) / fps_;
      ++j_;
      if (t < window_start_ - kTimeEpsilon) continue;
      double through = t;
      if (t > window_end_ + kTimeEpsilon) {
        // The window ends between two slots. The video still ends on the
        // window's last event: one more slot shows the events the previous
        // slot was too early for, and nothing after the window.
        if (!produced_any_ || !(k_ + 1 < event_count_ &&
                                recording_.events[k_ + 1].time <= window_end_ + kTimeEpsilon)) {
          break;
        }
        through = window_end_;
        j_ = frame_count_;
      }
      while (k_ + 1 < event_count_ && recording_.events[k_ + 1].time <= through + kTimeEpsilon) {
        ++k_;
      }
      return Produce(RenderThrough(k_, nullptr));
    }
    j_ = frame_count_;
  } else {
    while (i_ < event_count_) {
      if (stop_.stop_requested()) throw OperationCanceled();
      int index = i_++;
      double time = recording_.events[index].time;
      if (options_.time_start && time < *options_.time_start - kTimeEpsilon) continue;
      if (options_.time_end && time > *options_.time_end + kTimeEpsilon) {
        i_ = event_count_;
        break;
      }
      uint64_t signature = 0;
      auto svg = RenderThrough(index, &signature);
      if (produced_any_ && last_signature_ == signature) continue;
      last_signature_ = signature;
      return Produce(std::move(svg));
    }
  }
  if (fallback_ && !produced_any_) {
    // One static picture instead of an empty sequence; the next request
    // ends the sequence.
    fallback_ = false;
    return Produce(
        std::make_shared<const std::string>(SvgRenderer::Render(recording_, options_)));
  }
  End();
  return nullptr;
}

convert::SvgFrameSource RenderFrameSvgs(const RecordingSession& recording,
                                        SvgRenderOptions& render_options, double fps,
                                        std::stop_token stop, bool fallback) {
  auto sequence = std::make_shared<FrameSvgSequence>(recording, render_options, fps,
                                                     std::move(stop), fallback);
  return [sequence] { return sequence->Next(); };
}

int SaveFrames(const RecordingSession& recording, SvgRenderOptions& render_options,
               const std::string& directory, double fps, const Logger& logger,
               std::stop_token stop, bool report) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) throw IoError("Could not create directory '" + directory + "': " + ec.message());
  // Files of an older, longer run would otherwise extend this run's
  // numbered sequence.
  convert::SvgConverter::ClearStaleFrameFiles(directory);
  int count = 0;
  {
    FrameSvgSequence sequence(recording, render_options, fps, stop, false);
    while (auto svg = sequence.Next()) {
      if (stop.stop_requested()) throw OperationCanceled();
      platform::WriteFileAtomic(fs::path(directory) / FrameFileName(count), *svg);
      ++count;
    }
  }
  if (report) {
    std::string message = SavedFramesMessage(count, directory);
    LogDebug(logger, [&] { return message; });
    WriteStderrLine(message);
  }
  return count;
}

std::string SavedFramesMessage(int count, const std::string& directory) {
  return "Saved " + std::to_string(count) + " frames to " + directory;
}

int CopyRenderedFrameSvgs(const std::string& source, const std::string& destination,
                          const Logger& logger) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) throw IoError("Could not create directory '" + destination + "': " + ec.message());
  convert::SvgConverter::ClearStaleFrameFiles(destination);
  int count = 0;
  for (const auto& entry : fs::directory_iterator(source)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("frame-") || !name.ends_with(".svg")) continue;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    platform::WriteFileAtomic(fs::path(destination) / name, platform::ReadFile(entry.path()));
    ++count;
  }
  LogDebug(logger, [&] {
    return "Copied " + std::to_string(count) + " rendered SVG frame(s) to " + destination;
  });
  return count;
}

}  // namespace scrivette::host
