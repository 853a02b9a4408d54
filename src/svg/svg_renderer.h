// Still SVG documents: of a screen, or of the screen a recording shows at a
// chosen (or default) event.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "svg/kept_output.h"
#include "svg/layout.h"
#include "svg/svg_writer.h"
#include "svg/render_options.h"
#include "terminal/recording.h"
#include "terminal/screen_buffer.h"
#include "theme/theme.h"

namespace scrivette {

class SecretScanner;

// What the static and the animated renderer share.
class SvgRenderShared {
 public:
  // TerminalTheme, else the Theme id through the catalog; then the chrome's
  // background override, BackColor and ForeColor, in that order.
  static Theme ResolveTheme(const SvgRenderOptions& options);
  static bool IsBlankFrame(const ScreenBuffer& screen);
  static bool HasTrailingBlankIndicators(const RecordingSession& recording,
                                         int start_index);
  static bool ContainsAlternateScreenLeave(std::string_view text);
  static bool ContainsLikelyScreenClear(std::string_view text);
  static svg::SvgLayoutContext CreateContext(const ScreenBuffer& screen,
                                             const SvgRenderOptions& options,
                                             bool use_scrollback,
                                             bool has_header);
  // The scanner behind automatic masks: the installed built-in scanner.
  static const SecretScanner* Scanner();
};

class SvgRenderer {
 public:
  static std::string Render(const RecordingSession& recording,
                            const SvgRenderOptions& options);
  static std::string Render(const ScreenBuffer& screen,
                            const SvgRenderOptions& options, bool use_scrollback);

  static void Write(std::ostream& out, const RecordingSession& recording,
                    const SvgRenderOptions& options);
  static void Write(std::ostream& out, const ScreenBuffer& screen,
                    const SvgRenderOptions& options, bool use_scrollback);

  // The same documents onto an SvgWriter the caller owns.
  static void Write(svg::SvgWriter& writer, const RecordingSession& recording,
                    const SvgRenderOptions& options);
  static void Write(svg::SvgWriter& writer, const ScreenBuffer& screen,
                    const SvgRenderOptions& options, bool use_scrollback);

  static int ResolveDefaultTargetFrame(const RecordingSession& recording,
                                       int last_non_blank_index);
  // -1 without events.
  static int TimeToFrameIndex(const RecordingSession& recording, double seconds);
};

class TerminalEmulator;

// The still of a recording whose events come one by one, as it is read or
// recorded: its screen is chosen as SvgRenderer::Write chooses it (Frame,
// else the default choice) without keeping the recording. For the default
// choice the output is kept compressed, for the replay that drawing an
// earlier screen than the last one takes; with Frame nothing is kept. Time
// is not honoured: it needs the time of every event first.
class StillScreen final : public RecordingEventSink {
 public:
  // The theme and Frame come from `options`. `kept`: the recording the
  // events come from, when it is kept anyway; an earlier screen is then
  // replayed from it and no output is kept here.
  explicit StillScreen(const SvgRenderOptions& options,
                       const RecordingSession* kept = nullptr);
  ~StillScreen() override;

  void Begin(const AsciicastHeader& header) override;
  void Add(double time, std::string_view type, std::string_view data) override;

  // The chosen screen's document (with `options`, which may have gained
  // what does not change the screen, such as embedded data). Once: the
  // live screen may give way to a replay.
  void Write(svg::SvgWriter& writer, const SvgRenderOptions& options);
  void Write(std::ostream& out, const SvgRenderOptions& options);
  std::string Render(const SvgRenderOptions& options);

  size_t KeptOutputBytes() const { return output_.MemoryBytes(); }

 private:
  Theme theme_;
  std::optional<int> frame_;
  const RecordingSession* kept_;
  AsciicastHeader header_;
  std::unique_ptr<TerminalEmulator> emulator_;
  int64_t events_ = 0;
  // The default choice: the last event after which the screen was not
  // blank, how many output events it took to get there, and whether any
  // event since holds a screen clear or an alternate-screen leave.
  int64_t last_non_blank_ = -1;
  size_t outputs_ = 0;
  size_t outputs_to_last_non_blank_ = 0;
  bool clear_since_ = false;
  // Whether the screen was blank after the last output event.
  bool blank_ = true;
  svg::KeptOutput output_;
};

}  // namespace scrivette
