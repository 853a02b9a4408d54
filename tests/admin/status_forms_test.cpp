/*
 * Checks the three written forms of one status report: compact JSON, a text table and Markdown.
 * SampleReport supplies fixed values, and each test changes its own copy where it needs another
 * case. Whole outputs are compared, so order, spacing and line ends count as part of the format.
 * The commit time is not fixed: the expected text takes it from the build through the same
 * functions, so it holds for any build.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "admin/build_info.h"
#include "admin/status_report.h"

namespace scrivette::admin {
namespace {

// Writes long runs of blanks as a number, which keeps the column widths in the expected text
// countable.
std::string Sp(size_t n) { return std::string(n, ' '); }

// Mixes the cases that the writers must tell apart: tools that work, tools that fail with and
// without a known path, and absent values next to empty ones. It returns a new object each time,
// so changes in one test do not reach another.
StatusReport SampleReport() {
  StatusReport r;
  r.application = {"0.1.0.0+abc", std::nullopt, true, "standalone"};
  r.platform = {"Linux 6.1", "X64", "GCC 12.2.0"};
  // Not available and yet with a version and a source, so a writer cannot take the presence of a
  // version as a sign that the tool works.
  r.renderers.rastrel = {false, "unknown", std::nullopt, "bundled", "Native library failed to load or initialize."};
  r.renderers.rsvg_convert = {true, "rsvg-convert version 2.54.5", "/usr/bin/rsvg-convert", std::nullopt,
                              std::nullopt};
  r.renderers.ffmpeg = StatusTool::Unavailable("ffmpeg was not found.", std::nullopt);
  // The words after the version number are there to be cut in the table forms; JSON keeps them.
  r.optional_features.git = {true, "git version 2.39.2 Copyright x", "/usr/bin/git", std::nullopt, std::nullopt};
  r.optional_features.tmux = StatusTool::Unavailable("tmux exited with code 1.", "/usr/bin/tmux");
  r.themes = {18, 0, "/home/u/.local/share/scrivette/themes", std::nullopt};
  r.terminal.ansi_color = {true, std::nullopt};
  // FORCE_COLOR is set but empty while NO_COLOR is not set at all. JSON must show the first as ""
  // and the second as null.
  r.terminal.environment = {{"TERM", "xterm"}, {"COLORTERM", std::nullopt}, {"FORCE_COLOR", ""},
                            {"NO_COLOR", std::nullopt}, {"CI", std::nullopt}, {"TF_BUILD", std::nullopt}};
  // With these inputs svg and png are available, png through rsvg-convert, and the four formats
  // that go through ffmpeg are not. That gives both kinds of row in every output.
  r.output_formats = GetOutputFormats(false, true, false, std::nullopt, false);
  return r;
}

TEST(StatusForms, JsonIsOneCompactLineWithEveryMember) {
  EXPECT_EQ(
      StatusReportJson(SampleReport()),
      R"({"application":{"version":"0.1.0.0\u002Babc","executablePath":null,"nativeAot":true,)"
      R"("installChannel":"standalone"},"platform":{"operatingSystem":"Linux 6.1","architecture":"X64",)"
      R"("framework":"GCC 12.2.0"},"renderers":{"rastrel":{"available":false,"version":"unknown","path":null,)"
      R"("source":"bundled","error":"Native library failed to load or initialize."},"rsvgConvert":)"
      R"({"available":true,"version":"rsvg-convert version 2.54.5","path":"/usr/bin/rsvg-convert",)"
      R"("source":null,"error":null},"ffmpeg":{"available":false,"version":null,"path":null,"source":null,)"
      R"("error":"ffmpeg was not found."}},"optionalFeatures":{"git":{"available":true,)"
      R"("version":"git version 2.39.2 Copyright x","path":"/usr/bin/git","source":null,"error":null},)"
      R"("tmux":{"available":false,"version":null,"path":"/usr/bin/tmux","source":null,)"
      R"("error":"tmux exited with code 1."}},"themes":{"builtIn":18,"installed":0,)"
      R"("directory":"/home/u/.local/share/scrivette/themes","error":null},"terminal":{"ansiColor":)"
      R"({"available":true,"reason":null},"environment":{"TERM":"xterm","COLORTERM":null,"FORCE_COLOR":"",)"
      R"("NO_COLOR":null,"CI":null,"TF_BUILD":null}},"outputFormats":[)"
      R"({"name":"svg","available":true,"extensions":".svg","converter":"native","codec":null,"reason":null},)"
      R"({"name":"png","available":true,"extensions":".png","converter":"rsvg-convert","codec":null,"reason":null},)"
      R"({"name":"jpg","available":false,"extensions":".jpg, .jpeg","converter":"ffmpeg","codec":"mjpeg",)"
      R"("reason":"png-\u003Ejpg conversion is not available"},)"
      R"({"name":"gif","available":false,"extensions":".gif","converter":"ffmpeg","codec":"gif",)"
      R"("reason":"png-\u003Egif conversion is not available"},)"
      R"({"name":"mp4","available":false,"extensions":".mp4","converter":"ffmpeg","codec":null,)"
      R"("reason":"png-\u003Emp4 conversion is not available"},)"
      R"({"name":"webm","available":false,"extensions":".webm","converter":"ffmpeg","codec":"vp9",)"
      R"("reason":"png-\u003Ewebm conversion is not available"}]})");
}

TEST(StatusForms, TextTableLines) {
  std::ostringstream out;
  WriteStatusReport(SampleReport(), out, false);
  // Labels fill 16 characters, and the status and tool columns 12 and 24. A git row therefore has
  // "available" with 3 blanks, then "git" with 21, and the version starts after 52 characters. A
  // failed tool leaves the tool column blank even if its path is known, as for tmux, hence 11 + 25
  // = 36. Format rows use a column of 27: "unavailable(.jpg, .jpeg)" is 24 long and gets 3 blanks.
  // The blanks after "available" in the ANSI row are that same padding with no reason behind it.
  const std::string expected =
      "Version         0.1.0.0+abc\n"
      "  Commit at     " + FormatUtc(CommitTime()) + " UTC\n"
      "Platform        Linux 6.1 / X64\n"
      "Executable      (unknown)\n"
      "  Channel       standalone\n"
      "Framework       GCC 12.2.0 (native code)\n"
      "\n"
      "Rendering\n"
      "  rastrel       unavailable" + Sp(25) + "Native library failed to load or initialize.\n"
      "  rsvg-convert  available   rsvg-convert" + Sp(12) + "rsvg-convert version 2.54.5\n"
      "  ffmpeg        unavailable" + Sp(25) + "ffmpeg was not found.\n"
      "\n"
      "Optional features\n"
      "  git           available   git" + Sp(21) + "git version 2.39.2\n"
      "  tmux          unavailable" + Sp(25) + "tmux exited with code 1.\n"
      "\n"
      "Themes\n"
      "  themes        available   18 built-in, 0 installed\n"
      "\n"
      "Terminal\n"
      "  ANSI color    available   \n"
      "\n"
      "Support output formats\n"
      "  svg           available(.svg)" + Sp(12) + "native\n"
      "  png           available(.png)" + Sp(12) + "rsvg-convert\n"
      "  jpg           unavailable(.jpg, .jpeg)   png->jpg conversion is not available\n"
      "  gif           unavailable(.gif)" + Sp(10) + "png->gif conversion is not available\n"
      "  mp4           unavailable(.mp4)" + Sp(10) + "png->mp4 conversion is not available\n"
      "  webm          unavailable(.webm)" + Sp(9) + "png->webm conversion is not available\n";
  EXPECT_EQ(out.str(), expected);
}

TEST(StatusForms, ColoursWrapOnlyTheStatusPart) {
  StatusReport report = SampleReport();
  // An error makes the themes row unavailable and takes the place of the two counts.
  report.themes = {0, 0, "/t", "Disk on fire."};
  report.terminal.ansi_color = {false, "NO_COLOR is set."};
  std::ostringstream out;
  WriteStatusReport(report, out, true);
  const std::string text = out.str();
  // The colour starts at the status word and ends before the line break, so the label stays plain
  // and the colour cannot run into the next row. Green (32) marks available and grey (90)
  // unavailable; the padding lies inside the coloured part, so the columns line up as without
  // colour.
  EXPECT_NE(text.find("\n  rsvg-convert  \x1b[32mavailable   rsvg-convert" + Sp(12) +
                      "rsvg-convert version 2.54.5\x1b[0m\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  themes        \x1b[90munavailable Disk on fire.\x1b[0m\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  ANSI color    \x1b[90munavailable NO_COLOR is set.\x1b[0m\n"), std::string::npos);
  EXPECT_NE(text.find("\n  svg           \x1b[32mavailable(.svg)" + Sp(12) + "native\x1b[0m\n"), std::string::npos);
  // The first escape code after "Version" must be the one of the rastrel row, the first tool
  // listed. An earlier one would give a smaller position and fail the comparison.
  EXPECT_EQ(text.find("\x1b", text.find("Version")), text.find("\x1b[90munavailable" + Sp(25)))
      << "the lines before the tools carry no colour";
  // With the last flag off the text comes back unchanged, even for an available item.
  EXPECT_EQ(ColorizeStatus("x", true, false), "x");
}

TEST(StatusForms, MarkdownTables) {
  StatusReport report = SampleReport();
  // A bar would end the table cell early, so it must come out with a backslash.
  report.application.executable_path = "/opt/a|b/scrivette";
  // A row has to stay on one line, so the line break in the error is expected as a blank.
  report.themes = {0, 0, "/t|x", "line one\nline two"};
  report.terminal.ansi_color = {false, "Standard output is redirected."};
  std::ostringstream out;
  WriteStatusMarkdown(report, out);
  // The application row keeps its full path, while tool rows show just the file name, and nothing
  // at all for a failed tool such as tmux. Absent values become empty cells, so each row keeps the
  // number of columns in its heading. The colons in the themes table align the two counts to the
  // right.
  const std::string expected =
      "## scrivette status\n"
      "\n"
      "### Application\n"
      "| Property | Value |\n"
      "| --- | --- |\n"
      "| Version | 0.1.0.0+abc |\n"
      "| Commit at | " + FormatUtc(CommitTime()) + " UTC |\n"
      "| Executable | /opt/a\\|b/scrivette |\n"
      "| Channel | standalone |\n"
      "| Platform | Linux 6.1 / X64 |\n"
      "| Framework | GCC 12.2.0 |\n"
      "\n"
      "### Rendering\n"
      "| Tool | Status | Version | Path | Error |\n"
      "| --- | --- | --- | --- | --- |\n"
      "| rastrel | unavailable | unknown |  | Native library failed to load or initialize. |\n"
      "| rsvg-convert | available | rsvg-convert version 2.54.5 | rsvg-convert |  |\n"
      "| ffmpeg | unavailable |  |  | ffmpeg was not found. |\n"
      "\n"
      "### Optional features\n"
      "| Tool | Status | Version | Path | Error |\n"
      "| --- | --- | --- | --- | --- |\n"
      "| git | available | git version 2.39.2 | git |  |\n"
      "| tmux | unavailable |  |  | tmux exited with code 1. |\n"
      "\n"
      "### Themes\n"
      "| Status | Built-in | Installed | Directory | Error |\n"
      "| --- | ---: | ---: | --- | --- |\n"
      "| unavailable | 0 | 0 | /t\\|x | line one line two |\n"
      "\n"
      "### Terminal\n"
      "| Feature | Status | Reason |\n"
      "| --- | --- | --- |\n"
      "| ANSI color | unavailable | Standard output is redirected. |\n"
      "\n"
      "### Supported output formats\n"
      "| Format | Status | Extensions | Converter | Codec | Reason |\n"
      "| --- | --- | --- | --- | --- | --- |\n"
      "| svg | available | .svg | native |  |  |\n"
      "| png | available | .png | rsvg-convert |  |  |\n"
      "| jpg | unavailable | .jpg, .jpeg | ffmpeg | mjpeg | png->jpg conversion is not available |\n"
      "| gif | unavailable | .gif | ffmpeg | gif | png->gif conversion is not available |\n"
      "| mp4 | unavailable | .mp4 | ffmpeg |  | png->mp4 conversion is not available |\n"
      "| webm | unavailable | .webm | ffmpeg | vp9 | png->webm conversion is not available |\n";
  EXPECT_EQ(out.str(), expected);
}

TEST(StatusForms, EscapeMarkdown) {
  // Two characters are changed: a bar gets a backslash and a line feed becomes a blank. A carriage
  // return stays, so "cr\r\nlf" turns into "cr\r lf", and a backslash that is already in the text
  // is not doubled.
  const std::pair<const char*, const char*> cases[] = {
      {"a|b", "a\\|b"}, {"one\ntwo", "one two"}, {"cr\r\nlf", "cr\r lf"}, {"||", "\\|\\|"}, {"", ""},
      {"plain \\ text", "plain \\ text"}};
  for (const auto& [in, expected] : cases) EXPECT_EQ(EscapeMarkdown(in), expected) << in;
}

}  // namespace
}  // namespace scrivette::admin
