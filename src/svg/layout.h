// Where everything of a document goes: the rows and columns drawn, the
// pixel crops, the chrome and header offsets, and the root element's size
// and viewBox. Made once per document and read by every writer.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "svg/render_options.h"
#include "terminal/screen_buffer.h"
#include "theme/chrome.h"

namespace scrivette::svg {

inline constexpr double kCellWidthFactor = 0.6;
inline constexpr double kRowHeightFactor = 1.2857142857142858;  // 9/7

struct SvgLayoutContext {
  int start_row = 0;
  int end_row = 1;
  int start_column = 0;
  int end_column = 1;
  double content_width = 1;
  double content_height = 1;
  double top_pixel_crop = 0;
  double right_pixel_crop = 0;
  double bottom_pixel_crop = 0;
  double left_pixel_crop = 0;
  double visible_width = 1;
  double visible_height = 1;
  double total_width = 1;
  double total_height = 1;
  double content_x = 0;
  double terminal_y = 0;
  double margin = 0;
  int header_rows = 0;
  double header_x = 0;
  double header_y = 0;
  double font_size = 14;
  double cell_width = 14 * kCellWidthFactor;
  double row_height = 14 * kRowHeightFactor;
  double baseline_offset = 14;
  double output_width = 1;
  double output_height = 1;
  double view_box_x = 0;
  double view_box_y = 0;
  double view_box_width = 1;
  double view_box_height = 1;
  bool has_view_box_offset = false;
};

SvgLayoutContext CreateContext(const ScreenBuffer& screen,
                               const CropOptions& crop, bool use_scrollback,
                               const std::optional<ChromeDefinition>& chrome,
                               double margin, double padding,
                               std::optional<int> height_rows, int header_rows,
                               double font_size,
                               std::optional<double> size_width,
                               std::optional<double> size_height);

// A cell of the drawing's row space: with scrollback, rows below the
// scrollback count come from the scrollback.
inline const ScreenCell& CellAt(const ScreenBuffer& screen, int row,
                                int column, bool use_scrollback) {
  if (use_scrollback) {
    int sb = screen.ScrollbackCount();
    if (row < sb) return screen.GetScrollbackCell(row, column);
    return screen.GetCell(row - sb, column);
  }
  return screen.GetCell(row, column);
}

// One row of the drawing's row space, read cell by cell. A scrollback row
// is unpacked once; past its stored cells (ContentEnd) every cell is the
// screen's blank cell, which draws nothing, so writers stop there.
class RowCells {
 public:
  RowCells(const ScreenBuffer& screen, int row, bool use_scrollback) : screen_(screen) {
    const int sb = use_scrollback ? screen.ScrollbackCount() : 0;
    if (row < sb) {
      stored_ = screen.GetScrollbackRow(row);
      content_end_ = static_cast<int>(stored_.size());
    } else {
      screen_row_ = row - sb;
      content_end_ = screen.Width();
    }
  }
  // The columns from here on hold screen.BlankCell().
  int ContentEnd() const { return content_end_; }
  const ScreenCell& operator[](int column) const {
    if (screen_row_ >= 0) return screen_.GetCell(screen_row_, column);
    if (static_cast<size_t>(column) < stored_.size()) return stored_[static_cast<size_t>(column)];
    return screen_.BlankCell();
  }

 private:
  const ScreenBuffer& screen_;
  std::span<const ScreenCell> stored_;
  int screen_row_ = -1;
  int content_end_ = 0;
};

bool RowContainsPattern(const ScreenBuffer& screen, int row,
                        std::string_view pattern, bool use_scrollback);
int FindFirstRowContaining(const ScreenBuffer& screen,
                           const std::optional<std::string>& pattern,
                           int row_count, bool use_scrollback);
int FindLastRowContaining(const ScreenBuffer& screen,
                          const std::optional<std::string>& pattern,
                          int row_count, bool use_scrollback);

// Text crops of a sequence of screens (an animation, a video), fixed once
// for all of them: each side's pattern is looked for in the screens in
// order, and the first screen whose rows hold it decides the row, as a
// still of that screen would. Every frame then has the same rows, and a
// pattern that only appears later in a recording still crops.
class TextCropResolver {
 public:
  explicit TextCropResolver(const CropOptions& crop);

  // Whether a side still waits for a screen with its pattern.
  bool Pending() const { return top_pending_ || bottom_pending_; }
  // Looks for the pending patterns in the screen's rows (no scrollback).
  void Offer(const ScreenBuffer& screen);
  // The crop with every found text side turned into the rows it stands for;
  // a pattern found nowhere stays as it was.
  const CropOptions& Result() const { return crop_; }

 private:
  CropOptions crop_;
  bool top_pending_ = false;
  bool bottom_pending_ = false;
};

}  // namespace scrivette::svg
