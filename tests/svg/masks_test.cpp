/*
 * Checks that masked text leaves the rendered output and that a striped overlay covers its cells.
 * Masked cells come from two sources: the literal patterns in the options and a scanner that is
 * installed for the length of a test. Both are tried on stills, animations and the command header,
 * with matches that cross a colour change, a row wrap or two recording events. Most tests look for
 * the asterisks and also for the absence of the plain text, since an overlay alone would leave the
 * text readable in the markup.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "svg/animated_svg_renderer.h"
#include "svg/document_builder.h"
#include "svg/svg_renderer.h"
#include "svg/test_support.h"

namespace scrivette::svg {
namespace {

using svg_test::CheckWellFormedAndRenders;
using svg_test::CountOf;
using svg_test::Emulate;
using svg_test::FakeScanner;
using svg_test::Options;
using svg_test::Recording;
using svg_test::ScopedScanner;

SvgRenderOptions WithMasks(std::vector<std::string> patterns) {
  SvgRenderOptions o = Options();
  o.mask_patterns = std::move(patterns);
  return o;
}

TEST(LiteralMaskTest, OneStyleRowShowsAsterisksUnderOneOverlay) {
  auto e = Emulate(20, 2, "xxabcxx");
  std::string svg = SvgRenderer::Render(e->Buffer(), WithMasks({"abc"}), false);
  EXPECT_NE(svg.find(">xx***xx</text>"), std::string::npos) << svg;
  // The match starts in column 2 and covers three cells, so the overlay starts at 2 * 8.4 = 16.8
  // and is 25.2 wide.
  EXPECT_NE(svg.find("<g class=\"kx-redacted\">\n<rect class=\"kx-auto-mask\" x=\"16.8\" y=\"0\" "
                     "width=\"25.2\" height=\"18\" fill=\"url(#kx-redacted-stripe)\"/>\n</g>\n"),
            std::string::npos)
      << svg;
  EXPECT_EQ(svg.find("abc"), std::string::npos);
  EXPECT_EQ(CheckWellFormedAndRenders(svg), "");
}

TEST(LiteralMaskTest, MatchAcrossTwoColoursNeverShowsTheSecret) {
  // The colour change splits the word into two text runs, "xxa" and "bc", so neither run holds the
  // whole pattern. The search has to work on the row, and each run then gets its own share of the
  // asterisks under a single overlay.
  auto e = Emulate(20, 2, "xxa\x1b[31mbc\x1b[0mxx");
  std::string svg = SvgRenderer::Render(e->Buffer(), WithMasks({"abc"}), false);
  EXPECT_EQ(svg.find(">a"), std::string::npos) << svg;
  EXPECT_EQ(svg.find("bc<"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">xx*</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">**</text>"), std::string::npos) << svg;
  EXPECT_EQ(CountOf(svg, "class=\"kx-auto-mask\""), 1u);
}

TEST(LiteralMaskTest, OverlappingOccurrencesAndMarkupCharacters) {
  auto e = Emulate(20, 2, "aaa b&c");
  std::string svg = SvgRenderer::Render(e->Buffer(), WithMasks({"aa", "b&c", ""}), false);
  // "aa" occurs at columns 0 and 1, and the two matches together cover three cells. The empty
  // pattern masks nothing, so the blank in between stays. "b&c" is matched before escaping, which
  // gives three asterisks and not one for each character of the entity.
  EXPECT_NE(svg.find(">*** ***</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("x=\"0\" y=\"0\" width=\"25.2\""), std::string::npos) << svg;
  EXPECT_EQ(svg.find("b&amp;c"), std::string::npos);
  EXPECT_EQ(ApplyMask("aaa", nullptr), "aaa");
  std::vector<std::string> p{"aa"};
  // Unlike the cell search above, ApplyMask goes on after the end of a match, so the last "a"
  // stays.
  EXPECT_EQ(ApplyMask("aaa", &p), "**a");
  std::vector<std::string> wide{"été"};
  // One asterisk stands for one character, not one byte: "été" is five bytes in UTF-8 and gives
  // three.
  EXPECT_EQ(ApplyMask("xétéx", &wide), "x***x");
}

TEST(LiteralMaskTest, WindowedSearchFindsWhatOneWholeSearchFinds) {
  // Occurrences inside rows, overlapping ones, one that spans a line end and
  // one that ends in the blanks past a row's content; every window size puts
  // a window's edge somewhere inside each of them.
  auto e = Emulate(8, 5, "aaaa KEY\r\nKEY xx\r\n  KEY\r\nKEY\r\nx KEY");
  // The context is built by hand with the cell range alone, here the whole 8 x 5 screen.
  SvgLayoutContext c;
  c.start_row = 0;
  c.end_row = 5;
  c.start_column = 0;
  c.end_column = 8;
  const std::vector<std::string> patterns{"aa", "KEY", "KEY   \nKEY", "Y  "};
  FrameRenderWorkspace ws;
  std::vector<uint64_t> whole;
  FindMaskedCells(e->Buffer(), c, false, patterns, ws, whole);
  // The line-end pattern takes the padded blanks of row 2 up to its last
  // column; "Y  " takes blanks past the content of row 3; the "xx" of row 1
  // stays.
  ASSERT_FALSE(whole.empty());
  auto found = [&](int row, int column) {
    return std::find(whole.begin(), whole.end(), MaskCellKey(row, column)) != whole.end();
  };
  EXPECT_TRUE(found(0, 0) && found(0, 3) && found(0, 7));
  EXPECT_TRUE(found(2, 7));
  EXPECT_TRUE(found(3, 4));
  EXPECT_FALSE(found(1, 4));
  EXPECT_FALSE(found(0, 4));
  // Whole vectors are compared, so the order of the keys must agree as well as the set of cells.
  // The workspace is shared by the calls, so nothing left over from one search may change the
  // next.
  for (size_t piece = 0; piece <= 64; ++piece) {
    std::vector<uint64_t> windowed;
    FindMaskedCells(e->Buffer(), c, false, patterns, ws, windowed, piece);
    EXPECT_EQ(windowed, whole) << "window of " << piece << " bytes";
  }
}

TEST(AutoMaskTest, TokenWrappedOverTwoRowsIsFoundOnBoth) {
  // The scanner is declared before the object that takes its address, so it is destroyed after it
  // and the pointer stays valid throughout. The other scanner tests need the same order.
  FakeScanner scanner({"SECRET99"});
  ScopedScanner installed(&scanner);
  // 10 columns: "key=SECRE" fills row 0 to its last column, "T99" continues.
  auto e = Emulate(10, 3, "xkey=SECRET99 done");
  std::string svg = SvgRenderer::Render(e->Buffer(), Options(), false);
  EXPECT_EQ(svg.find("SECRE"), std::string::npos) << svg;
  EXPECT_EQ(svg.find("T99"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">xkey=*****</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">*** done</text>"), std::string::npos) << svg;
  // Overlays are made per row, so one token over two rows needs two: five cells on row 0 and three
  // on row 1.
  EXPECT_EQ(CountOf(svg, "class=\"kx-auto-mask\""), 2u);
}

TEST(AutoMaskTest, WrappedTokenIsMaskedInAnimationsToo) {
  FakeScanner scanner({"SECRET99"});
  ScopedScanner installed(&scanner);
  // Neither row alone holds the token: only the whole screen shows it. Row
  // 0 first appears before the token is complete (unmasked, rightly), then
  // must become a second, masked definition once the wrap completes it. The
  // same row text without the wrap stays unmasked.
  RecordingSession rec = Recording(
      10, 3, {{0, "xkey=SECRE"}, {0.5, "T99 done"}, {1.0, "\x1b[H\x1b[2JT99 done"}});
  std::string svg = AnimatedSvgRenderer::Render(rec, Options());
  EXPECT_NE(svg.find(">xkey=SECRE</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">xkey=*****</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">*** done</text>"), std::string::npos) << svg;
  // The row text "T99 done" must exist both masked and plain, so its text alone cannot decide
  // which definition a frame uses.
  EXPECT_NE(svg.find(">T99 done</text>"), std::string::npos) << svg;
  EXPECT_EQ(CheckWellFormedAndRenders(svg), "");
}

TEST(AutoMaskTest, SpaceInTheLastColumnEndsTheLine) {
  FakeScanner scanner({"SECRET99"});
  ScopedScanner installed(&scanner);
  // The written space fills row 0 to its last column, just as a wrapped row would be. Dropping
  // that blank and joining the rows would wrongly produce the token.
  auto e = Emulate(10, 3, "key=SECRE \r\nT99");
  std::string svg = SvgRenderer::Render(e->Buffer(), Options(), false);
  EXPECT_NE(svg.find(">key=SECRE</text>"), std::string::npos) << svg;
  EXPECT_EQ(svg.find("kx-auto-mask"), std::string::npos);
}

TEST(AutoMaskTest, ModeIsPassedThroughAndMaskAutoOffDisablesIt) {
  FakeScanner scanner({"SECRET99"});
  ScopedScanner installed(&scanner);
  auto e = Emulate(20, 2, "a SECR");
  SvgRenderOptions o = Options();
  EXPECT_NE(SvgRenderer::Render(e->Buffer(), o, false).find(">a SECR<"), std::string::npos);
  o.auto_mask_mode = VadorAvazaScanMode::kEarly;
  // "SECR" is only the beginning of the token: the default mode leaves it readable, and the early
  // mode masks it.
  EXPECT_NE(SvgRenderer::Render(e->Buffer(), o, false).find(">a ****<"), std::string::npos);
  o.mask_auto = false;
  // The count is reset because the earlier renders called the scanner. With mask_auto off it must
  // not be called at all, which is more than ignoring its result.
  scanner.calls = 0;
  EXPECT_NE(SvgRenderer::Render(e->Buffer(), o, false).find(">a SECR<"), std::string::npos);
  EXPECT_EQ(scanner.calls, 0);
}

TEST(HeaderMaskTest, SecretsBecomeBlanksAndLiteralsAsterisks) {
  FakeScanner scanner({"SECRET99"});
  ScopedScanner installed(&scanner);
  auto e = Emulate(30, 2, "");
  SvgRenderOptions o = WithMasks({"pw&1"});
  o.command_header = "$ login SECRET99 pw&1";
  std::string svg = SvgRenderer::Render(e->Buffer(), o, false);
  // The scanner's match turns into eight blanks, so with the spaces around it ten stand before the
  // asterisks. It starts in column 8, at 8 * 8.4 = 67.2. The literal starts in column 17, at
  // 142.8, and is four cells wide.
  EXPECT_NE(svg.find("<text class=\"aa\" y=\"14\">$ login          ****</text>"),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find("<rect class=\"kx-auto-mask\" x=\"67.2\" y=\"0\" width=\"67.2\" "
                     "height=\"18\" fill=\"url(#kx-redacted-stripe)\"/>"),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find("<rect class=\"kx-auto-mask\" x=\"142.8\" y=\"0\" width=\"33.6\""),
            std::string::npos)
      << svg;
  EXPECT_EQ(svg.find("SECRET"), std::string::npos);
  EXPECT_EQ(svg.find("pw&amp;1"), std::string::npos);
  EXPECT_EQ(CheckWellFormedAndRenders(svg), "");
}

TEST(MaskTest, SecretAppearsNowhereInStillsOrAnimations) {
  FakeScanner scanner({"TOKEN123"});
  ScopedScanner installed(&scanner);
  // Both words are split between events, and "abc" also changes colour before its last letter, so
  // no single event holds a full match.
  RecordingSession rec = Recording(
      40, 4,
      {{0, "$ "},
       {0.5, "echo xxab"},
       {0.8, "\x1b[32mcxx\x1b[0m\r\n"},
       {1.2, "TOK"},
       {1.4, "EN123 is set\r\n"},
       {2.0, "$ "}});
  SvgRenderOptions o = WithMasks({"abc"});
  std::string still = SvgRenderer::Render(rec, o);
  std::string animated = AnimatedSvgRenderer::Render(rec, o);
  o.mask_patterns.reset();
  std::string animated_auto_only = AnimatedSvgRenderer::Render(rec, o);
  for (const std::string* svg : {&still, &animated, &animated_auto_only}) {
    EXPECT_EQ(svg->find("TOKEN123"), std::string::npos) << *svg;
    // Searching for the tail catches what the full token would miss: a frame that draws just the
    // newly typed part as its own piece of text.
    EXPECT_EQ(svg->find("EN123"), std::string::npos) << *svg;
    EXPECT_EQ(CheckWellFormedAndRenders(*svg), "");
  }
  EXPECT_EQ(still.find("abc"), std::string::npos);
  EXPECT_EQ(animated.find("xxabc"), std::string::npos);
  EXPECT_EQ(animated.find(">abc"), std::string::npos);
}

}  // namespace
}  // namespace scrivette::svg
