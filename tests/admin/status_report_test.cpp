/*
 * Checks the parts of the status report one at a time: probing external tools, shortening their
 * versions and paths for display, listing output formats, deciding on colour and counting themes.
 * The probe tests write small shell scripts through FakeTools and run them by full path, so no
 * real tool is needed. The display, format and colour tests pass plain values and compare plain
 * results, while the theme test changes a temporary directory between calls. Error texts are
 * compared word for word, and a missing value is kept apart from an empty one.
 */
#include "admin/status_report.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "admin/fake_tools.h"
#include "theme/test_util.h"

namespace scrivette::admin {
namespace {

namespace fs = std::filesystem;

TEST(StatusProbe, ResultsOfARunTool) {
  test::FakeTools tools;
  struct Case {
    std::string body;
    StatusTool expected;
  };
  const std::string path = (tools.bin() / "tool").string();
  // The version is the first line with text, trimmed, of standard output with standard error
  // joined directly after it, which is why "out-no-newline" and "err" run together. A silent tool
  // that exits with 0 is still available, just without a version. A nonzero code makes it
  // unavailable even if it printed a version, but its path is kept.
  const Case cases[] = {
      {"echo 'tool 1.2 Copyright (c) 2024 Someone'; echo second", StatusTool::Available("tool 1.2 Copyright (c) 2024 Someone", path)},
      {"printf '\\r\\n\\n  tool 3  \\r\\nnext'", StatusTool::Available("tool 3", path)},
      {"echo 'from stderr' >&2", StatusTool::Available("from stderr", path)},
      {"printf 'out-no-newline'; echo err >&2", StatusTool::Available("out-no-newlineerr", path)},
      {"exit 0", StatusTool::Available(std::nullopt, path)},
      {"echo 'tool 9'; exit 1", StatusTool::Unavailable("tool exited with code 1.", path)},
      {"exit 3", StatusTool::Unavailable("tool exited with code 3.", path)},
  };
  for (const Case& c : cases) {
    // Each round replaces the script at the same path, so one expected path serves every case.
    tools.Add("tool", c.body);
    EXPECT_EQ(ProbeTool("tool", path, "--version"), c.expected) << c.body;
  }
  tools.Add("args", "echo \"$# $1\"");
  // The script prints its argument count and first argument, so "1 -V" shows that the version
  // switch arrives as exactly one argument.
  EXPECT_EQ(ProbeTool("args", (tools.bin() / "args").string(), "-V").version, "1 -V");
}

TEST(StatusProbe, MissingToolsAreNotFoundAndNothingRunsFromTheCurrentDirectory) {
  test::FakeTools tools;
  // The fake ffmpeg creates this file when it runs, so its absence at the end shows that none of
  // the relative names started it.
  const fs::path marker = tools.root() / "ran";
  tools.Add("ffmpeg", "touch '" + marker.string() + "'; echo ffmpeg 1");
  const fs::path old = fs::current_path();
  // From here "ffmpeg" and "./ffmpeg" would reach the fake script if relative names were accepted.
  // The current directory belongs to the whole process, so it has to be put back for later tests.
  fs::current_path(tools.bin());
  const std::string names[] = {"", "  ", "ffmpeg", "./ffmpeg", "bin/../ffmpeg"};
  for (const std::string& name : names) {
    EXPECT_EQ(ProbeTool("ffmpeg", name, "-version"), StatusTool::Unavailable("ffmpeg was not found.", std::nullopt))
        << name;
  }
  // A full path to nothing gets the same answer as a blank name. The message uses the display name
  // from the first argument, and the path is dropped.
  EXPECT_EQ(ProbeTool("git", (tools.root() / "absent").string(), "--version"),
            StatusTool::Unavailable("git was not found.", std::nullopt));
  fs::current_path(old);
  EXPECT_FALSE(fs::exists(marker));

  // A file that exists but cannot be started keeps its path.
  std::ofstream(tools.bin() / "plain") << "not a program";
  // The stream created the file without execute permission and closed it at the end of its
  // statement. Only the presence of an error text is required here, not its wording.
  StatusTool plain = ProbeTool("plain", (tools.bin() / "plain").string(), "-V");
  EXPECT_FALSE(plain.available);
  EXPECT_EQ(plain.path, (tools.bin() / "plain").string());
  EXPECT_TRUE(plain.error.has_value());
}

TEST(StatusProbe, FirstOutputLine) {
  EXPECT_EQ(FirstOutputLine("", ""), std::nullopt);
  EXPECT_EQ(FirstOutputLine("\n\r\n", "\n"), std::nullopt);
  // The empty first line is skipped and the chosen line is trimmed, giving "a b". The second text
  // is used when the first has no line to offer.
  EXPECT_EQ(FirstOutputLine("\n a b \nc", ""), "a b");
  EXPECT_EQ(FirstOutputLine("", "e1\ne2"), "e1");
  // A line of blanks is not empty before trimming.
  EXPECT_EQ(FirstOutputLine("   \nnext", ""), "");
}

TEST(StatusDisplay, ToolVersionLosesTheNoticeOfRights) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"ffmpeg version 6.0 Copyright (c) 2000-2023 the FFmpeg developers", "ffmpeg version 6.0"},
      {"tool 2 COPYRIGHT 2020", "tool 2"},
      {"tool 3 (c) 2021", "tool 3"},
      {"tool 4 (C) 2021", "tool 4 (C) 2021"},
      {"git version 2.39.2", "git version 2.39.2"},
      {"Copyright only", ""},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(FormatStatusToolVersion(in), expected) << in.value_or("none");
}

TEST(StatusDisplay, ToolPathIsRelativeToAnAssetDirectoryOrItsFileName) {
  const std::vector<std::string> dirs = {"/opt/app/bin", "/opt/other/"};
  // A directory matches ignoring case, with or without its final slash, but only at a path
  // separator: "/opt/app/binary/tool" falls back to its file name. Dots are resolved first, so
  // "/opt/app/bin/../elsewhere/tool" lies outside "/opt/app/bin".
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "(bundled)"},
      {"", "(bundled)"},
      {"  ", "(bundled)"},
      {"/opt/app/bin/ffmpeg/ffmpeg", "./ffmpeg/ffmpeg"},
      {"/OPT/App/bin/rsvg-convert", "./rsvg-convert"},
      {"/opt/other/x/y", "./x/y"},
      {"/opt/app/bin", "bin"},
      {"/opt/app/binary/tool", "tool"},
      {"/opt/app/bin/../elsewhere/tool", "tool"},
      {"/usr/bin/git", "git"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(FormatStatusToolPath(in, dirs), expected) << in.value_or("none");
}

TEST(StatusDisplay, FfmpegSource) {
  const std::vector<std::string> dirs = {"/opt/app"};
  // A missing path counts as PATH here, whereas FormatStatusToolPath shows it as "(bundled)".
  // Lying somewhere below an asset directory is not enough either: the directory itself and its
  // ffmpeg folder qualify, its tools folder does not.
  EXPECT_EQ(GetFfmpegSource(std::nullopt, dirs), "PATH");
  EXPECT_EQ(GetFfmpegSource("/opt/app/ffmpeg/ffmpeg", dirs), "bundled");
  EXPECT_EQ(GetFfmpegSource("/opt/app/ffmpeg", dirs), "bundled");
  EXPECT_EQ(GetFfmpegSource("/OPT/APP/ffmpeg", dirs), "bundled");
  EXPECT_EQ(GetFfmpegSource("/opt/app/tools/ffmpeg", dirs), "PATH");
  EXPECT_EQ(GetFfmpegSource("/usr/bin/ffmpeg", dirs), "PATH");
}

TEST(StatusFormats, AvailabilityConvertersAndReasons) {
  using F = StatusOutputFormat;
  const std::optional<std::string> none;
  // rastrel, rsvg-convert found, ffmpeg decodes SVG, mp4 codec, ffmpeg available
  auto all = GetOutputFormats(true, true, true, "h.264", true);
  // The order matters as well as the content, because the checks below pick formats by index: 1 is
  // png, 4 is mp4, and 2 to 5 are those made by ffmpeg.
  EXPECT_EQ(all, (std::vector<F>{{"svg", true, ".svg", "native", none, none},
                                 {"png", true, ".png", "rastrel", none, none},
                                 {"jpg", true, ".jpg, .jpeg", "ffmpeg", "mjpeg", none},
                                 {"gif", true, ".gif", "ffmpeg", "gif", none},
                                 {"mp4", true, ".mp4", "ffmpeg", "h.264", none},
                                 {"webm", true, ".webm", "ffmpeg", "vp9", none}}));
  // Without rastrel, ffmpeg is preferred for png when it can decode SVG, even though rsvg-convert
  // was found; otherwise rsvg-convert does the work.
  EXPECT_EQ(GetOutputFormats(false, true, true, "mpeg4", true)[1].converter, "ffmpeg");
  EXPECT_EQ(GetOutputFormats(false, true, false, "mpeg4", true)[1].converter, "rsvg-convert");

  // Only mp4 takes its codec from the argument, so a missing codec leaves jpg, gif and webm
  // available.
  auto no_codec = GetOutputFormats(false, true, false, none, true);
  EXPECT_FALSE(no_codec[4].available);
  EXPECT_EQ(no_codec[4].reason, "ffmpeg mp4 codec is not available");
  EXPECT_TRUE(no_codec[2].available && no_codec[3].available && no_codec[5].available);

  auto no_ffmpeg = GetOutputFormats(true, false, false, none, false);
  for (size_t i = 2; i < 6; ++i) {
    EXPECT_FALSE(no_ffmpeg[i].available);
    EXPECT_EQ(no_ffmpeg[i].reason, "png->" + no_ffmpeg[i].name + " conversion is not available");
  }

  // Now ffmpeg is present but nothing can make the png it would start from. Only png states a
  // reason; the formats after it are unavailable without one.
  auto nothing = GetOutputFormats(false, false, false, none, true);
  EXPECT_EQ(nothing[1], (F{"png", false, ".png", none, none, "svg->png conversion is not available"}));
  for (size_t i = 2; i < 6; ++i) {
    EXPECT_FALSE(nothing[i].available);
    EXPECT_EQ(nothing[i].reason, none) << nothing[i].name;
  }
  EXPECT_TRUE(nothing[0].available);
}

TEST(StatusTerminal, AnsiColourRules) {
  struct Case {
    bool machine;
    bool redirected;
    const char* no_color;
    const char* term;
    StatusAvailability expected;
  };
  // A set NO_COLOR wins even in machine mode, and an empty one counts as not set. Otherwise
  // machine mode turns colour on whatever the redirection or TERM. Outside it, redirection and a
  // dumb TERM turn colour off with a reason, a missing TERM without one.
  const Case cases[] = {
      {false, true, nullptr, "xterm", {false, "Standard output is redirected."}},
      {true, true, nullptr, "xterm", {true, std::nullopt}},
      {true, true, "1", "xterm", {false, "NO_COLOR is set."}},
      {false, false, "", "xterm", {true, std::nullopt}},
      {false, false, nullptr, "dumb", {false, "TERM is dumb."}},
      {true, false, nullptr, "DUMB", {true, std::nullopt}},
      {false, false, nullptr, nullptr, {false, std::nullopt}},
      {true, false, nullptr, nullptr, {true, std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetAnsiColorStatus(c.machine, c.redirected, c.no_color, c.term), c.expected)
        << c.machine << c.redirected << (c.no_color ? c.no_color : "-") << (c.term ? c.term : "-");
  }
}

TEST(StatusThemesCount, CountsEntriesAndReportsABrokenCatalog) {
  testing::TempDir home;
  const fs::path themes = home.path() / "themes";
  StatusThemes built_in_only = GetThemeStatus(themes.string());
  EXPECT_EQ(built_in_only.built_in, 21);  // 18 themes and their variant entries
  EXPECT_EQ(built_in_only.installed, 0);
  EXPECT_EQ(built_in_only.directory, themes.string());
  EXPECT_EQ(built_in_only.error, std::nullopt);

  // A theme whose normal variant has another id, and a pc variant: three
  // entries.
  testing::WriteFile(themes / "duo" / "theme.json",
                     testing::Manifest("duo", testing::Terminal("#fff", "#000") +
                                                  R"(, "appearance": {"normal": {"id": "duo-normal"},)"
                                                  R"( "pc": {"id": "duo-pc"}})"));
  StatusThemes with_variants = GetThemeStatus(themes.string());
  EXPECT_EQ(with_variants.installed, 3);
  EXPECT_EQ(with_variants.built_in, built_in_only.built_in);

  // The text is valid JSON but no manifest. One broken theme clears both counts, the built-in one
  // included, and the error holds the path of the file at fault.
  testing::WriteFile(themes / "duo" / "theme.json", "null");
  StatusThemes broken = GetThemeStatus(themes.string());
  EXPECT_EQ(broken.built_in, 0);
  EXPECT_EQ(broken.installed, 0);
  EXPECT_EQ(broken.directory, themes.string());
  EXPECT_EQ(broken.error, (themes / "duo" / "theme.json").string());
}

}  // namespace
}  // namespace scrivette::admin
