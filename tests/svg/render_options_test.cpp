/*
 * Checks how crop strings are parsed and how render options travel to JSON and back. A crop string
 * becomes a number of pixels or characters, or a text pattern with a row offset; CropOptions
 * applies that parser to four sides. The JSON tests pin the member names and their order, then
 * write, read and write again to see that nothing is lost. Bad input has a fixed error type on
 * each path: ArgumentError for crop strings and JsonError for JSON.
 */
#include "svg/render_options.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/errors.h"

namespace scrivette {
namespace {

struct CropCase {
  const char* input;
  CropValue expected;
};

// A number without a unit means pixels, and a negative one becomes 0 but keeps its unit. Blanks
// around the value and the case of the unit or the "text:" prefix do not matter. Anything else is
// a pattern: "1,000" is not a number here. A trailing colon part counts as an offset only if it is
// a number with a pattern before it, so "foo:" and ":3" stay whole while "abc:-2" splits.
TEST(CropValueTest, ParsesTheGrammar) {
  const CropCase cases[] = {
      {"3ch", CropValue(3, CropUnit::kCharacters)},
      {"10px", CropValue(10, CropUnit::kPixels)},
      {"10", CropValue(10, CropUnit::kPixels)},
      {"-5px", CropValue(0, CropUnit::kPixels)},
      {"-5", CropValue(0, CropUnit::kPixels)},
      {"-2ch", CropValue(0, CropUnit::kCharacters)},
      {"  2CH  ", CropValue(2, CropUnit::kCharacters)},
      {"1e1px", CropValue(10, CropUnit::kPixels)},
      {"", CropValue()},
      {"   ", CropValue()},
      {"text:$ ls", CropValue("$ ls", 0)},
      {"TEXT:x", CropValue("x", 0)},
      {"text:", CropValue("", 0)},
      {"text:PROMPT>:-1", CropValue("PROMPT>", -1)},
      {"Done", CropValue("Done", 0)},
      {"a:b", CropValue("a:b", 0)},
      {"1,000", CropValue("1,000", 0)},
      {"foo:", CropValue("foo:", 0)},
      {":3", CropValue(":3", 0)},
      {"abc:-2", CropValue("abc", -2)},
      {"abc: 7 ", CropValue("abc", 7)},
  };
  for (const CropCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(CropValue::Parse(c.input), c.expected);
  }
}

TEST(CropValueTest, UnitWithoutNumberFailsWithTheRemainder) {
  // The unit is recognised by the ending alone, so "search" is read as "sear" in characters and
  // fails instead of becoming a pattern. The message quotes what is left once the unit is cut off,
  // which for "px" is nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"search", "Invalid crop value: sear"},
      {"xch", "Invalid crop value: x"},
      {"1,0px", "Invalid crop value: 1,0"},
      {"px", "Invalid crop value: "},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    try {
      CropValue::Parse(input);
      // Reached only if the call returns normally, so input that is wrongly accepted is reported
      // too.
      ADD_FAILURE() << "no failure";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(CropOptionsTest, ParseZeroEqualsTheDefaultAndFirstFailurePropagates) {
  EXPECT_EQ(CropOptions::Parse("0", "0", "0", "0"), SvgRenderOptions().crop);
  CropOptions parsed = CropOptions::Parse("2ch", "5", "text:$", "1px");
  EXPECT_EQ(parsed.Top(), CropValue(2, CropUnit::kCharacters));
  EXPECT_EQ(parsed.Right(), CropValue(5, CropUnit::kPixels));
  EXPECT_EQ(parsed.Bottom(), CropValue("$", 0));
  EXPECT_EQ(parsed.Left(), CropValue(1, CropUnit::kPixels));
  // Right and bottom are both invalid. EXPECT_THROW sees only the type, so the call is repeated
  // below to read the message, which must name "zz" because the right side comes before the
  // bottom.
  EXPECT_THROW(CropOptions::Parse("1", "zzch", "yych", "0"), ArgumentError);
  try {
    CropOptions::Parse("1", "zzch", "yych", "0");
  } catch (const ArgumentError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid crop value: zz");
  }
}

TEST(RenderOptionsJsonTest, DefaultsWriteEveryMemberInDeclarationOrder) {
  std::string json = RenderOptionsToJson(SvgRenderOptions());
  const char* names[] = {
      "theme", "terminalTheme", "crop", "frame", "time", "timeStart", "timeEnd",
      "font", "fontSize", "chrome", "margin", "padding", "loop", "videoFps",
      "videoSleep", "videoFadeOut", "videoTiming", "renderCursor",
      "includeStaticLayers", "includeBackground", "includeChrome",
      "includeTerminalFrame", "includeTerminalBackground",
      "includeTerminalBaseBackground", "includeTerminalForeground",
      "includeClientBackground", "opacity", "heightRows", "commandHeader",
      "foreColor", "lengthAdjust", "background", "backColor", "sizeWidth",
      "sizeHeight", "maskPatterns", "maskAuto", "autoMaskMode",
      "embeddedAsciicast", "embeddedLogs", "embeddedReplay"};
  ASSERT_EQ(std::size(names), 41u);
  // Starting at 0 is enough for the strict comparison, because the opening brace puts the first
  // name at position 1 or later.
  size_t last = 0;
  for (const char* name : names) {
    // Order has to be checked on the raw text, since the parsed nlohmann object sorts its keys.
    // Quotes and colon are part of the search, so "time" cannot match inside "timeStart".
    size_t at = json.find("\"" + std::string(name) + "\":");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name << " out of order";
    last = at;
  }
  auto parsed = nlohmann::json::parse(json);
  // The loop finds the 41 names and the size rules out any further member.
  EXPECT_EQ(parsed.size(), 41u);
  EXPECT_EQ(parsed["theme"], "dark");
  EXPECT_TRUE(parsed["terminalTheme"].is_null());
  EXPECT_EQ(parsed["fontSize"], 14);
  EXPECT_EQ(parsed["videoFps"], 12);
  EXPECT_EQ(parsed["lengthAdjust"], "spacing");
  EXPECT_EQ(parsed["crop"]["top"]["unit"], 0);
  EXPECT_TRUE(parsed["crop"]["top"]["textPattern"].is_null());
  // The parsed comparison above would accept 14.0 as well, so this one checks that the text itself
  // says 14.
  EXPECT_EQ(json.find("\"fontSize\":14,"), json.find("\"fontSize\""));
}

TEST(RenderOptionsJsonTest, RoundTripKeepsEveryMember) {
  // Values are chosen to differ from the defaults where possible, so a member that is dropped and
  // falls back to its default shows up in the second text. The header, the template and the
  // accented mask also exercise escaping and UTF-8.
  SvgRenderOptions o;
  o.theme = "nord";
  o.terminal_theme = Theme("t", "#000000", "#FFFFFF",
                           std::vector<std::string>(16, "#123456"));
  o.crop = CropOptions(CropValue(2, CropUnit::kCharacters), CropValue(3.5, CropUnit::kPixels),
                       CropValue("$ ", -1), CropValue());
  o.frame = 7;
  o.time = 1.25;
  o.time_start = 0.5;
  o.time_end = 9;
  o.font = "Mono";
  o.font_size = 16;
  ChromeDefinition chrome;
  chrome.padding_top = 30;
  chrome.is_desktop = true;
  chrome.theme_background_override = "transparent";
  chrome.svg_template = "<rect width=\"{winW}\"/>";
  o.chrome = chrome;
  o.margin = 4;
  o.padding = 2;
  o.loop = true;
  o.video_fps = 30;
  o.video_sleep = 0;
  o.video_fade_out = 1;
  o.video_timing = VideoTimingMode::kRealtime;
  o.render_cursor = true;
  o.include_chrome = false;
  o.include_terminal_base_background = false;
  o.opacity = 0.5;
  o.height_rows = 10;
  o.command_header = "$ ls <&>";
  o.fore_color = "#EEEEEE";
  o.length_adjust = "spacingAndGlyphs";
  o.background = std::vector<std::string>{"#111", "#222"};
  o.back_color = "#010101";
  o.size_width = 800;
  o.size_height = 600;
  o.mask_patterns = std::vector<std::string>{"abc", "été"};
  o.mask_auto = false;
  o.auto_mask_mode = VadorAvazaScanMode::kEarly;
  o.embedded_asciicast = "QUJD";
  o.embedded_logs = "TE9H";
  o.embedded_replay = "UkVQ";

  std::string first = RenderOptionsToJson(o);
  SvgRenderOptions back = ParseRenderOptionsJson(first);
  // Comparing the two texts covers the written members at once, but it cannot notice a value that
  // was already wrong in the first text. The field checks below compare some members with what was
  // set.
  EXPECT_EQ(RenderOptionsToJson(back), first);
  EXPECT_EQ(back.crop, o.crop);
  ASSERT_TRUE(back.chrome.has_value());
  EXPECT_EQ(*back.chrome, chrome);
  EXPECT_EQ(back.terminal_theme->AnsiPalette().size(), 16u);
  EXPECT_EQ(back.video_timing, VideoTimingMode::kRealtime);
  EXPECT_EQ(back.auto_mask_mode, VadorAvazaScanMode::kEarly);
  EXPECT_EQ(back.mask_patterns->at(1), "été");

  // Defaults survive too.
  std::string defaults = RenderOptionsToJson(SvgRenderOptions());
  EXPECT_EQ(RenderOptionsToJson(ParseRenderOptionsJson(defaults)), defaults);
}

TEST(RenderOptionsJsonTest, MissingMembersKeepDefaultsAndWrongTypesFail) {
  // Enums are read as integers, and the unknown member is skipped without an error. Defaults also
  // hold inside a nested object: chrome names only its top padding, and the desktop padding stays
  // 20.
  SvgRenderOptions o = ParseRenderOptionsJson(
      R"({"videoTiming":1,"autoMaskMode":1,"chrome":{"paddingTop":3},"unknown":5})");
  EXPECT_EQ(o.font_size, 14);
  EXPECT_EQ(o.video_timing, VideoTimingMode::kRealtime);
  EXPECT_EQ(o.auto_mask_mode, VadorAvazaScanMode::kEarly);
  ASSERT_TRUE(o.chrome);
  EXPECT_EQ(o.chrome->desktop_padding, 20);
  EXPECT_EQ(o.chrome->padding_top, 3);
  EXPECT_TRUE(o.mask_auto);

  // Types are not converted: an enum by name, a quoted number, a fraction for a whole number and 1
  // for a boolean each fail. So do enum values out of range, a top level that is not an object,
  // and 4294967296, which is 2^32 and one more than 32 bits can hold. Broken syntax must surface
  // as the same JsonError.
  const char* bad[] = {
      R"({"videoTiming":"Realtime"})", R"({"fontSize":"14"})",
      R"({"frame":1.5})",              R"({"loop":1})",
      R"({"maskPatterns":[1]})",       R"({"autoMaskMode":7})",
      R"({"crop":{"top":{"unit":9}}})", R"([1])",
      R"({"frame":4294967296})",       "{",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ParseRenderOptionsJson(text), JsonError);
  }
}

TEST(RenderOptionsJsonTest, TextCropReadsBackAsText) {
  // Unit 1 stands for characters and unit 2 for text. The null pattern beside a number must not
  // turn the top crop into a text crop, and the sides that are not named keep the default.
  SvgRenderOptions o = ParseRenderOptionsJson(
      R"({"crop":{"top":{"value":2,"unit":1,"textPattern":null,"textOffset":0},)"
      R"("bottom":{"value":0,"unit":2,"textPattern":"$ ","textOffset":1}}})");
  EXPECT_EQ(o.crop.Top(), CropValue(2, CropUnit::kCharacters));
  EXPECT_EQ(o.crop.Bottom(), CropValue("$ ", 1));
  EXPECT_EQ(o.crop.Left(), CropValue());
}

}  // namespace
}  // namespace scrivette
