// `batch restore` through the built program, from a local folder, a
// manifest file, a loopback HTTP server and a local bare git repository.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <nlohmann/json.hpp>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "batch/e2e_support.h"
#include "support/http_server.h"
#include "theme/archive_util.h"

namespace scrivette::batch::test {
namespace {

// The object names are not derived from the bytes below. The manifest ties a name to its content
// through the recorded SHA-256 and size.
const std::string kSvgKey = "aaaaaaaaaaaa.svg";
const std::string kPngKey = "bbbbbbbbbbbb.png";
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\">one</svg>";
// The hex escape ends at "P" because that is no hex digit; a letter from A to F right after it
// would be read as part of the number.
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
  // The object and its alias are left out together, so a manifest without the picture never has an
  // alias that names a missing object.
  if (with_png) {
    m["objects"][kPngKey] = {{"path", "generated/" + kPngKey},
                             {"sha256", Sha256Hex(kPng)},
                             {"size", kPng.size()},
                             {"mediaType", "image/png"}};
  }
  // nlohmann::json turns a list of pairs that start with a string into an object, while the
  // one-element owners list stays an array. guide-1.svg is inserted before copy/again.svg, yet the
  // expected reports list copy/again.svg first: they do not follow manifest order.
  m["assets"]["guide-1.svg"] = {{"object", kSvgKey}, {"owners", {"guide.md"}}};
  m["assets"]["copy/again.svg"] = {{"object", kSvgKey}, {"owners", {"other.md"}}};
  if (with_png) m["assets"]["shots/x.png"] = {{"object", kPngKey}, {"owners", {"guide.md"}}};
  return m;
}

// The complete error stream of a full restore. Objects come before aliases, which need them to
// point at. Two objects are restored but three aliases made, since two aliases share the SVG. The
// keys must be defined above this string, because globals in one file are initialised in order of
// definition.
const std::string kFirstRestore =
    "restore generated/" + kSvgKey + "\n" +
    "restore generated/" + kPngKey + "\n" +
    "materialize copy/again.svg -> generated/" + kSvgKey + "\n" +
    "materialize guide-1.svg -> generated/" + kSvgKey + "\n" +
    "materialize shots/x.png -> generated/" + kPngKey + "\n" +
    "Batch restore: 2 restored, 0 reused, 0 filtered, 3 materialized, 0 pruned, 0 failed.\n";

// The same run when both objects are already in place: only the object lines and the first two
// counts differ from kFirstRestore.
const std::string kRerun =
    "reuse generated/" + kSvgKey + "\n" +
    "reuse generated/" + kPngKey + "\n" +
    "materialize copy/again.svg -> generated/" + kSvgKey + "\n" +
    "materialize guide-1.svg -> generated/" + kSvgKey + "\n" +
    "materialize shots/x.png -> generated/" + kPngKey + "\n" +
    "Batch restore: 0 restored, 2 reused, 0 filtered, 3 materialized, 0 pruned, 0 failed.\n";

class BatchRestoreE2E : public BatchE2E {
 protected:
  void SetUp() override {
    BatchE2E::SetUp();
    // Checkouts go to the temporary directory: one of our own shows what
    // is left behind.
    fs::create_directories(temp());
    // Set before any run so that the started program sees it. The directory must exist by then,
    // because fs::is_empty, used later to look for leftovers, throws on a missing path.
    env_["TMPDIR"] = temp().string();
  }

  fs::path temp() const { return dir() / "tmp"; }

  // The manifest and the SVG bytes are separate arguments, so a source can offer bytes its own
  // manifest does not describe. The PNG is written even when the manifest omits it.
  void WriteSource(const fs::path& root, const nlohmann::ordered_json& manifest, const std::string& svg = kSvg) {
    WriteBytes(root / "assets.json", manifest.dump(2));
    WriteBytes(root / "generated" / kSvgKey, svg);
    WriteBytes(root / "generated" / kPngKey, kPng);
  }

  // The restored tree: objects as files, aliases as relative links.
  void ExpectRestored(const fs::path& out) {
    EXPECT_EQ(ReadBytes(out / "generated" / kSvgKey), kSvg);
    EXPECT_EQ(ReadBytes(out / "generated" / kPngKey), kPng);
    // Link targets are relative to the alias's own directory: guide-1.svg sits at the top, while
    // copy/again.svg is one level down and needs "../". read_symlink throws on a plain file, so a
    // copy in place of a link fails here.
    EXPECT_EQ(fs::read_symlink(out / "guide-1.svg"), "generated/" + kSvgKey);
    EXPECT_EQ(fs::read_symlink(out / "copy/again.svg"), "../generated/" + kSvgKey);
    EXPECT_EQ(fs::read_symlink(out / "shots/x.png"), "../generated/" + kPngKey);
    EXPECT_EQ(ReadBytes(out / "shots/x.png"), kPng);
    // Comparing parsed JSON keeps the check independent of whitespace in the written manifest.
    EXPECT_EQ(nlohmann::ordered_json::parse(ReadBytes(out / "assets.json")), MakeManifest());
  }
};

enum class SourceKind { kFolder, kManifestFile, kHttp, kGit };

struct Source {
  const char* name;
  SourceKind kind;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as raw bytes.
void PrintTo(const Source& source, std::ostream* os) { *os << source.name; }

class BatchRestoreSources : public BatchRestoreE2E, public ::testing::WithParamInterface<Source> {
 protected:
  // Makes the source offer `manifest`, with `svg` as the bytes behind the
  // first object, and returns the argument that names the source.
  std::string Publish(const nlohmann::ordered_json& manifest, const std::string& svg = kSvg) {
    switch (GetParam().kind) {
      case SourceKind::kFolder:
        WriteSource(dir() / "site", manifest, svg);
        return "site";
      case SourceKind::kManifestFile:
        WriteSource(dir() / "site", manifest, svg);
        return (dir() / "site/assets.json").string();
      case SourceKind::kHttp:
        // Created once and kept until the fixture goes away: a second server could get another
        // port, and the URL from an earlier call would no longer be valid.
        if (!server_) server_ = std::make_unique<scrivette::test::LoopbackHttpServer>();
        server_->Set("/site/assets.json", {200, manifest.dump(2)});
        server_->Set("/site/generated/" + kSvgKey, {200, svg});
        server_->Set("/site/generated/" + kPngKey, {200, kPng});
        return server_->BaseUrl() + "/site/assets.json";
      case SourceKind::kGit:
        return PublishToRepository(manifest, svg);
    }
    ADD_FAILURE() << "unknown source kind";
    return "";
  }

  // Commits the source to branch `pictures`, below docs/site, and pushes it
  // to a bare repository.
  std::string PublishToRepository(const nlohmann::ordered_json& manifest, const std::string& svg) {
    const fs::path work = dir() / "work";
    const std::string repo = (dir() / "repo.git").string();
    // Identity and default branch are given on the command line, so the commit does not depend on
    // the user's git configuration. With "main" as the default, "pictures" is not the branch a
    // plain clone would check out, so the ref in the source argument has to be honoured.
    const std::string git = "git -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main ";
    // Only the first call sets up the two repositories; later calls add a commit to the same
    // branch and push it.
    if (!fs::exists(repo)) {
      EXPECT_EQ(scrivette::testing::Sh(git + "init -q --bare '" + repo + "'"), 0);
      fs::create_directories(work);
      EXPECT_EQ(scrivette::testing::Sh("cd '" + work.string() + "' && " + git + "init -q && " + git +
                                       "checkout -q -b pictures"),
                0);
    }
    WriteSource(work / "docs/site", manifest, svg);
    // Without --allow-empty, publishing unchanged content would make git commit fail, and the
    // expectation with it.
    EXPECT_EQ(scrivette::testing::Sh("cd '" + work.string() + "' && " + git + "add -A && " + git +
                                     "commit -q --allow-empty -m pictures && " + git + "push -q '" + repo +
                                     "' pictures"),
              0);
    // After "#" come the ref and, behind the colon, the directory inside the repository that holds
    // assets.json.
    return "file://" + repo + "#pictures:docs/site";
  }

  // The check follows every run, dry or real, and matters most for the git source, which needs a
  // checkout to read from.
  RunResult RunAndCheckNoCheckoutLeft(const std::vector<std::string>& args) {
    RunResult run = Run(args);
    EXPECT_TRUE(fs::is_empty(temp())) << "a checkout was left behind";
    return run;
  }

 private:
  std::unique_ptr<scrivette::test::LoopbackHttpServer> server_;
};

// The runs build on one another in the same "out" directory: each depends on the files the
// previous one left, so their order cannot be changed.
TEST_P(BatchRestoreSources, DryRunRestoreRerunForceAndPrune) {
  const std::string source = Publish(MakeManifest());

  // "guide*" selects guide-1.svg alone. The other two of the three aliases count as filtered, and
  // only the SVG object is planned, since no selected alias needs the PNG.
  RunResult dry = RunAndCheckNoCheckoutLeft({"batch", "restore", source, "-o", "out", "--dry-run", "--filter", "guide*"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.err, "[dry-run] restore generated/" + kSvgKey + "\n[dry-run] materialize guide-1.svg -> generated/" +
                         kSvgKey + "\nBatch restore dry run: 1 restored, 0 reused, 2 filtered, 1 materialized, " +
                         "0 pruned, 0 failed.\n");
  EXPECT_FALSE(fs::exists(dir() / "out"));

  RunResult first = RunAndCheckNoCheckoutLeft({"batch", "restore", source, "-o", "out"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, kFirstRestore);
  ExpectRestored(dir() / "out");

  // A rerun fetches nothing and makes the aliases again: the source now
  // offers a damaged object, which a fetch would refuse.
  std::string damaged = kSvg;
  // Flipping the lowest bit of byte 10 turns "=" into "<". The length stays the same, so only the
  // hash can tell the damaged object from the good one.
  damaged[10] ^= 1;
  ASSERT_EQ(Publish(MakeManifest(), damaged), source);
  RunResult again = RunAndCheckNoCheckoutLeft({"batch", "restore", source, "-o", "out"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, kRerun);
  ExpectRestored(dir() / "out");

  // --force fetches every object again, even one that matches.
  ASSERT_EQ(Publish(MakeManifest()), source);
  // Only the PNG is spoiled and the SVG still matches, so "restore" lines for both show that
  // --force does not stop to compare. The source has to offer good bytes again first, or the fetch
  // of the SVG would fail.
  WriteBytes(dir() / "out/generated" / kPngKey, "stale");
  RunResult forced = RunAndCheckNoCheckoutLeft({"batch", "restore", source, "-o", "out", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.err, kFirstRestore);
  ExpectRestored(dir() / "out");

  // The manifest drops the picture: --prune removes its alias and object,
  // the alias first (descending order).
  ASSERT_EQ(Publish(MakeManifest(/*with_png=*/false)), source);
  RunResult pruned = RunAndCheckNoCheckoutLeft({"batch", "restore", source, "-o", "out", "--prune"});
  EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
  // The two pruned entries are one alias and one object. Both remaining aliases still share the
  // SVG, which is reused.
  EXPECT_EQ(pruned.err, "reuse generated/" + kSvgKey + "\nmaterialize copy/again.svg -> generated/" + kSvgKey +
                            "\nmaterialize guide-1.svg -> generated/" + kSvgKey +
                            "\nprune shots/x.png\nprune generated/" + kPngKey +
                            "\nBatch restore: 0 restored, 1 reused, 0 filtered, 2 materialized, 2 pruned, 0 failed.\n");
  // symlink_status looks at the link itself. A plain exists would follow it, and an alias left
  // dangling after its object was pruned would look as if it had been removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "out/shots/x.png")));
  EXPECT_FALSE(fs::exists(dir() / "out/generated" / kPngKey));
  EXPECT_EQ(ReadBytes(dir() / "out/guide-1.svg"), kSvg);
  EXPECT_EQ(nlohmann::ordered_json::parse(ReadBytes(dir() / "out/assets.json")), MakeManifest(false));
}

// Runs the whole sequence once for each kind of source. The names become test name suffixes, for
// which GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sources, BatchRestoreSources,
                         ::testing::Values(Source{"LocalFolder", SourceKind::kFolder},
                                           Source{"ManifestFile", SourceKind::kManifestFile},
                                           Source{"LoopbackHttp", SourceKind::kHttp},
                                           Source{"BareGitRepository", SourceKind::kGit}),
                         [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });

TEST_F(BatchRestoreE2E, AServedObjectThatFailsItsChecksLeavesTheEarlierCopy) {
  scrivette::test::LoopbackHttpServer server;
  // Changes only the SVG bytes; the manifest keeps describing the good ones, so whatever differs
  // from kSvg has to be refused.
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
  // kSvg has 49 bytes. The changed one keeps that length and fails on the hash. The longer one is
  // reported as "received more", without a total, and the shorter one as 48 received of 49
  // expected.
  for (const Case& c : {Case{"changed byte", changed, "SHA-256 mismatch."},
                        Case{"longer", kSvg + "more",
                             "size mismatch (expected " + std::to_string(kSvg.size()) + ", received more)."},
                        Case{"shorter", kSvg.substr(1),
                             "size mismatch (expected " + std::to_string(kSvg.size()) + ", received " +
                                 std::to_string(kSvg.size() - 1) + ")."}}) {
    SCOPED_TRACE(c.name);
    serve(c.served);
    // "out" already holds matching objects, so without --force they would be reused and the bad
    // bytes never requested.
    RunResult run = Run({"batch", "restore", url, "-o", "out", "--force"});
    EXPECT_EQ(run.exit_code, 1);
    // The failed object still gets its "restore" line; the summary is what tells the two apart,
    // with 1 restored and 1 failed. No alias is made in a run with a failed object, hence 0
    // materialized.
    EXPECT_EQ(run.err, "error: " + kSvgKey + ": " + c.failure + "\nrestore generated/" + kSvgKey +
                           "\nrestore generated/" + kPngKey +
                           "\nBatch restore: 1 restored, 0 reused, 0 filtered, 0 materialized, 0 pruned, 1 failed.\n");
    // The earlier copy stays, and no temporary file is left beside it.
    EXPECT_EQ(ReadBytes(dir() / "out/generated" / kSvgKey), kSvg);
    // Exactly the two objects: a partly written download would show up as a third entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir() / "out/generated"), fs::directory_iterator()), 2);
  }
}

// The ref is the text between "#" and the colon, here "--upload-pack=touch", which git would take
// as an option naming a program to run. The repository really exists, so the failure cannot come
// from a missing source, and the refusal leaves neither an output directory nor a checkout.
TEST_F(BatchRestoreE2E, ARepositoryRefThatGitWouldReadAsAnOptionIsRefused) {
  const std::string repo = (dir() / "repo.git").string();
  ASSERT_EQ(scrivette::testing::Sh("git init -q --bare '" + repo + "'"), 0);
  RunResult refused = Run({"batch", "restore", "file://" + repo + "#--upload-pack=touch:docs/site", "-o", "out2"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("error: source: Repository ref must not start with '-'")) << refused.err;
  EXPECT_TRUE(refused.err.ends_with(
      "Batch restore: 0 restored, 0 reused, 0 filtered, 0 materialized, 0 pruned, 1 failed.\n"));
  EXPECT_FALSE(fs::exists(dir() / "out2"));
  EXPECT_TRUE(fs::is_empty(temp())) << "a checkout was left behind";
}

// Makes the calling thread, and every process it starts from now on, fail
// to create symbolic links with EPERM, as a file system without them does.
// Other threads of the test keep their links.
bool RefuseSymlinksInThisThread() {
  // Loads the system call number and compares it with the calls that create symbolic links. Jump
  // offsets count the instructions to skip: a match in the first comparison skips 2, in the second
  // 1, and both land on the EPERM return; anything else falls through to ALLOW. The branch for
  // platforms without __NR_symlink repeats the first comparison to keep the instruction count, and
  // so the offsets, unchanged.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_symlinkat, 2, 0),
#ifdef __NR_symlink
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_symlink, 1, 0),
#else
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_symlinkat, 1, 0),
#endif
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  // The length is the number of instructions, not of bytes.
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The order matters: the kernel accepts a filter from an unprivileged process only once
  // no_new_privs is set. The filter survives fork and exec and cannot be taken off again. If the
  // first call fails the second is skipped, so errno still describes the failure.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

TEST_F(BatchRestoreE2E, AliasesAreCopiesWhereNoLinkCanBeMade) {
  WriteSource(dir() / "site", MakeManifest());
  // Refuses links in a thread of its own, so that only the program it
  // starts is affected.
  auto run_without_links = [&](const std::vector<std::string>& args) {
    RunResult run;
    bool refused = false;
    int error = 0;
    std::thread([&] {
      refused = RefuseSymlinksInThisThread();
      // errno belongs to each thread, so it has to be copied before this one ends. The join then
      // makes the captured locals ready to read.
      error = errno;
      // If the filter could not be installed, the program would make real links, so it is not
      // started and the returned result stays empty.
      if (refused) run = Run(args);
    }).join();
    EXPECT_TRUE(refused) << "could not refuse symbolic links: " << std::strerror(error);
    return run;
  };
  auto expect_copies = [&] {
    for (const auto& [alias, bytes] : {std::pair<std::string, std::string>{"guide-1.svg", kSvg},
                                       {"copy/again.svg", kSvg},
                                       {"shots/x.png", kPng}}) {
      SCOPED_TRACE(alias);
      const fs::path path = dir() / "out" / alias;
      // symlink_status does not follow links, so a symbolic link to the object fails here. A link
      // count of 1 also rules out a hard link, through which editing the alias would change the
      // stored object.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
      EXPECT_EQ(fs::hard_link_count(path), 1u);
      EXPECT_EQ(ReadBytes(path), bytes);
    }
  };

  RunResult first = run_without_links({"batch", "restore", "site", "-o", "out"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  // The report is the same as with links, so it cannot show which kind of alias was made;
  // expect_copies has to look at the files.
  EXPECT_EQ(first.err, kFirstRestore);
  expect_copies();

  // A rerun replaces a copy that was changed since.
  WriteBytes(dir() / "out/guide-1.svg", "edited by hand");
  RunResult again = run_without_links({"batch", "restore", "site", "-o", "out"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  // The edited alias does not count against its object: both objects are reused from the store,
  // and the copy is made from there again.
  EXPECT_EQ(again.err, kRerun);
  expect_copies();
  // The edit above went to the alias alone, so the object still holds the original bytes.
  EXPECT_EQ(ReadBytes(dir() / "out/generated" / kSvgKey), kSvg);
}

}  // namespace
}  // namespace scrivette::batch::test
