#include "theme/repository.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/errors.h"
#include "common/text.h"
#include "platform/process.h"
#include "support/http_server.h"
#include "theme/archive_util.h"
#include "theme/test_util.h"

namespace scrivette {
namespace {

namespace fs = std::filesystem;
using testing::MakeTarGz;
using testing::TarEntry;
using testing::TempDir;
using testing::WriteFile;

TEST(RepositorySource, Parse) {
  struct Case {
    const char* text;
    const char* clone_url;
    std::optional<std::string> ref;
    const char* subdirectory;
  };
  const Case kCases[] = {
      {"O/R", "https://github.com/O/R.git", std::nullopt, ""},
      {"O/R@F", "https://github.com/O/R.git", "F", ""},
      {"O/R@F/A/B", "https://github.com/O/R.git", "F", "A/B"},
      {"O/R/A/B", "https://github.com/O/R.git", std::nullopt, "A/B"},
      {"O/R/A/B@F", "https://github.com/O/R.git", "F", "A/B"},
      {"O/R/X@F/A", "https://github.com/O/R/X.git", "F", "A"},
      {"O/R@F/ A\\B/ ", "https://github.com/O/R.git", "F", "A/B"},
      {"https://example.com/r.git", "https://example.com/r.git", std::nullopt, ""},
      {"GIT@github.com:o/r.git", "GIT@github.com:o/r.git", std::nullopt, ""},
      {"/srv/repos/themes", "/srv/repos/themes", std::nullopt, ""},
      {"plain", "plain", std::nullopt, ""},
      {" O/R", "https://github.com/ O/R.git", std::nullopt, ""},  // not trimmed
      {"https://h/r.git#", "https://h/r.git", "", ""},
      {"https://h/r.git#:A", "https://h/r.git", "", "A"},
      {"https://h/r.git#F:/A/B/", "https://h/r.git", "F", "A/B"},
      {"https://h/r.git#F:\\A", "https://h/r.git", "F", "/A"},  // '\' survives the trim
      {"https://h/r.git#F:A:B", "https://h/r.git", "F", "A:B"},
      {"/local/repo#v1", "/local/repo", "v1", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    RepositorySource s = RepositorySource::Parse(c.text);
    EXPECT_EQ(s.clone_url, c.clone_url);
    EXPECT_EQ(s.ref, c.ref);
    EXPECT_EQ(s.subdirectory, c.subdirectory);
  }
  for (const char* blank : {"", "  ", "\t\n"}) {
    try {
      RepositorySource::Parse(blank);
      ADD_FAILURE();
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), "Repository source is empty. (Parameter 'value')");
    }
  }
}

TEST(RepositorySourceAcquirer, ArchiveUrls) {
  RepositorySourceAcquirer::SetArchiveApiBaseUrl("https://api.example/");
  struct Case {
    const char* clone_url;
    std::optional<std::string> ref;
    const char* expected;  // nullptr: not a GitHub source
  };
  const Case kCases[] = {
      {"https://github.com/o/r.git", std::nullopt, "https://api.example/repos/o/r/tarball"},
      {"https://GitHub.com/o/r.GIT/", "v1.0", "https://api.example/repos/o/r/tarball/v1.0"},
      {"git@github.com:o/r.git", "feature/x y", "https://api.example/repos/o/r/tarball/feature%2Fx%20y"},
      {"https://github.com/o/r", "  ", "https://api.example/repos/o/r/tarball"},
      {"https://www.github.com/o/r.git", std::nullopt, nullptr},
      {"https://gitlab.com/o/r.git", std::nullopt, nullptr},
      {"/srv/repo", std::nullopt, nullptr},
      {"git@github.com", std::nullopt, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.clone_url);
    RepositorySource source{c.clone_url, c.ref, ""};
    if (c.expected) {
      EXPECT_EQ(RepositorySourceAcquirer::GetArchiveUrl(source), c.expected);
      continue;
    }
    try {
      RepositorySourceAcquirer::GetArchiveUrl(source);
      ADD_FAILURE();
    } catch (const InvalidOperationError& e) {
      EXPECT_STREQ(e.what(),
                   "Git is unavailable and archive fallback is only supported for GitHub sources.");
    }
  }
  RepositorySourceAcquirer::SetArchiveApiBaseUrl("https://api.github.com");
}

TEST(RepositorySourceAcquirer, PathContainment) {
  EXPECT_TRUE(RepositorySourceAcquirer::IsPathInside("/a/b", "/a/b"));
  EXPECT_TRUE(RepositorySourceAcquirer::IsPathInside("/a/b/", "/a/b/c/../d"));
  EXPECT_TRUE(RepositorySourceAcquirer::IsPathInside("/a/b", "/a/b/..c"));
  EXPECT_FALSE(RepositorySourceAcquirer::IsPathInside("/a/b", "/a/bc"));
  EXPECT_FALSE(RepositorySourceAcquirer::IsPathInside("/a/b", "/a/b/.."));
  EXPECT_FALSE(RepositorySourceAcquirer::IsPathInside("/a/b", "/a/B/c"));  // case counts
  EXPECT_FALSE(RepositorySourceAcquirer::IsPathInside("/a/b", "/etc"));
  EXPECT_EQ(RepositorySourceAcquirer::NormalizeArchivePath("\\r\\a/b//"), "r/a/b");
  EXPECT_EQ(RepositorySourceAcquirer::NormalizeArchivePath("///"), "");
}

TEST(RedactCloneUrl, DropsCredentialsOnly) {
  struct Case {
    const char* url;
    const char* stored;
  };
  const Case kCases[] = {
      {"https://user:secret@github.com/o/r.git", "https://github.com/o/r.git"},
      {"https://TOKEN@example.com/r.git", "https://example.com/r.git"},
      {"ssh://git:pw@host/r.git", "ssh://host/r.git"},
      {"ssh://git@host/r.git", "ssh://git@host/r.git"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"https://github.com/o/r@x.git", "https://github.com/o/r@x.git"},
      {"/srv/repo", "/srv/repo"},
  };
  for (const Case& c : kCases) EXPECT_EQ(RedactCloneUrl(c.url), c.stored) << c.url;
}

class ArchiveExtraction : public ::testing::Test {
 protected:
  void Extract(const std::vector<TarEntry>& entries) {
    RepositorySourceAcquirer::ExtractArchive(MakeTarGz(entries), dir_ / "out");
  }
  TempDir dir_;
};

TEST_F(ArchiveExtraction, WritesFilesBelowTheSingleRoot) {
  Extract({{"pax_global_header", TarEntry::kFile, "x"},
           {"root-abc/", TarEntry::kDir, ""},
           {"root-abc/theme.json", TarEntry::kFile, "{}"},
           {"root-abc/sub/", TarEntry::kDir, ""},
           {"root-abc/sub/a.svg", TarEntry::kFile, "<g/>"},
           {"root-abc/deep/er/b.txt", TarEntry::kFile, "b"},
           {"root-abc/empty.txt", TarEntry::kFile, ""},
           {"root-abc/link", TarEntry::kSymlink, "/etc/passwd"},
           {"root-abc/hard", TarEntry::kHardlink, "root-abc/theme.json"}});
  EXPECT_EQ(testing::ReadAll(dir_ / "out" / "theme.json"), "{}");
  EXPECT_EQ(testing::ReadAll(dir_ / "out" / "sub" / "a.svg"), "<g/>");
  EXPECT_EQ(testing::ReadAll(dir_ / "out" / "deep" / "er" / "b.txt"), "b");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "out" / "empty.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "out" / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "out" / "hard")));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "pax_global_header"));
}

TEST_F(ArchiveExtraction, RefusesUnsafeArchives) {
  struct Case {
    const char* label;
    std::vector<TarEntry> entries;
    const char* error;
  };
  const std::vector<Case> kCases = {
      {"two roots",
       {{"a/x.txt", TarEntry::kFile, "1"}, {"b/y.txt", TarEntry::kFile, "2"}},
       "Repository archive contains multiple roots."},
      {"root name prefix",
       {{"a/x.txt", TarEntry::kFile, "1"}, {"ab/y.txt", TarEntry::kFile, "2"}},
       "Repository archive contains multiple roots."},
      {"dot dot escape", {{"a/../../escaped.txt", TarEntry::kFile, "x"}},
       "Repository archive contains an unsafe path."},
      {"dot dot dir", {{"a/sub/../../../x/", TarEntry::kDir, ""}},
       "Repository archive contains an unsafe path."},
      {"absolute after root", {{"a//etc/escaped.txt", TarEntry::kFile, "x"}},
       "Repository archive contains an unsafe path."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    try {
      Extract(c.entries);
      ADD_FAILURE();
    } catch (const InvalidDataError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_FALSE(fs::exists(dir_ / "escaped.txt"));
  }
  EXPECT_THROW(RepositorySourceAcquirer::ExtractArchive("not gzip at all", dir_ / "o2"),
               InvalidDataError);
}

TEST(RepositorySourceAcquirer, DeleteCheckoutLeavesLinkTargetsAlone) {
  TempDir dir;
  WriteFile(dir / "outside" / "keep.txt", "keep");
  WriteFile(dir / "co" / ".git" / "objects" / "ab" / "cdef", "obj");
  WriteFile(dir / "co" / "file.txt", "x");
  fs::permissions(dir / "co" / ".git" / "objects" / "ab" / "cdef", fs::perms::owner_read);
  fs::permissions(dir / "co" / ".git" / "objects" / "ab",
                  fs::perms::owner_read | fs::perms::owner_exec);
  fs::create_directory_symlink(dir / "outside", dir / "co" / "linked");
  fs::create_symlink(dir / "outside" / "keep.txt", dir / "co" / "file-link");
  RepositorySourceAcquirer::DeleteCheckout(dir / "co");
  EXPECT_FALSE(fs::exists(dir / "co"));
  EXPECT_EQ(testing::ReadAll(dir / "outside" / "keep.txt"), "keep");
  EXPECT_NO_THROW(RepositorySourceAcquirer::DeleteCheckout(dir / "co"));
}

// git runs against repositories made by the test.
class GitAcquire : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_ / "repo";
    WriteFile(repo_ / "themes" / "a" / "theme.json", "{}");
    WriteFile(repo_ / "README", "r");
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", repo_ / "linked");
    ASSERT_EQ(testing::Sh("cd '" + repo_.string() +
                          "' && git init -q -b main && git add -A && "
                          "git -c user.name=t -c user.email=t@t commit -q -m one && "
                          "git tag v1 && echo two > README && "
                          "git -c user.name=t -c user.email=t@t commit -q -am two"),
              0);
  }
  std::string Head(const char* rev) {
    platform::ProcessOptions o;
    o.file = "git";
    o.args = {"-C", repo_.string(), "rev-parse", rev};
    return std::string(text::Trim(platform::RunProcess(o).stdout_text));
  }
  TempDir dir_;
  fs::path repo_;
};

TEST_F(GitAcquire, ClonesChecksOutAndReadsTheCommit) {
  RepositoryCheckout c = RepositorySourceAcquirer::Acquire(
      RepositorySource{repo_.string(), "v1", "themes/a"}, dir_ / "co");
  EXPECT_EQ(c.repository_root, dir_ / "co");
  EXPECT_EQ(c.root, dir_ / "co" / "themes" / "a");
  EXPECT_EQ(c.commit, Head("v1"));
  EXPECT_EQ(testing::ReadAll(dir_ / "co" / "README"), "r");
  RepositoryCheckout head = RepositorySourceAcquirer::Acquire(
      RepositorySource{repo_.string(), std::nullopt, ""}, dir_ / "co2");
  EXPECT_EQ(head.root, dir_ / "co2");
  EXPECT_EQ(head.commit, Head("HEAD"));
}

TEST_F(GitAcquire, Failures) {
  struct Case {
    const char* label;
    RepositorySource source;
    const char* error;  // exact message; nullptr: git's own text
  };
  const std::vector<Case> kCases = {
      {"dot dot", {repo_.string(), std::nullopt, ".."}, "Repository subdirectory is missing or unsafe."},
      {"absolute", {repo_.string(), std::nullopt, "/etc"}, "Repository subdirectory is missing or unsafe."},
      {"missing", {repo_.string(), std::nullopt, "nope"}, "Repository subdirectory is missing or unsafe."},
      {"through a link", {repo_.string(), std::nullopt, "linked"},
       "Repository subdirectory traverses a linked directory."},
      {"option-like ref", {repo_.string(), "--upload-pack=x", ""},
       "Repository ref must not start with '-': --upload-pack=x"},
      {"unknown ref", {repo_.string(), "no-such-ref", ""}, nullptr},
      {"bad url", {(dir_ / "no-repo").string(), std::nullopt, ""}, nullptr},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    try {
      RepositorySourceAcquirer::Acquire(c.source, dir_ / ("f" + std::to_string(n++)));
      ADD_FAILURE();
    } catch (const Error& e) {
      if (c.error) {
        EXPECT_STREQ(e.what(), c.error);
      } else {
        EXPECT_NE(dynamic_cast<const InvalidOperationError*>(&e), nullptr);
        EXPECT_NE(std::string(e.what()).find("no-"), std::string::npos) << e.what();
      }
    }
  }
}

TEST_F(GitAcquire, AFailedCloneNeverFallsBackToADownload) {
  test::LoopbackHttpServer server;
  RepositorySourceAcquirer::SetArchiveApiBaseUrl(server.BaseUrl());
  EXPECT_THROW(RepositorySourceAcquirer::Acquire(
                   RepositorySource{"https://127.0.0.1:1/o/r.git", std::nullopt, ""}, dir_ / "x"),
               InvalidOperationError);
  RepositorySourceAcquirer::SetArchiveApiBaseUrl("https://api.github.com");
  EXPECT_TRUE(server.Requests().empty());
}

// With git hidden from PATH the archive road runs against a loopback server.
class ArchiveAcquire : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    fs::create_directories(dir_ / "empty-bin");
    setenv("PATH", (dir_ / "empty-bin").c_str(), 1);
    RepositorySourceAcquirer::SetArchiveApiBaseUrl(server_.BaseUrl());
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    RepositorySourceAcquirer::SetArchiveApiBaseUrl("https://api.github.com");
  }
  TempDir dir_;
  test::LoopbackHttpServer server_;
  std::string old_path_;
};

TEST_F(ArchiveAcquire, DownloadsAndExtractsTheTarball) {
  // The service answers the tarball request with a redirect.
  server_.Set("/repos/o/r/tarball/v%201",
              test::HttpRoute::Redirect(server_.BaseUrl() + "/codeload/o-r-123.tgz"));
  server_.Set("/codeload/o-r-123.tgz",
              {200, MakeTarGz({{"o-r-123/themes/t/theme.json", TarEntry::kFile, "{}"}})});
  RepositoryCheckout c = RepositorySourceAcquirer::Acquire(
      RepositorySource{"git@github.com:o/r.git", "v 1", "themes/t"}, dir_ / "co");
  EXPECT_EQ(c.root, dir_ / "co" / "themes" / "t");
  EXPECT_EQ(c.commit, "");
  EXPECT_EQ(testing::ReadAll(c.root / "theme.json"), "{}");
  std::vector<std::string> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("User-Agent: scrivette\r\n"), std::string::npos);
}

TEST_F(ArchiveAcquire, Failures) {
  try {
    RepositorySourceAcquirer::Acquire(RepositorySource{"https://github.com/o/missing", {}, ""},
                                      dir_ / "a");
    ADD_FAILURE();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.Status(), 404);
  }
  // Only http and https are spoken, also when a redirect points elsewhere.
  server_.Set("/repos/o/to-file/tarball", test::HttpRoute::Redirect("file:///etc/hostname"));
  EXPECT_THROW(RepositorySourceAcquirer::Acquire(
                   RepositorySource{"https://github.com/o/to-file", {}, ""}, dir_ / "c"),
               HttpError);
  RepositorySourceAcquirer::SetArchiveApiBaseUrl("file:///etc");
  EXPECT_THROW(RepositorySourceAcquirer::Acquire(
                   RepositorySource{"https://github.com/o/r", {}, ""}, dir_ / "d"),
               HttpError);
  try {
    RepositorySourceAcquirer::Acquire(RepositorySource{"/srv/r", {}, ""}, dir_ / "b");
    ADD_FAILURE();
  } catch (const InvalidOperationError& e) {
    EXPECT_STREQ(e.what(),
                 "Git is unavailable and archive fallback is only supported for GitHub sources.");
  }
}

}  // namespace
}  // namespace scrivette
