// Animated SVG of a whole recording (or of ready frames): every distinct
// terminal row is defined once, small edits are defined as a patch over an
// earlier row, and each row position shows the right definition during each
// run of frames through discrete SMIL display animations.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "svg/document_builder.h"
#include "svg/render_options.h"
#include "terminal/recording.h"
#include "terminal/terminal_emulator.h"

namespace scrivette {

struct RowDefinition {
  int frame_index = 0;
  int row = 0;
  int base_definition_index = -1;  // -1: a full row
  int start_col = 0;
  int end_col_exclusive = 0;
  int depth = 0;

  bool operator==(const RowDefinition&) const = default;
};

struct AnimatedRowCatalog {
  std::vector<RowDefinition> definitions;
  // Per frame, per visible row position: the definition shown there.
  std::vector<std::vector<int>> frame_row_definitions;
  // Per definition: the columns the scanner's findings cover, found on the
  // whole screen of the frame it was taken from (so that secrets wrapped
  // over two rows are found), sorted. Rows with any are never patches.
  std::vector<std::vector<int>> auto_masked_columns;
};

class AnimatedSvgRenderer {
 public:
  using TimeNormalizer = std::function<double(double)>;
  using SignatureCache = std::unordered_map<const ScreenBuffer*, uint64_t>;

  static void Write(std::ostream& out, const RecordingSession& recording,
                    const SvgRenderOptions& options);
  static void Write(svg::SvgWriter& writer, const RecordingSession& recording,
                    const SvgRenderOptions& options);
  static std::string Render(const RecordingSession& recording,
                            const SvgRenderOptions& options);
  // Fails with ArgumentError "At least one terminal frame is required."
  // (parameter "frames") for an empty list.
  static void WriteFrames(svg::SvgWriter& writer,
                          const std::vector<TerminalFrame>& frames,
                          const SvgRenderOptions& options);

  static std::vector<TerminalFrame> PrepareFrames(
      const RecordingSession& recording, const SvgRenderOptions& options);
  static TimeNormalizer CreateTimeNormalizer(double fps, VideoTimingMode mode);
  static std::vector<TerminalFrame> NormalizeTiming(
      const std::vector<TerminalFrame>& frames, double fps, VideoTimingMode mode);
  static std::vector<TerminalFrame> ReduceFrames(
      const std::vector<TerminalFrame>& frames, double fps, SignatureCache& cache);
  static std::vector<TerminalFrame> SpreadCollapsedFrameTimes(
      const std::vector<TerminalFrame>& frames, double fps);
  static std::vector<TerminalFrame> TrimTrailingAltScreenRestoreFrame(
      std::vector<TerminalFrame> frames, const RecordingSession& recording);
  // The frames inside [TimeStart, TimeEnd], re-timed from the window start.
  static std::vector<TerminalFrame> ApplyTimeWindow(
      const std::vector<TerminalFrame>& frames, const SvgRenderOptions& options);
  static double GetMinimumFrameInterval(double fps);
  static double GetFinalFrameHoldDuration(double video_sleep,
                                          double video_fade_out, double fps);
  static uint64_t GetVisualSignatureCached(ScreenBuffer& screen,
                                           SignatureCache& cache);
};

namespace svg {

// The row catalog: definitions are made in frame order, row by row, and
// registered styles as they are created. A row is the same definition only
// with the same cells and the same masked columns. With literal masks, or
// when the scanner finds a secret in a row, the row is a full definition.
AnimatedRowCatalog PrepareAnimatedRows(const std::vector<TerminalFrame>& frames,
                                       const SvgLayoutContext& context,
                                       SvgStyleRegistry& styles,
                                       const SvgRenderOptions& options,
                                       const SecretScanner* scanner);
// The changed column span of `row` against the base definition's row, or
// false when a patch is not worth it (or not allowed).
bool TryGetRowDelta(const ScreenBuffer& screen, int row,
                    const RowDefinition& base,
                    const std::vector<TerminalFrame>& frames,
                    const SvgLayoutContext& context, int& start_col,
                    int& end_col_exclusive);
SvgLayoutContext CreateRowContext(const SvgLayoutContext& context, int row);
SvgLayoutContext CreateRowRangeContext(const SvgLayoutContext& context, int row,
                                       int start_col, int end_col_exclusive);
bool HaveSameCursor(const ScreenBuffer& a, const ScreenBuffer& b);
void AppendKeyTime(SvgWriter& writer, double time, double duration);
void AppendSmilRepeatOrFreeze(SvgWriter& writer, bool loop);
void AppendDisplayAnimation(SvgWriter& writer,
                            const std::vector<TerminalFrame>& frames, size_t a,
                            size_t b, double duration, bool loop, bool is_use);

}  // namespace svg
}  // namespace scrivette
