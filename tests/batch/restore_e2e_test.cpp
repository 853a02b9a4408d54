// `batch restore` through the built program, from a local folder, a
// loopback HTTP server and a local bare git repository.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "batch/e2e_support.h"
#include "support/http_server.h"
#include "theme/archive_util.h"

namespace scrivette::batch::test {
namespace {

const std::string kSvgKey = "aaaaaaaaaaaa.svg";
const std::string kPngKey = "bbbbbbbbbbbb.png";
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\">one</svg>";
const std::string kPng = "\x89PNG not really";

// A manifest in the form `batch markdown` writes: two objects, three
// logical assets, two of them standing for the same object.
nlohmann::ordered_json MakeManifest(bool with_png = true) {
  nlohmann::ordered_json m;
  m["version"] = 1;
  m["generator"] = {{"name", "scrivette"}, {"version", "0.1.0"}};
  m["objects"][kSvgKey] = {{"path", "generated/" + kSvgKey},
                           {"sha256", Sha256Hex(kSvg)},
                           {"size", kSvg.size()},
                           {"mediaType", "image/svg+xml"}};
  if (with_png) {
    m["objects"][kPngKey] = {{"path", "generated/" + kPngKey},
                             {"sha256", Sha256Hex(kPng)},
                             {"size", kPng.size()},
                             {"mediaType", "image/png"}};
  }
  m["assets"]["guide-1.svg"] = {{"object", kSvgKey}, {"owners", {"guide.md"}}};
  m["assets"]["copy/again.svg"] = {{"object", kSvgKey}, {"owners", {"other.md"}}};
  if (with_png) m["assets"]["shots/x.png"] = {{"object", kPngKey}, {"owners", {"guide.md"}}};
  return m;
}

const std::string kFirstRestore =
    "restore generated/" + kSvgKey + "\n" +
    "restore generated/" + kPngKey + "\n" +
    "materialize copy/again.svg -> generated/" + kSvgKey + "\n" +
    "materialize guide-1.svg -> generated/" + kSvgKey + "\n" +
    "materialize shots/x.png -> generated/" + kPngKey + "\n" +
    "Batch restore: 2 restored, 0 reused, 0 filtered, 3 materialized, 0 pruned, 0 failed.\n";

class BatchRestoreE2E : public BatchE2E {
 protected:
  void SetUp() override {
    BatchE2E::SetUp();
    // Checkouts go to the temporary directory: one of our own shows what
    // is left behind.
    fs::create_directories(temp());
    env_["TMPDIR"] = temp().string();
  }

  fs::path temp() const { return dir() / "tmp"; }

  void WriteSource(const fs::path& root, const nlohmann::ordered_json& manifest) {
    WriteBytes(root / "assets.json", manifest.dump(2));
    WriteBytes(root / "generated" / kSvgKey, kSvg);
    WriteBytes(root / "generated" / kPngKey, kPng);
  }

  // The restored tree: objects as files, aliases as relative links.
  void ExpectRestored(const fs::path& out) {
    EXPECT_EQ(ReadBytes(out / "generated" / kSvgKey), kSvg);
    EXPECT_EQ(ReadBytes(out / "generated" / kPngKey), kPng);
    EXPECT_EQ(fs::read_symlink(out / "guide-1.svg"), "generated/" + kSvgKey);
    EXPECT_EQ(fs::read_symlink(out / "copy/again.svg"), "../generated/" + kSvgKey);
    EXPECT_EQ(fs::read_symlink(out / "shots/x.png"), "../generated/" + kPngKey);
    EXPECT_EQ(ReadBytes(out / "shots/x.png"), kPng);
    EXPECT_EQ(nlohmann::ordered_json::parse(ReadBytes(out / "assets.json")), MakeManifest());
  }
};

TEST_F(BatchRestoreE2E, FromALocalFolderWithRerunForceDryRunAndPrune) {
  WriteSource(dir() / "site", MakeManifest());

  RunResult dry = Run({"batch", "restore", "site", "-o", "out", "--dry-run", "--filter", "guide*"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.err, "[dry-run] restore generated/" + kSvgKey + "\n[dry-run] materialize guide-1.svg -> generated/" +
                         kSvgKey + "\nBatch restore dry run: 1 restored, 0 reused, 2 filtered, 1 materialized, " +
                         "0 pruned, 0 failed.\n");
  EXPECT_FALSE(fs::exists(dir() / "out"));

  RunResult first = Run({"batch", "restore", "site", "-o", "out"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, kFirstRestore);
  ExpectRestored(dir() / "out");

  // A rerun fetches nothing and makes the aliases again.
  RunResult again = Run({"batch", "restore", (dir() / "site/assets.json").string(), "-o", "out"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, "reuse generated/" + kSvgKey + "\nreuse generated/" + kPngKey +
                           "\nmaterialize copy/again.svg -> generated/" + kSvgKey +
                           "\nmaterialize guide-1.svg -> generated/" + kSvgKey +
                           "\nmaterialize shots/x.png -> generated/" + kPngKey +
                           "\nBatch restore: 0 restored, 2 reused, 0 filtered, 3 materialized, 0 pruned, 0 failed.\n");

  // --force fetches every object again, even when it matches.
  WriteBytes(dir() / "out/generated" / kPngKey, "stale");
  RunResult forced = Run({"batch", "restore", "site", "-o", "out", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.err, kFirstRestore);
  ExpectRestored(dir() / "out");

  // The manifest drops the picture: --prune removes its alias and object,
  // the alias first (descending order).
  WriteSource(dir() / "site", MakeManifest(/*with_png=*/false));
  RunResult pruned = Run({"batch", "restore", "site", "-o", "out", "--prune"});
  EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_EQ(pruned.err, "reuse generated/" + kSvgKey + "\nmaterialize copy/again.svg -> generated/" + kSvgKey +
                            "\nmaterialize guide-1.svg -> generated/" + kSvgKey +
                            "\nprune shots/x.png\nprune generated/" + kPngKey +
                            "\nBatch restore: 0 restored, 1 reused, 0 filtered, 2 materialized, 2 pruned, 0 failed.\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "out/shots/x.png")));
  EXPECT_FALSE(fs::exists(dir() / "out/generated" / kPngKey));
  EXPECT_EQ(ReadBytes(dir() / "out/guide-1.svg"), kSvg);
}

TEST_F(BatchRestoreE2E, FromAnHttpServerWithDigestAndSizeChecks) {
  scrivette::test::LoopbackHttpServer server;
  auto serve = [&](const std::string& svg) {
    server.Set("/site/assets.json", {200, MakeManifest().dump(2)});
    server.Set("/site/generated/" + kSvgKey, {200, svg});
    server.Set("/site/generated/" + kPngKey, {200, kPng});
  };
  serve(kSvg);
  const std::string url = server.BaseUrl() + "/site/assets.json";
  RunResult first = Run({"batch", "restore", url, "-o", "out"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, kFirstRestore);
  ExpectRestored(dir() / "out");

  struct Case {
    const char* name;
    std::string served;
    std::string failure;
  };
  std::string changed = kSvg;
  changed[10] ^= 1;
  for (const Case& c : {Case{"changed byte", changed, "SHA-256 mismatch."},
                        Case{"longer", kSvg + "more",
                             "size mismatch (expected " + std::to_string(kSvg.size()) + ", received more)."},
                        Case{"shorter", kSvg.substr(1),
                             "size mismatch (expected " + std::to_string(kSvg.size()) + ", received " +
                                 std::to_string(kSvg.size() - 1) + ")."}}) {
    SCOPED_TRACE(c.name);
    serve(c.served);
    RunResult run = Run({"batch", "restore", url, "-o", "out", "--force"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "error: " + kSvgKey + ": " + c.failure + "\nrestore generated/" + kSvgKey +
                           "\nrestore generated/" + kPngKey +
                           "\nBatch restore: 1 restored, 0 reused, 0 filtered, 0 materialized, 0 pruned, 1 failed.\n");
    // The earlier copy stays, and no temporary file is left beside it.
    EXPECT_EQ(ReadBytes(dir() / "out/generated" / kSvgKey), kSvg);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir() / "out/generated"), fs::directory_iterator()), 2);
  }
}

TEST_F(BatchRestoreE2E, FromALocalBareRepositoryWithRefAndSubdirectory) {
  const fs::path work = dir() / "work";
  WriteSource(work / "docs/site", MakeManifest());
  const std::string repo = (dir() / "repo.git").string();
  const std::string git = "git -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main ";
  ASSERT_EQ(scrivette::testing::Sh(git + "init -q --bare '" + repo + "'"), 0);
  ASSERT_EQ(scrivette::testing::Sh("cd '" + work.string() + "' && " + git + "init -q && " + git + "checkout -q -b pictures && " +
                        git + "add -A && " + git + "commit -q -m pictures && " + git + "push -q '" + repo +
                        "' pictures"),
            0);

  RunResult run = Run({"batch", "restore", "file://" + repo + "#pictures:docs/site", "-o", "out"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, kFirstRestore);
  ExpectRestored(dir() / "out");
  EXPECT_TRUE(fs::is_empty(temp())) << "a checkout was left behind";

  // A ref that git would read as an option is refused before anything runs.
  RunResult refused = Run({"batch", "restore", "file://" + repo + "#--upload-pack=touch:docs/site", "-o", "out2"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("error: source: Repository ref must not start with '-'")) << refused.err;
  EXPECT_TRUE(refused.err.ends_with(
      "Batch restore: 0 restored, 0 reused, 0 filtered, 0 materialized, 0 pruned, 1 failed.\n"));
  EXPECT_FALSE(fs::exists(dir() / "out2"));
  EXPECT_TRUE(fs::is_empty(temp())) << "a checkout was left behind";
}

}  // namespace
}  // namespace scrivette::batch::test
