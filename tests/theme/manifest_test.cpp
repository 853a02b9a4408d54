#include "theme/manifest.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json_writer.h"
#include "theme/test_util.h"

namespace scrivette {
namespace {

using testing::Manifest;
using testing::Palette;
using testing::TempDir;
using testing::Terminal;
using testing::WriteFile;

ThemeManifest Read(std::string_view json) {
  std::optional<ThemeManifest> m = ReadThemeManifest(json);
  EXPECT_TRUE(m.has_value());
  return m.value_or(ThemeManifest{});
}

TEST(ThemeManifestReader, ReadsEveryMemberWithExactNames) {
  ThemeManifest m = Read(R"({
    "schemaVersion": 1, "id": "x", "name": "X", "version": "2", "description": "d",
    "author": "a", "license": "MIT", "preview": "p.png",
    "terminal": {"foreground": "#111111", "background": "#222222",
                 "ansiPalette": ["#0", "#1"]},
    "appearance": {
      "normal": {"id": "x", "window": "chrome.json", "margin": 0, "font": "Mono"},
      "pc": {"id": "x-pc", "background": ["#1", "a.png"], "pcPadding": 30,
             "padding": 2.5, "opacity": 0.5, "fontSize": 14}},
    "$include": ["dark", {"id": "base", "source": "o/r"}],
    "Name": "ignored: other letter case", "unknown": {"deep": [1, 2]}
  })");
  EXPECT_EQ(m.schema_version, 1);
  EXPECT_EQ(m.name, "X");
  EXPECT_EQ(m.license, "MIT");
  EXPECT_EQ(m.preview, "p.png");
  ASSERT_TRUE(m.terminal);
  EXPECT_EQ(m.terminal->background, "#222222");
  EXPECT_EQ(m.terminal->ansi_palette, (std::vector<std::string>{"#0", "#1"}));
  ASSERT_TRUE(m.appearance && m.appearance->normal && m.appearance->pc);
  // A zero margin is a value, not an absent member.
  EXPECT_EQ(m.appearance->normal->margin, 0.0);
  EXPECT_FALSE(m.appearance->normal->padding.has_value());
  EXPECT_EQ(m.appearance->normal->font, "Mono");
  EXPECT_EQ(m.appearance->pc->pc_padding, 30.0);
  EXPECT_EQ(m.appearance->pc->font_size, 14.0);
  EXPECT_EQ(m.appearance->pc->background,
            (std::vector<std::string>{"#1", "a.png"}));
  ASSERT_TRUE(m.includes);
  EXPECT_EQ(*m.includes, (std::vector<ThemeInclude>{
                             {"dark", std::nullopt}, {"base", "o/r"}}));
}

TEST(ThemeManifestReader, NullDocumentYieldsNothingAndNullMembersStayEmpty) {
  EXPECT_FALSE(ReadThemeManifest("null").has_value());
  ThemeManifest m = Read("\xEF\xBB\xBF{\"id\": null, \"terminal\": null, \"$include\": null}");
  EXPECT_EQ(m.schema_version, 0);
  EXPECT_FALSE(m.id || m.terminal || m.includes);
}

TEST(ThemeManifestReader, RefusesWhatStrictJsonRefuses) {
  const char* kCases[] = {
      "{\"id\": \"x\",}",                      // trailing comma
      "{\"id\": \"x\" /* note */}",            // comment
      "// note\n{}",                           // line comment
      "{\"schemaVersion\": \"1\"}",            // number as string
      "{\"schemaVersion\": 1.5}",              // not an integer
      "{\"schemaVersion\": 4294967297}",       // not 32-bit
      "{\"id\": 5}",                           // string expected
      "{\"terminal\": []}",                    // object expected
      "{\"terminal\": {\"ansiPalette\": [\"#0\", null]}}",  // null slot
      "{\"appearance\": {\"pc\": {\"background\": \"#1\"}}}",
      "{\"appearance\": {\"pc\": {\"background\": [\"#1\", null]}}}",
      "{\"appearance\": {\"normal\": {\"margin\": \"3\"}}}",
      "[]",
  };
  for (const char* json : kCases)
    EXPECT_THROW(ReadThemeManifest(json), JsonError) << json;
}

TEST(ThemeManifestReader, IncludeEntries) {
  struct Case {
    const char* includes;
    const char* error;  // nullptr: reads
  };
  const Case kCases[] = {
      {R"(["a", {"source": "s", "id": "b", "x": {"y": [1]}}])", nullptr},
      {R"([{"id": "a", "id": "b"}])", nullptr},  // a repeated member overwrites
      {R"([{"source": "o/r"}])", "$include object entries require id."},
      {R"([{"id": "  "}])", "$include object entries require id."},
      {R"([{"id": null}])", "$include object entries require id."},
      {R"([3])", "$include entries must be strings or objects."},
      {R"([true])", "$include entries must be strings or objects."},
      {R"([["a"]])", "$include entries must be strings or objects."},
      {R"([null])", "$include entries must be strings or objects."},
      {R"("dark")", "The JSON value at '$include' must be an array."},
      {R"([{"id": 1}])", "The JSON value at '$include.id' must be a string."},
  };
  for (const Case& c : kCases) {
    std::string json = std::string("{\"$include\": ") + c.includes + "}";
    if (!c.error) {
      EXPECT_NO_THROW(ReadThemeManifest(json)) << json;
      continue;
    }
    try {
      ReadThemeManifest(json);
      ADD_FAILURE() << "no error for " << json;
    } catch (const JsonError& e) {
      EXPECT_STREQ(e.what(), c.error) << json;
    }
  }
  EXPECT_EQ(ThemeIncludeConverter::Read(R"({"id": "a", "id": "b"})"),
            (ThemeInclude{"b", std::nullopt}));
  EXPECT_EQ(ThemeIncludeConverter::Read(R"("dark")"),
            (ThemeInclude{"dark", std::nullopt}));
}

TEST(ThemeIncludeConverter, WritesBareIdsAndObjectsWithSources) {
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  ThemeIncludeConverter::Write(w, {"a", std::nullopt});
  ThemeIncludeConverter::Write(w, {"b", "o/r@v1"});
  ThemeIncludeConverter::Write(w, {std::nullopt, std::nullopt});
  w.EndArray();
  EXPECT_EQ(out, R"(["a",{"id":"b","source":"o/r@v1"},null])");
}

struct ValidatorCase {
  std::string label;
  std::string json;
  std::string error;  // empty: valid
  bool installed = false;
};

std::string Variant(std::string_view slot, std::string_view body) {
  return "\"appearance\": {\"" + std::string(slot) + "\": {" + std::string(body) + "}}";
}

TEST(ThemeManifestValidator, RulesInOrderWithTheirMessages) {
  const std::string kTerminal = Terminal("#fff", "#000");
  const std::vector<ValidatorCase> kCases = {
      {"complete", Manifest("x", kTerminal), ""},
      {"no schema", R"({"id": "x", "name": "X"})", "theme.json schemaVersion must be 1."},
      {"schema 2", R"({"schemaVersion": 2, "id": "x", "name": "X"})",
       "theme.json schemaVersion must be 1."},
      {"id with space", Manifest("my theme"), ""},
      {"id dots inside, upper case, non-ASCII", Manifest("A.b-\xC3\xA9"), ""},
      {"id slash", Manifest("a/b"), "theme.json id must be a safe non-empty identifier."},
      {"id backslash", Manifest("a\\\\b"), "theme.json id must be a safe non-empty identifier."},
      {"id colon", Manifest("c:x"), "theme.json id must be a safe non-empty identifier."},
      {"id dot", Manifest("."), "theme.json id must be a safe non-empty identifier."},
      {"id dot dot", Manifest(".."), "theme.json id must be a safe non-empty identifier."},
      {"id spaces", Manifest("   "), "theme.json id must be a safe non-empty identifier."},
      {"no id", R"({"schemaVersion": 1, "name": "X"})",
       "theme.json id must be a safe non-empty identifier."},
      {"blank name", R"({"schemaVersion": 1, "id": "x", "name": " "})",
       "theme.json name is required."},
      {"normal without id", Manifest("x", Variant("normal", "\"window\": \"none\"")),
       "appearance.normal.id must be a safe non-empty identifier."},
      {"pc unsafe id", Manifest("x", Variant("pc", "\"id\": \"..\"")),
       "appearance.pc.id must be a safe non-empty identifier."},
      {"terminal without background, bad palette",
       Manifest("x", R"("terminal": {"foreground": "#fff", "ansiPalette": []})"),
       "terminal requires foreground and background."},
      {"terminal 15 colours",
       Manifest("x", R"("terminal": {"foreground": "#f", "background": "#0", "ansiPalette": )" +
                         Palette("#1", 15) + "}"),
       "terminal.ansiPalette must contain exactly 16 colors."},
      {"terminal 17 colours",
       Manifest("x", R"("terminal": {"foreground": "#f", "background": "#0", "ansiPalette": )" +
                         Palette("#1", 17) + "}"),
       "terminal.ansiPalette must contain exactly 16 colors."},
      {"terminal without palette",
       Manifest("x", R"("terminal": {"foreground": "#f", "background": "#0"})"),
       "terminal.ansiPalette must contain exactly 16 colors."},
      {"pc three backgrounds",
       Manifest("x", Variant("pc", R"("id": "p", "background": ["#1", "#2", "#3"])")),
       "appearance.background may contain at most two values."},
      {"built-in files never checked",
       Manifest("x", R"("preview": "../p.png", )" +
                         Variant("normal", R"("id": "x", "window": "/etc/passwd",
                                  "background": ["missing.png"])")),
       ""},
      {"installed: window names are no files",
       Manifest("x", Variant("normal", R"("id": "x", "window": "MACOS")")), "", true},
      {"installed: window in a subfolder exists",
       Manifest("x", Variant("normal", R"("id": "x", "window": "sub/chrome.json")")), "", true},
      {"installed: window missing",
       Manifest("x", Variant("normal", R"("id": "x", "window": "sub/other.json")")),
       "Theme asset not found: sub/other.json", true},
      {"installed: window escapes",
       Manifest("x", Variant("pc", R"("id": "p", "window": "../y/sub/chrome.json")")),
       "Theme asset escapes theme root: ../y/sub/chrome.json", true},
      {"installed: absolute window escapes",
       Manifest("x", Variant("pc", R"("id": "p", "window": "/etc/hostname")")),
       "Theme asset escapes theme root: /etc/hostname", true},
      {"installed: preview missing", Manifest("x", R"("preview": "p.png")"),
       "Theme asset not found: p.png", true},
      {"installed: preview is the folder itself", Manifest("x", R"("preview": ".")"),
       "Theme asset not found: .", true},
      {"installed: colours and URLs are no files",
       Manifest("x", Variant("normal", R"("id": "x",
                "background": ["#1e1e1e", "HTTPS://example.com/a.png"])")), "", true},
      {"installed: background without extension",
       Manifest("x", Variant("normal", R"("id": "x", "background": ["plain"])")), "", true},
      {"installed: background image exists",
       Manifest("x", Variant("pc", R"("id": "p", "background": ["img/bg.webp"])")), "", true},
      {"installed: background image missing",
       Manifest("x", Variant("pc", R"("id": "p", "background": ["#1", "img/no.webp"])")),
       "Theme asset not found: img/no.webp", true},
      {"installed: linked asset is not taken",
       Manifest("x", R"("preview": "link.png")"), "Theme asset not found: link.png", true},
  };
  TempDir dir;
  std::filesystem::path folder = dir / "x";
  WriteFile(folder / "sub" / "chrome.json", "{}");
  WriteFile(folder / "img" / "bg.webp", "RIFF");
  WriteFile(dir / "outside.png", "png");
  std::filesystem::create_symlink(dir / "outside.png", folder / "link.png");
  for (const ValidatorCase& c : kCases) {
    SCOPED_TRACE(c.label);
    ThemeManifest m = Read(c.json);
    try {
      ThemeManifestValidator::Validate(m, folder, c.installed);
      EXPECT_EQ(c.error, "");
    } catch (const InvalidDataError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(ThemeManifestValidator, AssetCheckComparesTheFolderExactly) {
  TempDir dir;
  // A sibling folder whose name starts with the theme folder's name is
  // outside the theme.
  WriteFile(dir / "theme2" / "a.png", "x");
  WriteFile(dir / "Theme" / "b.png", "x");
  std::filesystem::create_directories(dir / "theme");
  EXPECT_THROW(ThemeManifestValidator::CheckAsset("../theme2/a.png", dir / "theme"),
               InvalidDataError);
  EXPECT_THROW(ThemeManifestValidator::CheckAsset("../Theme/b.png", dir / "theme"),
               InvalidDataError);
  EXPECT_NO_THROW(ThemeManifestValidator::CheckAsset("./../theme2/a.png", dir / "theme2"));
  EXPECT_NO_THROW(ThemeManifestValidator::CheckAsset(" ", dir / "theme"));
}

TEST(HasFileExtension, LooksAfterTheLastSeparator) {
  EXPECT_TRUE(HasFileExtension("a.png"));
  EXPECT_TRUE(HasFileExtension("dir.d/a.b"));
  EXPECT_FALSE(HasFileExtension("dir.d/a"));
  EXPECT_FALSE(HasFileExtension("dir.d\\a"));
  EXPECT_FALSE(HasFileExtension("a."));
  EXPECT_FALSE(HasFileExtension(""));
}

}  // namespace
}  // namespace scrivette
