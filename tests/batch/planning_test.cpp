// Output planning: where each marker's picture belongs and which object
// makes it, decided before anything runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "batch/assets.h"
#include "batch/planning.h"
#include "batch/test_support.h"
#include "support/temp_dir.h"

namespace scrivette::batch {
namespace {

namespace fs = std::filesystem;

// Keeps docs and assets side by side, so "../assets/x.svg" in a top-level document points into the
// output directory. Plans stay in the order they were added, and that order decides which marker
// counts as the first producer of an output.
class Planning : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_ = dir_.path() / "docs";
    out_ = dir_.path() / "assets";
    fs::create_directories(docs_);
    fs::create_directories(out_);
  }

  // Adds a document (relative to docs/) to plan.
  void Add(const std::string& relative, const std::string& text) {
    test::WriteBytes(docs_ / relative, text);
    BatchFilePlan plan;
    plan.path = (docs_ / relative).string();
    plan.relative_path = relative;
    plan.original = text;
    plan.parsed = BatchMarkdown::Parse(text);
    // The message is only evaluated when the expectation fails, and then errors[0] exists.
    EXPECT_TRUE(plan.parsed.errors.empty()) << plan.parsed.errors[0].message;
    plans_.push_back(std::move(plan));
  }

  // Fills the jobs of plans_ in place and returns the errors, so every document has to be added
  // before this is called.
  std::vector<std::string> Plan(const std::optional<std::string>& format = std::nullopt) {
    std::vector<std::string> errors;
    BatchPlanning::ResolveBatchOutputs(plans_, docs_.string(), out_.string(), format, errors);
    return errors;
  }

  std::string Out(const std::string& relative) const { return (out_ / relative).string(); }

  test::TempDir dir_;
  fs::path docs_;
  fs::path out_;
  std::vector<BatchFilePlan> plans_;
};

// intro-1.svg is taken on disk, so the first marker gets 2. The second gets 3 although no
// intro-2.svg exists yet: names given out earlier in the same run count as used.
TEST_F(Planning, AutomaticNamesSkipNumbersInUse) {
  test::WriteBytes(out_ / "guide/intro-1.svg", "old");
  Add("guide/intro.md", "<!-- scv:: -- one -->\n<!-- scv:: -- two -->\n");
  EXPECT_TRUE(Plan().empty());
  ASSERT_EQ(plans_[0].jobs.size(), 2u);
  EXPECT_EQ(plans_[0].jobs[0].output_path, Out("guide/intro-2.svg"));
  EXPECT_EQ(plans_[0].jobs[1].output_path, Out("guide/intro-3.svg"));
  const BatchResolvedJob& job = plans_[0].jobs[0];
  // The extension is part of the recipe hash, and the first 12 characters of the hash name the
  // object in the store.
  EXPECT_EQ(job.recipe_hash, BatchAssets::ComputeRecipeHash(job.job, ".svg"));
  EXPECT_EQ(job.canonical_path, Out("generated/" + job.recipe_hash.substr(0, 12) + ".svg"));
}

// The run's format only fills in for markers without their own: the first becomes png, the second
// stays webp.
TEST_F(Planning, FormatChoosesTheExtensionAndTheMarkerFormatWins) {
  Add("a.md", "<!-- scv:: -- one -->\n<!-- scv:: --format webp -- two -->\n");
  EXPECT_TRUE(Plan(std::string("png")).empty());
  EXPECT_EQ(plans_[0].jobs[0].output_path, Out("a-1.png"));
  // Numbers are counted per name: a-1.webp is still free.
  EXPECT_EQ(plans_[0].jobs[1].output_path, Out("a-1.webp"));
  EXPECT_TRUE(plans_[0].jobs[1].canonical_path.ends_with(".webp"));
}

// Only the first and last images resolve to a place below the output directory and keep their
// names. The remote one and "../outside.svg", which lands beside the output directory, get
// automatic names. Kept names use up no numbers, so those are a-1 and a-2.
TEST_F(Planning, AnExistingImageInsideTheOutputKeepsItsName) {
  Add("a.md",
      "<!-- scv:: -- one -->\n![x](../assets/shots/kept.svg)\n"
      "<!-- scv:: -- two -->\n![x](https://example.com/a.svg)\n"
      "<!-- scv:: -- three -->\n![x](../outside.svg)\n"
      "<!-- scv:: -- four -->\n![x](../assets/generated/0123.svg)\n");
  EXPECT_TRUE(Plan().empty());
  ASSERT_EQ(plans_[0].jobs.size(), 4u);
  EXPECT_EQ(plans_[0].jobs[0].output_path, Out("shots/kept.svg"));
  EXPECT_EQ(plans_[0].jobs[1].output_path, Out("a-1.svg"));
  EXPECT_EQ(plans_[0].jobs[2].output_path, Out("a-2.svg"));
  EXPECT_EQ(plans_[0].jobs[3].output_path, Out("generated/0123.svg")) << "an image it already owns may be there";
}

TEST_F(Planning, FormatChangesTheExtensionOfAKeptName) {
  Add("a.md", "<!-- scv:: -- one -->\n![x](../assets/kept.svg)\n");
  EXPECT_TRUE(Plan(std::string("png")).empty());
  // The stem survives and the extension follows the format, so the name agrees with the kind of
  // file produced.
  EXPECT_EQ(plans_[0].jobs[0].output_path, Out("kept.png"));
}

TEST_F(Planning, SameOutputWithSameRecipeIsSharedAndOtherRecipesCollide) {
  Add("a.md", "<!-- scv:: -o shared.svg -- ls -->\n\n<!-- scv:: -o other.svg -- ls -->\n");
  Add("b.md", "<!-- scv:: -o shared.svg -- ls -->\n<!-- scv:: -o other.svg -- pwd -->\n");
  std::vector<std::string> errors = Plan();
  EXPECT_EQ(errors, (std::vector<std::string>{"b.md:2: output 'other.svg' is already produced by a.md:3."}));
  ASSERT_EQ(plans_[1].jobs.size(), 1u);
  EXPECT_EQ(plans_[1].jobs[0].canonical_path, plans_[0].jobs[0].canonical_path);
}

// The reserved name is recognised in any case, as ASSETS.json shows. The third path looks as if it
// were inside the output, but its directory is a link leading elsewhere, so the check has to look
// at the disk as well as the text.
TEST_F(Planning, ReservedAndEscapingOutputs) {
  Add("a.md",
      "<!-- scv:: -o ASSETS.json -- ls -->\n<!-- scv:: -o generated/x.svg -- ls -->\n"
      "<!-- scv:: -o linked/x.svg -- ls -->\n");
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", out_ / "linked");
  EXPECT_EQ(Plan(), (std::vector<std::string>{"a.md:1: output 'ASSETS.json' uses a reserved batch asset path.",
                                              "a.md:2: output 'generated/x.svg' uses a reserved batch asset path.",
                                              "a.md:3: output traverses a linked directory."}));
}

// The automatic name a-1.svg is itself fine here. The object behind it would be written through
// the linked "generated" directory, so the canonical path needs its own check.
TEST_F(Planning, LinkedStoreIsRefused) {
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", out_ / "generated");
  Add("a.md", "<!-- scv:: -- ls -->\n");
  EXPECT_EQ(Plan(), (std::vector<std::string>{"a.md:1: canonical output traverses a linked directory."}));
}

// An output with one excluded producer is reported with that marker's position; two.svg has two
// producers, so none is singled out. three.svg already exists on disk, so a link to it is no error
// although its marker is excluded.
TEST_F(Planning, FilteredRunRefusesLinksToOutputsOfExcludedMarkers) {
  Add("selected.md", "![a](../assets/one.svg) ![b](../assets/two.svg) ![c](../assets/three.svg)\n");
  test::WriteBytes(docs_ / "excluded.md", "<!-- scv:: -o one.svg -- a -->\n<!-- scv:: -o two.svg -- b -->\n");
  test::WriteBytes(docs_ / "more.md", "<!-- scv:: -o two.svg -- c -->\n<!-- scv:: -o three.svg -- d -->\n");
  test::WriteBytes(out_ / "three.svg", "exists");
  std::vector<std::string> errors;
  std::vector<std::string> all = {(docs_ / "selected.md").string(), (docs_ / "excluded.md").string(),
                                  (docs_ / "more.md").string()};
  // The first list holds all documents, the second the selected ones. plans_ covers only
  // selected.md, so markers of the other two can only come from their files on disk.
  BatchPlanning::ValidateFilteredSharedOutputs(all, {all[0]}, plans_, docs_.string(), out_.string(), errors);
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                "selected.md: shared output '../assets/one.svg' is missing; producer excluded.md:1 was excluded by "
                "--filter.",
                "selected.md: shared output '../assets/two.svg' is missing; producer multiple excluded markers was "
                "excluded by --filter."}));
}

}  // namespace
}  // namespace scrivette::batch
