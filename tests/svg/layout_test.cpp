/*
 * Checks the numbers worked out before drawing: cell size, the range of rows and columns, crops,
 * chrome offsets, output size and viewBox. Each test feeds text to an emulated screen, sets
 * options and compares the SvgLayoutContext it gets back; some also render a document to see that
 * the numbers reach the svg tag. With font size 14 a cell is 8.4 x 18, so a 100 x 24 screen
 * measures 840 x 432. Row and column ends are exclusive.
 */
#include "svg/layout.h"

#include <gtest/gtest.h>

#include "svg/svg_renderer.h"
#include "svg/test_support.h"

namespace scrivette::svg {
namespace {

using svg_test::Emulate;
using svg_test::Options;

// The scrollback flag puts the scrolled-off rows in front of the screen, and the header flag
// reserves one row above the terminal.
SvgLayoutContext Layout(const ScreenBuffer& screen, const SvgRenderOptions& o,
                        bool scrollback = false, bool header = false) {
  return SvgRenderShared::CreateContext(screen, o, scrollback, header);
}

TEST(LayoutTest, DefaultDocumentOfA100By24Screen) {
  auto e = Emulate(100, 24, "");
  SvgLayoutContext c = Layout(e->Buffer(), Options());
  EXPECT_DOUBLE_EQ(c.cell_width, 8.4);
  EXPECT_DOUBLE_EQ(c.row_height, 18);
  EXPECT_DOUBLE_EQ(c.content_width, 840);
  EXPECT_DOUBLE_EQ(c.content_height, 432);
  EXPECT_DOUBLE_EQ(c.total_width, 840);
  EXPECT_DOUBLE_EQ(c.total_height, 432);
  EXPECT_EQ(c.start_row, 0);
  EXPECT_EQ(c.end_row, 24);
  EXPECT_EQ(c.end_column, 100);
  std::string svg = SvgRenderer::Render(e->Buffer(), Options(), false);
  // rfind with start position 0 can match only at the very beginning, so the test pins the
  // document's prefix without searching the rest.
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"840\" height=\"432\" "
                      "viewBox=\"0 0 840 432\" role=\"img\" aria-label=\"scrivette output\">\n",
                      0),
            0u);
}

TEST(LayoutTest, OutputSizeAndViewBox) {
  auto e = Emulate(100, 24, "");
  struct Case {
    std::optional<double> w, h;
    double out_w, out_h, vx, vy, vw, vh;
    bool offset;
  } cases[] = {
      {420, std::nullopt, 420, 216, 0, 0, 840, 432, false},
      {std::nullopt, 216, 420, 216, 0, 0, 840, 432, false},
      {1000, 432, 1000, 432, -80, 0, 1000, 432, true},
      {840, 864, 840, 864, 0, -216, 840, 864, true},
      {1680, 864, 1680, 864, 0, 0, 840, 432, false},
  };
  // One given side sets the scale and the other follows: 420 / 840 = 0.5 gives a height of 216.
  // With both sides the smaller scale wins and the viewBox grows to fit: 1000 x 432 has scale 1,
  // so 160 spare units are split evenly and x starts at -80. 1680 x 864 keeps the proportions, so
  // nothing is shifted.
  for (const Case& k : cases) {
    SvgRenderOptions o = Options();
    o.size_width = k.w;
    o.size_height = k.h;
    SvgLayoutContext c = Layout(e->Buffer(), o);
    SCOPED_TRACE(testing::Message() << k.out_w << "x" << k.out_h);
    EXPECT_DOUBLE_EQ(c.output_width, k.out_w);
    EXPECT_DOUBLE_EQ(c.output_height, k.out_h);
    EXPECT_DOUBLE_EQ(c.view_box_x, k.vx);
    EXPECT_DOUBLE_EQ(c.view_box_y, k.vy);
    EXPECT_DOUBLE_EQ(c.view_box_width, k.vw);
    EXPECT_DOUBLE_EQ(c.view_box_height, k.vh);
    EXPECT_EQ(c.has_view_box_offset, k.offset);
  }
  SvgRenderOptions o = Options();
  o.size_width = 420;
  EXPECT_NE(SvgRenderer::Render(e->Buffer(), o, false)
                .find("width=\"420\" height=\"216\" viewBox=\"0 0 840 432\""),
            std::string::npos);
  o.size_width = 1000;
  o.size_height = 432;
  EXPECT_NE(SvgRenderer::Render(e->Buffer(), o, false).find("viewBox=\"-80 0 1000 432\""),
            std::string::npos);
}

TEST(LayoutTest, CropsInRowsColumnsTextAndPixels) {
  // Rows 0..9 hold "row N"; row 6 holds a prompt.
  std::string text;
  for (int i = 0; i < 10; ++i) {
    text += i == 6 ? "$ prompt" : "row " + std::to_string(i);
    if (i < 9) text += "\r\n";
  }
  auto e = Emulate(20, 10, text);
  struct Case {
    const char *top, *right, *bottom, *left;
    int start_row, end_row, start_col, end_col;
    double left_px, top_px, visible_w, visible_h;
  } cases[] = {
      {"2ch", "0", "3ch", "1ch", 2, 7, 1, 20, 0, 0, 19 * 8.4, 5 * 18},
      {"0", "5ch", "text:$ prompt:1", "0", 0, 8, 0, 15, 0, 0, 15 * 8.4, 8 * 18},
      {"text:row 3", "0", "text:row 3", "0", 3, 4, 0, 20, 0, 0, 168, 18},
      {"text:nothing", "0", "text:nothing", "0", 0, 10, 0, 20, 0, 0, 168, 180},
      {"99ch", "99ch", "99ch", "99ch", 9, 10, 19, 20, 0, 0, 8.4, 18},
      {"4px", "1.5px", "0", "3px", 0, 10, 0, 20, 3, 4, 168 - 4.5, 176},
      {"text:x", "text:row", "0", "text:row", 0, 10, 0, 20, 0, 0, 168, 180},
      {"1e12ch", "0", "0", "0", 9, 10, 0, 20, 0, 0, 168, 18},
      {"0", "0", "9999px", "0", 0, 10, 0, 20, 0, 0, 168, 1},
  };
  // A text crop keeps the row it matched: "text:row 3" at top and bottom leaves rows 3 to 4, and a
  // bottom match on row 6 with offset 1 ends at 6 + 1 + 1 = 8. A pattern that is not found crops
  // nothing, and text on the left or right has no effect. Oversized character crops still leave
  // one cell, and an oversized pixel crop leaves a height of 1.
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.top << "|" << k.right << "|" << k.bottom << "|" << k.left);
    SvgRenderOptions o = Options();
    o.crop = CropOptions::Parse(k.top, k.right, k.bottom, k.left);
    SvgLayoutContext c = Layout(e->Buffer(), o);
    EXPECT_EQ(c.start_row, k.start_row);
    EXPECT_EQ(c.end_row, k.end_row);
    EXPECT_EQ(c.start_column, k.start_col);
    EXPECT_EQ(c.end_column, k.end_col);
    EXPECT_DOUBLE_EQ(c.left_pixel_crop, k.left_px);
    EXPECT_DOUBLE_EQ(c.top_pixel_crop, k.top_px);
    // The sizes are built from products and differences of 8.4, which has no exact binary form, so
    // they are compared with a small tolerance.
    EXPECT_NEAR(c.visible_width, k.visible_w, 1e-9);
    EXPECT_NEAR(c.visible_height, k.visible_h, 1e-9);
  }
}

TEST(LayoutTest, HeightRowsLimitsRowsAndSetsAMinimumHeight) {
  auto e = Emulate(100, 24, "");
  SvgRenderOptions o = Options();
  o.height_rows = 40;
  SvgLayoutContext c = Layout(e->Buffer(), o);
  EXPECT_EQ(c.end_row, 24);
  // The screen has only 24 rows to draw, yet the height is held open for 40 rows, 40 * 18 = 720.
  EXPECT_DOUBLE_EQ(c.visible_height, 40 * 18);
  EXPECT_DOUBLE_EQ(c.total_height, 720);
  o.height_rows = 5;
  c = Layout(e->Buffer(), o);
  EXPECT_EQ(c.end_row - c.start_row, 5);
  EXPECT_DOUBLE_EQ(c.visible_height, 90);
  // A top pixel crop decides the height on its own.
  o.height_rows = 40;
  o.crop = CropOptions::Parse("2px", "0", "0", "0");
  c = Layout(e->Buffer(), o);
  // The crop takes 2 from the full 432, and the 40-row minimum no longer applies.
  EXPECT_DOUBLE_EQ(c.visible_height, 430);
}

// A still limited to h rows drew the oldest rows of the scrollback, so the
// final screen never appeared. Without a top crop that chooses rows the
// last h rows are drawn; a top crop in rows or text still picks the first.
TEST(LayoutTest, HeightRowsKeepsTheLastRowsUnlessATopCropChoosesTheFirst) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "row " + std::to_string(i) + (i < 9 ? "\r\n" : "");
  auto e = Emulate(20, 10, text);
  struct Case {
    const char *top, *bottom;
    int height;
    int start_row, end_row;
  } cases[] = {
      {"0", "0", 3, 7, 10},
      {"5px", "0", 3, 7, 10},              // a pixel crop chooses no row
      {"0", "2ch", 3, 5, 8},               // the last rows above the bottom crop
      {"0", "text:row 4", 3, 2, 5},
      {"2ch", "0", 3, 2, 5},
      {"text:row 6", "0", 3, 6, 9},
      {"text:row 6:-1", "0", 2, 5, 7},
      {"0", "0", 40, 0, 10},
      {"0", "0", 0, 9, 10},                // never fewer than one row
  };
  // The bottom crop is applied before the limit: "2ch" ends the range at 8, so three rows start at
  // 5. With "text:row 6:-1" the top is row 6 - 1 = 5 and two rows end at 7. A limit above the ten
  // available rows leaves the range whole.
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.top << "|" << k.bottom << "|" << k.height);
    SvgRenderOptions o = Options();
    o.crop = CropOptions::Parse(k.top, "0", k.bottom, "0");
    o.height_rows = k.height;
    SvgLayoutContext c = Layout(e->Buffer(), o);
    EXPECT_EQ(c.start_row, k.start_row);
    EXPECT_EQ(c.end_row, k.end_row);
  }
}

TEST(LayoutTest, ChromeMarginPaddingAndHeaderOffsets) {
  auto e = Emulate(10, 2, "");
  SvgRenderOptions o = Options();
  ChromeDefinition chrome;
  chrome.padding_top = 30;
  chrome.padding_left = 5;
  chrome.padding_right = 6;
  chrome.padding_bottom = 7;
  chrome.is_desktop = true;  // desktop padding 20, shadow 6
  o.chrome = chrome;
  o.margin = 3;
  o.padding = -4;  // counts as 0
  // The left side is 20 + 5 and the top 20 + 30, each followed by a margin of 3; the header row
  // then pushes the terminal down by 18. The width adds 25 on the left, 20 + 6 + 6 = 32 on the
  // right including the shadow, two margins and 84 of content. The height adds up the same way,
  // with 20 + 7 + 6 = 33 at the bottom.
  SvgLayoutContext c = Layout(e->Buffer(), o, false, true);
  EXPECT_DOUBLE_EQ(c.content_x, 25 + 3);
  EXPECT_DOUBLE_EQ(c.header_y, 50 + 3);
  EXPECT_DOUBLE_EQ(c.terminal_y, 53 + 18);
  EXPECT_DOUBLE_EQ(c.total_width, 25 + 32 + 6 + 84);
  EXPECT_DOUBLE_EQ(c.total_height, 50 + 33 + 6 + 18 + 36);
}

TEST(LayoutTest, ScrollbackRowsComeFirst) {
  std::string text;
  for (int i = 0; i < 6; ++i) text += "line " + std::to_string(i) + "\r\n";
  auto e = Emulate(10, 3, text);
  // Six lines that each end in a line break leave the cursor on a seventh, empty row. Three rows
  // fit on the screen, so four have scrolled off.
  ASSERT_EQ(e->Buffer().ScrollbackCount(), 4);
  SvgLayoutContext c = Layout(e->Buffer(), Options(), true);
  EXPECT_EQ(c.end_row, 7);
  EXPECT_EQ(FindFirstRowContaining(e->Buffer(), std::string("line 1"), 7, true), 1);
  EXPECT_EQ(FindLastRowContaining(e->Buffer(), std::string("line"), 7, true), 5);
  EXPECT_EQ(FindLastRowContaining(e->Buffer(), std::nullopt, 7, true), 6);
  EXPECT_TRUE(RowContainsPattern(e->Buffer(), 0, "line 0", true));
}

}  // namespace
}  // namespace scrivette::svg
