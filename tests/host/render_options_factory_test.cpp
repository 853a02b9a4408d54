/*
 * Builds AppOptions in memory and checks the SvgRenderOptions that come out, where defaults,
 * themes in the order given and explicit options are laid over one another. Each fixture test goes
 * through Create, which hands the options to the factory together with a catalog over a private,
 * empty folder. The command header table calls the factory directly, because that step takes no
 * catalog. Bad input is checked by the type of the exception and, for unknown theme names, by its
 * exact message.
 */
#include "host/render_options_factory.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/ids.h"

namespace scrivette::host {
namespace {

namespace fs = std::filesystem;

// Only the built-in themes: an empty folder stands in for installed ones.
class FactoryTest : public ::testing::Test {
 protected:
  // The comma expression creates the folder before the catalog is constructed, then yields the
  // path as the constructor's argument. The random id in the folder name keeps tests that run in
  // parallel out of each other's way.
  FactoryTest()
      : user_dir_(fs::temp_directory_path() / ("host-themes-" + NewHexId())),
        catalog_((fs::create_directories(user_dir_), user_dir_)) {}
  // The error_code overload is used because an exception leaving a destructor would end the whole
  // test program; a folder that can't be removed is simply left.
  ~FactoryTest() override {
    std::error_code ec;
    fs::remove_all(user_dir_, ec);
  }

  SvgRenderOptions Create(const AppOptions& options) {
    return SvgRenderOptionsFactory::Create(options, catalog_);
  }

  static AppOptions WithThemes(std::vector<std::string> themes) {
    AppOptions options;
    options.themes = std::move(themes);
    return options;
  }

  // Must stay declared before catalog_: members are initialised in declaration order, and the
  // catalog's initialiser reads this path.
  fs::path user_dir_;
  ThemeCatalog catalog_;
};

// With no theme named the result still carries a complete palette, so terminal_theme is set while
// chrome stays empty. An empty mask list comes out as nullopt rather than as an empty vector.
TEST_F(FactoryTest, DefaultsWithoutThemes) {
  SvgRenderOptions render = Create(AppOptions{});
  EXPECT_EQ(render.theme, "dark");
  ASSERT_TRUE(render.terminal_theme);
  EXPECT_EQ(render.terminal_theme->Background(), "#1e1e1e");
  EXPECT_FALSE(render.chrome);
  EXPECT_EQ(render.background, (std::vector<std::string>{"#1a1d2e", "#252840"}));
  EXPECT_EQ(render.font_size, 14);
  EXPECT_EQ(render.margin, 0);
  EXPECT_EQ(render.padding, 8);
  EXPECT_EQ(render.opacity, 1);
  EXPECT_EQ(render.font, std::nullopt);
  EXPECT_TRUE(render.loop);
  // Without --sleep a looping animation holds its last frame for a second,
  // not for one frame interval.
  EXPECT_EQ(render.video_sleep, 1);
  EXPECT_FALSE(render.render_cursor);
  EXPECT_EQ(render.command_header, std::nullopt);
  EXPECT_EQ(render.mask_patterns, std::nullopt);
  EXPECT_TRUE(render.mask_auto);
  EXPECT_EQ(render.crop, CropOptions());
}

// A later theme replaces only what it defines. The theme name and the chrome come from macos, the
// second entry, while the palette and background set by dracula survive it.
TEST_F(FactoryTest, PaletteThenChromeTheme) {
  SvgRenderOptions render = Create(WithThemes({"dracula", "macos"}));
  EXPECT_EQ(render.theme, "macos");
  ASSERT_TRUE(render.chrome);
  EXPECT_EQ(render.chrome->padding_top, 28);
  EXPECT_EQ(render.chrome->client_corner_radius, 9);
  EXPECT_FALSE(render.chrome->is_desktop);
  EXPECT_NE(render.chrome->svg_template.find("<"), std::string::npos);
  // macos has no terminal colours, so dracula's stay.
  EXPECT_EQ(render.terminal_theme->Background(),
            ThemeCatalog(user_dir_).Resolve("dracula").manifest.terminal->background);
  EXPECT_EQ(render.background, (std::vector<std::string>{"#21222c", "#44475a"}));
}

// The same pair the other way round: dracula brings no chrome, so the 28 pixel top padding from
// macos is still there after it.
TEST_F(FactoryTest, ChromeThemeThenPalette) {
  SvgRenderOptions render = Create(WithThemes({"macos", "dracula"}));
  ASSERT_TRUE(render.chrome);
  EXPECT_EQ(render.chrome->padding_top, 28);
  EXPECT_EQ(render.background, (std::vector<std::string>{"#21222c", "#44475a"}));
}

TEST_F(FactoryTest, PcVariantMakesADesktopWithTheVariantPadding) {
  SvgRenderOptions render = Create(WithThemes({"macos-pc"}));
  ASSERT_TRUE(render.chrome);
  EXPECT_TRUE(render.chrome->is_desktop);
  EXPECT_EQ(render.chrome->desktop_padding, 20);

  // The variant supplies its own desktop padding only when the option is unset; here 7 is given
  // and 7 comes out. Margin, padding and opacity still come from the theme, as no option overrides
  // them.
  AppOptions explicit_padding = WithThemes({"cyberpunk-pc"});
  explicit_padding.desktop_padding = 7;
  render = Create(explicit_padding);
  ASSERT_TRUE(render.chrome);
  EXPECT_TRUE(render.chrome->is_desktop);
  EXPECT_EQ(render.chrome->desktop_padding, 7);
  EXPECT_EQ(render.background, (std::vector<std::string>{"#09051a", "#17104a"}));
  EXPECT_EQ(render.margin, 3);
  EXPECT_EQ(render.padding, 11);
  EXPECT_DOUBLE_EQ(render.opacity, 0.85);
}

TEST_F(FactoryTest, WindowOption) {
  AppOptions options = WithThemes({"dracula"});
  // The flag stays true for all three windows tried below, so each call takes the explicit window
  // instead of falling back to the themes.
  options.window_specified = true;
  options.window = "macos";
  SvgRenderOptions render = Create(options);
  ASSERT_TRUE(render.chrome);
  EXPECT_EQ(render.chrome->padding_top, 28);

  // "none" is a keyword that removes the frame, not a theme to look up, so it must not end in the
  // not-found error below.
  options.window = "none";
  EXPECT_FALSE(Create(options).chrome);

  options.window = "no-such-window";
  try {
    Create(options);
    // Reached only if Create returns. FAIL records a fatal failure and returns from the test
    // without throwing, so the handler below can't swallow it.
    FAIL() << "expected a failure";
  } catch (const InvalidOperationError& e) {
    EXPECT_STREQ(e.what(), "Theme not found: 'no-such-window'.");
  }
}

TEST_F(FactoryTest, UnknownThemeFails) {
  try {
    // "dark" resolves, so the error must name the second entry; this shows that the whole list is
    // looked up, not just its first theme.
    Create(WithThemes({"dark", "nope"}));
    FAIL() << "expected a failure";
  } catch (const InvalidOperationError& e) {
    EXPECT_STREQ(e.what(), "Theme not found: 'nope'.");
  }
}

// Each option is paired with a _specified flag that tells a value the user gave from a default.
// Padding has the flag but no value, and must give 8, the figure used without themes, rather than
// the theme's own.
TEST_F(FactoryTest, ExplicitOptionsWinOverThemeValues) {
  AppOptions options = WithThemes({"cyberpunk"});
  options.margin_specified = true;
  options.margin = 1;
  options.padding_specified = true;  // given without a value: the default
  options.opacity_specified = true;
  options.opacity = 0.5;
  options.font_specified = true;
  options.font = "Mono";
  options.font_size_specified = true;
  options.font_size = 20;
  options.background_specified = true;
  options.backgrounds = {"#000000"};
  SvgRenderOptions render = Create(options);
  EXPECT_EQ(render.margin, 1);
  EXPECT_EQ(render.padding, 8);
  EXPECT_EQ(render.opacity, 0.5);
  EXPECT_EQ(render.font, "Mono");
  EXPECT_EQ(render.font_size, 20);
  EXPECT_EQ(render.background, (std::vector<std::string>{"#000000"}));
}

// The values differ from the defaults, so a field the factory forgot to copy would show up. Loop
// and automatic masking are switched off for that reason, both being on by default.
TEST_F(FactoryTest, PlainCopiesAndCrop) {
  AppOptions options;
  // A crop string is a number followed by its unit: "2ch" becomes 2 characters and "10px" becomes
  // 10 pixels.
  options.crop_top = "2ch";
  options.crop_left = "10px";
  options.frame = 3;
  options.time_start = 0.5;
  options.time_end = 1.5;
  options.loop = false;
  options.video_fps = 30;
  options.video_sleep = 2;
  options.video_fade_out = 0.25;
  options.mode = OutputMode::kVideo;
  options.height = 12;
  options.fore_color = "#ffffff";
  options.back_color = "#000000";
  options.length_adjust = "spacingAndGlyphs";
  options.size_width = 400;
  options.masks = {"a", "b"};
  options.mask_auto = false;
  SvgRenderOptions render = Create(options);
  EXPECT_EQ(render.crop.Top(), CropValue(2, CropUnit::kCharacters));
  EXPECT_EQ(render.crop.Left(), CropValue(10, CropUnit::kPixels));
  EXPECT_EQ(render.frame, 3);
  EXPECT_EQ(render.time_start, 0.5);
  EXPECT_EQ(render.time_end, 1.5);
  EXPECT_FALSE(render.loop);
  EXPECT_EQ(render.video_fps, 30);
  EXPECT_EQ(render.video_sleep, 2);
  EXPECT_EQ(render.video_fade_out, 0.25);
  // No option asks for the cursor directly; it follows from the video mode set above and is off in
  // the default mode.
  EXPECT_TRUE(render.render_cursor);
  EXPECT_EQ(render.height_rows, 12);
  EXPECT_EQ(render.fore_color, "#ffffff");
  EXPECT_EQ(render.back_color, "#000000");
  EXPECT_EQ(render.length_adjust, "spacingAndGlyphs");
  EXPECT_EQ(render.size_width, 400);
  // Only the width was given, and the height must stay unset rather than be filled in from it.
  EXPECT_EQ(render.size_height, std::nullopt);
  EXPECT_EQ(render.mask_patterns, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(render.mask_auto);

  // The other options were accepted a moment ago, so the exception can only come from this crop
  // value, which has a unit but no number.
  options.crop_top = "xch";
  EXPECT_THROW(Create(options), ArgumentError);
}

// The header is the prompt, a space and a text. The text is the custom header if there is one,
// else the command, and the latter only when with_command is set.
TEST(CommandHeader, HeaderWinsOverCommand) {
  struct Case {
    std::optional<std::string> prompt;
    std::optional<std::string> header;
    bool with_command;
    std::optional<std::string> command;
    std::optional<std::string> expected;
  };
  // A missing or blank prompt falls back to "$", so " " with "ls" gives "$ ls". A custom header
  // appears even with with_command off, whereas a command then gives nothing. A command of blanks
  // alone gives no header either, not a bare prompt.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, "ls -la", "$ ls -la"},
      {" ", std::nullopt, true, "ls", "$ ls"},
      {"#", std::nullopt, true, "ls", "# ls"},
      {"$", "custom", true, "ls", "$ custom"},
      {"$", "custom", false, std::nullopt, "$ custom"},
      {"$", std::nullopt, false, "ls", std::nullopt},
      {"$", std::nullopt, true, "  ", std::nullopt},
  };
  for (const auto& c : cases) {
    AppOptions options;
    options.prompt = c.prompt;
    options.header = c.header;
    options.with_command = c.with_command;
    options.command = c.command;
    EXPECT_EQ(SvgRenderOptionsFactory::CommandHeader(options), c.expected);
  }
}

}  // namespace
}  // namespace scrivette::host
