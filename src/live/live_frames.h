// The frame loop of the live server: on a 1/60-second tick it takes the
// newest screen the recorder handed in, renders the layers that are due at
// a bounded rate (the first picture once the screen has held still for
// 25 ms), publishes the result as the latest frame and hands each layer
// that changed to the event-stream clients.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "cli/app_options.h"
#include "live/live_state.h"
#include "svg/render_options.h"

namespace scrivette::live {

// The four option sets of a run: the desktop background only; chrome,
// client area and cell backgrounds; cell backgrounds, text and cursor; and
// the whole picture for /snapshot.svg.
struct LayerOptions {
  SvgRenderOptions background;
  SvgRenderOptions window;
  SvgRenderOptions text;
  SvgRenderOptions snapshot;
};

// The sets from the command line; the cursor is drawn unless the run
// repaints a tmux pane (whose cursor the repaint loop moves around).
LayerOptions CreateLayerOptions(const AppOptions& options);

// 1 / max(0.1, fps) seconds; ArgumentError for NaN.
std::chrono::steady_clock::duration ResolveLiveFrameInterval(double fps);

// When to render, tick by tick. Separate from the loop so the timing rules
// can be checked without a clock.
class FrameSchedule {
 public:
  static constexpr std::chrono::milliseconds kFirstFrameSettle{25};

  struct Decision {
    bool render = false;
    bool with_background = false;
  };

  FrameSchedule(std::chrono::steady_clock::duration interval,
                std::chrono::steady_clock::time_point start);
  // A tick that found a screen of this size and version.
  Decision Tick(std::chrono::steady_clock::time_point now, int width, int height, int64_t version);
  // The render decided by the last Tick has been done.
  void Rendered(std::chrono::steady_clock::time_point tick_time, int64_t version);

 private:
  std::chrono::steady_clock::duration interval_;
  int64_t last_rendered_ = -1;
  int64_t last_seen_ = -1;
  std::chrono::steady_clock::time_point change_time_;
  std::chrono::steady_clock::time_point last_render_;
  int width_ = 0;
  int height_ = 0;
  bool background_ready_ = false;
};

// Stores the new latest frame and broadcasts what changed: all three layers
// when a background came with it, else the window and the text layer each
// when its SVG differs from the previous frame's.
void PublishFrame(LiveServerState& state, std::shared_ptr<ScreenBuffer> screen,
                  SvgText background, SvgText window, SvgText text);

// Runs until `stop` is set (checked every tick); rendering failures end it
// with the failure.
asio::awaitable<void> RenderLiveFrames(LiveServerState& state, const LayerOptions& layers,
                                       double fps, const std::atomic<bool>& stop);

}  // namespace scrivette::live
