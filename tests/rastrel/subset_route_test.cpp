// The subset drawing against the general renderer: the documents
// scrivette writes must be drawn by the subset and look like the general
// renderer's picture of them; everything else must go to the general
// renderer and come out exactly as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "rastrel/font_database.h"
#include "rastrel/owned.h"
#include "rastrel/render.h"
#include "rastrel/render_test_support.h"
#include "rastrel/route_compare.h"

namespace scrivette::rastrel {
namespace {

using testing::Compare;
using testing::Describe;
using testing::ReadFile;
using testing::RenderThrough;
using testing::RoutedRender;

const std::string kData = SCRIVETTE_TEST_DATA;

struct StillCase {
  const char* file;  // under tests/data
  // Blocks allowed to differ, for a stated difference of the two routes.
  std::size_t allowed_blocks = 0;
};

// Renders through both routes and checks route, size and pixels.
void ExpectSubsetMatchesGeneral(const std::string& name, const std::string& svg,
                                std::size_t allowed_blocks = 0, std::int32_t width = 0,
                                std::int32_t height = 0) {
  const RoutedRender general = RenderThrough(DrawRoute::kGeneral, svg, width, height);
  const RoutedRender subset = RenderThrough(DrawRoute::kAny, svg, width, height);
  testing::DumpPair(name, general, subset);
  ASSERT_EQ(general.status, 0) << name;
  ASSERT_EQ(general.drawn_by, DrawRoute::kGeneral) << name;
  ASSERT_EQ(subset.status, 0) << name;
  EXPECT_EQ(subset.drawn_by, DrawRoute::kSubset) << name;
  ASSERT_TRUE(general.decoded && subset.decoded) << name;
  const testing::ImageDifference difference = Compare(general.image, subset.image);
  EXPECT_TRUE(difference.same_size) << name;
  EXPECT_LE(difference.differing_blocks, allowed_blocks) << name << ": " << Describe(difference);
}

TEST(SubsetRouteTest, StillsOfScrivetteMatchTheGeneralRenderer) {
  const StillCase cases[] = {
      {"rastrel/screen_100x30.svg"},
      {"svg/golden/box_and_blocks.svg"},
      {"svg/golden/default_100x24.svg"},
      {"svg/golden/mask_and_crop.svg"},
      {"svg/golden/size_1000x432.svg"},
      {"svg/golden/size_width_420.svg"},
      {"svg/golden/styles_header_cursor.svg"},
      // Runs whose glyphs are not one cell wide (braille from a
      // proportional face, CJK faces whose ideographs are 1 em rather than
      // two cells, hex boxes of characters no face has) are put on the cell
      // grid by textLength, which the general renderer ignores: the rest of
      // such a row drifts in its picture.
      {"rastrel/styles.svg", 30},
      {"rastrel/chrome_macos.svg"},
      {"rastrel/chrome_windows.svg"},
      {"rastrel/mask.svg"},
      {"rastrel/gradient.svg"},
      {"rastrel/theme_cyberpunk.svg"},
      // 100-cell runs: the general renderer ignores textLength and ends
      // each run 2.9 pixels past its last cell; the subset ends it there.
      {"rastrel/long_runs.svg", 16},
  };
  for (const StillCase& c : cases) {
    const std::string svg = ReadFile(kData + "/" + c.file);
    ASSERT_FALSE(svg.empty()) << c.file;
    ExpectSubsetMatchesGeneral(c.file, svg, c.allowed_blocks);
  }
}

TEST(SubsetRouteTest, RequestedSizesScaleLikeTheGeneralRenderer) {
  // Chrome strokes, non-scaling strokes, the stripe tile and glyphs at other
  // scales, and a squeezed aspect.
  struct Case {
    const char* file;
    std::int32_t width, height;
    std::size_t allowed_blocks = 0;
  };
  const Case cases[] = {
      // The command header has no textLength: at twice the size its glyphs,
      // placed on whole pixels by the subset, end up a pixel apart from the
      // general renderer's towards the end of the line.
      {"rastrel/chrome_windows.svg", 2 * 362, 0, 3},
      {"rastrel/mask.svg", 0, 40},
      {"rastrel/chrome_macos.svg", 300, 300},
      {"svg/golden/size_1000x432.svg", 1500, 0},
  };
  for (const Case& c : cases) {
    ExpectSubsetMatchesGeneral(std::string(c.file) + "@" + std::to_string(c.width) + "x" +
                                   std::to_string(c.height),
                               ReadFile(kData + "/" + c.file), c.allowed_blocks, c.width,
                               c.height);
  }
}

TEST(SubsetRouteTest, ComparisonCatchesABrokenDrawing) {
  // Each mutation is drawn by the subset and held against the general
  // renderer's picture of the original: the tolerance must not hide it.
  struct Case {
    const char* name;
    const char* file;
    std::string from, to;
  };
  const Case cases[] = {
      {"text colour", "svg/golden/default_100x24.svg", ".aa{fill:#d4d4d4}", ".aa{fill:#d4d400}"},
      {"text moved down", "svg/golden/default_100x24.svg", "y=\"32\"", "y=\"37\""},
      {"missing circle", "rastrel/chrome_macos.svg",
       "<circle cx=\"30\" cy=\"14\" r=\"5\" fill=\"#febc2e\"/>", ""},
      {"group opacity", "rastrel/gradient.svg", "<g opacity=\"0.8\">", "<g>"},
      {"transform", "rastrel/theme_cyberpunk.svg", "xml:space=\"preserve\" transform=\"translate(15 42)\"",
       "xml:space=\"preserve\" transform=\"translate(18 42)\""},
      {"gradient stop", "svg/golden/size_1000x432.svg", "stop-color=\"#404040\"",
       "stop-color=\"#406040\""},
      {"stripe pattern", "svg/golden/mask_and_crop.svg", "stroke=\"#d4d4d4\" stroke-width=\"2\"",
       "stroke=\"#d4d4d4\" stroke-width=\"4\""},
      {"bold weight", "svg/golden/styles_header_cursor.svg", ".ab{fill:#F63B3B;font-weight:bold}",
       ".ab{fill:#F63B3B}"},
  };
  for (const Case& c : cases) {
    const std::string original = ReadFile(kData + "/" + c.file);
    std::string mutated = original;
    const std::size_t at = mutated.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    mutated.replace(at, c.from.size(), c.to);
    const RoutedRender general = RenderThrough(DrawRoute::kGeneral, original);
    const RoutedRender subset = RenderThrough(DrawRoute::kAny, mutated);
    ASSERT_TRUE(general.decoded && subset.decoded) << c.name;
    ASSERT_EQ(subset.drawn_by, DrawRoute::kSubset) << c.name;
    const testing::ImageDifference difference = Compare(general.image, subset.image);
    EXPECT_GT(difference.differing_blocks, 0u) << c.name << ": " << Describe(difference);
  }
}

// Columns of the image holding any ink.
std::pair<std::uint32_t, std::uint32_t> InkColumns(const testing::DecodedPng& image) {
  std::uint32_t first = image.width, last = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (image.Pixel(x, y)[3] != 0) {
        first = std::min(first, x);
        last = std::max(last, x);
      }
    }
  }
  return {first, last};
}

TEST(SubsetRouteTest, TextLengthSpreadsOrScalesTheRun) {
  // "iiii" in a monospace face is about 34 pixels wide by itself.
  struct Case {
    const char* name;
    const char* attributes;
    std::uint32_t first_max;          // leftmost ink column, after x
    std::uint32_t last_min, last_max;  // rightmost ink column, after x
  };
  const Case cases[] = {
      {"natural", "", 4, 25, 34},
      {"spacing", "textLength=\"200\"", 4, 190, 200},
      {"spacing tighter", "textLength=\"20\"", 4, 12, 20},
      // The side bearing of the first glyph grows with it.
      {"glyphs scaled", "textLength=\"200\" lengthAdjust=\"spacingAndGlyphs\"", 24, 185, 200},
  };
  for (const Case& c : cases) {
    const RoutedRender out = RenderThrough(
        DrawRoute::kAny, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"240\" height=\"30\">"
                         "<text x=\"10\" y=\"20\" font-family=\"monospace\" font-size=\"14\" " +
                             std::string(c.attributes) + ">iiii</text></svg>");
    ASSERT_EQ(out.drawn_by, DrawRoute::kSubset) << c.name;
    ASSERT_TRUE(out.decoded) << c.name;
    const auto [first, last] = InkColumns(out.image);
    EXPECT_GE(first, 10u) << c.name;
    EXPECT_LE(first, 10 + c.first_max) << c.name;
    EXPECT_GE(last, 10 + c.last_min) << c.name;
    EXPECT_LE(last, 10 + c.last_max) << c.name;
  }
}

// Pixel crops clip the terminal groups; what the clip hides must stay
// hidden in the subset drawing too.
TEST(SubsetRouteTest, ClipPathsLikeTheGeneralRenderer) {
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"80\">"
      "<defs><clipPath id=\"c\"><rect x=\"5\" y=\"7\" width=\"50\" height=\"30\"/>"
      "<rect x=\"40\" y=\"30\" width=\"30\" height=\"20\"/></clipPath>"
      "<clipPath id=\"empty\"><rect width=\"0\" height=\"10\"/></clipPath></defs>"
      "<rect width=\"120\" height=\"80\" fill=\"#123\"/>"
      "<g clip-path=\"url(#c)\" transform=\"translate(10 5)\">"
      "<rect x=\"-20\" y=\"-20\" width=\"200\" height=\"200\" fill=\"#f80\"/>"
      "<text x=\"0\" y=\"20\" font-family=\"monospace\" font-size=\"14\" fill=\"#fff\">"
      "clipped text</text></g>"
      "<g clip-path=\"url(#empty)\"><rect width=\"120\" height=\"80\" fill=\"#0f0\"/></g>"
      "</svg>";
  ExpectSubsetMatchesGeneral("clip_paths", svg);
}

// Whether the machine has a colour face for the character.
bool HasColourFace(FcChar32 c) {
  Owned<FcPattern, FcPatternDestroy> pattern(FcPatternCreate());
  Owned<FcCharSet, FcCharSetDestroy> charset(FcCharSetCreate());
  FcCharSetAddChar(charset.get(), c);
  FcPatternAddCharSet(pattern.get(), FC_CHARSET, charset.get());
  FcPatternAddBool(pattern.get(), FC_COLOR, FcTrue);
  Owned<FcObjectSet, FcObjectSetDestroy> objects(FcObjectSetBuild(FC_FAMILY, nullptr));
  Owned<FcFontSet, FcFontSetDestroy> fonts(
      FcFontList(SharedFontDatabase(), pattern.get(), objects.get()));
  return fonts != nullptr && fonts->nfont > 0;
}

// Emoji of a colour bitmap face (Noto Color Emoji keeps CBDT images) were
// blank cells in the subset drawing. They are drawn in colour, inside the
// two cells the screen gives them.
TEST(SubsetRouteTest, ColourEmojiAreDrawnInTheirCells) {
  if (!HasColourFace(0x1F389)) {
    GTEST_SKIP() << "no colour emoji font (Debian: fonts-noto-color-emoji) is installed";
  }
  // Cells of 8.4 x 18 at font size 14: "a", a wide emoji in two cells, "b",
  // and a heart asked for as emoji by VS16.
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"84\" height=\"18\">"
      "<rect width=\"84\" height=\"18\" fill=\"#000\"/>"
      "<g font-family=\"monospace\" font-size=\"14\" fill=\"#ccc\">"
      "<text y=\"14\" textLength=\"8.4\">a</text>"
      "<text x=\"8.4\" y=\"14\" textLength=\"16.8\">\xF0\x9F\x8E\x89</text>"
      "<text x=\"25.2\" y=\"14\" textLength=\"8.4\">b</text>"
      "<text x=\"50.4\" y=\"14\" textLength=\"16.8\">\xE2\x9D\xA4\xEF\xB8\x8F</text>"
      "</g></svg>";
  const RoutedRender out = RenderThrough(DrawRoute::kAny, svg, 0, 0);
  ASSERT_EQ(out.status, 0);
  ASSERT_EQ(out.drawn_by, DrawRoute::kSubset);
  ASSERT_TRUE(out.decoded);
  // Coloured pixels (the text itself is grey) and where they are.
  auto coloured_columns = [&](std::uint32_t from, std::uint32_t to) {
    std::uint32_t count = 0, first = to, last = from;
    for (std::uint32_t y = 0; y < out.image.height; ++y) {
      for (std::uint32_t x = from; x < to; ++x) {
        const auto p = out.image.Pixel(x, y);
        const int spread = std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
        if (spread < 60) continue;
        ++count;
        first = std::min(first, x);
        last = std::max(last, x);
      }
    }
    return std::tuple{count, first, last};
  };
  const auto [party, party_first, party_last] = coloured_columns(0, 42);
  EXPECT_GT(party, 40u) << "the party popper is not drawn in colour";
  EXPECT_GE(party_first, 8u);
  EXPECT_LE(party_last, 25u) << "the emoji spills out of its two cells";
  const auto [heart, heart_first, heart_last] = coloured_columns(42, 84);
  EXPECT_GT(heart, 20u) << "VS16 did not ask for the colour heart";
  EXPECT_GE(heart_first, 50u);
  EXPECT_LE(heart_last, 67u);
}

TEST(SubsetRouteTest, GeneratedTerminalScreen) {
  ExpectSubsetMatchesGeneral("terminal_screen", testing::TerminalScreenSvg(60, 12, 7));
}

TEST(SubsetRouteTest, FacesLikeTheGeneralRenderer) {
  // Default family and size, generic families, a face with neither bold
  // nor italic (both synthesised), shapes the chromes use, translucency.
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"320\" height=\"150\">"
      "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"
      "<text x=\"4\" y=\"16\">Default Times New Roman 12</text>"
      "<text x=\"4\" y=\"36\" font-family=\"sans-serif\" font-size=\"16\">Sans serif</text>"
      "<text x=\"160\" y=\"36\" font-family=\"serif\" font-style=\"italic\" font-size=\"16\">"
      "Serif italic</text>"
      "<text x=\"4\" y=\"60\" font-family=\"DejaVu Math TeX Gyre\" font-weight=\"bold\" "
      "font-size=\"18\">Synthetic bold</text>"
      "<text x=\"160\" y=\"60\" font-family=\"DejaVu Math TeX Gyre\" font-style=\"italic\" "
      "font-size=\"18\">Synthetic slant</text>"
      "<text x=\"4\" y=\"84\" font-family=\"monospace\" font-size=\"14\" "
      "text-decoration=\"line-through\" fill-opacity=\"0.5\">strike half</text>"
      "<ellipse cx=\"40\" cy=\"115\" rx=\"30\" ry=\"15\" fill=\"#3a6\" stroke=\"#000\"/>"
      "<polygon points=\"90,100 130,100 110,135\" fill=\"#c33\" opacity=\"0.6\"/>"
      "<path d=\"M150 130 a20 20 0 0 1 40 0 z\" fill=\"none\" stroke=\"#36c\" stroke-width=\"3\" "
      "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>"
      "<rect x=\"210\" y=\"100\" width=\"90\" height=\"36\" rx=\"8\" fill=\"#fc0\" "
      "stroke=\"#630\" stroke-opacity=\"0.5\" stroke-width=\"4\"/>"
      "</svg>";
  ExpectSubsetMatchesGeneral("faces_and_shapes", svg);
}

TEST(SubsetRouteTest, ShapesUnderAnOpaqueRectangleShowWhereItDoesNotCoverThem) {
  // A later opaque rectangle spares the drawing of what it hides; edges it
  // covers only partly, translucent covers and strokes reaching past it
  // must still show the shape below.
  const char* red = "<rect x=\"10\" y=\"10\" width=\"20\" height=\"20\" fill=\"#f00\"/>";
  const std::string covers[] = {
      "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>",
      "<rect x=\"9.5\" y=\"9.5\" width=\"21\" height=\"21\" fill=\"#fff\"/>",
      "<rect x=\"10\" y=\"10\" width=\"20\" height=\"20\" fill=\"#fff\"/>",
      "<rect x=\"10.25\" y=\"10.25\" width=\"20\" height=\"20\" fill=\"#fff\"/>",
      "<rect width=\"100%\" height=\"100%\" fill=\"#fff\" fill-opacity=\"0.9\"/>",
      "<rect width=\"100%\" height=\"100%\" fill=\"#fff\" opacity=\"0.9\"/>",
      "<g transform=\"translate(1 1)\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/></g>",
  };
  for (const std::string& cover : covers) {
    for (const std::string& below :
         {std::string(red),
          std::string("<rect x=\"10.5\" y=\"10.5\" width=\"19\" height=\"19\" fill=\"#f00\"/>"),
          std::string("<rect x=\"12\" y=\"12\" width=\"16\" height=\"16\" fill=\"none\" "
                      "stroke=\"#f00\" stroke-width=\"6\"/>")}) {
      const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"40\">" +
                              below + cover + "</svg>";
      // No text: both routes fill the same outlines with cairo, so the
      // pixels agree but for the rounding of translucent colours.
      const RoutedRender general = RenderThrough(DrawRoute::kGeneral, svg);
      const RoutedRender subset = RenderThrough(DrawRoute::kAny, svg);
      EXPECT_EQ(subset.drawn_by, DrawRoute::kSubset) << svg;
      EXPECT_LE(testing::LargestPixelDifference(general.image, subset.image), 2) << svg;
    }
  }
  // And at a scale where the cover's edges fall between pixels.
  const std::string scaled = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"40\">" +
                             std::string(red) + covers[2] + "</svg>";
  EXPECT_LE(testing::LargestPixelDifference(RenderThrough(DrawRoute::kGeneral, scaled, 33).image,
                                            RenderThrough(DrawRoute::kAny, scaled, 33).image),
            2);
}

TEST(SubsetRouteTest, CombiningMarksSitOnTheirBase) {
  // Marks that compose with their base, marks that do not, and a
  // zero-width joiner. (Marks are drawn where the face puts them by
  // default; the general renderer's shaper also moves a mark below clear
  // of a descender, which this drawing does not.)
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"260\" height=\"40\">"
      "<rect width=\"100%\" height=\"100%\" fill=\"#000\"/>"
      "<text x=\"4\" y=\"26\" font-family=\"monospace\" font-size=\"18\" fill=\"#fff\">"
      "e\xCC\x81 x\xCC\x82 q\xCC\x83 a\xE2\x80\x8D""b n\xCC\x88</text></svg>";
  ExpectSubsetMatchesGeneral("combining_marks", svg);
}

TEST(SubsetRouteTest, ParallelRendersDrawWhatASingleRenderDraws) {
  // Each render lays out its own fonts and tiles; only the font database
  // and cairo's caches are shared.
  const std::vector<std::string> documents = {
      ReadFile(kData + "/rastrel/screen_100x30.svg"), ReadFile(kData + "/rastrel/styles.svg"),
      ReadFile(kData + "/rastrel/mask.svg"), ReadFile(kData + "/rastrel/chrome_windows.svg")};
  std::vector<std::vector<std::uint8_t>> expected;
  for (const std::string& svg : documents) expected.push_back(RenderThrough(DrawRoute::kAny, svg).png);
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t which = static_cast<std::size_t>(t + round) % documents.size();
        const RoutedRender out = RenderThrough(DrawRoute::kAny, documents[which]);
        if (out.drawn_by != DrawRoute::kSubset || out.png != expected[which]) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(SubsetRouteTest, AnimatedDocumentIsDrawnAsBefore) {
  const std::string svg = ReadFile(kData + "/svg/golden/animated_typing.svg");
  ASSERT_FALSE(svg.empty());
  const RoutedRender general = RenderThrough(DrawRoute::kGeneral, svg);
  const RoutedRender routed = RenderThrough(DrawRoute::kAny, svg);
  EXPECT_EQ(routed.drawn_by, DrawRoute::kGeneral);
  ASSERT_EQ(routed.status, 0);
  EXPECT_EQ(routed.png, general.png);
}

std::string Document(const std::string& body, const std::string& style = "") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" "
         "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"60\" height=\"40\">"
         "<style>" + style + "</style>" + body + "</svg>";
}

TEST(SubsetRouteTest, DocumentsOutsideTheSubsetAreDrawnAsBefore) {
  const std::string rect = "<rect width=\"40\" height=\"20\" fill=\"#c03\"";
  struct Case {
    const char* name;
    std::string svg;
  };
  const Case cases[] = {
      {"filter", Document("<filter id=\"f\"><feGaussianBlur stdDeviation=\"2\"/></filter>" +
                          rect + " filter=\"url(#f)\"/>")},
      {"mask", Document("<mask id=\"m\"><rect width=\"20\" height=\"20\" fill=\"#fff\"/></mask>" +
                        rect + " mask=\"url(#m)\"/>")},
      {"clip path", Document("<clipPath id=\"c\"><circle cx=\"10\" cy=\"10\" r=\"8\"/></clipPath>" +
                             rect + " clip-path=\"url(#c)\"/>")},
      {"image", Document("<image width=\"8\" height=\"8\" href=\"data:image/png;base64,AAAA\"/>")},
      {"animation", Document(rect + "><animate attributeName=\"opacity\" values=\"1;0\" dur=\"1s\"/></rect>")},
      {"radial gradient",
       Document("<radialGradient id=\"g\"><stop offset=\"0\" stop-color=\"#fff\"/>"
                "<stop offset=\"1\" stop-color=\"#000\"/></radialGradient>" +
                rect + " style=\"fill:url(#g)\"/>")},
      {"unknown property", Document(rect + " class=\"a\"/>", ".a{stroke-dasharray:2 2}")},
      {"keyframes", Document(rect + " class=\"a\"/>", "@keyframes k{50%{opacity:0}} .a{fill:#000}")},
      {"child selector", Document("<g class=\"a\">" + rect + " class=\"b\"/></g>", ".a > .b{fill:#00f}")},
      {"pseudo-class", Document(rect + " class=\"a\"/>", ".a:hover{fill:#00f}")},
      {"important", Document(rect + " class=\"a\"/>", ".a{fill:#00f !important}")},
      {"tspan", Document("<text x=\"2\" y=\"20\">a<tspan dy=\"3\">b</tspan></text>")},
      {"text position lists", Document("<text x=\"2 10 20\" y=\"20\">abc</text>")},
      {"nested svg", Document("<svg x=\"5\" width=\"20\" height=\"20\">" + rect + "/></svg>")},
      {"unknown colour name", Document(rect + " stroke=\"papayawhip\"/>")},
      {"gradient transform",
       Document("<linearGradient id=\"g\" gradientTransform=\"rotate(45)\">"
                "<stop offset=\"0\" stop-color=\"#fff\"/></linearGradient>" +
                rect + " fill=\"url(#g)\"/>")},
      {"missing reference", Document(rect + " fill=\"url(#nowhere)\"/>")},
      {"document type", "<!DOCTYPE svg [<!ENTITY e \"x\">]>" + Document("<text y=\"9\">&e;</text>")},
      {"foreign namespace", Document("<x:thing xmlns:x=\"urn:x\"/>" + rect + "/>")},
  };
  for (const Case& c : cases) {
    const RoutedRender general = RenderThrough(DrawRoute::kGeneral, c.svg);
    const RoutedRender routed = RenderThrough(DrawRoute::kAny, c.svg);
    EXPECT_EQ(routed.drawn_by, DrawRoute::kGeneral) << c.name;
    EXPECT_EQ(routed.status, general.status) << c.name;
    EXPECT_EQ(routed.png, general.png) << c.name;
  }
}

TEST(SubsetRouteTest, RefusedTextsGetTheGeneralRenderersStatus) {
  // The subset reader refuses these; the status is the one the general
  // renderer gives, as before.
  const std::string cases[] = {
      "hello, world",
      "<html><body>hi</body></html>",
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect",
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"0\" height=\"10\"/>",
      "<svg width=\"10\" height=\"10\"><rect width=\"5\" height=\"5\"/></svg>",
  };
  for (const std::string& svg : cases) {
    const RoutedRender general = RenderThrough(DrawRoute::kGeneral, svg);
    const RoutedRender routed = RenderThrough(DrawRoute::kAny, svg);
    EXPECT_EQ(routed.drawn_by, DrawRoute::kGeneral) << svg;
    EXPECT_EQ(routed.status, general.status) << svg;
    EXPECT_EQ(routed.png, general.png) << svg;
  }
}

}  // namespace
}  // namespace scrivette::rastrel
