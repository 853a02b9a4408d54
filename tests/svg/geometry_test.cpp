/*
 * Checks how line and block characters become SVG shapes instead of text. Tests that use TextGroup
 * emulate a short row, render a still and search its text group for exact path or rect markup; the
 * others call the line classifier or the block renderer directly. Font size 14 gives a cell of 8.4
 * x 18, so the expected coordinates come from cell edges and centres, moved by half a line's
 * thickness where a line is drawn as a rectangle.
 */
#include <gtest/gtest.h>

#include "svg/document_builder.h"
#include "svg/svg_renderer.h"
#include "svg/test_support.h"

namespace scrivette::svg {
namespace {

using svg_test::CountOf;
using svg_test::Emulate;
using svg_test::Options;

// The text group of a still (the second terminal group).
std::string TextGroup(const std::string& ansi, int width = 10, double font_size = 14) {
  auto e = Emulate(width, 2, ansi);
  SvgRenderOptions o = Options();
  o.font_size = font_size;
  o.include_terminal_background = false;
  std::string svg = SvgRenderer::Render(e->Buffer(), o, false);
  size_t at = svg.find("<g class=\"kx c\" xml:space=\"preserve\">");
  EXPECT_NE(at, std::string::npos) << svg;
  // The result stops before the first closing tag after the group opens, so counts made on it
  // leave out shapes drawn later in the document.
  return svg.substr(at, svg.find("</g>", at) - at);
}

TEST(BoxDrawingTest, CornerAndLinesMergeIntoOnePath) {
  // Cell centres lie at x 4.2 and 29.4 (3 * 8.4 + 4.2) and at y 9. A light line is 1 thick, so the
  // joined horizontals cover y 8.5 to 9.5, and each corner adds an upright from the centre down to
  // 18.
  std::string g = TextGroup("┌──┐");
  EXPECT_EQ(CountOf(g, "<path"), 1u) << g;
  EXPECT_NE(g.find("<path d=\"M4.2 8.5H29.4V9.5H4.2ZM3.7 9H4.7V18H3.7ZM28.9 9H29.9V18H28.9Z\" "
                   "fill=\"#d4d4d4\"/>"),
            std::string::npos)
      << g;
  EXPECT_EQ(g.find("<text"), std::string::npos);
}

TEST(BoxDrawingTest, WeightsAndColoursStayApart) {
  // Light and heavy horizontals in one row: two rectangles, one path.
  std::string g = TextGroup("──━━");
  EXPECT_EQ(CountOf(g, "<path"), 1u);
  EXPECT_NE(g.find("M0 8.5H16.8V9.5H0Z"), std::string::npos) << g;
  EXPECT_NE(g.find("M16.8 8H33.6V10H16.8Z"), std::string::npos) << g;
  // Two colours: one path per colour.
  g = TextGroup("──\x1b[31m──");
  EXPECT_EQ(CountOf(g, "<path"), 2u) << g;
}

TEST(BoxDrawingTest, TableOfLineCharacters) {
  // A character that mixes weights still reports a single one: ╼ is light on the left and heavy on
  // the right and expects 1, ╿ is heavy above and light below and expects 2.
  struct Case {
    const char* text;
    unsigned connections;
    int weight;
  } cases[] = {
      {"─", kConnectLeft | kConnectRight, 1},  {"┃", kConnectUp | kConnectDown, 2},
      {"┼", 15, 1},                          {"╋", 15, 2},
      {"╴", kConnectLeft, 1},                {"╻", kConnectDown, 2},
      {"╼", kConnectLeft | kConnectRight, 1}, {"╿", kConnectUp | kConnectDown, 2},
      {"┫", kConnectLeft | kConnectUp | kConnectDown, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned conn = 0;
    int weight = 0;
    ASSERT_TRUE(TryGetBoxDrawingLine(c.text, conn, weight));
    EXPECT_EQ(conn, c.connections);
    EXPECT_EQ(weight, c.weight);
  }
  unsigned conn = 0;
  int weight = 0;
  // A line character followed by a combining accent is refused, since a plain line would lose the
  // accent. ╭ is refused here too, although it is drawn as a curve in the next test.
  for (const char* text : {"═", "╌", "╱", "┄", "a", "─\u0301", "╭"}) {
    EXPECT_FALSE(TryGetBoxDrawingLine(text, conn, weight)) << text;
  }
}

TEST(BoxDrawingTest, RoundedCornerIsAQuadraticCurveWithLightStroke) {
  std::string g = TextGroup("╭", 10, 28);
  // Cell 16.8 x 36: from the right edge middle, control at the centre, to
  // the bottom middle.
  EXPECT_NE(g.find("<path d=\"M16.8 18Q8.4 18 8.4 36\" fill=\"none\" stroke=\"#d4d4d4\" "
                   "stroke-width=\"2\"/>"),
            std::string::npos)
      << g;
  g = TextGroup("╯");
  EXPECT_NE(g.find("d=\"M0 9Q4.2 9 4.2 0\""), std::string::npos) << g;
}

TEST(BlockElementTest, RowsOfBlocksMergeAndHalvesStayApart) {
  std::string g = TextGroup("▀▀▀");
  // Three upper halves side by side give one rectangle, 3 * 8.4 = 25.2 wide and 9 high; x and y
  // are left out of the markup when they are 0.
  EXPECT_EQ(CountOf(g, "<rect"), 1u) << g;
  EXPECT_NE(g.find("<rect class=\"q\" width=\"25.2\" height=\"9\" fill=\"#d4d4d4\""),
            std::string::npos)
      << g;
  g = TextGroup("▀▄");
  EXPECT_EQ(CountOf(g, "<rect"), 2u) << g;
  EXPECT_NE(g.find("<rect class=\"q\" x=\"8.4\" y=\"9\" width=\"8.4\" height=\"9\""),
            std::string::npos)
      << g;
}

TEST(BlockElementTest, ShadesAndDoubleLinesStayText) {
  std::string g = TextGroup("░═");
  EXPECT_NE(g.find(">░═</text>"), std::string::npos) << g;
  EXPECT_EQ(g.find("<rect"), std::string::npos);
  EXPECT_FALSE(IsBlockElement("▒"));
  EXPECT_TRUE(IsBlockElement("▐"));
  EXPECT_FALSE(IsBlockElement("█\u0301"));
}

TEST(BlockElementTest, QuadrantTableAndWideBlock) {
  std::vector<BlockRect> rects;
  RenderBlockElement("▙", 0, 0, 8, 16, "#FFFFFF", rects);
  // ▙ lacks its upper right quarter: a 4 x 8 rectangle on top, then the two lower quarters as one
  // rectangle 8 wide.
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0].width, 4);
  EXPECT_EQ(rects[0].height, 8);
  EXPECT_EQ(rects[1].y, 8);
  EXPECT_EQ(rects[1].width, 8);
  rects.clear();
  RenderBlockElement("▕", 0, 0, 8, 16, "#FFFFFF", rects);
  ASSERT_EQ(rects.size(), 1u);
  // ▕ fills the right eighth of the cell, here 8 / 8 = 1 unit starting at x 7.
  EXPECT_EQ(rects[0].x, 7);
  EXPECT_EQ(rects[0].width, 1);

  // A block drawn in a wide cell spans two cells.
  std::string out;
  SvgWriter w(out);
  rects.clear();
  RenderBlockElement("█", 0, 0, 16.8, 18, "#ABCDEF", rects);
  RenderMergedBlockRects(w, rects, nullptr);
  EXPECT_EQ(out,
            "<rect class=\"q\" width=\"16.8\" height=\"18\" fill=\"#ABCDEF\" stroke=\"#ABCDEF\" "
            "stroke-width=\"2\" vector-effect=\"non-scaling-stroke\"/>\n");
}

}  // namespace
}  // namespace scrivette::svg
