// Every batch path stays inside the directory it belongs to; links and
// filters read paths the way documents and users write them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "batch/paths.h"
#include "batch/planning.h"

namespace scrivette::batch {
namespace {

// Separators are unified and empty and "." segments dropped before the result is joined to the
// root. A ".." may not climb above that root: "a/../../b.svg" goes one level down, then two up,
// and is refused. Absolute forms, with either slash or a drive letter, give no path at all.
TEST(Paths, ResolveOutput) {
  struct Case {
    std::string relative;
    std::optional<std::string> full;
  };
  const std::vector<Case> cases = {
      {"a/b.svg", "/out/a/b.svg"},
      {"a\\b.svg", "/out/a/b.svg"},
      {"a//b.svg", "/out/a/b.svg"},
      {"./a.svg", "/out/a.svg"},
      {"../a.svg", std::nullopt},
      {"a/../../b.svg", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\etc\\passwd", std::nullopt},
      {"C:/x.svg", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(BatchExecutor::ResolveOutput("/out", c.relative), c.full) << c.relative;
}

// The root counts as inside itself. A bare text prefix would not do: "/outside/a" starts with
// "/out" and is still outside, and "/out/../etc" has to be reduced to "/etc" before it is
// compared.
TEST(Paths, IsPathInside) {
  EXPECT_TRUE(BatchExecutor::IsPathInside("/out", "/out"));
  EXPECT_TRUE(BatchExecutor::IsPathInside("/out/", "/out/a/b"));
  EXPECT_FALSE(BatchExecutor::IsPathInside("/out", "/outside/a"));
  EXPECT_FALSE(BatchExecutor::IsPathInside("/out", "/out/../etc"));
  EXPECT_FALSE(BatchExecutor::IsPathInside("/out/a", "/out"));
}

// Targets resolve against the directory of the document, here /docs/guide, after percent-decoding.
// Anchors, URLs with a scheme, blank targets and root-relative links name no file next to the
// document and give nullopt. A query is kept as part of the name.
TEST(Paths, ResolveMarkdownLink) {
  struct Case {
    std::string target;
    std::optional<std::string> full;
  };
  const std::vector<Case> cases = {
      {"img/a.svg", "/docs/guide/img/a.svg"},
      {"../assets/a%20b.svg", "/docs/assets/a b.svg"},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"#section", std::nullopt},
      {"https://example.com/a.svg", std::nullopt},
      {"data:image/png;base64,AAAA", std::nullopt},
      {"/assets/a.svg", std::nullopt},
      {"a.svg?raw=1", "/docs/guide/a.svg?raw=1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BatchExecutor::ResolveMarkdownLink("/docs/guide/intro.md", c.target), c.full) << c.target;
}

TEST(Paths, Relativize) {
  // The first argument is a file, so the walk starts at its directory: from /docs/guide one step
  // up to /docs, then down into assets.
  EXPECT_EQ(BatchExecutor::Relativize("/docs/guide/intro.md", "/docs/assets/generated/x.svg"),
            "../assets/generated/x.svg");
  EXPECT_EQ(BatchExecutor::Relativize("/docs/intro.md", "/docs/x.svg"), "x.svg");
}

TEST(Paths, Filters) {
  struct Case {
    std::string filter;
    std::string path;
    bool match;
  };
  const std::vector<Case> cases = {
      {"*.md", "intro.md", true},
      {"*.md", "guide/deep/intro.md", true},  // '*' crosses '/'
      {"guide/**/intro.md", "guide/intro.md", true},
      {"guide/**/intro.md", "guide/a/b/intro.md", true},
      {"guide/**/intro.md", "guideX/intro.md", false},
      {"guide/**", "guide/a/b.md", true},
      {"?.md", "a.md", true},
      {"?.md", "ab.md", false},
      {"a?b.md", "a/b.md", false},  // '?' never matches '/'
      {"./guide/*.md", "guide/x.md", true},
      {"GUIDE/*.MD", "guide/x.md", true},
      {"guide\\*.md", "guide/x.md", true},
      {"a+b(1).md", "a+b(1).md", true},
      {"a+b(1).md", "aab(1).md", false},
      {"intro.md", "intro.mdx", false},
  };
  for (const Case& c : cases) {
    // Filters go through NormalizeFilter first, as users may write "./" or backslashes; the paths
    // are already relative with forward slashes.
    EXPECT_EQ(BatchExecutor::MatchesFilter(c.path, BatchExecutor::NormalizeFilter(c.filter)), c.match)
        << c.filter << " ~ " << c.path;
  }
}

TEST(Paths, LinkBase) {
  // ok and normalized are separate because a missing value is valid and normalizes to nothing,
  // while a blank one is an error.
  struct Case {
    std::optional<std::string> value;
    bool ok;
    std::optional<std::string> normalized;
  };
  // Trailing slashes go, except that "/" alone stays. "//cdn.example.com" is refused because a
  // browser reads a leading double slash as a host name.
  const std::vector<Case> cases = {
      {std::nullopt, true, std::nullopt},
      {"/", true, "/"},
      {" /docs/ ", true, "/docs"},
      {"/docs//", true, "/docs"},
      {"docs", false, std::nullopt},
      {"//cdn.example.com", false, std::nullopt},
      {"/a/../b", false, std::nullopt},
      {"/a/./b", false, std::nullopt},
      {"/a?x=1", false, std::nullopt},
      {"/a#top", false, std::nullopt},
      {"/a\\b", false, std::nullopt},
      {"   ", false, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> normalized;
    EXPECT_EQ(BatchPlanning::TryNormalizeBatchLinkBase(c.value, &normalized), c.ok) << c.value.value_or("<none>");
    // After a refusal the output argument is not looked at, so its content then is no part of this
    // contract.
    if (c.ok) {
      EXPECT_EQ(normalized, c.normalized);
    }
  }
}

TEST(Paths, BuildBatchLinkPointsAtTheObject) {
  BatchResolvedJob job;
  job.output_path = "/site/assets/intro-1.svg";
  job.canonical_path = "/site/assets/generated/0123456789ab.svg";
  // The link names canonical_path, not the friendlier output_path. Without a base it is relative
  // to the document; with one, the part below /site/assets is appended to the base, and "/" must
  // not yield a double slash.
  EXPECT_EQ(BatchPlanning::BuildBatchLink("/site/docs/intro.md", "/site/assets", job, std::nullopt),
            "../assets/generated/0123456789ab.svg");
  EXPECT_EQ(BatchPlanning::BuildBatchLink("/site/docs/intro.md", "/site/assets", job, std::string("/")),
            "/generated/0123456789ab.svg");
  EXPECT_EQ(BatchPlanning::BuildBatchLink("/site/docs/intro.md", "/site/assets", job, std::string("/img")),
            "/img/generated/0123456789ab.svg");
}

// The extension is compared without case, but it is not enough: the https URL ends in ".png" and
// is still not local.
TEST(Paths, LocalImagePath) {
  EXPECT_TRUE(BatchPlanning::IsBatchLocalImagePath("bg/desk.PNG"));
  EXPECT_TRUE(BatchPlanning::IsBatchLocalImagePath("a.jpeg"));
  EXPECT_FALSE(BatchPlanning::IsBatchLocalImagePath("https://example.com/a.png"));
  EXPECT_FALSE(BatchPlanning::IsBatchLocalImagePath("data:image/png;base64,AAAA"));
  EXPECT_FALSE(BatchPlanning::IsBatchLocalImagePath("#336699"));
  EXPECT_FALSE(BatchPlanning::IsBatchLocalImagePath(" "));
}

TEST(Paths, ComparerIgnoresCase) {
  // Folding covers letters beyond ASCII: both "Ü" and "ï" differ in case between the two paths.
  EXPECT_TRUE(BatchPathsEqual("/A/Ünïcode.SVG", "/a/ünÏcode.svg"));
  EXPECT_FALSE(BatchPathsEqual("/a/b", "/a/c"));
}

}  // namespace
}  // namespace scrivette::batch
