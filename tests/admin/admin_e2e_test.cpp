// The status, update and theme commands through the built program: status
// forms and probes, updates against a loopback release feed on a copy of the
// program installed in a private prefix, and the theme commands.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "admin/fake_tools.h"
#include "admin/archive_builder.h"
#include "common/ids.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. AnswerPrompt walks the array to give its child the
// test's own environment.
extern char** environ;

namespace scrivette {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// The build output itself. Tests that let an update replace files run an InstalledCopy instead, so
// later tests still find this program intact.
const std::string kBinary = std::string(SCRIVETTE_BUILD_DIR) + "/scrivette";
// The update matches this asset name exactly, including case; the test that publishes
// "Scrivette-Linux-x64.tar.gz" relies on that.
const std::string kArchiveName = "scrivette-linux-x64.tar.gz";
// The path requested below SCRIVETTE_RELEASE_FEED_URL. Publish replaces its answer, so a test can
// change releases between two runs.
const std::string kLatest = "/repos/quillmoor/scrivette/releases/latest";

platform::ProcessResult RunCli(const std::string& program, const std::vector<std::string>& args, const Env& env = {}) {
  platform::ProcessOptions options;
  options.file = program;
  options.args = args;
  options.env_overrides = env;
  // emplace does not overwrite, so a channel or feed given by the caller stays. Otherwise the
  // empty optional removes whatever the surrounding shell exported, which could change the
  // detected channel or send the update to another feed.
  options.env_overrides.emplace("SCRIVETTE_INSTALL_CHANNEL", std::nullopt);
  options.env_overrides.emplace("SCRIVETTE_RELEASE_FEED_URL", std::nullopt);
  return platform::RunProcess(options, {}, {}, 60s);
}

// Hashes a text already in memory and returns bare digits; Publish adds the "sha256:" prefix that
// FileDigest puts in itself.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // The braces append two characters, high half first: byte 0x0a becomes "0a", so leading zeros
  // stay and the result has 64 digits.
  for (unsigned char b : digest) hex += {kHex[b >> 4], kHex[b & 15]};
  return hex;
}

// The SHA-256 of a file, read in chunks: the installed program is large.
std::string FileDigest(const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  // A short last chunk makes read() fail although bytes arrived, so gcount() keeps the loop going
  // for it; the next read then gets nothing and ends the loop. A file of 2.5 MiB is hashed as 1, 1
  // and 0.5 MiB.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex = "sha256:";
  for (unsigned int i = 0; i < length; ++i) hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return hex;
}

// Every name below `root` with its content (a digest for a file above
// 4 KiB), sorted.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Creates the entry first, and one of the branches below fills it. Keys are relative to root,
    // such as "scrivette", so a tree can be compared with a literal map.
    std::string& value = tree[e.path().lexically_relative(root).string()];
    if (e.is_directory()) {
      // A directory has no content, but recording it makes a stray empty directory show up as a
      // difference.
      value = "/";
    } else if (e.file_size() > 4096) {
      // A failed comparison then prints 71 characters for the program, "sha256:" and 64 digits,
      // and not its whole content.
      value = FileDigest(e.path());
    } else {
      value = platform::ReadFile(e.path());
    }
  }
  return tree;
}

// A process that is gone or only waits to be reaped.
bool ProcessIsGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // The entry in /proc disappears once the process has been reaped.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself contain spaces or ')', so the search
  // starts from the end. In "42 (a) b) Z 1" the last ')' is followed by a space and the state
  // letter, here Z for a zombie.
  size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// The program installed as <root>/<prefix>/bin/scrivette: a hard link to the
// build output where the file system allows it, else a copy. It lives under
// the build directory so that the link works.
class InstalledCopy {
 public:
  // The prefix may have several parts: "node_modules/scrivette" puts the program in
  // node_modules/scrivette/bin. The random id keeps copies made by tests running at the same time
  // apart.
  explicit InstalledCopy(const std::string& prefix = "prefix")
      : root_(fs::path(SCRIVETTE_BUILD_DIR) / ("admin-e2e-" + NewHexId())), bin_(root_ / prefix / "bin") {
    fs::create_directories(bin_);
    std::error_code ec;
    fs::create_hard_link(kBinary, Binary(), ec);
    // This overload throws on failure, so a constructed object has its program in place by one way
    // or the other.
    if (ec) fs::copy_file(kBinary, Binary());
  }
  ~InstalledCopy() {
    // With an error code remove_all reports failure without throwing, which must not happen in a
    // destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Binary() const { return (bin_ / "scrivette").string(); }
  const fs::path& bin() const { return bin_; }

 private:
  // Must stay declared before bin_, which is initialised from it.
  fs::path root_;
  fs::path bin_;
};

// The release number of the build in four parts, as the update compares
// it: --version's number with the missing parts as 0.
std::string CurrentVersion() {
  // Runs the program once and keeps the answer, since many expectations build their text from it.
  static const std::string version = [] {
    std::string v = RunCli(kBinary, {"--version"}).stdout_text;
    if (!v.empty() && v.back() == '\n') v.pop_back();
    for (auto dots = std::count(v.begin(), v.end(), '.'); dots < 3; ++dots) v += ".0";
    return v;
  }();
  return version;
}

// --- status ------------------------------------------------------------------

// No package database owns a copy under test; asking the real ones only
// costs time.
void AddPackageDatabases(test::FakeTools& tools) {
  // The scripts hide the real tools only while their directory comes before /usr/bin in PATH, as
  // both fixtures arrange.
  tools.Add("dpkg", "exit 1");
  tools.Add("rpm", "exit 1");
}

// Runs the status command with a fixed environment. env_ is built from the paths of home_ and
// tools_, so it has to be declared after them.
class StatusE2E : public ::testing::Test {
 protected:
  void SetUp() override { AddPackageDatabases(tools_); }

  // An empty data directory: it gives the report a known theme directory and an installed count of
  // 0.
  test::TempDir home_;
  test::FakeTools tools_;
  // Every variable the report echoes is pinned: CI runners set CI and
  // COLORTERM of their own.
  Env env_{{"XDG_DATA_HOME", home_.path().string()},
           {"TERM", "xterm-test"},
           {"COLORTERM", std::nullopt},
           {"NO_COLOR", std::nullopt},
           {"FORCE_COLOR", ""},
           {"CI", std::nullopt},
           {"TF_BUILD", std::nullopt},
           {"PATH", tools_.bin().string() + ":/usr/bin:/bin"}};
};

TEST_F(StatusE2E, JsonIsOneLineWithTheSixOutputFormats) {
  // "JSON" shows that the case of a format name does not matter, and the last form that --json
  // wins over --format markdown.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status", "--json"}, {"status", "--format", "JSON"}, {"status", "--json", "--format", "markdown"}}) {
    auto r = RunCli(kBinary, args, env_);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    const std::string& out = r.stdout_text;
    // On empty output the next check would pass by accident: find returns npos, and size() - 1
    // wraps round to the same value.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
    // ordered_json keeps the keys as written. Plain json sorts them, and the comparison below
    // would no longer test the order of the sections.
    auto report = nlohmann::ordered_json::parse(out);
    std::vector<std::string> keys, names;
    for (const auto& [key, value] : report.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"application", "platform", "renderers", "optionalFeatures", "themes",
                                              "terminal", "outputFormats"}));
    for (const auto& format : report["outputFormats"]) names.push_back(format["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"svg", "png", "jpg", "gif", "mp4", "webm"}));
    EXPECT_TRUE(report["outputFormats"][0]["available"].get<bool>());
    // The version's plus sign is escaped in the text.
    EXPECT_NE(out.find(R"("version":")" + CurrentVersion() + R"(\u002B)"), std::string::npos) << out;
    EXPECT_EQ(report["application"]["executablePath"], kBinary);
    EXPECT_EQ(report["application"]["installChannel"], "standalone");
    EXPECT_EQ(report["themes"]["builtIn"], 21);
    EXPECT_EQ(report["themes"]["installed"], 0);
    EXPECT_EQ(report["themes"]["directory"], (home_.path() / "scrivette" / "themes").string());
    // Comparing the dumped text pins the order of the variables and the difference between one set
    // to an empty text, FORCE_COLOR, and the unset ones, which are null.
    EXPECT_EQ(report["terminal"]["environment"].dump(),
              R"({"TERM":"xterm-test","COLORTERM":null,"FORCE_COLOR":"","NO_COLOR":null,"CI":null,"TF_BUILD":null})");
    // Machine-readable output does not count its own pipe against colour.
    EXPECT_TRUE(report["terminal"]["ansiColor"]["available"].get<bool>());
    // Found through the /usr/bin:/bin end of PATH, so the machine running the tests must have git
    // there.
    EXPECT_EQ(report["optionalFeatures"]["git"]["available"], true);
    EXPECT_EQ(report["renderers"]["rastrel"]["source"], "bundled");
  }
}

TEST_F(StatusE2E, TextAndMarkdownForms) {
  auto table = RunCli(kBinary, {"status"}, env_);
  ASSERT_EQ(table.exit_code, 0) << table.stderr_text;
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(table.stdout_text.rfind("Version         " + CurrentVersion() + "+", 0), 0u) << table.stdout_text;
  // The text form does count its captured output against colour, unlike the JSON form.
  EXPECT_NE(table.stdout_text.find("\n  ANSI color    unavailable Standard output is redirected.\n"),
            std::string::npos)
      << table.stdout_text;
  EXPECT_NE(table.stdout_text.find("\n  svg           available(.svg)            native\n"), std::string::npos);
  // Without colour no escape byte may reach the output.
  EXPECT_EQ(table.stdout_text.find('\x1b'), std::string::npos);

  auto markdown = RunCli(kBinary, {"status", "--format", "markdown"}, env_);
  ASSERT_EQ(markdown.exit_code, 0);
  EXPECT_EQ(markdown.stdout_text.rfind("## scrivette status\n\n### Application\n", 0), 0u);
  EXPECT_TRUE(markdown.stdout_text.ends_with(" |\n"));

  auto refused = RunCli(kBinary, {"status", "--format", "yaml"}, env_);
  EXPECT_EQ(refused.exit_code, 1);
  // The unknown format is refused before any of the report is written.
  EXPECT_EQ(refused.stdout_text.find("application"), std::string::npos);
}

TEST_F(StatusE2E, ASlowToolIsKilledWithItsGroupAfterFiveSeconds) {
  test::FakeTools& tools = tools_;
  const fs::path pids = tools.root() / "pids";
  // The script records its own process id, then that of a background sleep, and waits for it.
  // Killing the script alone would leave the sleep running, so both ids are needed to see that the
  // whole group was ended.
  tools.Add("rsvg-convert", "echo $$ > '" + pids.string() + "'; sleep 60 & echo $! >> '" + pids.string() +
                                "'; wait");
  auto r = RunCli(kBinary, {"status", "--json"}, env_);
  // A probe that times out is described inside the report; the command itself still succeeds.
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  auto report = nlohmann::json::parse(r.stdout_text);
  const auto& rsvg = report["renderers"]["rsvgConvert"];
  EXPECT_EQ(rsvg["available"], false);
  EXPECT_EQ(rsvg["error"], "rsvg-convert did not respond within 5 seconds.");
  EXPECT_EQ(rsvg["path"], (tools.bin() / "rsvg-convert").string());
  EXPECT_EQ(rsvg["version"], nullptr);
  // The lookup found it, so PNG output is still offered.
  EXPECT_EQ(report["outputFormats"][1]["available"], true);

  std::ifstream in(pids);
  std::vector<pid_t> started;
  for (pid_t pid; in >> pid;) started.push_back(pid);
  // Without this an empty or partial pid file would let the loop below pass with too few checks.
  ASSERT_EQ(started.size(), 2u) << "the script and its child";
  for (pid_t pid : started) EXPECT_TRUE(ProcessIsGone(pid)) << pid;
}

TEST_F(StatusE2E, ACopyInsideAnNpmPackageReportsTheNpmChannel) {
  // Only the path can reveal the channel here, because RunCli removes SCRIVETTE_INSTALL_CHANNEL
  // when env_ does not set it.
  InstalledCopy copy("node_modules/scrivette");
  auto r = RunCli(copy.Binary(), {"status", "--json"}, env_);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  auto report = nlohmann::json::parse(r.stdout_text);
  EXPECT_EQ(report["application"]["installChannel"], "npm");
  EXPECT_EQ(report["application"]["executablePath"], copy.Binary());
}

// --- update ------------------------------------------------------------------

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR points here, so the directory has to exist before the program runs, and anything an
    // update leaves behind can be seen in it.
    fs::create_directories(tmp_);
    AddPackageDatabases(databases_);
    env_ = {{"SCRIVETTE_RELEASE_FEED_URL", server_.BaseUrl()}, {"TMPDIR", tmp_.string()},
            {"XDG_DATA_HOME", home_.path().string()},
            {"PATH", databases_.bin().string() + ":/usr/bin:/bin"}};
    // Taken before a test can run an update; ExpectUntouched compares the directory with this
    // snapshot.
    before_ = Tree(copy_.bin());
  }

  // Publishes a release whose archive holds a program that reports the new
  // version.
  std::string Publish(const std::string& tag, std::optional<std::string> digest_override = {},
                      const std::string& asset_name = kArchiveName) {
    // The new "program" is a script, so running the installed copy after an update prints 99.0.0
    // and proves both that it was replaced and that it is executable.
    archive_ = test::MakeArchive({{"scrivette", "#!/bin/sh\necho 99.0.0\n", 0755},
                                  {"libscrivette_rastrel.so", "not a library", 0644}});
    // Served under the usual name even when asset_name differs, so such a test can fail on the
    // lookup of the asset only, not on a missing download.
    server_.Set("/download/" + kArchiveName, {200, archive_});
    nlohmann::json asset = {{"name", asset_name},
                            {"browser_download_url", server_.BaseUrl() + "/download/" + kArchiveName},
                            {"size", archive_.size()}};
    if (digest_override) {
      // The text "null" stands for a JSON null. Other texts are published as they are, and without
      // an override the branch below supplies the digest that matches the archive.
      asset["digest"] = *digest_override == "null" ? nlohmann::json(nullptr) : nlohmann::json(*digest_override);
    } else {
      asset["digest"] = "sha256:" + Sha256Hex(archive_);
    }
    nlohmann::json release = {{"tag_name", tag}, {"assets", {asset}}};
    server_.Set(kLatest, {200, release.dump()});
    return archive_;
  }
  platform::ProcessResult Update(const std::vector<std::string>& args, Env extra = {}) {
    Env env = env_;
    // Assignment replaces entries of the fixture, so an extra PATH takes the place of the one with
    // the fake package databases.
    for (auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> all{"update"};
    all.insert(all.end(), args.begin(), args.end());
    return RunCli(copy_.Binary(), all, env);
  }
  // For use after an update that must not install anything. It compares names and contents, not
  // file modes or times.
  void ExpectUntouched() {
    EXPECT_EQ(Tree(copy_.bin()), before_);
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the update's working directory is left behind";
  }

  test::LoopbackHttpServer server_;
  test::FakeTools databases_;
  test::TempDir home_;
  // Built from home_, so it must be declared after it.
  fs::path tmp_ = home_.path() / "tmp";
  InstalledCopy copy_;
  Env env_;
  std::map<std::string, std::string> before_;
  std::string archive_;
};

TEST_F(UpdateE2E, CheckReportsANewerVersionAndNothingElse) {
  Publish("v99.0.0");
  auto r = Update({"--check"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "Update available: " + CurrentVersion() + " -> 99.0.0\n");
  ExpectUntouched();
  // The server keeps every request since it started, so the count has to be taken before the loop
  // below sends more.
  ASSERT_EQ(server_.Requests().size(), 1u) << "only the release document is fetched";

  // An equal release and an older one, with and without the leading "v". --force and --yes do not
  // turn the check into an installation or a downgrade.
  for (const std::string& tag : std::vector<std::string>{"v" + CurrentVersion(), "0.0.1"}) {
    Publish(tag);
    r = Update({"--check", "--force", "--yes"});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "Already up to date (" + CurrentVersion() + ").\n") << tag;
  }
  ExpectUntouched();
}

TEST_F(UpdateE2E, WithoutATerminalTheUpdateAsksForYes) {
  Publish("v99.0.0");
  auto r = Update({});
  // Being unable to ask is an error, whereas declining at the prompt exits with 0.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "Confirmation is required. Re-run with --yes in a non-interactive environment.\n");
  EXPECT_EQ(r.stdout_text, "");
  ExpectUntouched();
}

TEST_F(UpdateE2E, YesReplacesTheInstalledCopy) {
  Publish("v99.0.0");
  auto r = Update({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "Updated scrivette from " + CurrentVersion() + " to 99.0.0.\n");
  // Progress goes to stderr, which leaves stdout with the result line alone.
  EXPECT_TRUE(r.stderr_text.ends_with("Downloading " + kArchiveName + ":  100.0%\n")) << r.stderr_text;
  // Comparing the whole directory also shows that no backup or partly written file is left beside
  // the program.
  EXPECT_EQ(Tree(copy_.bin()), (std::map<std::string, std::string>{{"scrivette", "#!/bin/sh\necho 99.0.0\n"},
                                                                   {"libscrivette_rastrel.so", "not a library"}}));
  EXPECT_TRUE(fs::is_empty(tmp_));
  auto version = RunCli(copy_.Binary(), {"--version"});
  EXPECT_EQ(version.stdout_text, "99.0.0\n");
  // The build output the copy was linked to is not touched.
  char magic[4] = {};
  // The copy may be a hard link sharing its data with kBinary, so writing into the file in place
  // would change the build output too. An ELF header here shows that the script did not end up in
  // it.
  std::ifstream(kBinary, std::ios::binary).read(magic, 4);
  // The literal is split because \x takes in all the hex digits that follow: in "\x7fELF" the E
  // would become part of the number.
  EXPECT_EQ(std::string(magic, 4), "\x7f" "ELF");
}

TEST_F(UpdateE2E, ABadOrMissingDigestLeavesTheInstallationUntouched) {
  struct Case {
    std::optional<std::string> digest;
    std::string message;
  };
  // A well-formed digest that does not match, then a null and a blank one. The last two give the
  // same message: blank counts as not published.
  const Case cases[] = {
      {"sha256:" + std::string(64, 'a'), "Update failed: SHA-256 verification failed for " + kArchiveName + ".\n"},
      {"null", "Update failed: Release asset " + kArchiveName +
                   " has no published SHA-256 digest; it is not installed.\n"},
      {"  ", "Update failed: Release asset " + kArchiveName +
                 " has no published SHA-256 digest; it is not installed.\n"},
  };
  for (const Case& c : cases) {
    Publish("v99.0.0", c.digest);
    auto r = Update({"--yes"});
    EXPECT_EQ(r.exit_code, 1) << *c.digest;
    // Only the end is compared, since progress text can come before the message.
    EXPECT_TRUE(r.stderr_text.ends_with(c.message)) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "");
    // Checked in each round, so a case that changes the installation is not hidden by the next.
    ExpectUntouched();
  }
}

TEST_F(UpdateE2E, ARefusedOrMissingAssetChangesNothing) {
  // The name differs from kArchiveName in its capitals only, which is enough for the asset not to
  // be found.
  Publish("v99.0.0", std::nullopt, "Scrivette-Linux-x64.tar.gz");
  auto r = Update({"--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "Release asset not found: " + kArchiveName + "\n");
  ExpectUntouched();

  // A download address that is neither https nor loopback is not fetched.
  nlohmann::json release = {{"tag_name", "v99.0.0"},
                            {"assets",
                             {{{"name", kArchiveName},
                               {"browser_download_url", "http://example.invalid/" + kArchiveName},
                               {"digest", "sha256:" + std::string(64, '0')}}}}};
  // Replaces the release set by Publish. The asset now has the right name and a digest, so its
  // address is what stops the update.
  server_.Set(kLatest, {200, release.dump()});
  r = Update({"--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.stderr_text.find("Update failed: Refusing to fetch 'http://example.invalid/"), std::string::npos)
      << r.stderr_text;
  ExpectUntouched();

  // Nor is a release feed over plain http to another host.
  r = Update({"--check"}, {{"SCRIVETTE_RELEASE_FEED_URL", "http://example.invalid"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.stderr_text.find("Unhandled exception: "), std::string::npos) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("only https, or http to a loopback host"), std::string::npos) << r.stderr_text;
}

TEST_F(UpdateE2E, APackageManagedCopyUpdatesThroughItsPackageManager) {
  Publish("v99.0.0");
  test::FakeTools tools;
  const fs::path log = tools.root() / "npm.log";
  tools.Add("npm", "echo \"$@\" > '" + log.string() + "'");
  // RunCli keeps this channel because its own entry does not overwrite one already given. PATH
  // puts the fake npm first, so no real one is run.
  Env npm = {{"SCRIVETTE_INSTALL_CHANNEL", "npm"}, {"PATH", tools.bin().string() + ":/usr/bin:/bin"}};
  auto r = Update({"--yes"}, npm);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "Updated scrivette through npm.\n");
  EXPECT_EQ(r.stderr_text, "Running: npm update -g scrivette\n");
  // echo joins its arguments with single spaces, so the log shows exactly what npm was given.
  EXPECT_EQ(platform::ReadFile(log), "update -g scrivette\n");
  // The fake npm installs nothing, so any change here would come from the update replacing the
  // files itself.
  ExpectUntouched();

  // --force takes the standalone route after a warning.
  fs::remove(log);
  r = Update({"--yes", "--force"}, npm);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text.rfind(
                "Warning: replacing files owned by npm will desynchronize its package database.\n", 0),
            0u)
      << r.stderr_text;
  // The log was removed before this run, so its absence shows that npm was not called a second
  // time.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(RunCli(copy_.Binary(), {"--version"}).stdout_text, "99.0.0\n");
}

// Runs the update on a terminal and answers its prompt.
struct PromptRun {
  std::string output;
  int exit_code = -1;
};

// Collects everything the program prints on a pseudo-terminal and sends the answer once, when the
// prompt appears. If the program does not finish in time, the exit code stays -1 and the caller's
// expectation fails.
PromptRun AnswerPrompt(const std::string& binary, const Env& env, const std::string& answer) {
  platform::PtySpawnOptions options;
  options.application = binary;
  options.arguments = {"update"};
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    // Splits at the first '=' because values may contain more: "A=b=c" gives A and "b=c".
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) options.environment[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
  }
  options.environment.erase("SCRIVETTE_INSTALL_CHANNEL");
  // Applied after the inherited variables so that the fixture's values win. An entry without a
  // value is passed over here, whereas RunCli hands it on as a removal.
  for (const auto& [k, v] : env) {
    if (v) options.environment[k] = *v;
  }
  auto pty = platform::PtyProcess::Spawn(options);
  PromptRun run;
  char buffer[4096];
  bool answered = false;
  // Bounds the loop if the program neither prints the prompt nor ends.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = pty->Read(buffer, sizeof buffer, 200);
    if (r.status == platform::PtyProcess::ReadStatus::kData) run.output.append(buffer, r.bytes);
    if (r.status == platform::PtyProcess::ReadStatus::kEnd) break;
    // Searches all the output so far, because the prompt can arrive split over two reads. It then
    // stays in the text, so without the flag the answer would be sent again on every pass.
    if (!answered && run.output.find("[y/N] ") != std::string::npos) {
      pty->Write(answer);
      answered = true;
    }
  }
  pty->WaitForExit(10000);
  run.exit_code = pty->ExitCode().value_or(-1);
  return run;
}

TEST_F(UpdateE2E, OnATerminalOnlyYConfirms) {
  Publish("v99.0.0");
  // "\r" is what the Enter key sends. "yes" is not "y", so it declines, and declining is no error.
  PromptRun declined = AnswerPrompt(copy_.Binary(), env_, "yes\r");
  EXPECT_EQ(declined.exit_code, 0);
  EXPECT_NE(declined.output.find("Update scrivette from " + CurrentVersion() + " to 99.0.0? [y/N] "),
            std::string::npos)
      << declined.output;
  EXPECT_NE(declined.output.find("Update cancelled."), std::string::npos) << declined.output;
  // Also confirms that the second prompt starts from the same installation.
  ExpectUntouched();

  // Spaces around the answer and its case are ignored.
  PromptRun confirmed = AnswerPrompt(copy_.Binary(), env_, "  Y \r");
  EXPECT_EQ(confirmed.exit_code, 0) << confirmed.output;
  EXPECT_NE(confirmed.output.find("Updated scrivette from"), std::string::npos) << confirmed.output;
  EXPECT_EQ(RunCli(copy_.Binary(), {"--version"}).stdout_text, "99.0.0\n");
}

// --- theme -------------------------------------------------------------------

TEST(ThemeE2E, RemovingABuiltInThemeFails) {
  // A private data directory keeps the themes of the user running the tests out of the result.
  test::TempDir home;
  auto r = RunCli(kBinary, {"theme", "remove", "dark"}, {{"XDG_DATA_HOME", home.path().string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "theme: Built-in theme 'dark' cannot be removed.\n");
  EXPECT_EQ(r.stdout_text, "");
}

TEST(ThemeE2E, ListForms) {
  test::TempDir home;
  Env env = {{"XDG_DATA_HOME", home.path().string()}};
  auto json = RunCli(kBinary, {"theme", "list", "--format", "json"}, env);
  ASSERT_EQ(json.exit_code, 0) << json.stderr_text;
  const std::string& out = json.stdout_text;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_EQ(out.front(), '[');
  // Together with the newline check above, this shows that the whole array is on one line.
  EXPECT_EQ(out.substr(out.size() - 2), "]\n");
  auto items = nlohmann::json::parse(out);
  ASSERT_EQ(items.size(), 21u);
  for (const auto& item : items) {
    EXPECT_EQ(item["source"], "built-in");
    for (const char* key : {"id", "name", "version", "source"}) EXPECT_TRUE(item[key].is_string()) << item;
  }
  // Searched in the raw text because parsing would lose the order: id comes first, with no spaces
  // between the parts.
  EXPECT_NE(out.find(R"({"id":"dark",)"), std::string::npos);

  auto table = RunCli(kBinary, {"theme", "list"}, env);
  ASSERT_EQ(table.exit_code, 0);
  EXPECT_EQ(table.stdout_text.rfind("ID ", 0), 0u) << table.stdout_text;
  // One line for each of the 21 themes and two more, the first of which starts with "ID ".
  EXPECT_EQ(std::count(table.stdout_text.begin(), table.stdout_text.end(), '\n'), 23);
}

}  // namespace
}  // namespace scrivette
