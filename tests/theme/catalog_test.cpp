#include "theme/catalog.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/errors.h"
#include "theme/test_util.h"
#include "theme/theme.h"

namespace scrivette {
namespace {

using testing::Manifest;
using testing::Terminal;
using testing::WriteFile;

class ThemeCatalogTest : public ::testing::Test {
 protected:
  std::filesystem::path Themes() const { return home_ / "scrivette" / "themes"; }
  // Writes <themes>/<folder>/theme.json.
  void Install(std::string_view folder, const std::string& manifest) {
    WriteFile(Themes() / folder / "theme.json", manifest);
  }
  static std::string Includes(std::string_view list) {
    return "\"$include\": [" + std::string(list) + "]";
  }
  template <typename E>
  static void ExpectError(const std::function<void()>& f, const std::string& message) {
    try {
      f();
      ADD_FAILURE() << "expected: " << message;
    } catch (const E& e) {
      EXPECT_EQ(e.what(), message);
    }
  }

  testing::TempDir home_;
  testing::ScopedDataHome data_home_{home_.path()};
};

TEST_F(ThemeCatalogTest, UserFoldersLiveUnderTheDataDirectory) {
  EXPECT_EQ(ThemeCatalog::UserThemeDirectory(), Themes());
  EXPECT_EQ(ThemeCatalog::InstallationDirectory(),
            home_ / "scrivette" / "installations");
}

TEST_F(ThemeCatalogTest, InstalledThemesFollowBuiltInsAndBuiltInIdsWin) {
  Install("b-folder", Manifest("zeta", Terminal("#fff", "#111")));
  Install("a-folder", Manifest("alpha", Terminal("#fff", "#222")));
  Install("nord-copy", Manifest("NORD", Terminal("#fff", "#333")));
  Install("dup", Manifest("Alpha", Terminal("#fff", "#444")));
  std::filesystem::create_directories(Themes() / ".staging-leftover" / "themes");
  ThemeCatalog catalog;
  std::vector<std::string> ids;
  for (const ThemeEntry& e : catalog.Themes()) ids.push_back(*e.manifest.id);
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids[18], "alpha");
  EXPECT_EQ(ids[19], "zeta");
  ThemeEntry alpha = catalog.Resolve("ALPHA");
  EXPECT_FALSE(alpha.is_built_in);
  EXPECT_EQ(alpha.root, (Themes() / "a-folder").string());
  EXPECT_EQ(Theme::Resolve("nord").Background(), "#101420");
}

TEST_F(ThemeCatalogTest, ABrokenInstalledThemeFailsTheWholeCatalog) {
  Install("nord", Manifest("nord", R"("preview": "missing.png")"));
  ExpectError<InvalidDataError>([] { ThemeCatalog c; },
                                "Theme asset not found: missing.png");
  Install("nord", "null");
  ExpectError<InvalidDataError>([] { ThemeCatalog c; },
                                (Themes() / "nord" / "theme.json").string());
  Install("nord", "{\"id\": ");
  EXPECT_THROW(ThemeCatalog c, JsonError);
}

TEST_F(ThemeCatalogTest, IncludeMerging) {
  Install("x", Manifest("x", Includes("\"dracula\"") + ", " +
                                  R"("terminal": {"background": "#010101", "foreground": "#eeeeee",
                                      "ansiPalette": )" + testing::Palette("#0a0a0a") + "}"));
  Install("y", Manifest("y", Includes("\"dracula\"")));
  Install("m", Manifest("m", Includes("\"macos\"")));
  ThemeCatalog catalog;
  ThemeEntry x = catalog.Resolve("x");
  ASSERT_TRUE(x.manifest.terminal);
  EXPECT_EQ(x.manifest.terminal->background, "#010101");
  EXPECT_EQ(x.manifest.terminal->foreground, "#eeeeee");
  EXPECT_EQ(x.manifest.terminal->ansi_palette->at(5), "#0a0a0a");
  EXPECT_EQ(x.manifest.name, "x theme");
  EXPECT_EQ(x.manifest.description, "The Dracula terminal palette.");
  EXPECT_FALSE(x.manifest.includes);
  EXPECT_FALSE(x.is_built_in);
  ThemeEntry y = catalog.Resolve("y");
  EXPECT_EQ(y.manifest.terminal, catalog.Resolve("dracula").manifest.terminal);
  EXPECT_EQ(y.manifest.appearance->normal->id, "dracula");
  EXPECT_EQ(Theme::Resolve("y").Name(), "y");

  // A variant merged from an include is looked up in the including folder.
  ThemeEntry m = catalog.Resolve("m");
  ASSERT_TRUE(m.manifest.appearance && m.manifest.appearance->normal);
  EXPECT_EQ(m.manifest.appearance->normal->id, "macos");
  EXPECT_EQ(m.manifest.appearance->normal->window, "chrome.json");
  EXPECT_EQ(m.manifest.appearance->pc->id, "macos-pc");
  EXPECT_THROW(catalog.ResolveChrome(m, "chrome.json"), IoError);
  WriteFile(Themes() / "m" / "chrome.json", R"({"paddingTop": 3})");
  EXPECT_EQ(catalog.ResolveChrome(m, "chrome.json")->padding_top, 3);
  // The theme id wins over the variant id of the same name found earlier.
  EXPECT_EQ(*catalog.Resolve("macos").manifest.id, "macos");
}

TEST_F(ThemeCatalogTest, MergeIntoTakesLaterValuesAndWholeLists) {
  ThemeManifest a;
  a.schema_version = 1;
  a.id = "a";
  a.author = "first";
  a.terminal = ThemeTerminal{"#f", "#b", std::vector<std::string>(16, "#1")};
  ThemeVariant under;
  under.id = "a";
  under.window = "w.json";
  under.background = {{"#1", "#2"}};
  under.margin = 4;
  a.appearance = ThemeAppearance{under, std::nullopt};
  ThemeManifest b;
  b.schema_version = 2;
  b.name = "B";
  b.terminal = ThemeTerminal{std::nullopt, "#bb", std::nullopt};
  ThemeVariant over;
  over.background = {{"#9"}};
  over.margin = 0;
  ThemeVariant pc;
  pc.id = "b-pc";
  pc.opacity = 0.5;
  b.appearance = ThemeAppearance{over, pc};
  b.includes = {{ThemeInclude{"q", std::nullopt}}};
  ThemeCatalog::MergeInto(a, b);
  EXPECT_EQ(a.schema_version, 2);
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.name, "B");
  EXPECT_EQ(a.author, "first");
  EXPECT_EQ(a.terminal->foreground, "#f");
  EXPECT_EQ(a.terminal->background, "#bb");
  EXPECT_EQ(a.terminal->ansi_palette->size(), 16u);
  const ThemeVariant& n = *a.appearance->normal;
  EXPECT_EQ(n.id, "a");
  EXPECT_EQ(n.window, "w.json");
  EXPECT_EQ(n.background, (std::vector<std::string>{"#9"}));
  EXPECT_EQ(n.margin, 0.0);  // a set zero wins
  EXPECT_EQ(a.appearance->pc->id, "b-pc");
  EXPECT_EQ(a.appearance->pc->opacity, 0.5);
  EXPECT_FALSE(a.includes);
}

TEST_F(ThemeCatalogTest, IncludeCyclesAndDiamonds) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> themes;  // id, includes
    const char* resolve;
    const char* error;  // nullptr: resolves
  };
  const Case kCases[] = {
      {"self", {{"s", "\"s\""}}, "s", "Theme include cycle detected at 's'."},
      {"pair", {{"p", "\"q\""}, {"q", "\"p\""}}, "p", "Theme include cycle detected at 'p'."},
      {"pair, case differs", {{"p", "\"Q\""}, {"q", "\"P\""}}, "p",
       "Theme include cycle detected at 'P'."},
      {"diamond",
       {{"a", "\"b\", \"c\""}, {"b", "\"d\""}, {"c", "{\"id\": \"d\"}"}, {"d", "\"dark\""}},
       "a", nullptr},
      {"missing include", {{"a", "\"nothere\""}}, "a", "Theme not found: 'nothere'."},
      {"variant id is no theme", {{"a", "\"macos-pc\""}}, "a", "Theme not found: 'macos-pc'."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(Themes());
    for (const auto& [id, includes] : c.themes)
      Install(id, Manifest(id, Includes(includes)));
    ThemeCatalog catalog;
    if (!c.error) {
      ThemeEntry e = catalog.Resolve(c.resolve);
      EXPECT_EQ(e.manifest.terminal, catalog.Resolve("dark").manifest.terminal);
      continue;
    }
    try {
      catalog.Resolve(c.resolve);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), std::string(c.error));
      bool cycle = std::string(c.error).starts_with("Theme include cycle");
      EXPECT_EQ(dynamic_cast<const InvalidDataError*>(&e) != nullptr, cycle);
      EXPECT_EQ(dynamic_cast<const InvalidOperationError*>(&e) != nullptr, !cycle);
    }
  }
}

TEST_F(ThemeCatalogTest, VariantEntries) {
  Install("v", Manifest("v", Terminal("#fff", "#123") + R"(, "appearance": {
      "normal": {"id": "v-normal", "window": "none"},
      "pc": {"id": "v-desk", "pcPadding": 12}}, "license": "MIT")"));
  ThemeCatalog catalog;
  std::vector<ThemeEntry> entries = catalog.Entries();
  ASSERT_EQ(entries.size(), 24u);
  EXPECT_EQ(entries[21].manifest.id, "v-normal");
  EXPECT_FALSE(entries[21].is_pc_variant);
  EXPECT_EQ(entries[22].manifest.id, "v");
  EXPECT_EQ(entries[23].manifest.id, "v-desk");
  EXPECT_TRUE(entries[23].is_pc_variant);

  ThemeEntry desk = catalog.Resolve("V-DESK");
  EXPECT_TRUE(desk.is_pc_variant);
  EXPECT_FALSE(desk.is_built_in);
  EXPECT_EQ(desk.root, catalog.Resolve("v").root);
  EXPECT_EQ(desk.manifest.license, "MIT");
  EXPECT_FALSE(desk.manifest.appearance->normal);
  EXPECT_EQ(desk.manifest.appearance->pc->pc_padding, 12);
  Theme t = Theme::Resolve("v-desk");
  EXPECT_EQ(t.Name(), "v-desk");
  EXPECT_EQ(t.Background(), "#123");

  ThemeEntry macos_pc = catalog.Resolve("macos-pc");
  EXPECT_TRUE(macos_pc.is_pc_variant);
  EXPECT_EQ(macos_pc.root, "theme/built-in/chrome/macos");
  EXPECT_FALSE(macos_pc.manifest.appearance->normal);
  ExpectError<InvalidOperationError>([&] { catalog.Resolve("nope"); },
                                     "Theme not found: 'nope'.");
}

TEST_F(ThemeCatalogTest, ABrokenIncludeChainMetBeforeAVariantFailsTheSearch) {
  Install("a", Manifest("a", Includes("\"gone\"")));
  ThemeCatalog catalog;
  // Built-in variants are found before the broken installed theme is met.
  EXPECT_EQ(*catalog.Resolve("windows-pc").manifest.id, "windows-pc");
  ExpectError<InvalidOperationError>([&] { catalog.Resolve("unknown-variant"); },
                                     "Theme not found: 'gone'.");
}

TEST_F(ThemeCatalogTest, BackgroundValues) {
  Install("img", Manifest("img", R"("appearance": {"pc": {"id": "img-pc",
      "background": ["pics/desk.webp", "#000"]}})"));
  WriteFile(Themes() / "img" / "pics" / "desk.webp", "RIFF");
  ThemeCatalog catalog;
  ThemeEntry installed = catalog.Resolve("img");
  ThemeEntry builtin = catalog.Resolve("macos");
  const std::string kResource = "theme/built-in/chrome/macos/window.svg";
  std::string svg_bytes(FindResource(BuiltInThemeResources(), kResource)->data);
  struct Case {
    const ThemeEntry* entry;
    std::string value;
    std::string expected;
  };
  const std::vector<Case> kCases = {
      {&installed, "pics/desk.webp", (Themes() / "img" / "pics" / "desk.webp").string()},
      {&installed, "./pics/../pics/x.png", (Themes() / "img" / "pics" / "x.png").string()},
      {&installed, "#1e1e1e", "#1e1e1e"},
      {&installed, "DATA:image/png;base64,AA==", "DATA:image/png;base64,AA=="},
      {&installed, "https://example.com/a.png", "https://example.com/a.png"},
      {&installed, "noextension", "noextension"},
      {&builtin, "window.svg", "data:image/svg+xml;base64," + base64::Encode(svg_bytes)},
      {&builtin, "./WINDOW.SVG", "data:image/svg+xml;base64," + base64::Encode(svg_bytes)},
      {&builtin, "#abc", "#abc"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(catalog.ResolveBackgroundValue(*c.entry, c.value), c.expected) << c.value;
  ExpectError<InvalidDataError>([&] { catalog.ResolveBackgroundValue(builtin, "./x.webp"); },
                                "Theme asset not found: ./x.webp");
  EXPECT_FALSE(catalog.ResolveBackground(builtin, std::nullopt).has_value());
  EXPECT_EQ(catalog.ResolveBackground(installed, std::vector<std::string>{"#1", "a"}),
            (std::vector<std::string>{"#1", "a"}));
}

TEST_F(ThemeCatalogTest, MimeTypesOfBuiltInImages) {
  // MIME types are only visible through a built-in image; every built-in
  // file is text, so the ".svg" entry shows the mapping and the others fail
  // on lookup with the value as written.
  ThemeCatalog catalog;
  ThemeEntry builtin = catalog.Resolve("windows");
  EXPECT_TRUE(catalog.ResolveBackgroundValue(builtin, "window.svg")
                  .starts_with("data:image/svg+xml;base64,"));
  ExpectError<InvalidDataError>([&] { catalog.ResolveBackgroundValue(builtin, "a\\b.JPG"); },
                                "Theme asset not found: a\\b.JPG");
}

TEST_F(ThemeCatalogTest, InstalledChromeTemplates) {
  Install("c", Manifest("c", R"("appearance": {"normal": {"id": "c", "window": "frame/chrome.json"}})"));
  WriteFile(Themes() / "c" / "frame" / "chrome.json",
            R"({"svgTemplate": "win.svg", "desktopSvgTemplate": "  "})");
  WriteFile(Themes() / "c" / "frame" / "win.svg", "\xEF\xBB\xBF<g x=\"{winX}\"/>");
  ThemeCatalog catalog;
  ThemeEntry c = catalog.Resolve("c");
  std::optional<ChromeDefinition> chrome = catalog.ResolveChrome(c, "frame/chrome.json");
  ASSERT_TRUE(chrome);
  EXPECT_EQ(chrome->svg_template, "<g x=\"{winX}\"/>");
  EXPECT_EQ(chrome->desktop_svg_template, "  ");
  EXPECT_FALSE(catalog.ResolveChrome(c, "None").has_value());

  struct Case {
    const char* svg_template;
    const char* error;
  };
  const Case kCases[] = {
      {"<svg/>", "Chrome svgTemplate must be an SVG asset path."},
      {"../win.svg", "Chrome asset escapes theme root: ../win.svg"},
      {"sub/..x.svg", "Chrome asset escapes theme root: sub/..x.svg"},
      {"/etc/hostname", "Chrome asset escapes theme root: /etc/hostname"},
  };
  for (const Case& k : kCases) {
    WriteFile(Themes() / "c" / "frame" / "chrome.json",
              std::string(R"({"svgTemplate": ")") + k.svg_template + "\"}");
    ExpectError<InvalidDataError>([&] { catalog.ResolveChrome(c, "frame/chrome.json"); },
                                  k.error);
    WriteFile(Themes() / "c" / "frame" / "chrome.json",
              std::string(R"({"desktopSvgTemplate": ")") + k.svg_template + "\"}");
    ExpectError<InvalidDataError>([&] { catalog.ResolveChrome(c, "frame/chrome.json"); },
                                  k.error);
  }
  WriteFile(Themes() / "c" / "frame" / "chrome.json", "null");
  ExpectError<InvalidOperationError>([&] { catalog.ResolveChrome(c, "frame/chrome.json"); },
                                     "Failed to parse chrome definition.");
}

TEST_F(ThemeCatalogTest, BuiltInChromeAssetErrorsShowTheValue) {
  ThemeCatalog catalog;
  ThemeEntry dark = catalog.Resolve("dark");
  ExpectError<InvalidDataError>([&] { catalog.ResolveChrome(dark, "chrome.json"); },
                                "Theme asset not found: chrome.json");
}

TEST_F(ThemeCatalogTest, ResolveMany) {
  Install("only-fg", Manifest("only-fg", R"("$include": ["solarized-dark"])"));
  Theme dark = Theme::Resolve("dark");
  struct Case {
    std::vector<std::string> names;
    std::string name, background;
  };
  const std::vector<Case> kCases = {
      {{}, "dark", "#1e1e1e"},
      {{"dark"}, "dark", "#1e1e1e"},
      {{"macos", "dracula"}, "dracula", "#282a36"},
      {{"dracula", "macos"}, "dracula", "#282a36"},
      {{"DRACULA"}, "DRACULA", "#282a36"},
      {{"nord", "cyberpunk-pc", "none"}, "cyberpunk-pc", "#090b1a"},
      {{"only-fg"}, "only-fg", "#002b36"},
  };
  for (const Case& c : kCases) {
    Theme t = Theme::ResolveMany(c.names);
    EXPECT_EQ(t.Name(), c.name);
    EXPECT_EQ(t.Background(), c.background);
    EXPECT_EQ(t.AnsiPalette().size(), 16u);
  }
  EXPECT_EQ(Theme::ResolveMany({}).AnsiPalette(), dark.AnsiPalette());
  ExpectError<InvalidOperationError>([] { Theme::ResolveMany({"dracula", "x"}); },
                                     "Theme not found: 'x'.");
  ExpectError<InvalidOperationError>([] { Theme::Resolve("macos-pc"); },
                                     "Theme 'macos-pc' does not define terminal colors.");
}

}  // namespace
}  // namespace scrivette
