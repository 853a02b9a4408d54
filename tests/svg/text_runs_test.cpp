/*
 * Checks how screen cells become SVG text, from the style classes up to whole rendered documents.
 * Most tests feed escape sequences to Still, which runs them through an emulator two rows high and
 * renders its buffer, then look for exact fragments in the result. The expected positions follow
 * from a cell 8.4 wide and 18 high with the first baseline at 14, and x is left out for a run at
 * column 0. Class names are handed out in order of first use, so "aa" is the first style drawn.
 */
#include <gtest/gtest.h>

#include "svg/document_builder.h"
#include "svg/style_registry.h"
#include "svg/svg_renderer.h"
#include "svg/test_support.h"

namespace scrivette::svg {
namespace {

using svg_test::CountOf;
using svg_test::Emulate;
using svg_test::Options;

std::string Still(const std::string& ansi, SvgRenderOptions o = Options(), int width = 20) {
  auto e = Emulate(width, 2, ansi);
  return SvgRenderer::Render(e->Buffer(), o, false);
}

// Names start at two letters, so 26 * 26 = 676 of them, indexes 0 to 675, fit before a third
// letter is needed. Index 26 is 1 * 26 + 0, hence "ba".
TEST(StyleRegistryTest, ClassNamesAreBijectiveBase26FromAa) {
  const std::pair<size_t, const char*> cases[] = {
      {0, "aa"}, {1, "ab"}, {25, "az"}, {26, "ba"}, {675, "zz"}, {676, "aaa"}, {677, "aab"}};
  for (const auto& [index, name] : cases) {
    EXPECT_EQ(SvgStyleRegistry::GetClassName(index), name);
  }
}

// The first flag gives bold, the second italic and the last overline; the two between them
// together give "underline line-through". The same arguments return the class already made, but
// colours are compared as text, so "#d4d4d4" gets a class apart from "#D4D4D4".
TEST(StyleRegistryTest, CssRulesAndUnsafeColours) {
  SvgStyleRegistry r;
  EXPECT_EQ(r.GetTextClass("#D4D4D4", false, false, false, false, false, std::nullopt), "aa");
  EXPECT_EQ(r.GetTextClass("#FF5555", true, false, true, true, false, std::nullopt), "ab");
  EXPECT_EQ(r.GetTextClass("#D4D4D4", false, false, false, false, false, std::nullopt), "aa");
  EXPECT_EQ(r.GetTextClass("#d4d4d4", false, false, false, false, false, std::nullopt), "ac");
  // A colour that is not a plain hex value is written as currentColor, so its text cannot close
  // the rule or the style element.
  r.GetTextClass("red}</style><script>x()</script>", false, true, false, false, true,
                 std::string("#00FF00"));
  std::string out;
  SvgWriter w(out);
  r.AppendCss(w);
  EXPECT_EQ(out,
            "\n.kx .aa{fill:#D4D4D4}\n"
            ".kx .ab{fill:#FF5555;font-weight:bold;text-decoration:underline line-through}\n"
            ".kx .ac{fill:#d4d4d4}\n"
            ".kx .ad{fill:currentColor;font-style:italic;text-decoration:overline;"
            "text-decoration-color:#00FF00}\n");
}

// The values fit a factor of 1.2 for bold and 0.75 for faint: 128 becomes 153.6, rounded to 9A, or
// 96, which is 60, and both together give 115.2, or 73. White stays capped at FF, and text without
// six hex digits comes back as it was.
TEST(StyleRegistryTest, IntensityScalesHexColoursOnly) {
  const std::tuple<const char*, bool, bool, const char*> cases[] = {
      {"#808080", true, false, "#9A9A9A"}, {"#808080", false, true, "#606060"},
      {"#808080", true, true, "#737373"},  {"#ffffff", true, false, "#FFFFFF"},
      {"#abcdef", false, false, "#abcdef"}, {"red", true, false, "red"},
      {"#12345", true, false, "#12345"},
  };
  for (const auto& [colour, bold, faint, expected] : cases) {
    SCOPED_TRACE(colour);
    EXPECT_EQ(ApplyIntensity(colour, bold, faint), expected);
  }
}

// Seven columns up to the "d" make 7 * 8.4 = 58.8; the blanks after it and the empty second row
// add no element.
TEST(TextRunTest, BlanksOfTheSameStyleStayInTheRunAndTrailingBlanksAreDropped) {
  std::string svg = Still("ab   cd      ");
  EXPECT_NE(svg.find("<text class=\"aa\" y=\"14\" textLength=\"58.8\">ab   cd</text>"),
            std::string::npos)
      << svg;
  EXPECT_EQ(CountOf(svg, "<text"), 1u);
}

TEST(TextRunTest, BlankWithOtherBackgroundIsCarriedAndDrawnByTheBackground) {
  std::string svg = Still("ab\x1b[41m \x1b[49mcd");
  EXPECT_NE(svg.find(">ab cd</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("<rect class=\"q\" x=\"16.8\" width=\"8.4\" height=\"18\" fill=\"#cd3131\" "
                     "stroke=\"#cd3131\" stroke-width=\"2\" vector-effect=\"non-scaling-stroke\"/>"),
            std::string::npos)
      << svg;
}

// Unlike a blank that differs in background only, a reversed one ends the run, so "cd" starts anew
// at column 3, 3 * 8.4 = 25.2.
TEST(TextRunTest, ReversedBlankSplitsRuns) {
  std::string svg = Still("ab\x1b[7m \x1b[27mcd");
  EXPECT_NE(svg.find(">ab</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("x=\"25.2\" y=\"14\" textLength=\"16.8\">cd</text>"), std::string::npos) << svg;
}

TEST(TextRunTest, WideCharacterHasItsOwnElement) {
  std::string svg = Still("漢a");
  EXPECT_NE(svg.find("textLength=\"16.8\">漢</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("x=\"16.8\" y=\"14\" textLength=\"8.4\">a</text>"), std::string::npos) << svg;
}

TEST(TextRunTest, HyperlinksOnlyForHttp) {
  std::string svg = Still("\x1b]8;;https://example.com/?a=1&b=2\x1b\\link\x1b]8;;\x1b\\ "
                          "\x1b]8;;mailto:me@example.com\x1b\\mail\x1b]8;;\x1b\\");
  EXPECT_NE(svg.find("<a href=\"https://example.com/?a=1&amp;b=2\" target=\"_blank\" "
                     "rel=\"noopener noreferrer\"><text class=\"aa\" y=\"14\" "
                     "textLength=\"33.6\">link</text></a>"),
            std::string::npos)
      << svg;
  EXPECT_EQ(svg.find("mailto"), std::string::npos);
  EXPECT_NE(svg.find(">mail</text>"), std::string::npos);
}

TEST(TextRunTest, LengthAdjustOnlyWhenNotSpacing) {
  SvgRenderOptions o = Options();
  EXPECT_EQ(Still("a b", o).find("lengthAdjust"), std::string::npos);
  o.length_adjust = "";
  EXPECT_EQ(Still("a b", o).find("lengthAdjust"), std::string::npos);
  o.length_adjust = "spacingAndGlyphs";
  // The colour change splits the text into two runs, and each must carry the attribute.
  std::string svg = Still("a\x1b[31mb", o);
  EXPECT_EQ(CountOf(svg, "lengthAdjust=\"spacingAndGlyphs\""), 2u) << svg;
}

TEST(TextRunTest, BlinkAddsAClassButStillsHaveNoBlinkCss) {
  std::string svg = Still("\x1b[5mon\x1b[25m off");
  EXPECT_NE(svg.find("<text class=\"aa kxb\""), std::string::npos) << svg;
  EXPECT_EQ(svg.find("@keyframes"), std::string::npos);
}

// The background is compared without regard to letter case; otherwise these cells would get a rect
// in the colour already behind them.
TEST(TextRunTest, BackgroundInOtherLetterCaseIsNotARun) {
  SvgRenderOptions o = Options();
  // #1e1e1e as true colour is written upper-case by the parser.
  std::string svg = Still("\x1b[48;2;30;30;30mab\x1b[0m", o);
  EXPECT_EQ(svg.find("<rect class=\"q\""), std::string::npos) << svg;
}

// The two hidden cells still take up columns 1 and 2, so "b" stays at 25.2.
TEST(TextRunTest, HiddenCellsAreNotDrawnButKeepTheirBackground) {
  std::string svg = Still("a\x1b[8;44mzz\x1b[0mb");
  EXPECT_EQ(svg.find("zz"), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#2472c8\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("x=\"25.2\" y=\"14\" textLength=\"8.4\">b</text>"), std::string::npos) << svg;
}

TEST(TextRunTest, BoldTextIsBrighterAndGetsItsOwnClass) {
  std::string svg = Still("\x1b[1;38;2;128;128;128mB\x1b[0m n");
  EXPECT_NE(svg.find(".kx .aa{fill:#9A9A9A;font-weight:bold}"), std::string::npos) << svg;
  EXPECT_NE(svg.find(".kx .ab{fill:#d4d4d4}"), std::string::npos) << svg;
}

TEST(TextRunTest, TextIsEscapedAndXmlForbiddenCharactersReplaced) {
  // The text fills columns 0 to 5, so four blanks come before the character set at column 10. The
  // parser ignores such a control, which is why the cell is written directly.
  auto e = Emulate(20, 1, "a<&>\"'");
  // A control character that reached a cell (written directly).
  e->Buffer().SetCell(0, 10, ScreenCell("\x01", e->Buffer().DefaultCellStyle(), false, false));
  std::string svg = SvgRenderer::Render(e->Buffer(), Options(), false);
  EXPECT_NE(svg.find(">a&lt;&amp;&gt;&quot;&apos;    \xEF\xBF\xBD</text>"), std::string::npos)
      << svg;
  EXPECT_EQ(svg.find('\x01'), std::string::npos);
  EXPECT_EQ(svg_test::CheckWellFormedAndRenders(svg), "");
}

}  // namespace
}  // namespace scrivette::svg
