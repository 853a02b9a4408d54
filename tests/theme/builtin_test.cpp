// The built-in themes checked against their published colour and chrome
// tables, written out here independently of the resource files.
#include <gtest/gtest.h>

#include <sstream>

#include "common/errors.h"
#include "common/text.h"
#include "theme/catalog.h"
#include "theme/test_util.h"
#include "theme/theme.h"

namespace scrivette {
namespace {

// Rows are keyed by the declaring theme, not by variant. A theme without a row here is one that
// defines no terminal colours.
struct PaletteRow {
  const char* id;
  const char* foreground;
  const char* background;
  const char* palette;  // 16 colours separated by spaces
};

// Each palette is two adjacent literals that the compiler joins. The space that ends the first one
// is needed: without it the eighth and ninth colours would run together and Split would return 15
// entries. Order counts, since the list is compared with AnsiPalette() position by position.
const PaletteRow kPalettes[] = {
    {"cyberpunk", "#d8f9ff", "#090b1a",
     "#090b1a #ff3c9e #55f7bd #f6e05e #55b8ff #d56dff #4deeff #d8f9ff "
     "#35406d #ff72b8 #8dffd1 #fff59b #8bd2ff #e7a1ff #8df6ff #ffffff"},
    {"dark", "#d4d4d4", "#1e1e1e",
     "#1e1e1e #cd3131 #0dbc79 #e5e510 #2472c8 #bc3fbc #11a8cd #e5e5e5 "
     "#666666 #f14c4c #23d18b #f5f543 #3b8eea #d670d6 #29b8db #ffffff"},
    {"dracula", "#f8f8f2", "#282a36",
     "#21222c #ff5555 #50fa7b #f1fa8c #bd93f9 #ff79c6 #8be9fd #f8f8f2 "
     "#6272a4 #ff6e6e #69ff94 #ffffa5 #d6acff #ff92df #a4ffff #ffffff"},
    {"github-dark", "#c9d1d9", "#0d1117",
     "#484f58 #ff7b72 #3fb950 #d29922 #58a6ff #bc8cff #39c5cf #b1bac4 "
     "#6e7681 #ffa198 #56d364 #e3b341 #79c0ff #d2a8ff #56d4dd #f0f6fc"},
    {"github-light", "#24292f", "#ffffff",
     "#24292f #cf222e #116329 #4d2d00 #0969da #8250df #1b7c83 #57606a "
     "#6e7781 #a40e26 #1a7f37 #633c01 #218bff #a475f9 #3192aa #8c959f"},
    {"gruvbox-dark", "#ebdbb2", "#282828",
     "#282828 #cc241d #98971a #d79921 #458588 #b16286 #689d6a #a89984 "
     "#928374 #fb4934 #b8bb26 #fabd2f #83a598 #d3869b #8ec07c #ebdbb2"},
    {"gruvbox-light", "#3c3836", "#fbf1c7",
     "#fbf1c7 #cc241d #98971a #d79921 #458588 #b16286 #689d6a #7c6f64 "
     "#928374 #9d0006 #79740e #b57614 #076678 #8f3f71 #427b58 #3c3836"},
    {"light", "#1e1e1e", "#ffffff",
     "#000000 #cd3131 #00bc00 #949800 #0451a5 #bc05bc #0598bc #555555 "
     "#666666 #cd3131 #14ce14 #b5ba00 #0451a5 #bc05bc #0598bc #a5a5a5"},
    {"matrix", "#00ff41", "#000000",
     "#000000 #00aa00 #00cc33 #aacc00 #008844 #00aa66 #00cc88 #bbffbb "
     "#004d1a #00ff41 #33ff66 #ccff33 #00bb55 #33ff99 #66ffbb #e6ffe6"},
    {"nord", "#d8dee9", "#101420",
     "#3b4252 #bf616a #a3be8c #ebcb8b #81a1c1 #b48ead #88c0d0 #e5e9f0 "
     "#4c566a #bf616a #a3be8c #ebcb8b #81a1c1 #b48ead #8fbcbb #eceff4"},
    {"one-light", "#383a42", "#fafafa",
     "#383a42 #e45649 #50a14f #c18401 #4078f2 #a626a4 #0184bc #a0a1a7 "
     "#696c77 #e45649 #50a14f #c18401 #4078f2 #a626a4 #0184bc #ffffff"},
    {"solarized-dark", "#839496", "#002b36",
     "#073642 #dc322f #859900 #b58900 #268bd2 #d33682 #2aa198 #eee8d5 "
     "#002b36 #cb4b16 #586e75 #657b83 #839496 #6c71c4 #93a1a1 #fdf6e3"},
    {"solarized-light", "#657b83", "#fdf6e3",
     "#073642 #dc322f #859900 #b58900 #268bd2 #d33682 #2aa198 #eee8d5 "
     "#002b36 #cb4b16 #586e75 #657b83 #839496 #6c71c4 #93a1a1 #fdf6e3"},
    {"tokyo-night", "#c0caf5", "#1a1b26",
     "#15161e #f7768e #9ece6a #e0af68 #7aa2f7 #bb9af7 #7dcfff #a9b1d6 "
     "#414868 #f7768e #9ece6a #e0af68 #7aa2f7 #bb9af7 #7dcfff #c0caf5"},
};

// Reading with >> skips runs of white space, so no empty entries arise and a trailing space does
// no harm. The text must not be null.
std::vector<std::string> Split(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string s; in >> s;) out.push_back(s);
  return out;
}

// Returns a pointer into the static table, or nullptr when the id has no row. The match is
// case-sensitive, so callers pass ids as the table spells them.
const PaletteRow* FindPalette(std::string_view id) {
  for (const PaletteRow& row : kPalettes)
    if (id == row.id) return &row;
  return nullptr;
}

// Every built-in theme and variant: group folder, names, and the variant
// values of the appearance table.
struct BuiltInRow {
  const char* id;        // the id to resolve (theme or variant)
  const char* theme_id;  // the theme that declares it
  // nullptr stands for "palettes/" followed by the id. Variants of one theme share a folder:
  // macos-pc has the root chrome/macos.
  const char* root;
  const char* name;
  const char* description;  // nullptr: none
  // Selects which side of the manifest's appearance is checked: pc when true, normal when false.
  bool pc;
  const char* window;  // nullptr: none
  // An empty value means the manifest must leave the setting out, which is not the same as setting
  // it to 0.
  std::optional<double> pc_padding, margin, padding, opacity;
  // Empty covers both a missing list and an empty one, as the test compares through value_or.
  std::vector<std::string> background;
};

// Builds the table once, on the first call, and returns a reference that stays valid afterwards.
// The order of the rows is itself expected data, compared with the order of the catalog's entries:
// 8 rows written in full, then 13 palette themes, 21 in all.
const std::vector<BuiltInRow>& BuiltIns() {
  static const std::vector<BuiltInRow> kRows = [] {
    std::vector<BuiltInRow> rows = {
        {"macos", "macos", "chrome/macos", "macOS", nullptr, false, "chrome.json", {}, {}, {}, {}, {}},
        {"macos-pc", "macos", "chrome/macos", "macOS", nullptr, true, "chrome.json", 20, {}, {}, {}, {}},
        {"none", "none", "chrome/none", "No chrome", nullptr, false, "none", {}, {}, {}, {}, {}},
        {"transparent", "transparent", "chrome/transparent", "Transparent", nullptr, false,
         "chrome.json", {}, {}, {}, {}, {}},
        {"windows", "windows", "chrome/windows", "Windows", nullptr, false, "chrome.json", {}, {}, {}, {}, {}},
        {"windows-pc", "windows", "chrome/windows", "Windows", nullptr, true, "chrome.json", 20, {}, {}, {}, {}},
        {"cyberpunk", "cyberpunk", "full/cyberpunk", "Cyberpunk HUD",
         "A neon HUD frame with a high-contrast cyberpunk terminal palette.", false, "chrome.json",
         {}, 3, 11, 0.85, {}},
        {"cyberpunk-pc", "cyberpunk", "full/cyberpunk", "Cyberpunk HUD",
         "A neon HUD frame with a high-contrast cyberpunk terminal palette.", true, "chrome.json",
         30, 3, 11, 0.85, {"#09051a", "#17104a"}},
    };
    struct P {
      const char* id;
      const char* name;
      const char* description;
      const char* bg1;
      const char* bg2;
    };
    // These themes differ only in id, name, description and two background colours, so the loop
    // below fills in the rest. Their order here becomes their order in the table.
    const P kPaletteThemes[] = {
        {"dark", "Dark", nullptr, "#1a1d2e", "#252840"},
        {"dracula", "Dracula", "The Dracula terminal palette.", "#21222c", "#44475a"},
        {"github-dark", "GitHub Dark", "A dark terminal palette inspired by GitHub.", "#0d1117", "#161b22"},
        {"github-light", "GitHub Light", "A light terminal palette inspired by GitHub.", "#d0d7de", "#f6f8fa"},
        {"gruvbox-dark", "Gruvbox Dark", "The Gruvbox dark terminal palette.", "#1d2021", "#3c3836"},
        {"gruvbox-light", "Gruvbox Light", "The Gruvbox light terminal palette.", "#ebdbb2", "#fbf1c7"},
        {"light", "Light", nullptr, "#dce5f2", "#f6f8fc"},
        {"matrix", "Matrix", "A high-contrast green-on-black terminal palette.", "#001a08", "#003d14"},
        {"nord", "Nord", "The Nord arctic terminal palette.", "#2e3440", "#3b4252"},
        {"one-light", "One Light", "A clean light terminal palette inspired by One Light.", "#dfe4ea", "#fafafa"},
        {"solarized-dark", "Solarized Dark", "The Solarized dark terminal palette.", "#002b36", "#073642"},
        {"solarized-light", "Solarized Light", "The Solarized light terminal palette.", "#eee8d5", "#fdf6e3"},
        {"tokyo-night", "Tokyo Night", "A dark blue Tokyo Night terminal palette.", "#16161e", "#1f2335"},
    };
    // The id is used twice because such a theme has a single variant named like itself. The null
    // root selects the palettes folder, and the null window means that the variant must name none.
    for (const P& p : kPaletteThemes)
      rows.push_back({p.id, p.id, nullptr, p.name, p.description, false, nullptr, {}, {}, {}, {},
                      {p.bg1, p.bg2}});
    return rows;
  }();
  return kRows;
}

class BuiltInThemes : public ::testing::Test {
 protected:
  // Must be declared before data_home_, which takes its path. Members are built in declaration
  // order and destroyed in reverse, so the directory outlives the object that uses it.
  testing::TempDir home_;
  testing::ScopedDataHome data_home_{home_.path()};
};

TEST_F(BuiltInThemes, EntriesListInTheirFixedOrder) {
  ThemeCatalog catalog;
  std::vector<std::string> ids;
  for (const ThemeEntry& e : catalog.Entries()) {
    // The manifest id is dereferenced unchecked, so every listed entry must have one. Variants are
    // entries of their own: macos and macos-pc both appear.
    ids.push_back(*e.manifest.id);
    EXPECT_TRUE(e.is_built_in);
  }
  std::vector<std::string> expected;
  for (const BuiltInRow& row : BuiltIns()) expected.push_back(row.id);
  EXPECT_EQ(ids, expected);
  // Pins the number itself, so that a theme added to both the catalog and the table still has to
  // be acknowledged here.
  EXPECT_EQ(ids.size(), 21u);
}

TEST_F(BuiltInThemes, EveryIdResolvesToItsTableValues) {
  ThemeCatalog catalog;
  for (const BuiltInRow& row : BuiltIns()) {
    SCOPED_TRACE(row.id);
    // Resolved in upper case but expected back as the table spells it, which shows that lookup
    // ignores case and returns the declared id. For a variant that is its own id, such as
    // macos-pc, not the theme's.
    ThemeEntry e = catalog.Resolve(text::AsciiUpper(row.id));
    const ThemeManifest& m = e.manifest;
    EXPECT_EQ(m.id, row.id);
    EXPECT_EQ(m.name, row.name);
    EXPECT_EQ(m.version, "1.0.0");
    EXPECT_EQ(m.schema_version, 1);
    // The null check has to come before a std::string is made, as constructing one from a null
    // pointer is undefined.
    EXPECT_EQ(m.description, row.description ? std::optional<std::string>(row.description)
                                             : std::nullopt);
    EXPECT_FALSE(m.author || m.license || m.preview || m.includes);
    // For example, nord gives theme/built-in/palettes/nord, and cyberpunk-pc gives
    // theme/built-in/full/cyberpunk.
    std::string root = row.root ? row.root : std::string("palettes/") + row.id;
    EXPECT_EQ(e.root, "theme/built-in/" + root);
    EXPECT_TRUE(e.is_built_in);
    EXPECT_EQ(e.is_pc_variant, row.pc);
    ASSERT_TRUE(m.appearance);
    const std::optional<ThemeVariant>& v = row.pc ? m.appearance->pc : m.appearance->normal;
    const std::optional<ThemeVariant>& other = row.pc ? m.appearance->normal : m.appearance->pc;
    ASSERT_TRUE(v);
    // An entry resolved by a variant id carries only that variant: for macos-pc the normal side
    // must be gone. The string_view makes this a comparison of text; two const char* would be
    // compared by address.
    if (row.id != std::string_view(row.theme_id)) {
      EXPECT_FALSE(other);
    }
    EXPECT_EQ(v->id, row.id);
    EXPECT_EQ(v->window, row.window ? std::optional<std::string>(row.window) : std::nullopt);
    EXPECT_EQ(v->pc_padding, row.pc_padding);
    EXPECT_EQ(v->margin, row.margin);
    EXPECT_EQ(v->padding, row.padding);
    EXPECT_EQ(v->opacity, row.opacity);
    EXPECT_EQ(v->background.value_or(std::vector<std::string>{}), row.background);
    EXPECT_FALSE(v->font || v->font_size);

    // Looked up by the declaring theme, so cyberpunk-pc is checked against the colours of
    // cyberpunk.
    const PaletteRow* colours = FindPalette(row.theme_id);
    if (!colours) {
      EXPECT_FALSE(m.terminal);
      // Six of the rows dress a window without defining colours: the macos, windows, none and
      // transparent ids. The catalog resolves them, but Theme::Resolve must throw and name the id
      // it was given. ADD_FAILURE records the failure without throwing, so the loop goes on to the
      // next row.
      try {
        Theme::Resolve(row.id);
        ADD_FAILURE() << "resolved a theme without colours";
      } catch (const InvalidOperationError& err) {
        EXPECT_EQ(err.what(), "Theme '" + std::string(row.id) +
                                  "' does not define terminal colors.");
      }
      continue;
    }
    Theme theme = Theme::Resolve(row.id);
    // The theme is named after the resolved variant, so cyberpunk-pc keeps its suffix although its
    // colours are shared.
    EXPECT_EQ(theme.Name(), row.id);
    EXPECT_EQ(theme.Foreground(), colours->foreground);
    EXPECT_EQ(theme.Background(), colours->background);
    EXPECT_EQ(theme.AnsiPalette(), Split(colours->palette));
  }
}

TEST_F(BuiltInThemes, DarkIsTheDefaultAndMatchesTheRecord) {
  // An empty name and one of only spaces both fall back to dark, and the name reported is the
  // declared one, whatever the case asked for.
  for (const char* name : {"", "  ", "dark", "DARK"}) {
    Theme t = Theme::Resolve(name);
    EXPECT_EQ(t.Name(), "dark");
    // Theme::Dark() and the resolved theme must agree in every colour. The table test ties the
    // resolved one to the published values, so together they pin both.
    EXPECT_EQ(t.Background(), Theme::Dark().Background());
    EXPECT_EQ(t.Foreground(), Theme::Dark().Foreground());
    EXPECT_EQ(t.AnsiPalette(), Theme::Dark().AnsiPalette());
  }
}

TEST_F(BuiltInThemes, Chromes) {
  ThemeCatalog catalog;
  // The loop varies the window value, not the theme: "none" in either case means no chrome at all,
  // returned as nullopt.
  for (const char* id : {"none", "NONE"}) {
    ThemeEntry e = catalog.Resolve("none");
    EXPECT_FALSE(catalog.ResolveChrome(e, id).has_value());
  }
  std::optional<ChromeDefinition> transparent =
      catalog.ResolveChrome(catalog.Resolve("transparent"), "chrome.json");
  ASSERT_TRUE(transparent);
  EXPECT_EQ(transparent->padding_top + transparent->padding_right +
                transparent->padding_bottom + transparent->padding_left,
            0);
  // Unlike "none", this is a real definition that draws nothing: its template is empty, yet it
  // still sets a shadow offset and a background override.
  EXPECT_EQ(transparent->svg_template, "");
  EXPECT_EQ(transparent->shadow_offset, 6);
  EXPECT_EQ(transparent->theme_background_override, "transparent");

  struct ChromeRow {
    const char* id;
    double top, right, bottom, left, shadow, radius;
    // nullopt requires the chrome to leave the override unset.
    std::optional<std::string> override_bg;
    size_t template_lines;
  };
  // The -pc rows repeat the values of their base, since both variants name the chrome.json of the
  // same folder.
  const ChromeRow kRows[] = {
      {"macos", 28, 1, 1, 1, 0, 9, std::nullopt, 5},
      {"macos-pc", 28, 1, 1, 1, 0, 9, std::nullopt, 5},
      {"windows", 35, 1, 1, 1, 6, 0, "#0c0c0c", 11},
      {"windows-pc", 35, 1, 1, 1, 6, 0, "#0c0c0c", 11},
      {"cyberpunk", 38, 7, 7, 7, 10, 0, "#090b1a", 6},
  };
  for (const ChromeRow& row : kRows) {
    SCOPED_TRACE(row.id);
    ThemeEntry e = catalog.Resolve(row.id);
    // Only the side that matches is_pc_variant may be dereferenced, as a -pc entry has no normal
    // side. The reference points into e, which must stay alive while v is used. Each id listed
    // above has a window, so the dereference below holds.
    const ThemeVariant& v = e.is_pc_variant ? *e.manifest.appearance->pc
                                            : *e.manifest.appearance->normal;
    std::optional<ChromeDefinition> c = catalog.ResolveChrome(e, *v.window);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->padding_top, row.top);
    EXPECT_EQ(c->padding_right, row.right);
    EXPECT_EQ(c->padding_bottom, row.bottom);
    EXPECT_EQ(c->padding_left, row.left);
    EXPECT_EQ(c->shadow_offset, row.shadow);
    EXPECT_EQ(c->client_corner_radius, row.radius);
    EXPECT_EQ(c->theme_background_override, row.override_bg);
    EXPECT_FALSE(c->is_desktop || c->desktop_gradient_from || c->desktop_svg_template);
    // The desktop padding reads 20 even though none of the desktop settings are present.
    EXPECT_EQ(c->desktop_padding, 20);
    // Counts line feeds, so a template's last line counts only if it is ended. The macos template
    // has 5, one for each element in the rendering test below. The cast matches the signed result
    // of std::count.
    EXPECT_EQ(std::count(c->svg_template.begin(), c->svg_template.end(), '\n'),
              static_cast<long>(row.template_lines));
    EXPECT_TRUE(c->svg_template.ends_with("/>\n") ||
                c->svg_template.ends_with("</text>\n"));
  }
}

TEST_F(BuiltInThemes, MacosTemplateRendersItsFrame) {
  ThemeCatalog catalog;
  // The result is dereferenced unchecked; that this chrome exists is asserted by the Chromes test.
  ChromeDefinition c = *catalog.ResolveChrome(catalog.Resolve("macos"), "chrome.json");
  // The outer frame starts at 0.5 and is 99 wide, so its one-unit stroke stays within the 100 by
  // 60 area. The title bar starts at 1 and is 27 high, ending at 28, the chrome's top padding; the
  // circles are centred on half of that, 14, and stand 16 apart. The whole text is compared, line
  // ends included.
  EXPECT_EQ(c.Render(0, 0, 100, 60, 100, 60, "#1e1e1e"),
            "<rect x=\"0.5\" y=\"0.5\" rx=\"10\" ry=\"10\" width=\"99\" height=\"59\" "
            "fill=\"#1f1f1f\" stroke=\"#3a3a3a\"/>\n"
            "<rect x=\"1\" y=\"1\" rx=\"9\" ry=\"9\" width=\"98\" height=\"27\" fill=\"#2c2c2c\"/>\n"
            "<circle cx=\"14\" cy=\"14\" r=\"5\" fill=\"#ff5f57\"/>\n"
            "<circle cx=\"30\" cy=\"14\" r=\"5\" fill=\"#febc2e\"/>\n"
            "<circle cx=\"46\" cy=\"14\" r=\"5\" fill=\"#28c840\"/>\n");
}

TEST_F(BuiltInThemes, WindowsAndCyberpunkTemplatesLeaveNoPlaceholders) {
  ThemeCatalog catalog;
  for (const char* id : {"windows", "cyberpunk"}) {
    ChromeDefinition c = *catalog.ResolveChrome(catalog.Resolve(id), "chrome.json");
    // The numbers fit together as a frame with a margin of 20 on each side: 20 + 554 + 20 = 594
    // and 20 + 300 + 20 = 340.
    std::string svg = c.Render(20, 20, 554, 300, 594, 340, "#0c0c0c");
    // The output must hold no brace at all, so a placeholder that Render did not replace is caught
    // whatever its name.
    EXPECT_EQ(svg.find('{'), std::string::npos) << id;
    EXPECT_EQ(svg.find('}'), std::string::npos) << id;
  }
  ChromeDefinition win = *catalog.ResolveChrome(catalog.Resolve("windows"), "chrome.json");
  // A colour unlike the chrome's own #0c0c0c shows that the fill found below comes from the
  // argument and is not fixed in the template.
  std::string svg = win.Render(0, 0, 200, 100, 200, 100, "#abcdef");
  EXPECT_NE(svg.find("fill=\"#abcdef\""), std::string::npos);  // the active tab
  EXPECT_NE(svg.find("x1=\"80\" y1=\"19.5\" x2=\"90\""), std::string::npos);  // minimise
  ChromeDefinition cp = *catalog.ResolveChrome(catalog.Resolve("cyberpunk"), "chrome.json");
  // Looks at the raw template, before any replacement, so the label has to stand there literally.
  EXPECT_NE(cp.svg_template.find(">SYS://NEON-TERMINAL</text>"), std::string::npos);
}

TEST_F(BuiltInThemes, ResourcesAreLfWithAFinalLineEnd) {
  for (const EmbeddedResource& r : BuiltInThemeResources()) {
    SCOPED_TRACE(std::string(r.name));
    EXPECT_TRUE(r.name.starts_with("theme/built-in/"));
    // Also fails for an empty resource.
    EXPECT_TRUE(r.data.ends_with("\n"));
    // A carriage return would break the exact comparison of the rendered macos frame and the
    // checks on how templates end.
    EXPECT_EQ(r.data.find('\r'), std::string_view::npos);
    // These three bytes are the UTF-8 byte order mark, which would otherwise become part of the
    // content.
    EXPECT_FALSE(r.data.starts_with("\xEF\xBB\xBF"));
  }
  // Pins the count, so a resource file that is dropped or added by accident is noticed even if no
  // other test reads it.
  EXPECT_EQ(BuiltInThemeResources().size(), 25u);
}

}  // namespace
}  // namespace scrivette
