// Image links after the batch run: the image that belongs to a marker is
// pointed at its object, a new image line is inserted where there is none,
// and old links to a job's output are repointed outside code blocks.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "batch/markdown.h"

namespace scrivette::batch {
namespace {

// The document rewritten with one link per parsed job, in job order.
std::string Rewrite(const std::string& text, const std::vector<std::string>& links) {
  // The parsed jobs carry offsets into this very text, so the links have to be applied to the same
  // string and not to an edited copy.
  BatchParseResult parsed = BatchMarkdown::Parse(text);
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
  EXPECT_EQ(parsed.jobs.size(), links.size()) << text;
  EXPECT_TRUE(parsed.errors.empty()) << (parsed.errors.empty() ? "" : parsed.errors[0].message);
  std::vector<BatchLink> batch_links;
  // Bounded by both sizes: when the counts differ, the check above reports it and the loop still
  // reads neither vector past its end.
  for (size_t i = 0; i < parsed.jobs.size() && i < links.size(); ++i) batch_links.push_back({parsed.jobs[i], links[i]});
  return BatchMarkdown::RewriteLinks(text, batch_links);
}

struct RewriteCase {
  const char* name;
  std::string before;
  std::vector<std::string> links;
  std::string after;
};

class RewriteCases : public ::testing::TestWithParam<RewriteCase> {};

// The second pass parses the output of the first one anew, since inserted or replaced links have
// moved the offsets. If it failed to find the image already written, it would insert another, and
// documents would grow with every run.
TEST_P(RewriteCases, RewritesAndIsStableOnASecondRun) {
  const RewriteCase& c = GetParam();
  std::string once = Rewrite(c.before, c.links);
  EXPECT_EQ(once, c.after);
  EXPECT_EQ(Rewrite(once, c.links), once) << "a second run finds the image the first one wrote";
}

// An inserted image line takes over the marker's indentation and its kind of line break. It goes
// directly under the marker when text follows, but after the blank lines when nothing else does.
// On a line with both a source and an img element only the img changes; a source alone is changed
// itself. A link with a blank or a parenthesis is put in angle brackets, and other links lose
// brackets the old target had.
INSTANTIATE_TEST_SUITE_P(
    Documents, RewriteCases,
    ::testing::Values(
        RewriteCase{"ExistingImageWithTitle", "<!-- scv:: -- ls -->\n\n![Files](old.svg \"Listing\")\nmore\n",
                    {"assets/generated/abc.svg"},
                    "<!-- scv:: -- ls -->\n\n![Files](assets/generated/abc.svg \"Listing\")\nmore\n"},
        RewriteCase{"BracketedTargetLosesBracketsItDoesNotNeed", "<!-- scv:: -- ls -->\n![x](<old one.svg>)\n",
                    {"a/b.svg"}, "<!-- scv:: -- ls -->\n![x](a/b.svg)\n"},
        RewriteCase{"ParagraphGetsAnImageAbove", "  <!-- scv:: -- ls -l -->\n\nSome text.\n", {"g/1.svg"},
                    "  <!-- scv:: -- ls -l -->\n  ![ls -l](g/1.svg)\n\nSome text.\n"},
        RewriteCase{"MarkerAtEndWithoutLineBreak", "Intro\n<!-- scv:: -- ls -->", {"g/1.svg"},
                    "Intro\n<!-- scv:: -- ls -->\n![ls](g/1.svg)\n"},
        RewriteCase{"OnlyBlankLinesFollow", "<!-- scv:: -- ls -->\n\n", {"g/1.svg"},
                    "<!-- scv:: -- ls -->\n\n![ls](g/1.svg)\n"},
        RewriteCase{"CarriageReturnLineFeeds", "<!-- scv:: -- ls -->\r\n\r\nText\r\n", {"g/1.svg"},
                    "<!-- scv:: -- ls -->\r\n![ls](g/1.svg)\r\n\r\nText\r\n"},
        RewriteCase{"HtmlSourceAndImageOnOneLine",
                    "<!-- scv:: -- ls -->\n<picture><source src=\"s.svg\"><img alt=\"x\" src='i.svg'></picture>\n",
                    {"g/1.svg"},
                    "<!-- scv:: -- ls -->\n<picture><source src=\"s.svg\"><img alt=\"x\" src='g/1.svg'></picture>\n"},
        RewriteCase{"HtmlSourceAlone", "<!-- scv:: -- ls -->\n<source media=\"x\" src=\"s.svg\">\n", {"g/1.svg"},
                    "<!-- scv:: -- ls -->\n<source media=\"x\" src=\"g/1.svg\">\n"},
        RewriteCase{"OpeningPictureTagAloneGetsANewLine", "<!-- scv:: -- ls -->\n<picture>\n", {"g/1.svg"},
                    "<!-- scv:: -- ls -->\n![ls](g/1.svg)\n<picture>\n"},
        RewriteCase{"TwoMarkersEachGetTheirOwn", "<!-- scv:: -- one -->\n\n<!-- scv:: -- two -->\n",
                    {"g/1.svg", "g/2.svg"},
                    "<!-- scv:: -- one -->\n![one](g/1.svg)\n\n<!-- scv:: -- two -->\n![two](g/2.svg)\n"},
        RewriteCase{"TextAfterMarkerOnItsLine", "<!-- scv:: -- ls --> see below\n![x](old.svg)\n", {"g/1.svg"},
                    "<!-- scv:: -- ls --> see below\n![x](g/1.svg)\n"},
        RewriteCase{"LinkWithBlankIsBracketed", "<!-- scv:: -- ls -->\n\nText\n", {"my shots/g/1.svg"},
                    "<!-- scv:: -- ls -->\n![ls](<my shots/g/1.svg>)\n\nText\n"},
        RewriteCase{"LinkWithParenthesisIsBracketed", "<!-- scv:: -- ls -->\n![x](old.svg)\n", {"a(1)/g.svg"},
                    "<!-- scv:: -- ls -->\n![x](<a(1)/g.svg>)\n"}),
    [](const ::testing::TestParamInfo<RewriteCase>& info) { return std::string(info.param.name); });

TEST(Links, AssociatedImageTarget) {
  struct Case {
    std::string after_marker;
    std::optional<std::string> target;
  };
  // The first line that is not blank decides: an image anywhere in it counts, and without one the
  // search ends, so later.svg is not found. Words right after the marker count as such a line
  // here, while RewriteLinks still takes the image on the next line, as TextAfterMarkerOnItsLine
  // shows.
  const std::vector<Case> cases = {
      {"\n\n![a](<x y.svg>)\n", "x y.svg"},
      {"\ntext ![a](in-text.png) more\n", "in-text.png"},
      {"\n<IMG class=a SRC=\"up.svg\">\n", "up.svg"},
      {"\n<source srcset=x src='s.webp'>\n", "s.webp"},
      {" trailing words\n![a](next.svg)\n", std::nullopt},
      {"\nA paragraph.\n![a](later.svg)\n", std::nullopt},
      {"\n\n  \n", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string text = "<!-- scv:: -- ls -->" + c.after_marker;
    // The search starts one past the marker's closing sign, which is found at 17, so at offset 20,
    // where the case's own text begins.
    EXPECT_EQ(BatchMarkdown::FindAssociatedImageTarget(text, text.find("-->") + 3), c.target) << c.after_marker;
  }
}

TEST(Links, ImageTargetsLeaveFencedBlocksOut) {
  std::string text = "![a](one.svg)\n```\n![b](two.svg)\n```\ntext ![c](<three four.svg> 'x') ![d](five.svg)\n";
  // Targets come in document order, several from one line if need be, without their angle brackets
  // and without the title.
  EXPECT_EQ(BatchMarkdown::FindImageTargets(text),
            (std::vector<std::string>{"one.svg", "three four.svg", "five.svg"}));
}

TEST(Links, RepointingOldLinks) {
  // Keys are written without angle brackets: "shot one.svg" also matches the target that stands in
  // brackets in the document.
  std::map<std::string, std::string> links = {{"../assets/intro-1.svg", "../assets/generated/abc.svg"},
                                              {"/assets/intro-2.svg", "/assets/generated/def.svg"},
                                              {"shot one.svg", "g/x.svg"}};
  std::string text =
      "See ![a](../assets/intro-1.svg) and ![b](</assets/intro-2.svg>).\n"
      "<img src=\"../assets/intro-1.svg\"> <source src='/assets/intro-2.svg'>\n"
      "![c](<shot one.svg>) ![keep](other.svg)\n"
      "```\n![a](../assets/intro-1.svg)\n```\n";
  // Only the target between the delimiters is exchanged. The brackets stay even where the new link
  // has no blank, unlike in RewriteLinks, which drops them.
  std::string expected =
      "See ![a](../assets/generated/abc.svg) and ![b](</assets/generated/def.svg>).\n"
      "<img src=\"../assets/generated/abc.svg\"> <source src='/assets/generated/def.svg'>\n"
      "![c](<g/x.svg>) ![keep](other.svg)\n"
      "```\n![a](../assets/intro-1.svg)\n```\n";
  EXPECT_EQ(BatchMarkdown::RewriteAssetLinks(text, links), expected);
  // With no links to repoint the text has to come back byte for byte.
  EXPECT_EQ(BatchMarkdown::RewriteAssetLinks(text, {}), text);
}

TEST(Links, IndentationAt) {
  // Offset 4 is the marker's first character, and the blank and tab between the line break and it
  // are returned as they are.
  EXPECT_EQ(BatchMarkdown::IndentationAt("a\n \t<!--", 4), " \t");
  // The x before the marker means that the line's leading blanks are not the marker's indentation,
  // so the result is empty.
  EXPECT_EQ(BatchMarkdown::IndentationAt("  x <!--", 4), "");
  EXPECT_EQ(BatchMarkdown::IndentationAt("<!--", 0), "");
}

}  // namespace
}  // namespace scrivette::batch
