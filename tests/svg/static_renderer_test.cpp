/*
 * Checks the single still SVG: which events it shows, how layers stack, and what reaches the
 * markup from options. The tests build either a timed recording or an emulator fed with raw escape
 * sequences, render to one string, and search it for exact fragments, so a change in attribute
 * order or number format breaks them as surely as a change in drawing. Expected coordinates rest
 * on cells of 8.4 by 18 units: a 10 by 2 screen is 84 by 36. Recordings pass through the frame
 * choice first; a buffer handed over directly skips it and is drawn as it stands.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "svg/document_builder.h"
#include "svg/svg_renderer.h"
#include "svg/test_support.h"

namespace scrivette {
namespace {

using svg_test::CheckWellFormedAndRenders;
using svg_test::CountOf;
using svg_test::Emulate;
using svg_test::Options;
using svg_test::Recording;

// The text of the drawn rows, read back from the text elements.
bool Shows(const std::string& svg, const std::string& text) {
  // The ">" directly before the text makes this match an element's whole content, not a part of
  // it. A row split into several text elements is not found, and text holding markup characters
  // would have to be passed in its escaped form.
  return svg.find(">" + text + "</text>") != std::string::npos;
}

// A frame is an event index, and the screen shows that event and those before it: -1 stops before
// the first event, 99 ends at the last one. A time before the first event, such as 0.0 against
// 0.2, still selects event 0 and not the blank screen.
TEST(FrameChoiceTest, FrameAndTimeSelectTheReplayedEvents) {
  RecordingSession rec = Recording(20, 3, {{0.2, "one"}, {0.5, " two"}, {1.0, " three"}});
  struct Case {
    std::optional<int> frame;
    std::optional<double> time;
    const char* shown;  // nullptr: blank screen
  } cases[] = {
      {-1, std::nullopt, nullptr},
      {0, std::nullopt, "one"},
      {1, std::nullopt, "one two"},
      {99, std::nullopt, "one two three"},
      {std::nullopt, 0.0, "one"},
      {std::nullopt, 0.5 + 1e-10, "one two"},
      {std::nullopt, 0.7, "one two"},
      {std::nullopt, 5.0, "one two three"},
  };
  for (const Case& c : cases) {
    SvgRenderOptions o = Options();
    o.frame = c.frame;
    o.time = c.time;
    std::string svg = SvgRenderer::Render(rec, o);
    // A row that fails is then reported with the whole document, since the table rows carry no
    // names.
    SCOPED_TRACE(svg);
    if (c.shown == nullptr) {
      EXPECT_EQ(svg.find("<text"), std::string::npos);
    } else {
      EXPECT_TRUE(Shows(svg, c.shown));
    }
  }
  // Without events there is no index to give, so the answer is -1, the same value that stands for
  // the blank screen above.
  EXPECT_EQ(SvgRenderer::TimeToFrameIndex(Recording(5, 1, {}), 1), -1);
  // The time is rounded down to the last event that has happened, not to the nearest: 0.99 lies
  // next to the event at 1.0 but still gives index 1, the event at 0.5.
  EXPECT_EQ(SvgRenderer::TimeToFrameIndex(rec, 0.49), 0);
  EXPECT_EQ(SvgRenderer::TimeToFrameIndex(rec, 0.51), 1);
  EXPECT_EQ(SvgRenderer::TimeToFrameIndex(rec, 0.99), 1);
}

// Without a frame or a time, the still is the final screen unless a clear or an alternate screen
// leave emptied it; then it goes back to the last screen with content.
TEST(FrameChoiceTest, DefaultStillSkipsTrailingClearsAndAlternateScreenLeaves) {
  RecordingSession alt = Recording(
      20, 3, {{0, "$ top\r\n"}, {0.1, "\x1b[?1049h\x1b[Hfull screen"}, {0.5, "\x1b[?1049l"}});
  // Leaving restores a primary screen with content: that is the still.
  std::string svg = SvgRenderer::Render(alt, Options());
  EXPECT_TRUE(Shows(svg, "$ top"));
  EXPECT_FALSE(Shows(svg, "full screen"));

  // Here nothing was written to the primary screen, so leaving the alternate one ends on a blank.
  // The choice falls back to event 0, where the full screen text is still up.
  RecordingSession alt_only = Recording(
      20, 3, {{0, "\x1b[?1049h\x1b[Hfull screen"}, {0.5, "\x1b[?1049l"}});
  EXPECT_TRUE(Shows(SvgRenderer::Render(alt_only, Options()), "full screen"));

  RecordingSession clear = Recording(20, 3, {{0, "hello"}, {0.5, "\x1b[2J"}});
  EXPECT_TRUE(Shows(SvgRenderer::Render(clear, Options()), "hello"));
  // The second argument is the index of the last event that left content. With 0 the trailing
  // clear at index 1 is skipped; with -1 there is nothing to go back to and the last event stays
  // the target.
  EXPECT_EQ(SvgRenderer::ResolveDefaultTargetFrame(clear, 0), 0);
  EXPECT_EQ(SvgRenderer::ResolveDefaultTargetFrame(clear, -1), 1);

  // Never blank: the final screen, scrollback included.
  RecordingSession scroll = Recording(10, 2, {{0, "a\r\nb\r\n"}, {0.1, "c"}});
  std::string s = SvgRenderer::Render(scroll, Options());
  EXPECT_TRUE(Shows(s, "a"));
  EXPECT_TRUE(Shows(s, "c"));
  // Three rows of 18 make 54: "a" has scrolled off the two-row screen, and the default still draws
  // it above "b" and "c".
  EXPECT_NE(s.find("height=\"54\""), std::string::npos) << s;

  // No events: the blank initial screen.
  std::string empty = SvgRenderer::Render(Recording(10, 2, {}), Options());
  EXPECT_EQ(empty.find("<text"), std::string::npos);
}

// Rows in the history draw exactly as the same rows on the screen: a short
// screen whose rows scrolled off and a tall one that still shows them give
// one document, with options that look at the blanks after a row's text (a
// background that is not the screen's own, masks ending in spaces, crops).
TEST(HistoryTest, HistoryRowsDrawAsTheSameRowsOnTheScreen) {
  // Seven rows in all, the fourth empty and the sixth nothing but an erase in yellow. Seven fit
  // the tall screen exactly; the two-row screen keeps the last two and pushes five into its
  // history, which the two asserts below pin down before anything is compared.
  const std::string ansi =
      "plain\r\n\x1b[41mred bg\x1b[0m tail\r\n\x1b[1;32mbold\x1b[0m\r\n\r\n"
      "ab  \x1b[44m  \x1b[0m\r\n\x1b[43m\x1b[K\x1b[0m\r\nend";
  auto tall = Emulate(12, 7, ansi);
  auto short_screen = Emulate(12, 2, ansi);
  ASSERT_EQ(tall->Buffer().ScrollbackCount(), 0);
  ASSERT_EQ(short_screen->Buffer().ScrollbackCount(), 5);
  // The mask "ab   " covers the two plain blanks after "ab" and one of the blue ones, and "ld   "
  // runs past the end of "bold" into cells that were not written. Both match only if a history row
  // still offers its trailing blanks.
  struct Case {
    const char* name;
    void (*set)(SvgRenderOptions&);
  } cases[] = {
      {"plain", [](SvgRenderOptions&) {}},
      {"another background", [](SvgRenderOptions& o) { o.back_color = "#fafafa"; }},
      {"masks into the blanks",
       [](SvgRenderOptions& o) { o.mask_patterns = std::vector<std::string>{"ab   ", "ld   "}; }},
      {"text and column crops",
       [](SvgRenderOptions& o) { o.crop = CropOptions::Parse("text:red", "2ch", "text:ab", "1ch"); }},
  };
  for (const Case& c : cases) {
    SvgRenderOptions o = Options();
    c.set(o);
    // The last argument asks for the history as well as the screen. Without it the short screen
    // would draw two rows against the tall one's seven.
    const std::string expected = SvgRenderer::Render(tall->Buffer(), o, true);
    EXPECT_EQ(SvgRenderer::Render(short_screen->Buffer(), o, true), expected) << c.name;
    // Guards against two documents that agree only because both are empty.
    EXPECT_NE(expected.find("<text"), std::string::npos) << c.name;
  }
}

// A screen counts as blank by its cells' content and style: a space with a red background, an
// underline or a foreground colour of its own is content, while plain written spaces are not. Rows
// that scrolled off do not count, so "x" followed by two line ends on this two-row screen is
// blank.
TEST(SharedTest, BlankFrameAndIndicators) {
  struct Case {
    const char* output;
    bool blank;
  } cases[] = {
      {"", true},
      {"ab\r\x1b[K", true},
      {"\x1b[41m \x1b[0m", false},
      {"\x1b[4m \x1b[0m", false},
      {"x", false},
      // Blanks written as text, and text that scrolled off.
      {"   \r\n  ", true},
      {"x\r\n\r\n", true},
      // The last column, and a row whose only difference is the erased tail.
      {"\x1b[2;5Hx", false},
      {"ab\r\x1b[41m\x1b[K\x1b[0m", false},
      {"\x1b[2;3H\x1b[44m\x1b[K\x1b[0m\x1b[1;1H", false},
      {"\x1b[44m\x1b[K\x1b[0m\x1b[K", true},
      // A blank in a style with the default colours spelled out.
      {"\x1b[38;2;1;2;3m \x1b[0m", false},
  };
  for (const Case& c : cases) {
    // The output is full of escape bytes, so a failure prints it in escaped form instead of
    // sending it raw to the terminal.
    EXPECT_EQ(SvgRenderShared::IsBlankFrame(Emulate(5, 2, c.output)->Buffer()), c.blank)
        << testing::PrintToString(std::string(c.output));
  }
  // Three private modes end the alternate screen, and the sequence is found in the middle of other
  // text too. The final letter decides: "l" leaves, while "h", checked below, enters.
  for (const char* s : {"\x1b[?1049l", "a\x1b[?47lb", "\x1b[?1047l"}) {
    EXPECT_TRUE(SvgRenderShared::ContainsAlternateScreenLeave(s)) << s;
  }
  EXPECT_FALSE(SvgRenderShared::ContainsAlternateScreenLeave("\x1b[?1049h"));
  // Moving the cursor home counts as a likely clear even though it erases nothing, with or without
  // the empty parameters. Erasing from the start up to the cursor, "1J" below, does not count.
  for (const char* s : {"\x1b[J", "\x1b[2J", "\x1b[3J", "\x1b[H", "\x1b[;H"}) {
    EXPECT_TRUE(SvgRenderShared::ContainsLikelyScreenClear(s)) << s;
  }
  EXPECT_FALSE(SvgRenderShared::ContainsLikelyScreenClear("\x1b[1J"));
}

// The background is taken from the back colour if one is given, then from the chrome's override. A
// back colour of spaces alone counts as not given, so the override returns.
TEST(ThemeTest, BackColorWinsOverTheChromeOverride) {
  SvgRenderOptions o = Options();
  ChromeDefinition chrome;
  chrome.theme_background_override = "transparent";
  o.chrome = chrome;
  EXPECT_EQ(SvgRenderShared::ResolveTheme(o).Background(), "transparent");
  o.back_color = "#102030";
  o.fore_color = "#F0F0F0";
  Theme t = SvgRenderShared::ResolveTheme(o);
  EXPECT_EQ(t.Background(), "#102030");
  EXPECT_EQ(t.Foreground(), "#F0F0F0");
  o.back_color = "  ";
  EXPECT_EQ(SvgRenderShared::ResolveTheme(o).Background(), "transparent");
  SvgRenderOptions by_name;
  EXPECT_EQ(SvgRenderShared::ResolveTheme(by_name).Name(), "dark");
}

// SVG paints in document order, so the positions of the fragments are the stacking order. The
// height of 64 is 10 of top padding, 18 for the command header and 36 for two rows; the terminal's
// rows therefore start at 28, and the client area below the padding is 54 high.
TEST(LayerTest, LayerFlagsAndOrder) {
  auto e = Emulate(10, 2, "hi");
  SvgRenderOptions o = Options();
  o.opacity = 0.5;
  o.background = std::vector<std::string>{"#112233"};
  ChromeDefinition chrome;
  chrome.padding_top = 10;
  chrome.svg_template = "<rect class=\"frame\" width=\"{winW}\" height=\"{winH}\" fill=\"{bg}\"/>";
  o.chrome = chrome;
  o.command_header = "$ hi";
  o.render_cursor = true;
  std::string svg = SvgRenderer::Render(e->Buffer(), o, false);
  size_t bg = svg.find("<rect width=\"84\" height=\"64\" fill=\"#112233\"/>");
  size_t group = svg.find("<g opacity=\"0.5\">");
  size_t frame = svg.find("<rect class=\"frame\" width=\"84\" height=\"64\" fill=\"#1e1e1e\"/>");
  size_t client = svg.find("<rect y=\"10\" width=\"84\" height=\"54\" fill=\"#1e1e1e\"/>");
  size_t header = svg.find(">$ hi</text>");
  size_t background_group = svg.find("<g class=\"kx c\" transform=\"translate(0 28)\">");
  size_t close = svg.find("</g>\n", background_group);
  // The first closing tag after the background group ends that group, the next one ends the
  // opacity group. The text must begin after the second, so the half opacity covers the frame,
  // header and backgrounds but leaves the text and cursor alone.
  size_t close_opacity = svg.find("</g>\n", close + 1);
  size_t text_group = svg.find("<g class=\"kx c\" xml:space=\"preserve\" transform=\"translate(0 28)\">");
  // The cursor stands after "hi", at 2 × 8.4 = 16.8, measured from the text group's own origin.
  size_t cursor = svg.find("<rect class=\"u\" x=\"16.8\" width=\"8.4\" height=\"18\" fill=\"#d4d4d4\" opacity=\"0.65\"/>");
  for (size_t at : {bg, group, frame, client, header, background_group, close_opacity,
                    text_group, cursor}) {
    ASSERT_NE(at, std::string::npos) << svg;
  }
  EXPECT_LT(bg, group);
  EXPECT_LT(group, frame);
  EXPECT_LT(frame, client);
  EXPECT_LT(client, header);
  EXPECT_LT(header, background_group);
  EXPECT_LT(close_opacity, text_group);
  EXPECT_LT(text_group, cursor);
  EXPECT_EQ(svg.back(), '>');
  EXPECT_EQ(CheckWellFormedAndRenders(svg), "");

  // With the frame off, neither the background group nor the text group may carry an offset.
  o.include_terminal_frame = false;
  std::string no_frame = SvgRenderer::Render(e->Buffer(), o, false);
  EXPECT_EQ(no_frame.find("class=\"kx c\" transform"), std::string::npos);
  EXPECT_EQ(no_frame.find("<g class=\"kx c\" xml:space=\"preserve\" transform"), std::string::npos);

  o = Options();
  o.include_static_layers = false;
  o.include_terminal_background = false;
  std::string text_only = SvgRenderer::Render(e->Buffer(), o, false);
  // With static layers and the terminal background off, one group remains, the text, and no
  // rectangle at all.
  EXPECT_EQ(CountOf(text_only, "<g "), 1u) << text_only;
  EXPECT_EQ(text_only.find("<rect"), std::string::npos) << text_only;
}

// A desktop chrome without a chosen background gets a default gradient, defined once and used by
// reference. A single plain colour is written straight into the fill and needs no definition.
TEST(SkeletonTest, DesktopChromeGradientAndBackgroundForms) {
  auto e = Emulate(10, 2, "");
  SvgRenderOptions o = Options();
  ChromeDefinition desktop;
  desktop.is_desktop = true;
  o.chrome = desktop;
  std::string svg = SvgRenderer::Render(e->Buffer(), o, false);
  EXPECT_NE(svg.find("<defs>\n<linearGradient id=\"kxbg\" x1=\"0%\" y1=\"0%\" x2=\"100%\" "
                     "y2=\"100%\"><stop offset=\"0%\" stop-color=\"#1a1d2e\"/><stop "
                     "offset=\"100%\" stop-color=\"#252840\"/></linearGradient>\n</defs>\n"),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find("<rect width=\"130\" height=\"82\" fill=\"url(#kxbg)\"/>"), std::string::npos) << svg;

  o.chrome = ChromeDefinition();
  o.background = std::vector<std::string>{"#abcdef"};
  svg = SvgRenderer::Render(e->Buffer(), o, false);
  EXPECT_EQ(svg.find("<defs>\n"), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#abcdef\""), std::string::npos);

  // An image fills through a pattern. The square target size stretches the 84 by 36 drawing to 84
  // by 84 around its centre, so the background starts at (36 - 84) / 2 = -24 and reaches past the
  // terminal above and below.
  o.background = std::vector<std::string>{"https://example.com/a.png"};
  o.size_width = 200;
  o.size_height = 200;
  svg = SvgRenderer::Render(e->Buffer(), o, false);
  EXPECT_NE(svg.find("<pattern id=\"kxbg\" patternUnits=\"userSpaceOnUse\" "
                     "patternContentUnits=\"userSpaceOnUse\" x=\"0\" y=\"-24\""),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find("<rect y=\"-24\" width=\"84\" height=\"84\" fill=\"url(#kxbg)\"/>"),
            std::string::npos)
      << svg;
  // A hostile colour cannot break out of the attribute.
  o.background = std::vector<std::string>{"red\"/><script>alert(1)</script><x a=\""};
  svg = SvgRenderer::Render(e->Buffer(), o, false);
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_EQ(CheckWellFormedAndRenders(svg), "");
}

// Embedded data follows the last drawn group and stands directly before the closing tag, the
// asciicast ahead of the replay. The payloads are expected to come out exactly as they were set,
// already in base64.
TEST(SkeletonTest, EmbeddedMetadataAndEnd) {
  auto e = Emulate(5, 1, "");
  SvgRenderOptions o = Options();
  std::string plain = SvgRenderer::Render(e->Buffer(), o, false);
  EXPECT_TRUE(plain.ends_with("</g>\n</svg>"));
  o.embedded_asciicast = "QQ==";
  o.embedded_logs = "";
  o.embedded_replay = "Ug==";
  std::string svg = SvgRenderer::Render(e->Buffer(), o, false);
  EXPECT_TRUE(svg.ends_with(
      "<metadata id=\"scrivette-asciicast\" data-format=\"asciicast-v2\" "
      "data-encoding=\"base64\">QQ==</metadata>\n"
      "<metadata id=\"scrivette-replay\" data-format=\"scrivette-replay-v1\" "
      "data-encoding=\"base64\">Ug==</metadata>\n</svg>"))
      << svg;
}

// The table covers what makes removal by simple search go wrong: nested foreign objects need their
// depth counted, a self-closing script must not swallow the path after it, a script's body may
// hold a bare "<", and names match in either case. A script tag inside a comment is only text and
// stays.
TEST(SkeletonTest, ChromeTemplatesLoseScriptsHandlersAndForeignObjects) {
  const std::pair<const char*, const char*> cases[] = {
      {"<rect width=\"{winW}\" onload=\"evil()\" fill=\"red\"/>", "<rect width=\"84\" fill=\"red\"/>"},
      {"<g><script>alert(1)</script><rect/></g>", "<g><rect/></g>"},
      {"<g><SCRIPT type=\"x\">a<b</SCRIPT></g>", "<g></g>"},
      {"<foreignObject><foreignObject>x</foreignObject><div/></foreignObject><circle/>", "<circle/>"},
      {"<a href=\" javascript:alert(1)\" ONCLICK='x'><text>t</text></a>",
       "<a><text>t</text></a>"},
      {"<a href=\"https://ok.example\">k</a><!-- <script> -->",
       "<a href=\"https://ok.example\">k</a><!-- <script> -->"},
      {"<script src=\"x.js\"/><path d=\"M0 0\"/>", "<path d=\"M0 0\"/>"},
  };
  for (const auto& [markup, expected] : cases) {
    SCOPED_TRACE(markup);
    ChromeDefinition chrome;
    chrome.svg_template = markup;
    // Placeholders are filled in before the markup is cleaned, so values put into the template
    // pass through the same step: {winW} is already 84 in the first result.
    EXPECT_EQ(svg::SanitizeChromeMarkup(chrome.Render(0, 0, 84, 36, 84, 36, "#000")), expected);
  }
  auto e = Emulate(10, 2, "");
  SvgRenderOptions o = Options();
  ChromeDefinition chrome;
  chrome.svg_template = "<rect width=\"{winW}\" height=\"{winH}\" fill=\"{bg}\" onclick=\"x()\"/>"
                        "<script>steal()</script>";
  o.chrome = chrome;
  o.back_color = "#000\" onload=\"x()";
  std::string svg = SvgRenderer::Render(e->Buffer(), o, false);
  EXPECT_EQ(svg.find("script"), std::string::npos);
  EXPECT_EQ(svg.find(" onclick"), std::string::npos);
  // The search includes the raw quote because the colour's text may remain inside the fill value
  // in escaped form; what must not appear is a real attribute. The template's own onclick has to
  // be gone by name.
  EXPECT_EQ(svg.find(" onload=\""), std::string::npos);
  EXPECT_EQ(CheckWellFormedAndRenders(svg), "");
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

TEST(SkeletonTest, ImageReferencesAndLocalFilesAreEmbedded) {
  // An image is told by a data URI, a web scheme or a known extension, the latter two in either
  // case. A web address needs no extension; a plain word or a colour is not an image.
  const std::pair<const char*, bool> paths[] = {
      {"data:image/png;base64,AAAA", true}, {"bg.PNG", true}, {"x.jpeg", true},
      {"HTTPS://example.com/x", true},      {"photo.webp", true}, {"#123456", false},
      {"  ", false},                         {"linear", false},
  };
  for (const auto& [path, is_image] : paths) {
    EXPECT_EQ(svg::IsImagePath(path), is_image) << path;
  }
  EXPECT_EQ(svg::GetImageMimeType("a/b.JPG"), "image/jpeg");
  EXPECT_EQ(svg::GetImageMimeType("b.svg"), "image/svg+xml");
  // An extension that is not known falls back to PNG.
  EXPECT_EQ(svg::GetImageMimeType("b.tiff"), "image/png");

  // The process id keeps test processes that run at the same time from sharing one file.
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("scrivette-bg-" + std::to_string(getpid()) + ".gif");
  // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
  // and the file closed before the renderer opens it. The three bytes "GIF" become "R0lG" in
  // base64.
  std::ofstream(file, std::ios::binary) << "GIF";
  auto e = svg_test::Emulate(10, 2, "");
  SvgRenderOptions o = svg_test::Options();
  o.background = std::vector<std::string>{file.string()};
  std::string svg = SvgRenderer::Render(e->Buffer(), o, false);
  // The document already holds the bytes, so the file can go before the checks.
  std::filesystem::remove(file);
  EXPECT_NE(svg.find("<image href=\"data:image/gif;base64,R0lG\" x=\"0\" y=\"0\" width=\"84\" "
                     "height=\"36\" preserveAspectRatio=\"xMidYMid slice\"/>"),
            std::string::npos)
      << svg;
  // A missing file is referenced as given.
  o.background = std::vector<std::string>{"/nonexistent/dir/bg.png"};
  svg = SvgRenderer::Render(e->Buffer(), o, false);
  EXPECT_NE(svg.find("<image href=\"/nonexistent/dir/bg.png\""), std::string::npos);
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

// Attributes that are zero are left out, which is why the cursor on the second row has a y but no
// x. A left crop shifts it: column 2 less one column is 8.4, and a crop of three columns puts it
// outside. The wide character fills two cells, so the cursor after it stands at 16.8.
TEST(CursorTest, DrawnOnlyInsideTheCroppedAreaAndWhenVisible) {
  struct Case {
    const char* ansi;
    const char* left_crop;
    const char* expected;  // nullptr: no cursor
  } cases[] = {
      {"ab", "0", "<rect class=\"u\" x=\"16.8\" width=\"8.4\""},
      {"ab", "1ch", "<rect class=\"u\" x=\"8.4\" width=\"8.4\""},
      {"ab", "3ch", nullptr},
      {"ab\x1b[?25l", "0", nullptr},
      {"ab\r\n", "0", "<rect class=\"u\" y=\"18\" width=\"8.4\""},
      {"漢", "0", "<rect class=\"u\" x=\"16.8\" width=\"8.4\" height=\"18\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ansi);
    auto e = svg_test::Emulate(6, 2, c.ansi);
    SvgRenderOptions o = svg_test::Options();
    o.render_cursor = true;
    o.crop = CropOptions::Parse("0", "0", "0", c.left_crop);
    std::string svg = SvgRenderer::Render(e->Buffer(), o, false);
    if (c.expected == nullptr) {
      EXPECT_EQ(svg.find("class=\"u\""), std::string::npos) << svg;
    } else {
      EXPECT_NE(svg.find(c.expected), std::string::npos) << svg;
    }
    // A cursor the terminal shows is still left out when the option is off.
    o.render_cursor = false;
    EXPECT_EQ(SvgRenderer::Render(e->Buffer(), o, false).find("class=\"u\""), std::string::npos);
  }
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

// A usable list is kept with its quotes escaped. A blank one, or one holding characters that could
// end the declaration or the style element, is replaced as a whole by the default fonts, not
// trimmed to its good part.
TEST(SkeletonTest, FontListIsEscapedAndCannotLeaveItsRule) {
  auto e = svg_test::Emulate(5, 1, "");
  const std::pair<const char*, const char*> cases[] = {
      {"\"Fira Code\", monospace", ".kx.c { font-family: &quot;Fira Code&quot;, monospace;"},
      {"Noto Sans Mono CJK JP, 'Source Han'", "font-family: Noto Sans Mono CJK JP, &apos;Source Han&apos;;"},
      {"  ", "font-family: \"JetBrains Mono\""},
      {"x; } @import url(//evil.example/a.css); .a {", "font-family: \"JetBrains Mono\""},
      {"a</style><script>", "font-family: \"JetBrains Mono\""},
  };
  for (const auto& [font, expected] : cases) {
    SCOPED_TRACE(font);
    SvgRenderOptions o = svg_test::Options();
    o.font = font;
    std::string svg = SvgRenderer::Render(e->Buffer(), o, false);
    EXPECT_NE(svg.find(expected), std::string::npos) << svg;
    EXPECT_EQ(svg.find("@import"), std::string::npos);
  }
}

}  // namespace
}  // namespace scrivette
