// A recording as one SVG per video frame: sampled on a grid of 1/fps inside
// the render options' time window (or one frame per visible change when
// there is no frame rate), each frame the screen after every event up to
// its time. A screen already rendered is not rendered again: its text is
// handed out once more as the same object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "convert/svg_converter.h"
#include "host/logging.h"
#include "svg/render_options.h"
#include "terminal/recording.h"
#include "terminal/terminal_emulator.h"

namespace scrivette::host {

// "frame-" + the number with at least four digits + ".svg".
std::string FrameFileName(int number);

// The most frames one video (or one frames directory) may have: enough for
// well over an hour at the default rate, while a cast with an event far in
// the future would otherwise render frames until the disk is full.
inline constexpr long long kMaxVideoFrames = 100000;

// How many frames the sequence at `fps` yields for `recording` inside the
// render options' time window (at most one more), as a double so that no
// length or rate can overflow it (0 when there is no frame grid).
double CountVideoFrames(const RecordingSession& recording, const SvgRenderOptions& render_options,
                        double fps);

// Throws InvalidOperationError naming the limit, the length and the rate
// when CountVideoFrames passes kMaxVideoFrames.
void CheckVideoFrameLimit(const RecordingSession& recording, const SvgRenderOptions& render_options,
                          double fps);

// The lazy sequence. Nothing is computed before the first Next(); memory
// holds one emulator and at most kCacheLimit frame texts.
class FrameSvgSequence {
 public:
  // Texts kept for reuse; the cache is emptied, not trimmed, when full.
  static constexpr size_t kCacheLimit = 128;

  // `render_options` must outlive the sequence; its Frame is cleared when
  // the sequence ends or is destroyed after its first request.
  FrameSvgSequence(const RecordingSession& recording, SvgRenderOptions& render_options,
                   double fps, std::stop_token stop, bool fallback);
  ~FrameSvgSequence();
  FrameSvgSequence(const FrameSvgSequence&) = delete;
  FrameSvgSequence& operator=(const FrameSvgSequence&) = delete;

  // The next frame's SVG, or null after the last one. Throws
  // OperationCanceled when the token is cancelled before a frame.
  std::shared_ptr<const std::string> Next();

 private:
  void Start();
  std::shared_ptr<const std::string> RenderThrough(int index, uint64_t* signature);
  std::shared_ptr<const std::string> Produce(std::shared_ptr<const std::string> svg);
  void End();

  // The options frames are drawn with: the caller's, or a copy whose text
  // crops are fixed for the whole sequence (see svg::TextCropResolver).
  const SvgRenderOptions& FrameOptions() const { return fixed_ ? *fixed_ : options_; }

  const RecordingSession& recording_;
  SvgRenderOptions& options_;
  std::optional<SvgRenderOptions> fixed_;
  double fps_;
  std::stop_token stop_;
  bool fallback_;

  bool started_ = false;
  bool ended_ = false;
  std::unique_ptr<TerminalEmulator> emulator_;
  int last_fed_ = -1;
  int event_count_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<const std::string>> cache_;
  bool produced_any_ = false;
  std::optional<uint64_t> last_signature_;
  // Grid mode.
  bool grid_ = false;
  long long frame_count_ = 0;
  double window_start_ = 0;
  double window_end_ = 0;
  long long j_ = 0;
  int k_ = 0;
  // Event mode.
  int i_ = 0;
};

// The sequence as the converters pull it.
convert::SvgFrameSource RenderFrameSvgs(const RecordingSession& recording,
                                        SvgRenderOptions& render_options, double fps,
                                        std::stop_token stop, bool fallback);

// Writes the sequence (without fallback) as numbered files into `directory`
// (created, stale frame files removed first), reports "Saved <n> frames to
// <directory>" in the log and on standard error unless `report` is false
// (a working directory the frames are copied out of), and returns n.
int SaveFrames(const RecordingSession& recording, SvgRenderOptions& render_options,
               const std::string& directory, double fps, const Logger& logger,
               std::stop_token stop, bool report = true);

// The line SaveFrames reports.
std::string SavedFramesMessage(int count, const std::string& directory);

// Copies the "frame-*.svg" files directly inside `source` to `destination`,
// replacing files of the same name. Throws when `source` cannot be listed.
int CopyRenderedFrameSvgs(const std::string& source, const std::string& destination,
                          const Logger& logger);

}  // namespace scrivette::host
