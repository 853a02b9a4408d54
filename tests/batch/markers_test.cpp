// Capture markers: what a document declares, and every error tied to its
// line. Documents are written as they appear in real docs trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/markdown.h"

namespace scrivette::batch {
namespace {

// Feeds documents to the marker parser and compares the jobs and errors it returns. The table
// decides what is a marker, where its command comes from and which message a mistake gives; there
// a job is reduced to its line and command. Single tests then look at the remaining fields of a
// job, its defaults and its numbering. The last ones call the parser's helpers directly, for
// option words, output paths, alt text and code fences, with the edge values that would be hard to
// reach through a whole document.
struct ExpectedJob {
  int line;
  std::string capture;
};

struct ParseCase {
  const char* name;
  std::string text;
  std::vector<ExpectedJob> jobs;
  std::vector<BatchParseError> errors;
};

class ParseCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCases, FindsTheDeclaredJobsAndErrors) {
  const ParseCase& c = GetParam();
  BatchParseResult result = BatchMarkdown::Parse(c.text);
  // Jobs and expectations are both turned into pairs, which compare and print without further
  // code. The vectors must agree in length and order too.
  std::vector<std::pair<int, std::string>> jobs;
  for (const BatchParsedJob& job : result.jobs) jobs.emplace_back(job.marker_line, job.capture);
  std::vector<std::pair<int, std::string>> want;
  for (const ExpectedJob& job : c.jobs) want.emplace_back(job.line, job.capture);
  EXPECT_EQ(jobs, want);
  // Errors are compared whole, line and message, so a changed wording fails its case.
  EXPECT_EQ(result.errors, c.errors);
}

// Shared by the cases where the fence above cannot supply the command: one has a paragraph in
// between, the other is not in a shell language.
const std::string kNoCommand =
    "no command found: add `-- <command>`, a YAML capture value, or place the marker immediately after a shell code "
    "block.";

INSTANTIATE_TEST_SUITE_P(
    Documents, ParseCases,
    ::testing::Values(
        ParseCase{"CommentWithInlineCommand", "# Title\n\n<!-- scv:: -- ls -la -->\n", {{3, "ls -la"}}, {}},
        ParseCase{"NoSpaceAfterPrefix", "<!--scv::-- echo hi-->", {{1, "echo hi"}}, {}},
        ParseCase{"MdxLongPrefix", "{/* scrivette:: -- echo hi */}", {{1, "echo hi"}}, {}},
        ParseCase{"UpperCasePrefixIsNoMarker", "<!-- SCV:: -- echo hi -->", {}, {}},
        ParseCase{"MdxEndsAtStarSlashBrace", "{/* scv:: -- echo a*/b */ }", {{1, "echo a*/b"}}, {}},
        ParseCase{"MarkerInFenceIsAnExample", "```md\n<!-- scv:: -- rm -rf x -->\n```\n", {}, {}},
        ParseCase{"MarkerInInlineCodeIsAnExample", "Write `<!-- scv:: -- ls -->` above.\n", {}, {}},
        ParseCase{"MarkerInPreIsAnExample", "<pre>\n<!-- scv:: -- ls -->\n</pre>\n", {}, {}},
        ParseCase{"YamlBody", "<!-- scv::\nsetup: mkdir demo\ncapture: ls demo\n-->\n", {{1, "ls demo"}}, {}},
        ParseCase{"OptionsOnSecondLineAreABody", "<!-- scv::\n-w 80 -- ls\n-->", {},
                  {{1, "marker YAML must be a mapping."}}},
        ParseCase{"UnknownKey", "<!-- scv::\nrun: ls\n-->", {}, {{1, "unknown marker YAML key 'run'."}}},
        ParseCase{"DuplicateKey", "<!-- scv::\nsetup: a\nsetup: b\ncapture: c\n-->", {},
                  {{1, "duplicate marker YAML key 'setup'."}}},
        ParseCase{"SequenceValue", "<!-- scv::\nsetup: [a, b]\ncapture: c\n-->", {},
                  {{1, "marker YAML 'setup' must be a string."}}},
        ParseCase{"MappingKey", "<!-- scv::\n? [a]\n: b\n-->", {}, {{1, "marker YAML keys must be strings."}}},
        ParseCase{"InlineAndYamlCapture", "<!-- scv:: -- ls\ncapture: ls\n-->", {},
                  {{1, "capture is specified both after '--' and in the YAML body."}}},
        ParseCase{"InlineWithEmptyYamlCapture", "<!-- scv:: -- ls\ncapture:\n-->", {{1, "ls"}}, {}},
        ParseCase{"ShellFenceAbove", "```bash\necho from fence   \n```\n\n<!-- scv:: -->\n", {{5, "echo from fence"}}, {}},
        ParseCase{"ParagraphBetweenFenceAndMarker", "```bash\necho x\n```\ntext\n<!-- scv:: -->\n", {},
                  {{5, kNoCommand}}},
        ParseCase{"NonShellFenceAbove", "```python\nprint(1)\n```\n<!-- scv:: -->\n", {}, {{4, kNoCommand}}},
        ParseCase{"EmptyShellFence", "```sh\n```\n<!-- scv:: -->\n", {}, {{3, "capture command is empty."}}},
        ParseCase{"NamedCode", "```text scv-id=build\nmake all\n```\n\n<!-- scv:: -- {code:build} -->\n",
                  {{5, "make all"}}, {}},
        ParseCase{"NamedCodeAfterMarkerDoesNotCount",
                  "<!-- scv:: -- {code:late} -->\n```text scv-id=late\nx\n```\n", {},
                  {{1, "placeholder '{code:late}' has no preceding code block with scv-id=late."}}},
        ParseCase{"BarePlaceholder", "<!-- scv:: -- echo {code} -->", {},
                  {{1, "unsupported code placeholder '{code}'; use '{code:<scv-id>}'."}}},
        ParseCase{"DigitPlaceholder", "<!-- scv:: -- echo {code:1a} -->", {},
                  {{1, "unsupported code placeholder '{code:1a}'; use '{code:<scv-id>}'."}}},
        ParseCase{"DuplicateFenceIdsWithoutMarkers",
                  "```sh scv-id=a\nx\n```\n```sh scv-id=a\ny\n```\n```sh scv-id=A\nz\n```\n", {},
                  {{4, "duplicate scv-id 'a' (first declared on line 1)."}}},
        ParseCase{"UnterminatedQuote", "<!-- scv:: --header 'two words -- ls -->", {},
                  {{1, "unterminated quote in marker options."}}},
        ParseCase{"SideEffectOption", "<!-- scv:: --json -- ls -->", {},
                  {{1, "unsupported marker option '--json': this capture side effect is not implemented by batch "
                       "markdown."}}},
        ParseCase{"StrayWord", "<!-- scv:: extra -- ls -->", {},
                  {{1, "unsupported marker option or argument 'extra'."}}},
        ParseCase{"OutputLeavesDirectory", "<!-- scv:: -o ../x.svg -- ls -->", {},
                  {{1, "-o must stay inside the output directory (got '../x.svg')."}}},
        ParseCase{"SecondMarkerOnAFailedLineIsSilent", "<!-- scv:: --json -- a --><!-- scv:: -- b -->", {},
                  {{1, "unsupported marker option '--json': this capture side effect is not implemented by batch "
                       "markdown."}}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(Markers, JobCarriesItsOptionsAndPlace) {
  std::string text =
      "Intro\n\n  <!-- scv:: -w 80 -h 20 -c --window macos --timeout 5 -v -o shots/x.svg -- ls -->\n"
      "\n![old](<shots/a b.svg> \"title\")\n";
  BatchParseResult result = BatchMarkdown::Parse(text);
  ASSERT_EQ(result.jobs.size(), 1u);
  const BatchParsedJob& job = result.jobs[0];
  // Counted from 1, not from 0.
  EXPECT_EQ(job.index, 1);
  EXPECT_EQ(job.marker_line, 3);
  // The offset of the marker itself, not of its line, which begins two blanks earlier.
  EXPECT_EQ(job.marker_start, text.find("<!--"));
  // One past the closing sign, so start and end form a half-open range.
  EXPECT_EQ(job.marker_end, text.find("-->") + 3);
  EXPECT_EQ(job.kind, BatchMarkerKind::kHtml);
  EXPECT_EQ(job.width, 80);
  EXPECT_EQ(job.height, 20);
  EXPECT_TRUE(job.with_command);
  EXPECT_EQ(job.window, "macos");
  // Tells a window the marker asked for from the default, which would otherwise be only a value in
  // the same field.
  EXPECT_TRUE(job.window_explicit);
  EXPECT_TRUE(job.video);
  EXPECT_EQ(job.timeout, 5.0);
  EXPECT_EQ(job.output_relative, "shots/x.svg");
  // The target of the image below the marker, without angle brackets and title, although a blank
  // line lies between.
  EXPECT_EQ(job.existing_link_target, "shots/a b.svg");
  EXPECT_EQ(job.alt, "ls");
  EXPECT_TRUE(job.capture_options.mask_auto) << "automatic masking is on unless the marker says otherwise";
}

TEST(Markers, DefaultsWhenTheMarkerGivesNoOptions) {
  // The YAML block value ends in a line break of its own, "echo a\necho b\n", and the parser has
  // to remove that last one while it keeps the one in the middle.
  BatchParseResult result = BatchMarkdown::Parse("{/* scv::\ncapture: |\n  echo a\n  echo b\nteardown: rm -f x\n*/}");
  ASSERT_EQ(result.jobs.size(), 1u) << (result.errors.empty() ? "" : result.errors[0].message);
  const BatchParsedJob& job = result.jobs[0];
  EXPECT_EQ(job.kind, BatchMarkerKind::kMdx);
  EXPECT_EQ(job.capture, "echo a\necho b") << "trailing line breaks of a value are removed";
  EXPECT_EQ(job.teardown, "rm -f x");
  EXPECT_TRUE(job.setup.empty());
  EXPECT_FALSE(job.width.has_value());
  EXPECT_EQ(job.window, "none");
  EXPECT_FALSE(job.video);
  // Without -o the output name is left to be chosen automatically.
  EXPECT_TRUE(job.OutputAuto());
  EXPECT_FALSE(job.existing_link_target.has_value());
}

TEST(Markers, MaskAutoGivenExplicitlyIsKept) {
  // Switches off a setting that is on by default, so an explicit false must not be taken for a
  // missing value.
  BatchParseResult result = BatchMarkdown::Parse("<!-- scv:: --mask-auto false -- ls -->");
  ASSERT_EQ(result.jobs.size(), 1u) << (result.errors.empty() ? "" : result.errors[0].message);
  EXPECT_FALSE(result.jobs[0].capture_options.mask_auto);
}

TEST(Markers, IndexCountsMarkersThatFailed) {
  BatchParseResult result = BatchMarkdown::Parse("<!-- scv:: --json -- a -->\n<!-- scv:: -- b -->\n");
  ASSERT_EQ(result.jobs.size(), 1u);
  EXPECT_EQ(result.jobs[0].index, 2);
  EXPECT_EQ(result.jobs[0].marker_line, 2);
}

TEST(Markers, MalformedYamlNamesTheReaderProblemOnOneLine) {
  BatchParseResult result = BatchMarkdown::Parse("<!-- scv::\ncapture: 'a\n-->");
  ASSERT_EQ(result.errors.size(), 1u);
  // Only the prefix is fixed, because the rest is the YAML reader's own wording. An error is
  // printed as one line, so line breaks in that wording must be gone.
  EXPECT_TRUE(result.errors[0].message.starts_with("invalid marker YAML: ")) << result.errors[0].message;
  EXPECT_EQ(result.errors[0].message.find('\n'), std::string::npos);
}

TEST(Markers, CarriageReturnLineFeedsInTheBody) {
  BatchParseResult result = BatchMarkdown::Parse("<!-- scv::\r\nsetup: touch a\r\ncapture: ls\r\n-->\r\n");
  ASSERT_EQ(result.jobs.size(), 1u);
  // The value must not end in the carriage return of its line, which would otherwise become part
  // of the shell command.
  EXPECT_EQ(result.jobs[0].setup, "touch a");
  EXPECT_EQ(result.jobs[0].capture, "ls");
}

struct TokenCase {
  std::string text;
  bool ok;
  std::vector<std::string> tokens;
};

TEST(Markers, Tokenize) {
  // Quotes may begin in the middle of a word and are joined to what surrounds them, so a'b'c is
  // one token. An empty pair still gives a token, an empty one. A backslash escapes nothing: it
  // stays, and the blank after it separates. The ideographic space U+3000 separates like a plain
  // blank.
  const std::vector<TokenCase> cases = {
      {"-w 80  --theme dark", true, {"-w", "80", "--theme", "dark"}},
      {"--header \"two words\"", true, {"--header", "two words"}},
      {"--header=\"two words\"", true, {"--header=two words"}},
      {"''", true, {""}},
      {"a'b'c", true, {"abc"}},
      {"\"it's\"", true, {"it's"}},
      {"a\\ b", true, {"a\\", "b"}},
      {"a\u3000b", true, {"a", "b"}},
      {"'open", false, {}},
  };
  for (const TokenCase& c : cases) {
    std::vector<std::string> tokens;
    EXPECT_EQ(BatchMarkdown::Tokenize(c.text, &tokens), c.ok) << c.text;
    // After a failure the tokens are not looked at, so a case with an open quote promises nothing
    // about them.
    if (c.ok) {
      EXPECT_EQ(tokens, c.tokens) << c.text;
    }
  }
}

TEST(Markers, ValidateOutputRelative) {
  struct Case {
    std::string raw;
    std::string result;  // normalized path, or the error
    bool ok;
  };
  // Only a leading "./" is dropped; an inner one stays. Backslashes become slashes, but messages
  // quote the value as it was given. A ".." is refused even where the path would end up inside, as
  // in a/../b.svg, and so is an empty segment. A drive such as "C:\" is reported as not relative,
  // while a colon elsewhere gets the "stay inside" message.
  const std::vector<Case> cases = {
      {"./shots/a.svg", "shots/a.svg", true},
      {"shots\\b.png", "shots/b.png", true},
      {"./a/./b.svg", "a/./b.svg", true},
      {"  ", "-o value must not be empty.", false},
      {"/abs.svg", "-o must be relative to the output directory (got '/abs.svg').", false},
      {"~/a.svg", "-o must be relative to the output directory (got '~/a.svg').", false},
      {"C:\\a.svg", "-o must be relative to the output directory (got 'C:\\a.svg').", false},
      {"a/../b.svg", "-o must stay inside the output directory (got 'a/../b.svg').", false},
      {"a//b.svg", "-o must stay inside the output directory (got 'a//b.svg').", false},
      {"a:b.svg", "-o must stay inside the output directory (got 'a:b.svg').", false},
      {"shots/name", "-o must include a file extension (got 'shots/name').", false},
  };
  for (const Case& c : cases) {
    std::string normalized;
    std::string error;
    bool ok = BatchMarkdown::TryValidateOutputRelative(c.raw, &normalized, &error);
    EXPECT_EQ(ok, c.ok) << c.raw;
    // The result field holds the path for a good value and the message for a bad one, so ok
    // selects which output is compared.
    EXPECT_EQ(ok ? normalized : error, c.result) << c.raw;
  }
}

TEST(Markers, AltTextIsTheFirstLineWithinEightyUnits) {
  // Blank lines are skipped and the first line with text is trimmed, carriage return included. A
  // closing bracket becomes a parenthesis, since it could end the alt text early, and the bar
  // becomes a slash.
  EXPECT_EQ(BatchMarkdown::FirstLine("\n  \n  ls [a]|b  \r\nsecond"), "ls [a)/b");
  // Text of nothing but blanks has no first line to offer, so a fixed word stands in.
  EXPECT_EQ(BatchMarkdown::FirstLine(" \n\t"), "scrivette");
  EXPECT_EQ(BatchMarkdown::FirstLine(std::string(100, 'x')), std::string(80, 'x'));
  // A character of two UTF-16 units at the limit is left out whole.
  std::string emoji_at_limit = std::string(79, 'a') + "\xF0\x9F\x98\x80" + "tail";
  // 79 letters and the emoji's two units make 81, one over the limit. Cutting at 80 would split
  // the character, so 79 remain.
  EXPECT_EQ(BatchMarkdown::FirstLine(emoji_at_limit), std::string(79, 'a'));
  std::string accents = std::string(78, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9";
  // The limit counts UTF-16 units and not bytes: each accented letter is two bytes but one unit.
  // 78 and 2 make 80, and the third is cut, which leaves 82 bytes.
  EXPECT_EQ(BatchMarkdown::FirstLine(accents), std::string(78, 'a') + "\xC3\xA9\xC3\xA9");
}

TEST(Markers, CodeFencesKnowTheirLanguageIdAndContent) {
  std::string text = "text\n```Bash scv-id=setup-1 title=x\r\nmkdir a\r\n\r\n```\r\n~~~\nunclosed\n";
  std::vector<CodeFence> fences = BatchMarkdown::FindCodeFences(text);
  ASSERT_EQ(fences.size(), 2u);
  // The language is put in lower case, so "Bash" counts as a shell language too.
  EXPECT_EQ(fences[0].language, "bash");
  EXPECT_EQ(fences[0].id, "setup-1");
  // Content leaves out the fence lines and loses its trailing line breaks, here the blank CR LF
  // line before the closing fence.
  EXPECT_EQ(fences[0].content, "mkdir a");
  EXPECT_EQ(fences[0].line, 2);
  // The first line with its line break takes 5 bytes, so the fence starts at 5.
  EXPECT_EQ(fences[0].start, 5u);
  // The range takes in the closing fence line with its line break and so ends where the next fence
  // begins.
  EXPECT_EQ(fences[0].end, text.find("~~~"));
  EXPECT_EQ(fences[1].content, "unclosed");
  EXPECT_EQ(fences[1].end, text.size()) << "an unclosed fence ends with the text";
}

}  // namespace
}  // namespace scrivette::batch
