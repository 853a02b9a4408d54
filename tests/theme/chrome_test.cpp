#include "theme/chrome.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json_writer.h"

namespace scrivette {
namespace {

std::string Expand(std::string_view tmpl, std::string_view bg = "#123456") {
  // winX 20, winY 20, winW 554, winH 300, document 594 x 340.
  return ExpandChromeTemplate(tmpl, 20, 20, 554, 300, 594, 340, bg);
}

TEST(ChromeTemplate, Placeholders) {
  struct Case {
    const char* tmpl;
    const char* expected;
  };
  const Case kCases[] = {
      {"{winX+0.5}", "20.5"},
      {"{winW-1}", "553"},
      {"{winRight-120}", "454"},
      {"{winBottom-1}", "319"},
      {"{winY+15.5}", "35.5"},
      {"{winX}", "20"},
      {"{totalW}x{totalH}", "594x340"},
      {"{winH-1e2}", "200"},
      {"{winX+ 1 }", "{winX+ 1 }"},  // a sign then white space is no number
      {"{winX-0.0001}", "20"},
      {"{bg}", "#123456"},
      {"{BG}", "#123456"},
      {"{bG}", "#123456"},
      {"{bg+1}", "{bg+1}"},
      {"{WINX}", "{WINX}"},
      {"{ winX }", "{ winX }"},
      {"{winX+}", "{winX+}"},
      {"{winX+px}", "{winX+px}"},
      {"{+5}", "{+5}"},
      {"{-5}", "{-5}"},
      {"{}", "{}"},
      {"{unknown}", "{unknown}"},
      {"a{winX", "a{winX"},
      {"x}{winX}y{", "x}20y{"},
      {"{{winX}", "{{winX}"},  // "{winX" is one unknown expression
      {"no placeholders", "no placeholders"},
      {"", ""},
      {"<rect x=\"{winX+1}\" fill=\"{bg}\"/>", "<rect x=\"21\" fill=\"#123456\"/>"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Expand(c.tmpl), c.expected) << c.tmpl;
}

TEST(ChromeTemplate, FormatsWithAtMostThreeDecimals) {
  EXPECT_EQ(ExpandChromeTemplate("{winX}", 1.0 / 3, 0, 0, 0, 0, 0, ""), "0.333");
  EXPECT_EQ(ExpandChromeTemplate("{winX+0.0005}", 0, 0, 0, 0, 0, 0, ""), "0.001");
  EXPECT_EQ(ExpandChromeTemplate("{winW-10}", 0, 0, 4, 0, 0, 0, ""), "-6");
  EXPECT_EQ(ExpandChromeTemplate("{winX}", 1e6, 0, 0, 0, 0, 0, ""), "1000000");
}

TEST(ChromeDefinition, RenderChoosesTheTemplate) {
  ChromeDefinition c;
  c.svg_template = "plain {winX}";
  c.desktop_svg_template = "desk {winX}";
  EXPECT_EQ(c.Render(1, 2, 3, 4, 5, 6, "#000"), "plain 1");
  c.is_desktop = true;
  EXPECT_EQ(c.Render(1, 2, 3, 4, 5, 6, "#000"), "desk 1");
  c.desktop_svg_template = "";
  EXPECT_EQ(c.Render(1, 2, 3, 4, 5, 6, "#000"), "plain 1");
  c.desktop_svg_template.reset();
  EXPECT_EQ(c.Render(1, 2, 3, 4, 5, 6, "#000"), "plain 1");
  c.svg_template.clear();
  EXPECT_EQ(c.Render(1, 2, 3, 4, 5, 6, "#000"), "");
}

TEST(ChromeLoader, DefaultsAndExactNames) {
  ChromeDefinition empty = ChromeLoader::Load("{}");
  EXPECT_EQ(empty, ChromeDefinition{});
  EXPECT_EQ(empty.padding_top, 0);
  EXPECT_EQ(empty.desktop_padding, 20);
  EXPECT_EQ(empty.shadow_offset, 6);
  EXPECT_EQ(empty.client_corner_radius, 0);
  EXPECT_EQ(empty.svg_template, "");
  EXPECT_FALSE(empty.desktop_svg_template.has_value());

  ChromeDefinition c = ChromeLoader::Load(R"({
    "paddingTop": 28, "PaddingRight": 99, "paddingBottom": 1.5, "paddingLeft": 2,
    "isDesktop": true, "desktopPadding": 0, "shadowOffset": 0,
    "desktopGradientFrom": "#111", "desktopGradientTo": null,
    "themeBackgroundOverride": "transparent", "clientCornerRadius": 9,
    "svgTemplate": "window.svg", "desktopSvgTemplate": "desk.svg", "extra": [1]})");
  EXPECT_EQ(c.padding_top, 28);
  EXPECT_EQ(c.padding_right, 0);  // "PaddingRight" is another member
  EXPECT_EQ(c.padding_bottom, 1.5);
  EXPECT_TRUE(c.is_desktop);
  EXPECT_EQ(c.desktop_padding, 0);
  EXPECT_EQ(c.shadow_offset, 0);
  EXPECT_EQ(c.desktop_gradient_from, "#111");
  EXPECT_FALSE(c.desktop_gradient_to.has_value());
  EXPECT_EQ(c.theme_background_override, "transparent");
  EXPECT_EQ(c.client_corner_radius, 9);
  EXPECT_EQ(c.svg_template, "window.svg");
  EXPECT_EQ(c.desktop_svg_template, "desk.svg");
}

TEST(ChromeLoader, Failures) {
  try {
    ChromeLoader::Load(" null ");
    ADD_FAILURE();
  } catch (const InvalidOperationError& e) {
    EXPECT_STREQ(e.what(), "Failed to parse chrome definition.");
  }
  const char* kJsonErrors[] = {
      "{\"paddingTop\": \"28\"}", "{\"isDesktop\": 1}",    "{\"paddingTop\": null}",
      "{\"svgTemplate\": 3}",     "{\"paddingTop\": 1,}", "{/*c*/}",
      "[]",                       "",
  };
  for (const char* json : kJsonErrors)
    EXPECT_THROW(ChromeLoader::Load(json), JsonError) << json;
}

TEST(ChromeDefinition, WritesTheFileNamesCompact) {
  ChromeDefinition c;
  c.padding_top = 28.5;
  c.theme_background_override = "#0c0c0c";
  std::string out;
  JsonWriter w(out);
  WriteChromeDefinition(w, c);
  EXPECT_EQ(out,
            R"({"paddingTop":28.5,"paddingRight":0,"paddingBottom":0,"paddingLeft":0,)"
            R"("isDesktop":false,"desktopPadding":20,"shadowOffset":6,)"
            R"("desktopGradientFrom":null,"desktopGradientTo":null,)"
            R"("themeBackgroundOverride":"#0c0c0c","clientCornerRadius":0,)"
            R"("svgTemplate":"","desktopSvgTemplate":null})");
  EXPECT_EQ(ChromeLoader::Load(out), c);
}

}  // namespace
}  // namespace scrivette
