/*
 * Draws one terminal screen as an SVG document, after choosing which screen of a recording to
 * show. Every Write and Render overload ends in the Write that takes a ScreenBuffer, which
 * resolves theme and layout, collects the text styles and then emits backgrounds before text. A
 * recording goes through StillScreen, except when only a time is given, where the emulator replays
 * up to the matching event. StillScreen needs Begin, then Add for each event in order, then Write;
 * by default it shows the last screen, or an earlier one with content if the recording ends by
 * clearing it.
 */
#include "svg/svg_renderer.h"

#include <cmath>

#include "common/text.h"
#include "secrets/secret_scanner.h"
#include "svg/document_builder.h"
#include "terminal/terminal_emulator.h"

namespace scrivette {

using svg::SvgWriter;

// Later steps override earlier ones, so an explicit back colour wins over the chrome's override.
// Back and fore colours holding only white space count as not given.
Theme SvgRenderShared::ResolveTheme(const SvgRenderOptions& o) {
  Theme theme = o.terminal_theme ? *o.terminal_theme
                                 : Theme::Resolve(o.theme.value_or(""));
  if (o.chrome && o.chrome->theme_background_override) {
    theme = theme.WithBackground(*o.chrome->theme_background_override);
  }
  if (o.back_color && !text::IsBlank(*o.back_color)) {
    theme = theme.WithBackground(*o.back_color);
  }
  if (o.fore_color && !text::IsBlank(*o.fore_color)) {
    theme = theme.WithForeground(*o.fore_color);
  }
  return theme;
}

// Blank means that nothing would be visible: each cell is a narrow space in the theme's own
// colours, without attributes or underline colour. A space on another background therefore counts
// as content. The cursor is not looked at.
bool SvgRenderShared::IsBlankFrame(const ScreenBuffer& screen) {
  const std::string& fg = screen.GetTheme().Foreground();
  const std::string& bg = screen.GetTheme().Background();
  auto blank_style = [&](const CellStyle* s) {
    return s == nullptr ||
           (s->Foreground() && *s->Foreground() == fg && s->Background() &&
            *s->Background() == bg && s->Attributes() == TextStyleAttributes::kNone &&
            !s->UnderlineColor());
  };
  // Most blank cells are in the default style: its colours are compared
  // once, not once a cell.
  const CellStyle* default_style = screen.DefaultCellStyle();
  // The result is reused for cells whose style pointer equals the default one; other styles are
  // compared by value.
  const bool default_blank = blank_style(default_style);
  auto blank = [&](const ScreenCell& cell) {
    if (cell.Text() != " " || cell.IsWide() || cell.IsWideContinuation()) return false;
    const CellStyle* s = cell.Style();
    return s == default_style ? default_blank : blank_style(s);
  };
  // A row's tail past its fill column is one cell repeated: after each
  // event of a long run of line ends this looks at a cell a row.
  for (int row = 0; row < screen.Height(); ++row) {
    const int fill = screen.RowFillColumn(row);
    for (int col = 0; col < fill; ++col) {
      if (!blank(screen.GetCell(row, col))) return false;
    }
    // The cell at the fill column stands for the whole tail; a row filled to its full width has no
    // tail to test.
    if (fill < screen.Width() && !blank(screen.GetCell(row, fill))) return false;
  }
  return true;
}

// Looks for resets of the private modes 1049, 47 and 1047, with which full-screen programs return
// to the main screen on exit.
bool SvgRenderShared::ContainsAlternateScreenLeave(std::string_view t) {
  if (t.empty()) return false;
  for (std::string_view seq : {"\x1b[?1049l", "\x1b[?47l", "\x1b[?1047l"}) {
    if (t.find(seq) != std::string_view::npos) return true;
  }
  return false;
}

// Cursor-home sequences count as well as the erase ones, though they erase nothing themselves, so
// a match is a hint and not proof that the screen was cleared.
bool SvgRenderShared::ContainsLikelyScreenClear(std::string_view t) {
  if (t.empty()) return false;
  for (std::string_view seq :
       {"\x1b[J", "\x1b[2J", "\x1b[3J", "\x1b[H", "\x1b[;H"}) {
    if (t.find(seq) != std::string_view::npos) return true;
  }
  return false;
}

// Events of every type are searched, not just output. A negative start is taken as 0, and a start
// past the end finds nothing.
bool SvgRenderShared::HasTrailingBlankIndicators(const RecordingSession& rec,
                                                 int start_index) {
  for (size_t i = static_cast<size_t>(std::max(0, start_index));
       i < rec.events.size(); ++i) {
    const std::string_view d = rec.events[i].data;
    if (ContainsAlternateScreenLeave(d) || ContainsLikelyScreenClear(d)) {
      return true;
    }
  }
  return false;
}

svg::SvgLayoutContext SvgRenderShared::CreateContext(
    const ScreenBuffer& screen, const SvgRenderOptions& o, bool use_scrollback,
    bool has_header) {
  return svg::CreateContext(screen, o.crop, use_scrollback, o.chrome, o.margin,
                            o.padding, o.height_rows, has_header ? 1 : 0,
                            o.font_size, o.size_width, o.size_height);
}

const SecretScanner* SvgRenderShared::Scanner() { return BuiltInSecretScanner(); }

// With ten events and the last content after event 7, a clear in event 8 or 9 selects 7; without
// one the final event 9 is chosen. An empty recording gives -1.
int SvgRenderer::ResolveDefaultTargetFrame(const RecordingSession& rec, int a) {
  int last = static_cast<int>(rec.events.size()) - 1;
  if (last > 0 && a >= 0 && a != last && SvgRenderShared::HasTrailingBlankIndicators(rec, a + 1)) {
    return a;
  }
  return last;
}

// Finds the last event at or before the time, by binary search, so event times must not decrease.
// With events at 0, 1 and 2.5 seconds, a time of 2 gives index 1. Times outside the recording give
// its first or last event.
int SvgRenderer::TimeToFrameIndex(const RecordingSession& rec, double t) {
  const auto& ev = rec.events;
  if (ev.empty()) return -1;
  int last = static_cast<int>(ev.size()) - 1;
  if (t <= ev[0].time) return 0;
  if (t >= ev[static_cast<size_t>(last)].time) return last;
  int lo = 0, hi = last;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    double tm = ev[static_cast<size_t>(mid)].time;
    if (std::fabs(tm - t) < 1e-9) return mid;
    if (t > tm) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  // The bounds have crossed here: hi is the last event before the time and lo the first one after
  // it.
  return hi;
}

void SvgRenderer::Write(SvgWriter& w, const ScreenBuffer& screen,
                        const SvgRenderOptions& o, bool use_scrollback) {
  Theme theme = SvgRenderShared::ResolveTheme(o);
  bool has_header = o.command_header && !o.command_header->empty();
  svg::SvgLayoutContext c =
      SvgRenderShared::CreateContext(screen, o, use_scrollback, has_header);
  svg::SvgStyleRegistry styles;
  // The header row has no cells to collect from, so its plain foreground style is registered by
  // hand. Being first, it gets the name "aa".
  if (c.header_rows > 0) {
    styles.GetTextClass(theme.Foreground(), false, false, false, false, false,
                        std::nullopt);
  }
  // This pass over the rows has to finish before BeginSvg receives the styles, as a class
  // registered later would have no rule in the style block.
  for (int row = c.start_row; row < c.end_row; ++row) {
    svg::CollectRowTextStyles(screen, row, c, styles, use_scrollback);
  }
  const SecretScanner* scanner = SvgRenderShared::Scanner();
  const std::vector<std::string>* masks =
      o.mask_patterns ? &*o.mask_patterns : nullptr;

  // These options mostly hold pointers into the caller's options and are used only during the
  // BeginSvg call.
  svg::BeginSvgOptions b;
  b.font = &o.font;
  b.chrome = &o.chrome;
  b.command_header = &o.command_header;
  b.opacity = o.opacity;
  b.background = &o.background;
  b.mask_patterns = masks;
  b.include_blink_css = false;
  b.include_static_layers = o.include_static_layers;
  b.include_background = o.include_background;
  b.include_chrome = o.include_chrome;
  b.include_client_background = o.include_client_background;
  b.mask_auto = o.mask_auto;
  b.auto_mask_mode = o.auto_mask_mode;
  b.scanner = scanner;
  svg::BeginSvg(w, c, theme, styles, b);

  std::string_view length_adjust =
      o.length_adjust ? std::string_view(*o.length_adjust) : std::string_view();
  // Backgrounds and text are two passes over the same screen, each of which can be left out.
  // Masks, scanner and cursor go to the text pass only.
  if (o.include_terminal_frame && o.include_terminal_background) {
    svg::FrameGroupOptions g;
    g.use_scrollback = use_scrollback;
    g.length_adjust = length_adjust;
    g.draw_backgrounds = true;
    g.draw_base_rect = o.include_terminal_base_background;
    g.draw_text = false;
    g.clip_content = svg::HasPixelCrop(c);
    svg::AppendFrameGroup(w, screen, c, theme, styles, g);
  }
  // Closing the group between the passes keeps the text outside it.
  svg::AppendGroupClose(w, o.opacity, o.include_static_layers);
  if (o.include_terminal_frame && o.include_terminal_foreground) {
    svg::FrameGroupOptions g;
    g.use_scrollback = use_scrollback;
    g.length_adjust = length_adjust;
    g.mask_patterns = masks;
    g.render_cursor = o.render_cursor;
    g.draw_backgrounds = false;
    g.draw_text = true;
    g.clip_content = svg::HasPixelCrop(c);
    g.mask_auto = o.mask_auto;
    g.auto_mask_mode = o.auto_mask_mode;
    g.scanner = scanner;
    svg::AppendFrameGroup(w, screen, c, theme, styles, g);
  }
  svg::EndSvg(w, o.embedded_asciicast, o.embedded_logs, o.embedded_replay);
}

void SvgRenderer::Write(SvgWriter& w, const RecordingSession& rec,
                        const SvgRenderOptions& o) {
  // A frame takes precedence over a time. The time path draws without scrollback, as StillScreen
  // does for a frame.
  if (!o.frame && o.time) {
    TerminalEmulator emulator(rec.header.width, rec.header.height,
                              SvgRenderShared::ResolveTheme(o));
    Write(w, emulator.Replay(rec, TimeToFrameIndex(rec, *o.time)), o, false);
    return;
  }
  // Handing over the recording lets the still replay from it instead of keeping a second copy of
  // the output.
  StillScreen still(o, &rec);
  still.Begin(rec.header);
  for (const AsciicastEventView event : rec.events) {
    still.Add(event.time, event.type, event.data);
  }
  still.Write(w, o);
}

std::string SvgRenderer::Render(const RecordingSession& recording,
                                const SvgRenderOptions& options) {
  std::string out;
  out.reserve(32768);
  // A writer on a string appends to it directly, so nothing needs flushing before the return.
  SvgWriter w(out);
  Write(w, recording, options);
  return out;
}

std::string SvgRenderer::Render(const ScreenBuffer& screen,
                                const SvgRenderOptions& options,
                                bool use_scrollback) {
  std::string out;
  out.reserve(32768);
  SvgWriter w(out);
  Write(w, screen, options, use_scrollback);
  return out;
}

void SvgRenderer::Write(std::ostream& out, const RecordingSession& recording,
                        const SvgRenderOptions& options) {
  SvgWriter w(out);
  Write(w, recording, options);
  // An explicit flush lets a write error reach the caller; the writer's destructor would swallow
  // it.
  w.Flush();
}

void SvgRenderer::Write(std::ostream& out, const ScreenBuffer& screen,
                        const SvgRenderOptions& options, bool use_scrollback) {
  SvgWriter w(out);
  Write(w, screen, options, use_scrollback);
  w.Flush();
}

StillScreen::StillScreen(const SvgRenderOptions& options,
                         const RecordingSession* kept)
    : theme_(SvgRenderShared::ResolveTheme(options)),
      frame_(options.frame),
      kept_(kept) {}

// Defined here because unique_ptr needs the complete TerminalEmulator type, which the header only
// declares.
StillScreen::~StillScreen() = default;

void StillScreen::Begin(const AsciicastHeader& header) {
  header_ = header;
  // The old emulator is freed before its successor is built, so that two screens never exist at
  // once here.
  emulator_.reset();
  emulator_ = std::make_unique<TerminalEmulator>(header.width, header.height, theme_);
  events_ = 0;
  last_non_blank_ = -1;
  outputs_ = 0;
  outputs_to_last_non_blank_ = 0;
  clear_since_ = false;
  blank_ = true;
  output_.clear();
}

// Begin must have come first, since it creates the emulator. Each event takes an index, whatever
// its type, so that indexes match positions in the recording.
void StillScreen::Add(double, std::string_view type, std::string_view data) {
  const int64_t index = events_++;
  const bool output = type == "o";
  if (frame_) {
    // Output after the chosen frame is ignored. A frame beyond the last event thus shows the final
    // screen, and a negative one an untouched screen.
    if (output && index <= *frame_) emulator_->Parser().Process(data);
    return;
  }
  if (output) {
    if (kept_ == nullptr) output_.Add(data);
    ++outputs_;
    // Line ends with nothing held from the chunk before move the cursor and
    // scroll blank rows: a blank screen stays blank without a look at it, so
    // a long run of line ends does not cost a look at the screen a line.
    const bool stays_blank = blank_ && !emulator_->Parser().HasPendingInput() &&
                             data.find_first_not_of("\r\n") == std::string_view::npos;
    emulator_->Parser().Process(data);
    blank_ = stays_blank || SvgRenderShared::IsBlankFrame(emulator_->Buffer());
    // Content makes this event the new candidate and forgets earlier clears. A chunk that clears
    // and redraws at once is therefore content, not a clear.
    if (!blank_) {
      last_non_blank_ = index;
      outputs_to_last_non_blank_ = outputs_;
      clear_since_ = false;
      return;
    }
  }
  // Only a clear after a screen with content can make that screen the
  // still.
  if (last_non_blank_ >= 0 && !clear_since_) {
    clear_since_ = SvgRenderShared::ContainsAlternateScreenLeave(data) ||
                   SvgRenderShared::ContainsLikelyScreenClear(data);
  }
}

void StillScreen::Write(SvgWriter& w, const SvgRenderOptions& o) {
  // Without an earlier Begin, an empty screen of the default header's size is drawn.
  if (emulator_ == nullptr) Begin(header_);
  if (frame_) {
    SvgRenderer::Write(w, emulator_->Buffer(), o, false);
    return;
  }
  // SvgRenderer::ResolveDefaultTargetFrame, with the clears looked for as
  // the events came.
  const int64_t last = events_ - 1;
  // The live screen serves unless content was followed by a clear and the recording ended blank.
  if (!(last > 0 && last_non_blank_ >= 0 && last_non_blank_ != last && clear_since_)) {
    SvgRenderer::Write(w, emulator_->Buffer(), o, true);
    return;
  }
  // The live screen and its history go before the replay builds others.
  emulator_.reset();
  TerminalEmulator fresh(header_.width, header_.height, theme_);
  // The recording is replayed by event index, the kept output by count, because it holds output
  // events only. For output, input, output and a clearing output, the index is 2 and the count is
  // 2.
  if (kept_ != nullptr) {
    fresh.Replay(*kept_, static_cast<int>(last_non_blank_));
  } else {
    output_.Replay(outputs_to_last_non_blank_,
                   [&](std::string_view data) { fresh.Parser().Process(data); });
  }
  SvgRenderer::Write(w, fresh.Buffer(), o, true);
}

void StillScreen::Write(std::ostream& out, const SvgRenderOptions& options) {
  SvgWriter w(out);
  Write(w, options);
  w.Flush();
}

std::string StillScreen::Render(const SvgRenderOptions& options) {
  std::string out;
  out.reserve(32768);
  SvgWriter w(out);
  Write(w, options);
  return out;
}

}  // namespace scrivette
