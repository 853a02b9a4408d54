// The subset drawing against the general renderer: the documents
// scrivette writes must be drawn by the subset and look like the general
// renderer's picture of them; everything else must go to the general
// renderer and come out exactly as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  };
  for (const StillCase& c : cases) {
    const std::string svg = ReadFile(kData + "/" + c.file);
    ASSERT_FALSE(svg.empty()) << c.file;
    ExpectSubsetMatchesGeneral(c.file, svg, c.allowed_blocks);
  }
}

TEST(SubsetRouteTest, GeneratedTerminalScreen) {
  ExpectSubsetMatchesGeneral("terminal_screen", testing::TerminalScreenSvg(60, 12, 7));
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
