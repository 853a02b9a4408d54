// Restores without the program around them: which sources are repositories,
// what an invalid or unsafe manifest reports, and aliases over what is
// already there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "batch/file_util.h"
#include "batch/restore.h"
#include "common/errors.h"
#include "batch/test_support.h"

namespace scrivette::batch {
namespace {

namespace fs = std::filesystem;

// Checks three layers of a batch restore: how a source string is classified, what a restore
// reports and leaves on disk, and the exclusive file copy underneath. The classification and copy
// tests call their functions directly, while the rest go through a fixture that writes a manifest
// into a source directory and restores it into a sibling output directory. Failures come back as
// strings in the result, each starting with the entry it concerns, whereas the copy function
// throws. Most checks therefore look at both the reported text and the files that exist
// afterwards.
TEST(Restore, SourceKinds) {
  struct Case {
    const char* source;
    bool repository;
    bool manifest;
  };
  // Every repository row is also accepted as a manifest source, but not the reverse: a third path
  // segment such as /tree, a dot in the owner or another host leaves only the manifest answer. The
  // host is matched without regard to case, and doubled or trailing slashes do not matter. A .git
  // ending outside a valid repository address, in either case, is refused as both.
  for (const Case& c : {
           Case{"https://github.com/owner/repo", true, true},
           Case{"https://GitHub.com/owner/repo.git/", true, true},
           Case{"http://github.com//owner/repo//", true, true},
           Case{"https://github.com/owner/.git", false, false},
           Case{"https://github.com/own.er/repo", false, true},
           Case{"https://github.com/owner/repo/tree", false, true},
           Case{"https://example.com/owner/repo", false, true},
           Case{"https://example.com/site/assets.json", false, true},
           Case{"https://example.com/x/repo.GIT", false, false},
           Case{"ftp://example.com/assets.json", false, false},
           Case{"owner/repo@main", false, false},
           Case{"git@github.com:owner/repo.git", false, false},
       }) {
    EXPECT_EQ(BatchRestore::IsRepositorySourceUrl(c.source), c.repository) << c.source;
    EXPECT_EQ(BatchRestore::IsHttpManifestSource(c.source), c.manifest) << c.source;
  }
}

// Source() and Out() are siblings below one temporary directory, so a test can place a third file
// outside both. The test framework builds a new fixture object for each test, so the tests share
// no tree.
class RestoreDirs : public ::testing::Test {
 protected:
  fs::path Source() const { return dir_.path() / "source"; }
  // Nothing in the fixture creates this directory, which lets a test prove that a restore stopped
  // before touching the output.
  fs::path Out() const { return dir_.path() / "out"; }
  // Writing the manifest also creates Source() when it is missing and replaces an earlier
  // manifest, so one test may call this several times. Files that objects refer to must be in
  // place before the call.
  BatchRestoreResult Restore(const std::string& manifest, BatchRestoreOptions options = {}) {
    test::WriteBytes(Source() / "assets.json", manifest);
    return BatchRestore::Restore((Source() / "assets.json").string(), Out().string(), options);
  }
  test::TempDir dir_;
};

TEST_F(RestoreDirs, ManifestProblemsRestoreNothing) {
  // A lone brace is incomplete JSON, so the failure is tied to the manifest as a whole and not to
  // an entry.
  BatchRestoreResult unreadable = Restore("{");
  ASSERT_EQ(unreadable.failures.size(), 1u);
  EXPECT_TRUE(unreadable.failures[0].starts_with("manifest: ")) << unreadable.failures[0];

  // The digest has the 64 hex digits of a SHA-256, which leaves the parent step in the path as the
  // object's reported problem. The alias names an object the manifest does not define, giving a
  // second, independent problem.
  BatchRestoreResult invalid = Restore(
      R"({"objects":{"a.svg":{"path":"../a.svg","sha256":")" + std::string(64, 'a') +
      R"(","size":1}},"assets":{"x.svg":{"object":"b.svg"}}})");
  // Comparing the whole list pins the order too: the object's problem comes before the asset's,
  // and the first does not hide the second.
  EXPECT_EQ(invalid.failures,
            (std::vector<std::string>{"a.svg: unsafe object path '../a.svg'.", "x.svg: references an unknown object."}));
  EXPECT_TRUE(invalid.actions.empty());
  EXPECT_FALSE(fs::exists(Out()));
}

// The path generated/a.svg looks harmless as text; only the file system shows that generated leads
// out of the source tree. Digest and size match the outside file (6 bytes), so neither of them can
// be the reason for the failure.
TEST_F(RestoreDirs, AnObjectIsNeverReadThroughALinkInTheSource) {
  const std::string bytes = "secret";
  test::WriteBytes(dir_.path() / "elsewhere/a.svg", bytes);
  // The link needs its parent directory now, because the fixture creates Source() only when it
  // writes the manifest.
  fs::create_directories(Source());
  fs::create_directory_symlink(dir_.path() / "elsewhere", Source() / "generated");
  BatchRestoreResult result = Restore(R"({"objects":{"a.svg":{"path":"generated/a.svg","sha256":")" +
                                      test::Sha256Hex(bytes) + R"(","size":6}},"assets":{"a.svg":{"object":"a.svg"}}})");
  ASSERT_EQ(result.failures.size(), 1u);
  EXPECT_TRUE(result.failures[0].starts_with("a.svg: ")) << result.failures[0];
  EXPECT_FALSE(fs::exists(Out() / "generated/a.svg"));
}

TEST_F(RestoreDirs, AliasesReplaceFilesAndLinksButNotDirectories) {
  const std::string bytes = "<svg/>";
  test::WriteBytes(Source() / "generated/a.svg", bytes);
  test::WriteBytes(Out() / "file.svg", "old");
  // This file is the target of link.svg below. Writing through the link instead of replacing it
  // would change these bytes.
  test::WriteBytes(dir_.path() / "outside.svg", "outside");
  fs::create_directories(Out());
  fs::create_symlink(dir_.path() / "outside.svg", Out() / "link.svg");
  fs::create_directories(Out() / "dir.svg");
  // The size is the 6 bytes of <svg/>, and all four assets refer to this one object.
  const std::string object = R"({"path":"generated/a.svg","sha256":")" + test::Sha256Hex(bytes) + R"(","size":6})";
  BatchRestoreResult result =
      Restore(R"({"objects":{"a.svg":)" + object +
              R"(},"assets":{"file.svg":{"object":"a.svg"},"link.svg":{"object":"a.svg"},"dir.svg":{"object":"a.svg"},)"
              R"("generated/a.svg":{"object":"a.svg"}}})");
  // Only the directory is refused, and its failure does not stop the other assets: the count below
  // still reaches 4.
  ASSERT_EQ(result.failures.size(), 1u);
  EXPECT_TRUE(result.failures[0].starts_with("dir.svg: could not materialize asset: ")) << result.failures[0];
  EXPECT_EQ(result.materialized, 4);
  // read_symlink returns the stored target without resolving it, so this also requires a relative
  // link, which keeps working when the whole output tree is moved.
  EXPECT_EQ(fs::read_symlink(Out() / "file.svg"), "generated/a.svg");
  EXPECT_EQ(fs::read_symlink(Out() / "link.svg"), "generated/a.svg");
  EXPECT_EQ(test::ReadBytes(dir_.path() / "outside.svg"), "outside");
  // A logical path that is its own object stays the object.
  EXPECT_FALSE(fs::is_symlink(Out() / "generated/a.svg"));
  EXPECT_FALSE(fs::exists(Out() / "assets.json")) << "a failed restore writes no manifest";
}

// The fallback of aliases where no link can be made.
TEST_F(RestoreDirs, CopiesNeverOverwriteAndNeverReadThroughALink) {
  test::WriteBytes(dir_.path() / "a.svg", "object");
  CopyFileExclusive((dir_.path() / "a.svg").string(), (dir_.path() / "copy.svg").string());
  EXPECT_EQ(test::ReadBytes(dir_.path() / "copy.svg"), "object");

  test::WriteBytes(dir_.path() / "taken.svg", "earlier");
  // The target is taken, so the copy must throw and leave the earlier bytes as they were.
  EXPECT_THROW(CopyFileExclusive((dir_.path() / "a.svg").string(), (dir_.path() / "taken.svg").string()), IoError);
  EXPECT_EQ(test::ReadBytes(dir_.path() / "taken.svg"), "earlier");

  fs::create_symlink(dir_.path() / "a.svg", dir_.path() / "link.svg");
  // The link resolves to a readable file that was copied without trouble above, so the link itself
  // is what makes the copy throw.
  EXPECT_THROW(CopyFileExclusive((dir_.path() / "link.svg").string(), (dir_.path() / "new.svg").string()), IoError);
  EXPECT_FALSE(fs::exists(dir_.path() / "new.svg")) << "a copy that failed is removed";
}

}  // namespace
}  // namespace scrivette::batch
