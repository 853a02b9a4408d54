// `batch markdown` through the built program: which markers become jobs,
// what the documents, objects and manifest look like afterwards, and what a
// failing job reports.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>

#include "batch/e2e_support.h"

namespace scrivette::batch::test {
namespace {

// Runs the batch markdown command on small document trees and compares exit code, messages and
// files with what is expected. The fixture writes a tree that mixes real markers with examples in
// code, and its helpers follow the manifest from a logical asset name to an object key and on to
// the object's file. The full run builds on its own result: it runs the command a second time over
// the rewritten documents. The other tests cover a dry run, failing jobs, a parse error and
// placeholders.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Markers in prose are jobs; the same markers shown as examples in code are
// not.
const std::string kGuide =
    "# Guide\n"
    "\n"
    "Run it: <!-- scv:: -- echo prose-one -->\n"
    "\n"
    "```markdown\n"
    "<!-- scv:: -- echo in-fence -->\n"
    "```\n"
    "\n"
    "> ```md\n"
    "> <!-- scv:: -- echo in-quote-fence -->\n"
    "> ```\n"
    "\n"
    "    <!-- scv:: -- echo indented -->\n"
    "\n"
    "<pre>\n"
    "<!-- scv:: -- echo in-pre -->\n"
    "</pre>\n"
    "\n"
    "Inline: `<!-- scv:: -- echo inline -->` is how you write one.\n"
    "\n"
    "<!-- scv:: -w 40 -h 5 -- echo prose-two -->\n";
const std::string kPage = "import X from './x'\n\n{/* scv:: -- echo mdx-one */}\n";
const std::string kCrlf = "Intro\r\n\r\n<!-- scv:: -- echo crlf-one -->\r\n\r\nText after.\r\n";
// The three bytes of a UTF-8 byte-order mark. A hex escape takes in every hex digit that follows
// it; the # sign ends the last one.
const std::string kBom = "\xEF\xBB\xBF# Title\n<!-- scv:: -- echo bom-one -->\n";

class BatchMarkdownE2E : public BatchE2E {
 protected:
  void WriteTree() {
    WriteBytes(dir() / "docs/guide.md", kGuide);
    WriteBytes(dir() / "docs/sub/page.mdx", kPage);
    WriteBytes(dir() / "docs/crlf.md", kCrlf);
    WriteBytes(dir() / "docs/bom.md", kBom);
    // A marker in a file that is not Markdown: it must give no job, and the file must stay as it
    // is.
    WriteBytes(dir() / "docs/notes.txt", "<!-- scv:: -- echo not-markdown -->\n");
  }

  // Malformed JSON makes parse throw, which fails the calling test.
  nlohmann::json Manifest() { return nlohmann::json::parse(ReadBytes(dir() / "assets/assets.json")); }

  // The object path of a logical asset, relative to the output directory.
  std::string ObjectOf(const nlohmann::json& manifest, const std::string& logical) {
    // The name must be in the manifest: operator[] on a const json object does not allow for a
    // missing key.
    const std::string key = manifest["assets"][logical]["object"];
    return manifest["objects"][key]["path"];
  }

  // Every object's file has the manifest's size, digest and media type.
  void ExpectObjectsMatch(const nlohmann::json& manifest) {
    for (const auto& [key, object] : manifest["objects"].items()) {
      const std::string path = object["path"];
      // The key is also the file name, extension included, so path and key have to agree.
      EXPECT_EQ(path, "generated/" + key);
      fs::path file = dir() / "assets" / path;
      // symlink_status does not follow links, so an object that is a link fails here even if its
      // target is a regular file. ASSERT leaves only this helper, not the test that called it.
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
      std::string bytes = ReadBytes(file);
      EXPECT_EQ(object["sha256"], Sha256Hex(bytes)) << key;
      EXPECT_EQ(object["size"], bytes.size()) << key;
      EXPECT_EQ(object["mediaType"], "image/svg+xml") << key;
    }
  }
};

TEST_F(BatchMarkdownE2E, DryRunListsOnlyRealMarkersAndChangesNothing) {
  WriteTree();
  auto before = Snapshot(dir());
  RunResult run = Run({"batch", "markdown", "--dry-run"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const std::string out = (dir() / "assets").string();
  // Documents come in path order, and their names are relative to docs while the targets are full
  // paths. The second job of guide.md is the seventh marker text in that file but gets the name
  // guide-2, because the examples in code take no number.
  EXPECT_EQ(run.err, "[dry-run] bom.md:2 -> " + out + "/bom-1.svg : echo bom-one\n"
                     "[dry-run] crlf.md:3 -> " + out + "/crlf-1.svg : echo crlf-one\n"
                     "[dry-run] guide.md:3 -> " + out + "/guide-1.svg : echo prose-one\n"
                     "[dry-run] guide.md:21 -> " + out + "/guide-2.svg : echo prose-two\n"
                     "[dry-run] sub/page.mdx:3 -> " + out + "/sub/page-1.svg : echo mdx-one\n"
                     "Batch markdown dry run: 5 job(s).\n");
  // The snapshots hold paths and bytes, so a file that was added, removed or changed shows up.
  EXPECT_EQ(Snapshot(dir()), before);
}

TEST_F(BatchMarkdownE2E, FullRunWritesObjectsManifestAndLinksAndASecondRunChangesNoDocument) {
  WriteTree();
  RunResult run = Run({"batch", "markdown"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const std::string out = (dir() / "assets").string();
  // Each line is looked up on its own, so the order in which the jobs finish does not matter.
  for (const char* name : {"bom-1.svg", "crlf-1.svg", "guide-1.svg", "guide-2.svg", "sub/page-1.svg"})
    EXPECT_NE(run.err.find("Generated: " + out + "/" + name + "\n"), std::string::npos) << name << "\n" << run.err;
  EXPECT_NE(run.err.find("Manifest: " + out + "/assets.json\n"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with("Batch markdown done: 5 generated, 0 failed.\n")) << run.err;

  nlohmann::json manifest = Manifest();
  EXPECT_EQ(manifest["version"], 1);
  EXPECT_EQ(manifest["generator"]["name"], "scrivette");
  EXPECT_EQ(manifest["objects"].size(), 5u);
  // The manifest is not const here, so looking up a missing name below would add a null entry. The
  // sizes are therefore checked before the lookups.
  ASSERT_EQ(manifest["assets"].size(), 5u);
  EXPECT_EQ(manifest["assets"]["guide-2.svg"]["owners"], nlohmann::json({"guide.md"}));
  EXPECT_EQ(manifest["assets"]["sub/page-1.svg"]["owners"], nlohmann::json({"sub/page.mdx"}));
  ExpectObjectsMatch(manifest);

  // The picture shows the capture only: the script and its start marker
  // were cut away.
  std::string picture = ReadBytes(dir() / "assets" / ObjectOf(manifest, "guide-1.svg"));
  EXPECT_NE(picture.find("prose-one"), std::string::npos);
  EXPECT_EQ(picture.find("__SCV_CAPTURE_START__"), std::string::npos);
  EXPECT_EQ(picture.find("set -e"), std::string::npos);

  // Images are inserted under the real markers and point at the objects;
  // the examples in code are left as they were.
  std::string guide = ReadBytes(dir() / "docs/guide.md");
  std::string expected = kGuide;
  // The first "prose-one" is the one in the marker, so the image goes in at the start of the next
  // line. The link climbs one level, from docs to the directory that holds assets; the page in
  // docs/sub needs two.
  expected.insert(expected.find("\n", expected.find("prose-one")) + 1,
                  "![echo prose-one](../assets/" + ObjectOf(manifest, "guide-1.svg") + ")\n");
  // The second marker is the last line of the guide, so its image is simply appended.
  expected += "![echo prose-two](../assets/" + ObjectOf(manifest, "guide-2.svg") + ")\n";
  EXPECT_EQ(guide, expected);
  EXPECT_EQ(ReadBytes(dir() / "docs/sub/page.mdx"),
            kPage + "![echo mdx-one](../../assets/" + ObjectOf(manifest, "sub/page-1.svg") + ")\n");
  // CR LF stays CR LF, also on the inserted line.
  EXPECT_EQ(ReadBytes(dir() / "docs/crlf.md"),
            "Intro\r\n\r\n<!-- scv:: -- echo crlf-one -->\r\n![echo crlf-one](../assets/" +
                ObjectOf(manifest, "crlf-1.svg") + ")\r\n\r\nText after.\r\n");
  // The byte-order mark stays.
  EXPECT_EQ(ReadBytes(dir() / "docs/bom.md"),
            kBom + "![echo bom-one](../assets/" + ObjectOf(manifest, "bom-1.svg") + ")\n");
  EXPECT_EQ(ReadBytes(dir() / "docs/notes.txt"), "<!-- scv:: -- echo not-markdown -->\n");

  // An object that has become a link is replaced, never written through.
  const fs::path object = dir() / "assets" / ObjectOf(manifest, "guide-1.svg");
  WriteBytes(dir() / "outside.svg", "keep");
  // The file has to go first, because create_symlink fails when the path exists.
  fs::remove(object);
  fs::create_symlink(dir() / "outside.svg", object);

  // Taken after the first run, so it already holds the inserted images. It stays equal only if the
  // second run finds them and the object names in the links do not change.
  auto documents = Snapshot(dir() / "docs");
  RunResult again = Run({"batch", "markdown"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.err.ends_with("Batch markdown done: 5 generated, 0 failed.\n")) << again.err;
  EXPECT_EQ(Snapshot(dir() / "docs"), documents);
  EXPECT_EQ(ReadBytes(dir() / "outside.svg"), "keep");
  // The link must have given way to a regular file at the same path; a write through it would have
  // overwritten "keep" in outside.svg.
  EXPECT_FALSE(fs::is_symlink(object));
  ExpectObjectsMatch(Manifest());
}

TEST_F(BatchMarkdownE2E, FailingSetupAndTeardownAreReportedAndNoManifestIsWritten) {
  // The setup log lives in the temporary directory: a blank and a quote in
  // its name must not break the script.
  const fs::path temp = dir() / "tmp dir's";
  fs::create_directories(temp);
  // Run passes env_ on to the program, so its temporary files go into this directory and the test
  // can see what is left there.
  env_["TMPDIR"] = temp.string();
  WriteBytes(dir() / "docs/fail.md",
             "<!-- scv::\n"
             "setup: |\n"
             "  echo preparing the tree\n"
             "  exit 3\n"
             "capture: echo never\n"
             "-->\n"
             "\n"
             "<!-- scv::\n"
             "capture: echo shown\n"
             "teardown: |\n"
             "  echo cleaning up\n"
             "  exit 4\n"
             "-->\n"
             "\n"
             "<!-- scv:: -- echo fine -->\n");
  RunResult run = Run({"batch", "markdown"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  const std::string out = (dir() / "assets").string();
  // The whole output is compared, so the order counts: the finished job comes before the errors. A
  // failed teardown makes the job a failed one even though its capture worked. The third job is
  // still fail-3, so failed jobs keep their numbers. The setup message is followed by an empty
  // line, the teardown message is not.
  EXPECT_EQ(run.err, "Generated: " + out + "/fail-3.svg\n"
                     "error: fail.md:1: setup failed before capture started. Setup log: preparing the tree\n\n"
                     "error: fail.md:8: teardown exited with code 4: cleaning up\n"
                     "Batch markdown done: 1 generated, 2 failed.\n");
  // One failed job is enough to keep the manifest from being written, although fail-3 was
  // generated.
  EXPECT_FALSE(fs::exists(dir() / "assets/assets.json"));
  // The setup log is gone.
  EXPECT_TRUE(fs::is_empty(temp)) << fs::begin(fs::directory_iterator(temp))->path();
}

TEST_F(BatchMarkdownE2E, AParseErrorAnywhereRunsNothing) {
  // This document is valid and sorts before the broken one. Had its command run before b.md was
  // parsed, the snapshot would show the new file.
  WriteBytes(dir() / "docs/a.md", "<!-- scv:: -- touch made-by-a -->\n");
  WriteBytes(dir() / "docs/b.md", "text\n<!-- scv:: --json -- ls -->\n");
  auto before = Snapshot(dir());
  RunResult run = Run({"batch", "markdown"});
  EXPECT_EQ(run.exit_code, 1);
  // An exact match, so no summary line may follow the error.
  EXPECT_EQ(run.err,
            "error: b.md:2: unsupported marker option '--json': this capture side effect is not implemented by "
            "batch markdown.\n");
  EXPECT_EQ(Snapshot(dir()), before);
}

TEST_F(BatchMarkdownE2E, PlaceholdersAreEmptyObjectsWithoutAManifest) {
  WriteBytes(dir() / "docs/a.md", "<!-- scv:: -o shots/x.png -- echo one -->\n\n<!-- scv:: -- touch never -->\n");
  RunResult run = Run({"batch", "markdown", "--placeholder", "--link-base", "/static/"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string out = (dir() / "assets").string();
  // The second marker gets a-1 and not a-2, because the first one names its output with -o and
  // takes no automatic number.
  EXPECT_EQ(run.err, "Placeholder: " + out + "/shots/x.png\nPlaceholder: " + out +
                         "/a-1.svg\nBatch markdown done: 2 materialized, 0 failed.\n");
  EXPECT_FALSE(fs::exists(dir() / "assets/assets.json"));
  // The touch command would leave this file behind if placeholders ran their captures.
  EXPECT_FALSE(fs::exists(dir() / "docs/never"));
  std::vector<std::string> objects;
  for (const auto& entry : fs::directory_iterator(dir() / "assets/generated")) {
    EXPECT_EQ(fs::file_size(entry.path()), 0u);
    objects.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(objects.size(), 2u);
  std::string doc = ReadBytes(dir() / "docs/a.md");
  // A directory is listed in no fixed order, so each name is looked up by itself and must be
  // linked exactly once. The link base ends in a slash, and the link must not get a second one.
  for (const std::string& name : objects) EXPECT_EQ(Count(doc, "](/static/generated/" + name + ")"), 1) << doc;
}

}  // namespace
}  // namespace scrivette::batch::test
