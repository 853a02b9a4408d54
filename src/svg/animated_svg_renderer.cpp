/*
 * Turns a terminal recording into one SVG that plays through SMIL animation. The recording is
 * replayed into timed screens, whose times are adjusted and cut to the requested window. The
 * screens are then broken into rows: a row that looks the same in several frames or places is
 * defined once, and a row that changed a little can be a patch over the row shown there before.
 * The drawing consists of uses of these definitions, switched on and off by their display
 * attribute, with the cursors on top. Row definitions are gathered before the SVG head is written,
 * because they register the text styles it is given.
 */
#include "svg/animated_svg_renderer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>

#include "common/errors.h"
#include "common/numbers.h"
#include "secrets/secret_scanner.h"
#include "svg/svg_renderer.h"

namespace scrivette {

using svg::SvgLayoutContext;
using svg::SvgWriter;

namespace {

double RoundHalfAwayFromZero(double v) { return numbers::RoundHalfAwayFromZero(v); }

// Patches are cheap only when they are short and the row is long.
constexpr int kMaxPatchDepth = 3;
constexpr int kMaxPatchColumns = 16;
// A changed span of 16 columns needs at least 64 visible ones to be patched; on a row of 40
// columns the limit is 10.
constexpr int kMinColumnsPerPatchColumn = 4;

}  // namespace

// The fallback of 0.05 s covers a frame rate that is zero or negative, where the division has no
// useful result.
double AnimatedSvgRenderer::GetMinimumFrameInterval(double fps) {
  return fps > 0 ? 1.0 / fps : 0.05;
}

double AnimatedSvgRenderer::GetFinalFrameHoldDuration(double video_sleep,
                                                      double video_fade_out,
                                                      double fps) {
  // With a fade but no sleep this returns 0: the fade's own time, which WriteFrames adds, already
  // keeps the last frame on screen. With neither, the last frame gets one frame interval.
  if (video_sleep > 0 || video_fade_out > 0) return video_sleep;
  return GetMinimumFrameInterval(fps);
}

AnimatedSvgRenderer::TimeNormalizer AnimatedSvgRenderer::CreateTimeNormalizer(
    double fps, VideoTimingMode mode) {
  if (mode == VideoTimingMode::kRealtime || fps <= 0) {
    return [](double t) { return t; };
  }
  double step = 1.0 / fps;
  // Held through a shared pointer so that copies of the returned function go on from the same
  // latest time. At 10 frames per second 0.26 snaps to 0.3, and a later call with 0.1 still
  // returns 0.3, so times do not run backwards.
  auto last = std::make_shared<double>(0.0);
  return [step, last](double t) {
    double snapped = RoundHalfAwayFromZero(std::max(0.0, t) / step) * step;
    *last = std::max(*last, snapped);
    return *last;
  };
}

// The cache is keyed by the buffer's address, so the screens must stay alive and unchanged as long
// as the cache is in use.
uint64_t AnimatedSvgRenderer::GetVisualSignatureCached(ScreenBuffer& screen,
                                                       SignatureCache& cache) {
  auto it = cache.find(&screen);
  if (it != cache.end()) return it->second;
  uint64_t s = screen.GetVisualSignature();
  cache.emplace(&screen, s);
  return s;
}

// Snaps a finished frame list to the frame grid by the same rule as CreateTimeNormalizer. Several
// frames can land on one time; ReduceFrames and SpreadCollapsedFrameTimes deal with those
// afterwards.
std::vector<TerminalFrame> AnimatedSvgRenderer::NormalizeTiming(
    const std::vector<TerminalFrame>& frames, double fps, VideoTimingMode mode) {
  if (frames.empty() || mode == VideoTimingMode::kRealtime || fps <= 0) {
    return frames;
  }
  double step = 1.0 / fps;
  std::vector<TerminalFrame> out;
  out.reserve(frames.size());
  double previous = -DBL_MAX;
  for (const TerminalFrame& f : frames) {
    double t = RoundHalfAwayFromZero(std::max(0.0, f.time) / step) * step;
    t = std::max(t, previous);
    previous = t;
    out.emplace_back(f.screen, t, f.last_event_index);
  }
  return out;
}

std::vector<TerminalFrame> AnimatedSvgRenderer::ReduceFrames(
    const std::vector<TerminalFrame>& frames, double fps, SignatureCache& cache) {
  // The first and the last frame are kept in every case, so with fewer than three there is nothing
  // to drop.
  if (frames.size() < 3 || fps <= 0) return frames;
  const double interval = 1.0 / fps;
  std::vector<size_t> kept{0};
  double last_time = frames[0].time;
  uint64_t last_sig = GetVisualSignatureCached(*frames[0].screen, cache);
  // Index of a changed frame waiting for its slot; 0 means none (frame 0
  // is always kept, so it is never pending).
  size_t pending = 0;
  // Time and signature move together: later frames are compared with the last kept frame, not with
  // their direct neighbour.
  auto keep = [&](size_t i) {
    kept.push_back(i);
    last_time = frames[i].time;
    last_sig = GetVisualSignatureCached(*frames[i].screen, cache);
  };
  // At 10 frames per second, take changing frames at 0, 0.03, 0.06, 0.2 and 0.5. The second waits
  // as pending and the third replaces it. The fourth is past the interval, so the pending one is
  // kept at 0.06, then the fourth at 0.2. The last is outside the loop and is added below.
  for (size_t i = 1; i + 1 < frames.size(); ++i) {
    uint64_t sig = GetVisualSignatureCached(*frames[i].screen, cache);
    if (frames[i].time - last_time < interval) {
      if (sig != last_sig) pending = i;
      continue;
    }
    if (pending != 0) {
      keep(pending);
      pending = 0;
      // Keeping the pending frame moved the reference time, so this frame is measured again, now
      // from the pending one. It may have to wait itself, or is dropped when it looks the same.
      if (frames[i].time - last_time < interval) {
        if (sig != last_sig) pending = i;
      } else if (sig != last_sig) {
        keep(i);
      }
      continue;
    }
    keep(i);
  }
  if (pending != 0 && kept.back() != pending) keep(pending);
  // The last frame stays even when it looks unchanged, because its time sets the length of the
  // animation.
  if (kept.back() != frames.size() - 1) keep(frames.size() - 1);
  std::vector<TerminalFrame> out;
  out.reserve(kept.size());
  for (size_t i : kept) out.push_back(frames[i]);
  return out;
}

// Gives frames that share one time moments of their own; otherwise the display runs built from
// them would have no length and stay unseen. Spread frames get event index -1, so this must come
// after WriteFrames has tested the first frame's index: a group spread at the start would
// otherwise be snapped to the grid again.
std::vector<TerminalFrame> AnimatedSvgRenderer::SpreadCollapsedFrameTimes(
    const std::vector<TerminalFrame>& frames, double fps) {
  if (frames.size() < 2) return frames;
  const double min_interval = GetMinimumFrameInterval(fps);
  std::vector<TerminalFrame> out;
  out.reserve(frames.size());
  bool changed = false;
  size_t j = 0;
  while (j < frames.size()) {
    size_t end = j + 1;
    while (end < frames.size() && std::fabs(frames[end].time - frames[j].time) <= 1e-9) {
      ++end;
    }
    size_t count = end - j;
    if (count == 1) {
      out.push_back(frames[j]);
      j = end;
      continue;
    }
    changed = true;
    double group_time = frames[j].time;
    if (j == 0 && group_time <= 0) {
      // A group at the very start has no earlier time to use, so it spreads forward up to the next
      // frame: three frames at 0 followed by one at 0.3 come to 0, 0.1 and 0.2.
      double d = end < frames.size() ? frames[end].time : min_interval;
      if (d <= 0) d = min_interval;
      for (size_t k = 0; k < count; ++k) {
        out.emplace_back(frames[j + k].screen, k * d / count, -1);
      }
    } else {
      // A later group spreads back into the gap after the previous output frame and ends on its
      // own time: after a frame at 1, two frames at 2 come to 1.5 and 2.
      double b = j == 0 ? 0 : out.back().time;
      double step = (group_time - b) / count;
      // No gap is left when the previous frame already sits at or past the group's time; a share
      // of the minimum interval then keeps the times rising.
      if (step <= 0) step = min_interval / count;
      for (size_t k = 0; k < count; ++k) {
        out.emplace_back(frames[j + k].screen, b + (k + 1) * step, -1);
      }
    }
    j = end;
  }
  return changed ? out : frames;
}

std::vector<TerminalFrame> AnimatedSvgRenderer::TrimTrailingAltScreenRestoreFrame(
    std::vector<TerminalFrame> frames, const RecordingSession& recording) {
  // Without event indexes the events behind the last visible screen cannot be located, so such
  // frames are left as they are.
  if (frames.size() < 2 || frames[0].last_event_index < 0) return frames;
  int last_non_blank = -1;
  for (int i = static_cast<int>(frames.size()) - 1; i >= 0; --i) {
    if (!SvgRenderShared::IsBlankFrame(*frames[static_cast<size_t>(i)].screen)) {
      last_non_blank = i;
      break;
    }
  }
  // Nothing to cut when the recording is blank throughout or ends on a visible screen.
  if (last_non_blank < 0 || last_non_blank == static_cast<int>(frames.size()) - 1) {
    return frames;
  }
  const TerminalFrame& l = frames[static_cast<size_t>(last_non_blank)];
  // Blank frames at the end are dropped if the events after the last visible screen carry the
  // signs the helper looks for; otherwise the blank ending stays. The fill value passed to resize
  // is not used, since the list shrinks.
  if (SvgRenderShared::HasTrailingBlankIndicators(recording, l.last_event_index + 1)) {
    frames.resize(static_cast<size_t>(last_non_blank) + 1,
                  TerminalFrame(nullptr, 0, -1));
  }
  return frames;
}

// With frames at 0, 1, 2 and 3 and a window from 1.5 to 2.5, the frame at 1 is carried in as the
// opening screen at 0 and the frame at 2 moves to 0.5. The loop stops at the first frame past the
// end, so the input must be in time order. The 1e-9 margin keeps frames that miss a limit by
// rounding.
std::vector<TerminalFrame> AnimatedSvgRenderer::ApplyTimeWindow(
    const std::vector<TerminalFrame>& frames, const SvgRenderOptions& o) {
  const double start = o.time_start.value_or(-DBL_MAX);
  const double end = o.time_end.value_or(DBL_MAX);
  std::vector<TerminalFrame> kept;
  const TerminalFrame* before = nullptr;
  for (const TerminalFrame& f : frames) {
    if (f.time < start - 1e-9) {
      before = &f;
      continue;
    }
    if (f.time <= end + 1e-9) {
      kept.push_back(f);
    } else {
      break;
    }
  }
  // The screen showing when the window opens was drawn earlier. Without this copy the window would
  // begin with a later screen, or be empty when nothing changes inside it.
  if (before != nullptr && o.time_start) {
    kept.insert(kept.begin(), TerminalFrame(before->screen, *o.time_start,
                                            before->last_event_index));
  }
  // Reached when no frame lies inside and none can be carried in, for instance when the window
  // ends before the first frame.
  if (kept.empty()) return kept;
  double base = o.time_start ? *o.time_start : kept.front().time;
  for (TerminalFrame& f : kept) f.time -= base;
  return kept;
}

std::vector<TerminalFrame> AnimatedSvgRenderer::PrepareFrames(
    const RecordingSession& recording, const SvgRenderOptions& o) {
  Theme theme = SvgRenderShared::ResolveTheme(o);
  TerminalEmulator emulator(recording.header.width, recording.header.height, theme);
  // The snapping goes into the replay itself, so the frames come back with adjusted times.
  TimeNormalizer normalizer = CreateTimeNormalizer(o.video_fps, o.video_timing);
  std::vector<TerminalFrame> frames =
      emulator.ReplayFrames(recording, o.video_fps, normalizer);
  return TrimTrailingAltScreenRestoreFrame(std::move(frames), recording);
}

namespace svg {

// Lays one row out at the origin, without header, chrome offset or pixel crop. The definition can
// then be used at several heights: AppendAnimatedRows supplies the y, and the content group around
// the uses handles the offsets of the whole picture.
SvgLayoutContext CreateRowContext(const SvgLayoutContext& c, int row) {
  SvgLayoutContext r = c;
  r.start_row = row;
  r.end_row = row + 1;
  r.content_height = c.row_height;
  r.content_x = r.header_x = 0;
  r.terminal_y = r.header_y = 0;
  r.top_pixel_crop = r.right_pixel_crop = r.bottom_pixel_crop =
      r.left_pixel_crop = 0;
  r.header_rows = 0;
  return r;
}

SvgLayoutContext CreateRowRangeContext(const SvgLayoutContext& c, int row,
                                       int start_col, int end_col_exclusive) {
  SvgLayoutContext r = CreateRowContext(c, row);
  r.start_column = start_col;
  r.end_column = end_col_exclusive;
  r.content_width = (end_col_exclusive - start_col) * c.cell_width;
  // Measured from the first visible column, so that the patch lands on the cells it replaces. With
  // cells 8 wide and the view starting at column 0, columns 10 to 12 give x 80 and width 24.
  r.content_x = (start_col - c.start_column) * c.cell_width;
  return r;
}

// Finds the smallest span that holds the differences between a row and its possible base, and
// decides whether a patch is worth it. On false the output columns are left untouched and the
// caller defines a full row. The depth test bounds how far uses nest inside each other.
bool TryGetRowDelta(const ScreenBuffer& screen, int row, const RowDefinition& base,
                    const std::vector<TerminalFrame>& frames,
                    const SvgLayoutContext& c, int& start_col,
                    int& end_col_exclusive) {
  if (base.depth > kMaxPatchDepth) return false;
  const ScreenBuffer& other = *frames[static_cast<size_t>(base.frame_index)].screen;
  int s = c.start_column;
  while (s < c.end_column && screen.GetCell(row, s) == other.GetCell(base.row, s)) ++s;
  // The visible cells are equal, so there is no span to patch.
  if (s >= c.end_column) return false;
  int e = c.end_column - 1;
  while (e > s && screen.GetCell(row, e) == other.GetCell(base.row, e)) --e;
  int end = e + 1;
  // A wide character takes two cells and must be painted whole. If the span starts on the second
  // half in either screen, it is moved left to take in the first; the right end is extended in the
  // same way.
  if (s > c.start_column && (screen.GetCell(row, s).IsWideContinuation() ||
                             other.GetCell(base.row, s).IsWideContinuation())) {
    --s;
  }
  if (end < c.end_column && (screen.GetCell(row, e).IsWide() ||
                             other.GetCell(base.row, e).IsWide())) {
    ++end;
  }
  int span = end - s;
  int visible = c.end_column - c.start_column;
  // On 80 visible columns a span of 5 passes, as 20 is within 80; on 20 columns a span of 6 fails,
  // as it would need 24.
  if (span > kMaxPatchColumns || visible < kMinColumnsPerPatchColumn * span) {
    return false;
  }
  start_col = s;
  end_col_exclusive = end;
  return true;
}

// Gives each visible row of each frame the index of a definition and creates one when no existing
// definition fits. Rows are looked up by signature regardless of position, so a line that scrolls
// up keeps its definition. New definitions are appended, which means a base has a lower index than
// its patch.
AnimatedRowCatalog PrepareAnimatedRows(const std::vector<TerminalFrame>& frames,
                                       const SvgLayoutContext& c,
                                       SvgStyleRegistry& styles,
                                       const SvgRenderOptions& o,
                                       const SecretScanner* scanner) {
  AnimatedRowCatalog catalog;
  std::unordered_map<uint64_t, std::vector<int>> by_signature;
  const bool literal_masks = o.mask_patterns && !o.mask_patterns->empty();
  const bool auto_masks = o.mask_auto && scanner != nullptr;
  const int positions = c.end_row - c.start_row;
  FrameRenderWorkspace ws;
  std::vector<std::vector<int>> masked(static_cast<size_t>(positions));
  catalog.frame_row_definitions.reserve(frames.size());
  for (size_t f = 0; f < frames.size(); ++f) {
    ScreenBuffer& screen = *frames[f].screen;
    for (auto& columns : masked) columns.clear();
    if (auto_masks &&
        FindAutoMaskedCells(screen, c, false, *scanner, o.auto_mask_mode, ws)) {
      // The key holds the row in its upper 32 bits and the column in the lower ones.
      for (uint64_t key : ws.auto_cells) {
        int row = static_cast<int>(key >> 32);
        masked[static_cast<size_t>(row - c.start_row)].push_back(
            static_cast<int>(static_cast<uint32_t>(key)));
      }
    }
    std::vector<int> shown(static_cast<size_t>(positions), -1);
    for (int row = c.start_row; row < c.end_row; ++row) {
      size_t pos = static_cast<size_t>(row - c.start_row);
      uint64_t sig = screen.EnsureRowVisualSignature(row);
      int found = -1;
      std::vector<int>& candidates = by_signature[sig];
      // Equal signatures only narrow the search; the rows themselves are compared as well, so a
      // hash collision cannot show the wrong text. The masked columns must match too, because a
      // definition carries its masks with it.
      for (int d : candidates) {
        const RowDefinition& def = catalog.definitions[static_cast<size_t>(d)];
        if (catalog.auto_masked_columns[static_cast<size_t>(d)] == masked[pos] &&
            ScreenBuffer::HasSameVisualRow(
                *frames[static_cast<size_t>(def.frame_index)].screen, def.row,
                screen, row)) {
          found = d;
          break;
        }
      }
      if (found < 0) {
        RowDefinition def{static_cast<int>(f), row, -1, c.start_column,
                          c.end_column, 0};
        // With opacity below 1 the backgrounds and the text of a row are
        // defined apart (see WriteFrames); a patch could only hide its base's
        // text by painting over it, so every row is then a full one.
        if (!literal_masks && o.opacity >= 1 && f > 0 && masked[pos].empty()) {
          int previous = catalog.frame_row_definitions[f - 1][pos];
          // This reference points into the definitions vector and must not be used after the
          // push_back below, which may move the elements.
          const RowDefinition& base =
              catalog.definitions[static_cast<size_t>(previous)];
          int s = 0, e = 0;
          // A patch sits on its base's cells: neither may hold a secret.
          if (catalog.auto_masked_columns[static_cast<size_t>(previous)].empty() &&
              TryGetRowDelta(screen, row, base, frames, c, s, e)) {
            def.base_definition_index = previous;
            def.start_col = s;
            def.end_col_exclusive = e;
            def.depth = base.depth + 1;
          }
        }
        found = static_cast<int>(catalog.definitions.size());
        catalog.definitions.push_back(def);
        catalog.auto_masked_columns.push_back(masked[pos]);
        candidates.push_back(found);
        // Registers the row's text styles now, while the style registry has not yet been handed to
        // BeginSvg.
        CollectRowTextStyles(screen, row, c, styles, false);
      }
      shown[pos] = found;
    }
    catalog.frame_row_definitions.push_back(std::move(shown));
  }
  return catalog;
}

bool HaveSameCursor(const ScreenBuffer& a, const ScreenBuffer& b) {
  if (a.CursorVisible() != b.CursorVisible()) return false;
  // Two hidden cursors count as the same wherever they stand, so moves of a hidden cursor do not
  // split a run.
  if (!a.CursorVisible()) return true;
  return a.CursorRow() == b.CursorRow() && a.CursorColumn() == b.CursorColumn();
}

void AppendKeyTime(SvgWriter& w, double time, double duration) {
  // SMIL key times are fractions of the duration and must lie in 0 to 1; a zero duration gives 0.
  double k = duration > 0 ? time / duration : 0;
  w.Append(std::clamp(k, 0.0, 1.0), 6);
}

void AppendSmilRepeatOrFreeze(SvgWriter& w, bool loop) {
  w.Append(loop ? " repeatCount=\"indefinite\"" : " fill=\"freeze\"");
}

// Finishes a tag that the caller has left open, so that it shows for frames a up to but not
// including b. A use element is closed here as well; for a group the caller writes the content and
// the end tag. With frames at 0, 1 and 2 and a duration of 2.5, the run of the middle frame
// switches none, inline, none at 0, 0.4 and 0.8.
void AppendDisplayAnimation(SvgWriter& w, const std::vector<TerminalFrame>& frames,
                            size_t a, size_t b, double duration, bool loop,
                            bool is_use) {
  if (a == 0 && b == frames.size()) {
    w.Append(is_use ? " display=\"inline\"/>\n" : " display=\"inline\">\n");
    return;
  }
  w.Append(" display=\"none\">\n<animate attributeName=\"display\" values=\"");
  // A run from the first frame shows from time 0, whatever that frame's own time is.
  if (a == 0) {
    w.Append("inline;none\" keyTimes=\"0;");
    AppendKeyTime(w, frames[b].time, duration);
  } else if (b == frames.size()) {
    w.Append("none;inline\" keyTimes=\"0;");
    AppendKeyTime(w, frames[a].time, duration);
  } else {
    w.Append("none;inline;none\" keyTimes=\"0;");
    AppendKeyTime(w, frames[a].time, duration);
    w.Append(';');
    AppendKeyTime(w, frames[b].time, duration);
  }
  // Discrete mode makes each value hold until the next key time.
  w.Append("\" dur=\"").Append(duration).Append("s\" calcMode=\"discrete\"");
  AppendSmilRepeatOrFreeze(w, loop);
  w.Append("/>\n");
  if (is_use) w.Append("</use>\n");
}

namespace {

// Suffix of the id of a row's background-only definition.
constexpr std::string_view kBackgroundIdSuffix = "b";

// With `split_backgrounds` each (full) row is defined twice: its
// backgrounds as "kxr{i}b", its text, masks and lines as "kxr{i}".
void AppendAnimatedRowDefs(SvgWriter& w, const std::vector<TerminalFrame>& frames,
                           const AnimatedRowCatalog& catalog,
                           const SvgLayoutContext& c, const Theme& theme,
                           SvgStyleRegistry& styles, const SvgRenderOptions& o,
                           const SecretScanner* scanner, bool split_backgrounds) {
  SvgElementRegistry elements;
  FrameRenderWorkspace ws;
  std::string id;
  std::vector<uint64_t> masked_cells;
  const std::vector<std::string>* masks = o.mask_patterns ? &*o.mask_patterns : nullptr;
  std::string_view length_adjust =
      o.length_adjust ? std::string_view(*o.length_adjust) : std::string_view();
  w.Append("<defs>\n");
  for (size_t i = 0; i < catalog.definitions.size(); ++i) {
    const RowDefinition& d = catalog.definitions[i];
    const ScreenBuffer& screen = *frames[static_cast<size_t>(d.frame_index)].screen;
    FrameGroupOptions g;
    g.use_scrollback = false;
    g.length_adjust = length_adjust;
    g.render_cursor = false;
    g.element_registry = &elements;
    g.draw_backgrounds = true;
    g.draw_base_rect = true;
    g.draw_text = true;
    g.mask_auto = o.mask_auto;
    g.auto_mask_mode = o.auto_mask_mode;
    g.scanner = scanner;
    g.workspace = &ws;
    masked_cells.clear();
    for (int col : catalog.auto_masked_columns[i]) {
      masked_cells.push_back(MaskCellKey(d.row, col));
    }
    g.auto_masked_cells = &masked_cells;
    // A full row gets its own id from AppendFrameGroup. A patch is a group that uses its base and
    // then paints the changed cells over it, with a base rectangle to cover the old ones.
    if (d.base_definition_index < 0) {
      id.assign("kxr");
      id.append(std::to_string(i));
      g.id = id;
      g.add_terminal_class = true;
      g.apply_translate = false;
      g.crisp_base_rect = false;
      g.mask_patterns = masks;
      if (split_backgrounds) {
        // Such rows have no patches: PrepareAnimatedRows makes full rows when the opacity is below
        // 1. The two conditions must stay in step, since a patch gets no background definition
        // that the uses could refer to.
        FrameGroupOptions backgrounds = g;
        std::string background_id = id + std::string(kBackgroundIdSuffix);
        backgrounds.id = background_id;
        backgrounds.draw_text = false;
        AppendFrameGroup(w, screen, CreateRowContext(c, d.row), theme, styles, backgrounds);
        g.draw_backgrounds = false;
      }
      AppendFrameGroup(w, screen, CreateRowContext(c, d.row), theme, styles, g);
    } else {
      w.Append("<g id=\"kxr").Append(i).Append("\" class=\"kx c\"><use href=\"#kxr")
          .Append(d.base_definition_index).Append("\"/>\n");
      g.add_terminal_class = false;
      g.apply_translate = true;
      g.crisp_base_rect = true;
      g.mask_patterns = nullptr;
      AppendFrameGroup(w, screen,
                       CreateRowRangeContext(c, d.row, d.start_col, d.end_col_exclusive),
                       theme, styles, g);
      w.Append("</g>\n");
    }
  }
  w.Append("</defs>\n");
}

void AppendAnimatedCursors(SvgWriter& w, const std::vector<TerminalFrame>& frames,
                           const SvgLayoutContext& c, const Theme& theme,
                           double duration, bool loop) {
  size_t a = 0;
  while (a < frames.size()) {
    // Frames with the same cursor form one run, which gives one drawn cursor with one animation;
    // runs with a hidden cursor write nothing.
    size_t b = a + 1;
    while (b < frames.size() && HaveSameCursor(*frames[a].screen, *frames[b].screen)) ++b;
    if (frames[a].screen->CursorVisible()) {
      w.Append("<g");
      AppendDisplayAnimation(w, frames, a, b, duration, loop, false);
      RenderCursor(w, *frames[a].screen, c, theme, false);
      w.Append("</g>\n");
    }
    a = b;
  }
}

// The uses of the row definitions whose ids end in `id_suffix`, and the
// cursors when `cursors` is set.
void AppendAnimatedRows(SvgWriter& w, const std::vector<TerminalFrame>& frames,
                        const AnimatedRowCatalog& catalog,
                        const SvgLayoutContext& c, const Theme& theme,
                        double duration, const SvgRenderOptions& o,
                        std::string_view id_suffix, bool cursors) {
  w.Append("<g>\n");
  if (o.video_fade_out > 0) {
    // The fade fills the end of the duration: with 5 s in total and a fade of 1 s the opacity
    // holds at 1 until 0.8 and then falls to 0 at the end. With split backgrounds this is written
    // in both passes, so that backgrounds and text fade together.
    double k = std::clamp((duration - o.video_fade_out) / duration, 0.0, 1.0);
    w.Append("<animate attributeName=\"opacity\" values=\"1;1;0\" keyTimes=\"0;")
        .Append(k, 6).Append(";1\" dur=\"").Append(duration).Append("s\"");
    AppendSmilRepeatOrFreeze(w, o.loop);
    w.Append("/>\n");
  }
  const size_t positions = static_cast<size_t>(c.end_row - c.start_row);
  for (size_t i = 0; i < positions; ++i) {
    size_t a = 0;
    while (a < frames.size()) {
      int g = catalog.frame_row_definitions[a][i];
      // Neighbouring frames that show the same definition at this position share one use:
      // definitions 7, 7, 9 give two uses, not three.
      size_t b = a + 1;
      while (b < frames.size() && catalog.frame_row_definitions[b][i] == g) ++b;
      w.Append("<use href=\"#kxr").Append(g).Append(id_suffix).Append('"');
      // Counted from the first visible row, so a crop that starts at row 5 still puts that row at
      // 0.
      double y = static_cast<double>(i) * c.row_height;
      if (y != 0) w.Append(" y=\"").Append(y).Append('"');
      AppendDisplayAnimation(w, frames, a, b, duration, o.loop, true);
      a = b;
    }
  }
  // Written after the rows, as SVG paints later elements on top.
  if (cursors) AppendAnimatedCursors(w, frames, c, theme, duration, o.loop);
  w.Append("</g>\n");
}

}  // namespace
}  // namespace svg

// Brings the frame times into shape, fixes one layout for the whole animation, collects the row
// definitions and then writes head, definitions and uses in that order. The layout comes from the
// first remaining frame, so the frames are expected to have the same screen size.
void AnimatedSvgRenderer::WriteFrames(SvgWriter& w,
                                      const std::vector<TerminalFrame>& input,
                                      const SvgRenderOptions& o) {
  if (input.empty()) {
    throw ArgumentError("At least one terminal frame is required.", "frames");
  }
  Theme theme = SvgRenderShared::ResolveTheme(o);
  std::vector<TerminalFrame> frames = input;
  // A first frame without an event index marks a list that has yet to be snapped to the grid and
  // thinned out. Other lists, such as a replay made with a normalizer, skip both steps.
  if (frames[0].last_event_index < 0) {
    frames = NormalizeTiming(frames, o.video_fps, o.video_timing);
    SignatureCache cache;
    frames = ReduceFrames(frames, o.video_fps, cache);
  }
  frames = SpreadCollapsedFrameTimes(frames, o.video_fps);
  if (o.time_start || o.time_end) {
    std::vector<TerminalFrame> window = ApplyTimeWindow(frames, o);
    // A window that holds nothing gives a still picture of the first frame instead of an error.
    if (window.empty()) {
      SvgRenderer::Write(w, *frames[0].screen, o, false);
      return;
    }
    frames = std::move(window);
  }
  const bool has_header = o.command_header && !o.command_header->empty();
  // Every frame shows the same rows: a text crop is found in the first
  // frame that has its pattern, not only in the first frame.
  svg::TextCropResolver crops(o.crop);
  for (size_t f = 0; f < frames.size() && crops.Pending(); ++f) crops.Offer(*frames[f].screen);
  SvgLayoutContext c = svg::CreateContext(*frames[0].screen, crops.Result(), false, o.chrome,
                                          o.margin, o.padding, o.height_rows,
                                          has_header ? 1 : 0, o.font_size, o.size_width,
                                          o.size_height);
  // With the last frame at 2 s, 10 frames per second and neither sleep nor fade, this is 0.1 + 2 =
  // 2.1 s. The floor of 0.05 gives a single frame at 0 some length as well.
  double duration =
      GetFinalFrameHoldDuration(o.video_sleep, o.video_fade_out, o.video_fps) +
      std::max(0.05, frames.back().time) + o.video_fade_out;

  svg::SvgStyleRegistry styles;
  if (c.header_rows > 0) {
    // The header's text style belongs to no terminal row, so it is registered by hand before
    // BeginSvg gets the registry.
    styles.GetTextClass(theme.Foreground(), false, false, false, false, false,
                        std::nullopt);
  }
  const SecretScanner* scanner = SvgRenderShared::Scanner();
  AnimatedRowCatalog catalog = svg::PrepareAnimatedRows(frames, c, styles, o, scanner);

  svg::BeginSvgOptions b;
  b.font = &o.font;
  b.chrome = &o.chrome;
  b.command_header = &o.command_header;
  b.opacity = o.opacity;
  b.background = &o.background;
  b.mask_patterns = o.mask_patterns ? &*o.mask_patterns : nullptr;
  b.include_blink_css = true;
  b.mask_auto = o.mask_auto;
  b.auto_mask_mode = o.auto_mask_mode;
  b.scanner = scanner;
  svg::BeginSvg(w, c, theme, styles, b);
  const bool clip = svg::HasPixelCrop(c);
  // Opacity fades the backgrounds together with the window, as in a still,
  // and leaves the text opaque: the row backgrounds are used inside the
  // opacity group, the text after it.
  const bool split_backgrounds = o.opacity < 1;
  if (!split_backgrounds) svg::AppendGroupClose(w, o.opacity, true);
  svg::AppendAnimatedRowDefs(w, frames, catalog, c, theme, styles, o, scanner, split_backgrounds);
  if (split_backgrounds) {
    bool opened = svg::AppendContentTransformGroupOpen(w, c, clip);
    svg::AppendAnimatedRows(w, frames, catalog, c, theme, duration, o,
                            svg::kBackgroundIdSuffix, false);
    if (opened) w.Append("</g>\n");
    svg::AppendGroupClose(w, o.opacity, true);
  }
  bool opened = svg::AppendContentTransformGroupOpen(w, c, clip);
  // The second pass, or the sole one at full opacity, draws the cursors, so they come out once and
  // on top of the text.
  svg::AppendAnimatedRows(w, frames, catalog, c, theme, duration, o, "", true);
  if (opened) w.Append("</g>\n");
  svg::EndSvg(w, o.embedded_asciicast, o.embedded_logs, o.embedded_replay);
}

void AnimatedSvgRenderer::Write(SvgWriter& w, const RecordingSession& recording,
                                const SvgRenderOptions& o) {
  if (!recording.events.empty()) {
    std::vector<TerminalFrame> frames = PrepareFrames(recording, o);
    if (!frames.empty()) {
      WriteFrames(w, frames, o);
      return;
    }
  }
  // Reached when the recording has no events or the replay gives no frames; the still renderer
  // then draws it.
  SvgRenderer::Write(w, recording, o);
}

void AnimatedSvgRenderer::Write(std::ostream& out, const RecordingSession& recording,
                                const SvgRenderOptions& options) {
  SvgWriter w(out);
  Write(w, recording, options);
  w.Flush();
}

std::string AnimatedSvgRenderer::Render(const RecordingSession& recording,
                                        const SvgRenderOptions& options) {
  std::string out;
  out.reserve(32768);
  SvgWriter w(out);
  Write(w, recording, options);
  return out;
}

}  // namespace scrivette
