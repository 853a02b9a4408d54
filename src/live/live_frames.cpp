/*
 * Produces the live picture from the newest recorded screen. On each tick the loop asks a
 * FrameSchedule whether a render is due, draws the layers as separate SVG strings and gives them
 * to PublishFrame, which replaces the latest frame in LiveServerState and notifies the clients.
 * The schedule is informed through Rendered only after publishing, and its next decisions depend
 * on that call. The option sets are built once, before the loop starts.
 */
#include "live/live_frames.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cmath>

#include "common/errors.h"
#include "host/render_options_factory.h"
#include "live/live_sse.h"
#include "svg/svg_renderer.h"

namespace scrivette::live {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTickPeriod = std::chrono::duration_cast<Clock::duration>(
    std::chrono::duration<double>(1.0 / 60));

SvgText RenderLayer(const ScreenBuffer& screen, const SvgRenderOptions& options) {
  return std::make_shared<const std::string>(SvgRenderer::Render(screen, options, false));
}

}  // namespace

LayerOptions CreateLayerOptions(const AppOptions& options) {
  const bool tmux_pane = options.tmux_action.value_or(0) == 1;
  // Each layer gets its own full set of options, so the switches below can differ per layer while
  // everything else stays identical.
  LayerOptions layers{host::SvgRenderOptionsFactory::Create(options),
                      host::SvgRenderOptionsFactory::Create(options),
                      host::SvgRenderOptionsFactory::Create(options),
                      host::SvgRenderOptionsFactory::Create(options)};
  layers.background.include_terminal_frame = false;
  layers.background.include_chrome = false;
  layers.background.include_client_background = false;

  layers.window.include_background = false;
  layers.window.include_terminal_foreground = false;
  layers.window.include_terminal_base_background = false;

  layers.text.auto_mask_mode = VadorAvazaScanMode::kEarly;
  layers.text.render_cursor = !tmux_pane;
  layers.text.include_static_layers = false;
  layers.text.include_terminal_background = true;
  layers.text.include_terminal_base_background = false;
  // The configured opacity does not apply to the text layer; the other layers keep the value from
  // the factory.
  layers.text.opacity = 1.0;

  layers.snapshot.auto_mask_mode = VadorAvazaScanMode::kEarly;
  layers.snapshot.render_cursor = !tmux_pane;
  return layers;
}

Clock::duration ResolveLiveFrameInterval(double fps) {
  // Must come before the clamp: std::max(0.1, NaN) returns 0.1, which would quietly turn NaN into
  // one frame every ten seconds.
  if (std::isnan(fps)) throw ArgumentError("The frame rate must be a number.", "fps");
  // 30 fps gives about 33.3 ms; zero and negative rates are raised to 0.1 and give 10 s.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / std::max(0.1, fps)));
}

// The start time counts as the last render, so the first picture waits a whole interval unless the
// settle rule lets it through earlier.
FrameSchedule::FrameSchedule(Clock::duration interval, Clock::time_point start)
    : interval_(interval), change_time_(start), last_render_(start) {}

FrameSchedule::Decision FrameSchedule::Tick(Clock::time_point now, int width, int height,
                                            int64_t version) {
  // Each new version restarts the settle time.
  if (version != last_seen_) {
    last_seen_ = version;
    change_time_ = now;
  }
  // The background is tied to the screen size, so a resize forces it to be drawn again.
  if (width != width_ || height != height_) {
    background_ready_ = false;
    width_ = width;
    height_ = height;
  }
  // Nothing new to draw. The background test keeps a resize from being swallowed when the version
  // is unchanged.
  if (version == last_rendered_ && background_ready_) return {};
  const bool quiet = now - change_time_ >= kFirstFrameSettle;
  const bool due = now - last_render_ >= interval_;
  const bool never = last_rendered_ < 0;
  // At 1 fps, a first screen that arrives at 100 ms and then holds still is rendered from 125 ms
  // on; one that keeps changing waits until 1 s. After the first render only the interval counts.
  if (!due && !(never && quiet)) return {};
  return {true, !background_ready_};
}

// Takes the time of the tick, not of completion, so the time spent rendering counts towards the
// interval.
void FrameSchedule::Rendered(Clock::time_point tick_time, int64_t version) {
  background_ready_ = true;
  last_rendered_ = version;
  last_render_ = tick_time;
}

void PublishFrame(LiveServerState& state, std::shared_ptr<ScreenBuffer> screen,
                  SvgText background, SvgText window, SvgText text) {
  // Read before the new frame is stored, because it supplies the layers passed as null and the
  // strings to compare with.
  std::shared_ptr<const LiveFrame> previous = state.LatestFrame();
  auto frame = std::make_shared<LiveFrame>();
  frame->screen = std::move(screen);
  frame->background_svg = background ? background : previous->background_svg;
  frame->window_svg = window ? window : previous->window_svg;
  frame->text_svg = text;
  state.PublishFrame(frame);
  if (background && window) {
    for (const auto& client : state.Clients()) client->TrySendInitial(background, window, text);
    return;
  }
  // Compares the SVG contents, since each render creates a new string and the pointers would
  // differ even for an identical picture.
  const bool window_changed = window && *window != *previous->window_svg;
  const bool text_changed = *text != *previous->text_svg;
  for (const auto& client : state.Clients()) {
    if (window_changed) client->TrySendWindow(window);
    if (text_changed) client->TrySendText(text);
  }
}

asio::awaitable<void> RenderLiveFrames(LiveServerState& state, const LayerOptions& layers,
                                       double fps, const std::atomic<bool>& stop) {
  const Clock::duration interval = ResolveLiveFrameInterval(fps);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Clock::time_point start = Clock::now();
  FrameSchedule schedule(interval, start);
  Clock::time_point next = start + kTickPeriod;
  while (!stop.load()) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Setting stop does not cancel the timer, so it is checked again after the wait to avoid one
    // more render.
    if (stop.load()) break;
    // Missed ticks are not made up: one late tick fires at once, the rest
    // are dropped.
    next += kTickPeriod;
    const Clock::time_point after = Clock::now();
    // If next is 40 ms behind with a period of about 16.7 ms, the division yields 2 whole periods,
    // leaving next about 6.7 ms in the past so that it fires at once.
    if (next <= after) next += ((after - next) / kTickPeriod) * kTickPeriod;

    auto [screen, version] = state.LatestScreen();
    if (!screen) continue;
    const Clock::time_point now = Clock::now();
    FrameSchedule::Decision decision =
        schedule.Tick(now, screen->Width(), screen->Height(), version);
    if (!decision.render) continue;
    // A null background tells PublishFrame to keep the previous one and to send only the layers
    // that differ.
    SvgText background = decision.with_background ? RenderLayer(*screen, layers.background) : nullptr;
    SvgText window = RenderLayer(*screen, layers.window);
    SvgText text = RenderLayer(*screen, layers.text);
    PublishFrame(state, screen, std::move(background), std::move(window), std::move(text));
    schedule.Rendered(now, version);
  }
}

}  // namespace scrivette::live
