// Still SVG documents: of a screen, or of the screen a recording shows at a
// chosen (or default) event.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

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

}  // namespace scrivette
