/*
 * Turns a screen, its crops and the size options into the coordinates a drawing needs.
 * CreateContext works in a fixed order because later steps use the results of earlier ones: the
 * rows and columns left after cropping give the content size, which bounds the pixel crops, and
 * the visible size then gives the total. Text crops are looked up through RowContainsPattern. For
 * a series of screens, TextCropResolver does that lookup beforehand and turns a match into a row
 * count, which CreateContext takes like any other.
 */
#include "svg/layout.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

namespace scrivette::svg {
namespace {

// Floor of a crop amount as a 32-bit count: NaN is 0, huge values saturate.
int FloorCount(double value) {
  if (std::isnan(value)) return 0;
  double f = std::floor(value);
  // The bounds are tested before the cast, since casting a double outside the range of int is
  // undefined.
  if (f >= 2147483648.0) return INT_MAX;
  if (f <= -2147483648.0) return INT_MIN;
  return static_cast<int>(f);
}

// std::clamp needs lo <= hi. A screen of width 0 would give the range 0 to -1, which becomes 0 to
// 0 here.
int ClampInt(long long v, long long lo, long long hi) {
  if (hi < lo) hi = lo;
  return static_cast<int>(std::clamp(v, lo, hi));
}

// The pixels to cut on one side; a crop in another unit was already applied to the rows or columns
// and gives 0. With 0.0 as the first argument of std::max, a NaN gives 0 too.
double PixelAmount(const CropValue& v) {
  if (v.Unit() != CropUnit::kPixels) return 0;
  return std::max(0.0, v.Value());
}

}  // namespace

// Joins the text of the row's cells and searches it byte by byte, so case counts and a match
// cannot run over into the next row.
bool RowContainsPattern(const ScreenBuffer& screen, int row,
                        std::string_view pattern, bool use_scrollback) {
  std::string line;
  line.reserve(static_cast<size_t>(screen.Width()));
  const RowCells cells(screen, row, use_scrollback);
  const int end = std::min(screen.Width(), cells.ContentEnd());
  for (int c = 0; c < end; ++c) line += cells[c].Text();
  // Cells past the stored content count as spaces, so a pattern with trailing spaces can also
  // match a short scrollback row.
  line.append(static_cast<size_t>(screen.Width() - end), ' ');
  return line.find(pattern) != std::string::npos;
}

// Without a pattern or a match the answer is row 0, which cuts nothing by itself; the caller's
// text offset still counts from there.
int FindFirstRowContaining(const ScreenBuffer& screen,
                           const std::optional<std::string>& pattern,
                           int row_count, bool use_scrollback) {
  if (!pattern || pattern->empty()) return 0;
  for (int r = 0; r < row_count; ++r) {
    if (RowContainsPattern(screen, r, *pattern, use_scrollback)) return r;
  }
  return 0;
}

// Searches upwards, so the lowest matching row wins. The fallback is the last row, from which a
// bottom crop cuts nothing before the offset is added.
int FindLastRowContaining(const ScreenBuffer& screen,
                          const std::optional<std::string>& pattern,
                          int row_count, bool use_scrollback) {
  if (!pattern || pattern->empty()) return row_count - 1;
  for (int r = row_count - 1; r >= 0; --r) {
    if (RowContainsPattern(screen, r, *pattern, use_scrollback)) return r;
  }
  return row_count - 1;
}

TextCropResolver::TextCropResolver(const CropOptions& crop) : crop_(crop) {
  // An empty pattern is not waited for: no screen could settle it, and CreateContext takes it as
  // the first or last row.
  auto waits = [](const CropValue& v) {
    return v.Unit() == CropUnit::kText && v.TextPattern() && !v.TextPattern()->empty();
  };
  top_pending_ = waits(crop.Top());
  bottom_pending_ = waits(crop.Bottom());
}

// A side is settled by the first screen that matches and is not searched again, so screens have to
// be offered in playing order. Top and bottom may be settled by different screens.
void TextCropResolver::Offer(const ScreenBuffer& screen) {
  const int n = screen.Height();
  CropValue top = crop_.Top();
  CropValue bottom = crop_.Bottom();
  if (top_pending_) {
    for (int r = 0; r < n; ++r) {
      if (!RowContainsPattern(screen, r, *top.TextPattern(), false)) continue;
      top = CropValue(static_cast<double>(r) + top.TextOffset(), CropUnit::kCharacters);
      top_pending_ = false;
      break;
    }
  }
  if (bottom_pending_) {
    for (int r = n - 1; r >= 0; --r) {
      if (!RowContainsPattern(screen, r, *bottom.TextPattern(), false)) continue;
      // Rows to cut below the match, counted from this screen's height: with 24 rows, a match in
      // row 20 and offset 1, 23 - 21 = 2 rows go and row 21 is the last one shown. A negative
      // count is raised to 0 in CreateContext.
      bottom = CropValue(static_cast<double>(n - 1) - (static_cast<double>(r) + bottom.TextOffset()),
                         CropUnit::kCharacters);
      bottom_pending_ = false;
      break;
    }
  }
  crop_ = CropOptions(std::move(top), crop_.Right(), std::move(bottom), crop_.Left());
}

SvgLayoutContext CreateContext(const ScreenBuffer& screen,
                               const CropOptions& crop, bool use_scrollback,
                               const std::optional<ChromeDefinition>& chrome,
                               double margin, double padding,
                               std::optional<int> height_rows, int header_rows,
                               double font_size,
                               std::optional<double> size_width,
                               std::optional<double> size_height) {
  SvgLayoutContext c;
  // With scrollback, row numbers count from its oldest row, and the screen's own rows follow.
  const int n = use_scrollback ? screen.TotalHeight() : screen.Height();
  const int w = screen.Width();

  // 1. Row and column crops.
  long long t = 0, b = 0, l = 0, r = 0;
  switch (crop.Top().Unit()) {
    case CropUnit::kCharacters: t = FloorCount(crop.Top().Value()); break;
    case CropUnit::kText:
      t = static_cast<long long>(FindFirstRowContaining(
              screen, crop.Top().TextPattern(), n, use_scrollback)) +
          crop.Top().TextOffset();
      break;
    // Pixel crops leave the rows alone; step 5 takes them off the measured content.
    case CropUnit::kPixels: break;
  }
  switch (crop.Bottom().Unit()) {
    case CropUnit::kCharacters: b = FloorCount(crop.Bottom().Value()); break;
    case CropUnit::kText:
      b = static_cast<long long>(n - 1) -
          (static_cast<long long>(FindLastRowContaining(
               screen, crop.Bottom().TextPattern(), n, use_scrollback)) +
           crop.Bottom().TextOffset());
      break;
    case CropUnit::kPixels: break;
  }
  if (crop.Left().Unit() == CropUnit::kCharacters) l = FloorCount(crop.Left().Value());
  if (crop.Right().Unit() == CropUnit::kCharacters) r = FloorCount(crop.Right().Value());

  // 2. Clamp so that at least one row and one column remain.
  c.start_column = ClampInt(l, 0, w - 1);
  c.end_column = w - ClampInt(r, 0, w - c.start_column - 1);
  c.start_row = ClampInt(t, 0, n - 1);
  c.end_row = n - ClampInt(b, 0, n - c.start_row - 1);

  // 3. Row limit. A top crop in rows or text chooses the first row shown;
  // without one the limit keeps the last rows, which hold the final screen
  // (the oldest rows of the scrollback would hide it).
  if (height_rows) {
    // The unit decides, not the amount: a top crop of `0ch` also pins the first row. Of 100 rows
    // limited to 10, it shows rows 0 to 9, while a pixel crop shows 90 to 99.
    const bool top_chooses_row = crop.Top().Unit() != CropUnit::kPixels;
    if (top_chooses_row) {
      // The sum is made in long long so that a huge row limit cannot overflow; a limit of 0 or
      // less still leaves one row.
      long long limited = std::min<long long>(
          c.end_row, static_cast<long long>(c.start_row) + *height_rows);
      c.end_row = static_cast<int>(
          std::max<long long>(limited, static_cast<long long>(c.start_row) + 1));
    } else {
      const long long rows = std::max(1, *height_rows);
      c.start_row = static_cast<int>(std::max<long long>(c.start_row, c.end_row - rows));
    }
  }

  // 4. Cell geometry.
  c.font_size = font_size;
  // At font size 14 a cell is 8.4 wide and 18 high, so 80 columns take 672.
  c.cell_width = font_size * kCellWidthFactor;
  c.row_height = font_size * kRowHeightFactor;
  c.baseline_offset = font_size;
  c.content_width = std::max(1.0, (c.end_column - c.start_column) * c.cell_width);
  c.content_height = std::max(1.0, (c.end_row - c.start_row) * c.row_height);

  // 5. Pixel crops, never removing the last pixel.
  c.left_pixel_crop =
      std::min(PixelAmount(crop.Left()), std::max(0.0, c.content_width - 1));
  // The left crop comes first and limits the right one: of a width of 100, crops of 80 and 50
  // become 80 and 19, which leaves 1. Top and bottom work the same way.
  c.right_pixel_crop =
      std::min(PixelAmount(crop.Right()),
               std::max(0.0, c.content_width - c.left_pixel_crop - 1));
  c.visible_width = std::max(
      1.0, c.content_width - c.left_pixel_crop - c.right_pixel_crop);
  c.top_pixel_crop =
      std::min(PixelAmount(crop.Top()), std::max(0.0, c.content_height - 1));
  c.bottom_pixel_crop =
      std::min(PixelAmount(crop.Bottom()),
               std::max(0.0, c.content_height - c.top_pixel_crop - 1));
  c.visible_height = std::max(
      1.0, c.content_height - c.top_pixel_crop - c.bottom_pixel_crop);

  // 6. A row count is also a minimum height, unless a pixel crop decides it.
  if (height_rows) {
    bool top_px = crop.Top().Unit() == CropUnit::kPixels && crop.Top().Value() > 0;
    bool bottom_px =
        crop.Bottom().Unit() == CropUnit::kPixels && crop.Bottom().Value() > 0;
    if (!top_px && !bottom_px) {
      // Only the visible height grows: three rows under a limit of 10 take the height of ten, and
      // content_height still measures three.
      c.visible_height = std::max(c.visible_height, *height_rows * c.row_height);
    }
  }

  // 7. Chrome offsets.
  double ct = 0, cr = 0, cb = 0, cl = 0;
  if (chrome) {
    ct = chrome->padding_top;
    cr = chrome->padding_right;
    cb = chrome->padding_bottom;
    cl = chrome->padding_left;
    if (chrome->is_desktop) {
      ct += chrome->desktop_padding;
      // The shadow falls to the right and below, so only those two sides make room for it.
      cr += chrome->desktop_padding + chrome->shadow_offset;
      cb += chrome->desktop_padding + chrome->shadow_offset;
      cl += chrome->desktop_padding;
    }
  }
  double m = std::max(0.0, margin);
  double p = std::max(0.0, padding);
  c.margin = m;
  c.header_rows = header_rows;

  // 8-9. Natural size and origins.
  c.total_width = std::max(1.0, cl + cr + 2 * m + 2 * p + c.visible_width);
  // Margin and padding count once for each side, and the header rows stand above the terminal
  // inside the same padding.
  c.total_height = std::max(1.0, ct + cb + 2 * m + 2 * p +
                                     header_rows * c.row_height +
                                     c.visible_height);
  c.content_x = c.header_x = cl + m + p;
  c.header_y = ct + m + p;
  c.terminal_y = c.header_y + header_rows * c.row_height;

  // 10. Output size and viewBox.
  const double w0 = c.total_width;
  const double h0 = c.total_height;
  c.view_box_width = w0;
  c.view_box_height = h0;
  if (size_width && size_height) {
    double sw = *size_width, sh = *size_height;
    // The smaller scale fits the whole drawing, and the spare room is split evenly in drawing
    // units. An 800 by 400 drawing in 400 by 400 has scale 0.5 and oy = 0.5 * 200 / 0.5 = 200, so
    // the view box starts at y = -200 and is 800 by 800.
    double s = std::min(sw / w0, sh / h0);
    double ox = std::max(0.0, (sw - w0 * s) * 0.5 / s);
    double oy = std::max(0.0, 0.5 * (sh - h0 * s) / s);
    c.output_width = sw;
    c.output_height = sh;
    // The test keeps a zero offset from turning into -0.
    c.view_box_x = ox > 0 ? -ox : 0;
    c.view_box_y = oy > 0 ? -oy : 0;
    c.view_box_width = sw / s;
    c.view_box_height = sh / s;
    c.has_view_box_offset = ox > 0 || oy > 0;
  } else if (size_width) {
    c.output_width = *size_width;
    // The other side follows the aspect ratio: 800 by 400 at width 400 becomes 200 high. The view
    // box keeps the natural size.
    c.output_height = *size_width / w0 * h0;
  } else if (size_height) {
    c.output_height = *size_height;
    c.output_width = *size_height / h0 * w0;
  } else {
    c.output_width = w0;
    c.output_height = h0;
  }
  return c;
}

}  // namespace scrivette::svg
