// Which stretches of a document are code: a marker written there is an
// example, not a marker. Each case places "@@" and says whether it is code.
#include <gtest/gtest.h>

#include <string>

#include "batch/code_ranges.h"

namespace scrivette::batch {
namespace {

// Checks which byte ranges of a Markdown text count as code. The table feeds one parameterized
// test, which finds the probe in a text, computes the ranges and asks whether the probe's offset
// lies in one of them. It then repeats this on a copy with CR LF line breaks, so a case covers
// both forms. The single tests after the table pin exact offsets, which a yes-or-no case cannot
// show.
struct Case {
  const char* name;
  std::string text;
  bool inside;
};

class CodeRangeCases : public ::testing::TestWithParam<Case> {};

TEST_P(CodeRangeCases, MarksTheProbeAsExpected) {
  const Case& c = GetParam();
  size_t probe = c.text.find("@@");
  // A case without the probe would pass npos on as an offset, so the test stops here.
  ASSERT_NE(probe, std::string::npos);
  std::vector<TextRange> ranges = MarkdownCodeContext::FindExcludedRanges(c.text);
  EXPECT_EQ(MarkdownCodeContext::IsInside(ranges, probe), c.inside) << c.text;
  // Same answer with CR LF line breaks.
  std::string crlf;
  for (char ch : c.text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  // Each added carriage return shifts the text behind it, so the ranges and the probe's offset are
  // both taken from the new string. A probe right after a three-backtick line moves from 4 to 5.
  std::vector<TextRange> crlf_ranges = MarkdownCodeContext::FindExcludedRanges(crlf);
  EXPECT_EQ(MarkdownCodeContext::IsInside(crlf_ranges, crlf.find("@@")), c.inside) << "CR LF form";
}

// The name becomes part of the test's name, so it must be unique here and hold only letters,
// digits and underscores. In SpanSkipsOverFence the lone backtick inside the fence does not close
// the span; the one after the probe does.
INSTANTIATE_TEST_SUITE_P(
    Documents, CodeRangeCases,
    ::testing::Values(
        Case{"Prose", "Text @@ here.\n", false},
        Case{"BacktickFence", "```sh\n@@\n```\nafter\n", true},
        Case{"AfterClosedFence", "```\ncode\n```\n@@\n", false},
        Case{"TildeFence", "~~~~\n@@\n~~~~\n", true},
        Case{"FourBackticksNotClosedByThree", "````\n```\n@@\n````\n", true},
        Case{"ShorterTildesDoNotClose", "~~~~\n~~~\n@@\n", true},
        Case{"UnclosedFenceRunsToEnd", "```\ncode\n\n@@", true},
        Case{"FenceInBlockQuote", "> ```\n> @@\n> ```\n", true},
        Case{"QuotedFenceNotClosedAtDepthZero", "> ```\n> a\n```\n@@\n", true},
        Case{"BacktickInfoWithBacktickOpensNothing", "``` a`b\n@@\n", false},
        Case{"FourSpaces", "    @@\n", true},
        Case{"OneTab", "\t@@\n", true},
        Case{"ThreeSpaces", "   @@\n", false},
        Case{"IndentedInsideListItem", "- item\n\n    @@\n", true},
        Case{"FrontMatterFenceOpensNothing", "---\n```\n---\n@@\n", false},
        Case{"UnclosedFrontMatterHasNoBlocks", "---\n    @@\n", false},
        Case{"PreElement", "<pre>\n@@\n</pre>\n", true},
        Case{"AfterPreElement", "<pre>x</pre>\n@@\n", false},
        Case{"UpperCasePreWithAttributes", "<PRE class=\"x\">\n@@\n</PRE>\n", true},
        Case{"PreWithoutClosingTag", "<pre>\ntext\n\n@@\n", true},
        Case{"SelfClosingPreOpensNothing", "<pre/>\n@@\n", false},
        Case{"LongerTagNameOpensNothing", "<preview>\n@@\n</preview>\n", false},
        Case{"CodeElement", "Use <code>@@</code> here.\n", true},
        Case{"InlineSpan", "Use `@@` here.\n", true},
        Case{"DoubleBacktickSpanHoldsSingle", "Use `` a ` @@ `` here.\n", true},
        Case{"UnmatchedBacktick", "Use ` here @@.\n", false},
        Case{"SpanAcrossLines", "Use `a\n\n@@` here.\n", true},
        Case{"SpanSkipsOverFence", "a `x\n```\n`\n```\n@@ `\n", true},
        Case{"AfterSpan", "Use `x` @@\n", false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(CodeRanges, TouchingRangesComeBackMerged) {
  // Two indented lines and the span right after them touch one another.
  std::vector<TextRange> ranges = MarkdownCodeContext::FindExcludedRanges("    a\n    b\n`c`");
  ASSERT_EQ(ranges.size(), 1u);
  // The end is exclusive: two indented lines of 6 bytes each give 12, and the span's 3 bytes give
  // 15.
  EXPECT_EQ(ranges[0], (TextRange{0, 15}));
}

TEST(CodeRanges, RangesCoverTheirCarriageReturns) {
  std::vector<TextRange> ranges = MarkdownCodeContext::FindExcludedRanges("```\r\nx\r\n```\r\nafter");
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0], (TextRange{0, 13}));
}

TEST(CodeRanges, EmptyTextHasNoRanges) { EXPECT_TRUE(MarkdownCodeContext::FindExcludedRanges("").empty()); }

}  // namespace
}  // namespace scrivette::batch
