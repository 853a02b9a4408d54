#include "theme/manager.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/text.h"
#include "platform/process.h"
#include "support/http_server.h"
#include "theme/archive_util.h"
#include "theme/test_util.h"

namespace scrivette {
namespace {

namespace fs = std::filesystem;
using testing::Manifest;
using testing::ReadAll;
using testing::TarEntry;
using testing::Terminal;
using testing::WriteFile;

class ThemeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* t = std::getenv("TMPDIR")) old_tmp_ = t, had_tmp_ = true;
    fs::create_directories(tmp_);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (had_tmp_) setenv("TMPDIR", old_tmp_.c_str(), 1);
    else unsetenv("TMPDIR");
  }

  // A git repository holding `files` (path -> text), committed once.
  fs::path MakeRepo(const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& files) {
    fs::path repo = dir_ / "repos" / name;
    for (const auto& [path, text] : files) WriteFile(repo / path, text);
    EXPECT_EQ(testing::Sh("cd '" + repo.string() +
                          "' && git init -q -b main && git add -A && "
                          "git -c user.name=t -c user.email=t@t commit -q -m init"),
              0);
    return repo;
  }
  void Commit(const fs::path& repo, const std::string& path, const std::string& text) {
    WriteFile(repo / path, text);
    ASSERT_EQ(testing::Sh("cd '" + repo.string() + "' && git add -A && "
                          "git -c user.name=t -c user.email=t@t commit -q -m change"),
              0);
  }
  static std::string Head(const fs::path& repo) {
    platform::ProcessOptions o;
    o.file = "git";
    o.args = {"-C", repo.string(), "rev-parse", "HEAD"};
    return std::string(text::Trim(platform::RunProcess(o).stdout_text));
  }
  static std::string Includes(const std::string& list) {
    return "\"$include\": [" + list + "]";
  }

  // Names directly inside the themes and installations folders.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const fs::path& d : {themes_, installs_}) {
      if (!fs::exists(d)) continue;
      for (const fs::directory_entry& e : fs::directory_iterator(d))
        names.push_back(d.filename().string() + "/" + e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // No checkout area, staging or backup is left anywhere.
  void ExpectNoLeftovers() const {
    EXPECT_TRUE(fs::is_empty(tmp_)) << "checkout area left in " << tmp_;
    for (const std::string& name : Listing()) {
      EXPECT_EQ(name.find(".staging-"), std::string::npos) << name;
      EXPECT_EQ(name.find(".backup-"), std::string::npos) << name;
    }
  }
  template <typename E>
  void ExpectError(const std::function<void()>& f, const std::string& message) {
    try {
      f();
      ADD_FAILURE() << "expected: " << message;
    } catch (const E& e) {
      EXPECT_EQ(e.what(), message);
    }
  }

  testing::TempDir dir_;
  fs::path tmp_ = dir_ / "tmp";
  fs::path themes_ = dir_ / "data" / "themes";
  fs::path installs_ = dir_ / "data" / "installations";
  ThemeManager manager_{themes_, installs_};
  std::string old_tmp_;
  bool had_tmp_ = false;
};

TEST_F(ThemeManagerTest, InstallsFromAGitRepositoryWithoutLinks) {
  fs::path repo = MakeRepo("neon", {
      {"theme.json", Manifest("neon", Terminal("#eeeeee", "#101010") + R"(,
          "appearance": {"normal": {"id": "neon", "window": "frame/chrome.json"}})")},
      {"frame/chrome.json", R"({"svgTemplate": "w.svg"})"},
      {"frame/w.svg", "<g/>\n"},
  });
  fs::create_symlink("/etc/hostname", repo / "frame" / "host-link");
  ASSERT_EQ(testing::Sh("cd '" + repo.string() + "' && git add -A && "
                        "git -c user.name=t -c user.email=t@t commit -q -m link"), 0);
  ThemeEntry entry = manager_.Install(repo.string());
  EXPECT_EQ(entry.manifest.id, "neon");
  EXPECT_EQ(entry.root, (themes_ / "neon").string());
  EXPECT_FALSE(entry.is_built_in);
  EXPECT_EQ(ReadAll(themes_ / "neon" / "frame" / "w.svg"), "<g/>\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(themes_ / "neon" / "frame" / "host-link")));
  EXPECT_EQ(ReadAll(installs_ / "neon.json"),
            R"({"source":{"cloneUrl":")" + repo.string() +
                R"(","ref":null,"subdirectory":""},"id":"neon","commit":")" + Head(repo) +
                "\"}");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"installations/neon.json", "themes/neon"}));
  ExpectNoLeftovers();
  ThemeCatalog catalog(themes_);
  EXPECT_EQ(catalog.ResolveChrome(entry, "frame/chrome.json")->svg_template, "<g/>\n");
}

TEST_F(ThemeManagerTest, InstallsASubdirectoryAtARef) {
  fs::path repo = MakeRepo("many", {{"themes/one/theme.json", Manifest("one")}});
  Commit(repo, "themes/one/theme.json", Manifest("one", R"("version": "2")"));
  ThemeEntry entry = manager_.Install(repo.string() + "#main:themes/one");
  EXPECT_EQ(entry.manifest.version, "2");
  std::optional<ThemeInstallation> record =
      ThemeInstallation::FromJson(ReadAll(installs_ / "one.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source, (ThemeSource{repo.string(), "main", "themes/one"}));
  EXPECT_EQ(record->commit, Head(repo));
  ExpectNoLeftovers();
}

TEST_F(ThemeManagerTest, RefusesBuiltInIdsBeforeWritingAnything) {
  for (const char* id : {"dracula", "Macos-PC"}) {
    fs::path repo = MakeRepo(std::string("b-") + id, {{"theme.json", Manifest(id)}});
    ExpectError<InvalidOperationError>([&] { manager_.Install(repo.string()); },
                                       "Cannot overwrite built-in theme '" + std::string(id) +
                                           "'.");
  }
  EXPECT_TRUE(Listing().empty());
  ExpectNoLeftovers();
  ExpectError<ArgumentError>([&] { manager_.Install("  "); },
                             "Repository source is empty. (Parameter 'value')");
  ExpectNoLeftovers();
}

TEST_F(ThemeManagerTest, Dependencies) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> installed;  // expected theme folders
    std::string error;                   // empty: installs
  };
  fs::path other_d = MakeRepo("other-d", {{"theme.json", Manifest("d", Terminal("#1", "#2"))}});
  fs::path other_d2 = MakeRepo("other-d2", {{"theme.json", Manifest("d", R"("version": "9")")}});
  fs::path declares_x = MakeRepo("declares-x", {{"theme.json", Manifest("x")}});
  const std::vector<Case> kCases = {
      {"built-in include", {{"theme.json", Manifest("a", Includes("\"dark\""))}}, {"a"}, ""},
      {"cycle",
       {{"theme.json", Manifest("a", Includes("\"b\""))},
        {"sub/b/theme.json", Manifest("b", Includes("\"a\""))}},
       {}, "Theme dependency cycle detected at 'a'."},
      {"diamond",
       {{"theme.json", Manifest("a", Includes("\"b\", \"c\""))},
        {"t/b/theme.json", Manifest("b", Includes("\"d\""))},
        {"t/c/theme.json", Manifest("c", Includes("{\"id\": \"d\"}"))},
        {"t/d/theme.json", Manifest("d", Includes("\"dark\""))}},
       {"a", "b", "c", "d"}, ""},
      {"include from another source",
       {{"theme.json", Manifest("a", Includes("{\"id\": \"D\", \"source\": \"" +
                                               other_d.string() + "\"}"))}},
       {"a", "d"}, ""},
      {"conflicting sources",
       {{"theme.json",
         Manifest("a", Includes("{\"id\": \"d\", \"source\": \"" + other_d.string() +
                                "\"}, {\"id\": \"d\", \"source\": \"" + other_d2.string() +
                                "\"}"))}},
       {}, "Conflicting dependency definitions for 'd'."},
      {"declares another id",
       {{"theme.json", Manifest("a", Includes("{\"id\": \"d\", \"source\": \"" +
                                               declares_x.string() + "\"}"))}},
       {}, "Dependency source declares 'x', expected 'd'."},
      {"missing in the repository",
       {{"theme.json", Manifest("a", Includes("\"ghost\""))}},
       {}, "Dependency theme 'ghost' was not found in the source repository."},
      {"invalid theme met on the way",
       {{"theme.json", Manifest("a", Includes("\"b\""))},
        {"bad/theme.json", R"({"schemaVersion": 1, "id": "bad"})"},
        {"good/theme.json", Manifest("b")}},
       {}, "theme.json name is required."},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_ / "data");
    fs::path repo = MakeRepo("dep" + std::to_string(n++), c.files);
    try {
      manager_.Install(repo.string());
      EXPECT_EQ(c.error, "");
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    std::vector<std::string> expected;
    for (const std::string& id : c.installed) {
      expected.push_back("installations/" + id + ".json");
      expected.push_back("themes/" + id);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(), expected);
    ExpectNoLeftovers();
  }
}

TEST_F(ThemeManagerTest, DependencyRecordsNameTheirOwnFolderSoTheyUpdate) {
  fs::path repo = MakeRepo("pair", {{"main/theme.json", Manifest("a", Includes("\"b\""))},
                                    {"libs/b/theme.json", Manifest("b")}});
  manager_.Install(repo.string() + "#:main");
  std::optional<ThemeInstallation> b = ThemeInstallation::FromJson(ReadAll(installs_ / "b.json"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->source, (ThemeSource{repo.string(), "", "libs/b"}));
  Commit(repo, "libs/b/theme.json", Manifest("b", R"("version": "3")"));
  manager_.Update("B");
  EXPECT_EQ(ThemeCatalog(themes_).Resolve("b").manifest.version, "3");
  ExpectNoLeftovers();
}

TEST_F(ThemeManagerTest, ReinstallReplacesAndAFailedPublishRestores) {
  fs::path v1 = MakeRepo("r1", {{"theme.json", Manifest("r", R"("version": "1")")}});
  manager_.Install(v1.string());
  std::string old_record = ReadAll(installs_ / "r.json");

  // The same id in other letters replaces the theme rather than adding one.
  fs::path v2 = MakeRepo("r2", {{"theme.json", Manifest("R", R"("version": "2")")}});
  manager_.Install(v2.string());
  EXPECT_EQ(ThemeCatalog(themes_).Resolve("r").manifest.version, "2");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"installations/R.json", "themes/R"}));
  EXPECT_NE(ReadAll(installs_ / "R.json"), old_record);
  ExpectNoLeftovers();

  // The dependency's folder name is so long that moving the stray folder
  // already there aside fails; by then "r" was replaced and must come back.
  const std::string long_id(220, 'd');
  fs::create_directories(themes_ / long_id);  // no theme.json: not a theme
  std::string v2_record = ReadAll(installs_ / "R.json");
  fs::path v3 = MakeRepo("r3", {{"theme.json", Manifest("r", R"("version": "3", )" +
                                                             Includes("\"" + long_id + "\""))},
                                {"dep/theme.json", Manifest(long_id)}});
  EXPECT_THROW(manager_.Install(v3.string()), IoError);
  EXPECT_EQ(ThemeCatalog(themes_).Resolve("r").manifest.version, "2");
  EXPECT_EQ(ReadAll(installs_ / "R.json"), v2_record);
  EXPECT_FALSE(fs::exists(themes_ / "r"));
  EXPECT_FALSE(fs::exists(installs_ / "r.json"));
  EXPECT_FALSE(fs::exists(installs_ / (long_id + ".json")));
  ExpectNoLeftovers();
}

TEST_F(ThemeManagerTest, Update) {
  manager_.Update();  // no installations folder: nothing to do
  ExpectError<InvalidOperationError>([&] { manager_.Update("nothing"); },
                                     "Installed theme not found: 'nothing'.");
  fs::path repo = MakeRepo("up", {{"theme.json", Manifest("up")}, {"old.txt", "old"}});
  fs::path other = MakeRepo("other", {{"theme.json", Manifest("other")}});
  manager_.Install(repo.string());
  manager_.Install(other.string());
  std::string other_record = ReadAll(installs_ / "other.json");
  Commit(repo, "theme.json", Manifest("up", R"("version": "2")"));
  fs::remove(repo / "old.txt");
  Commit(repo, "new.txt", "new");
  manager_.Update("UP");
  EXPECT_EQ(ThemeCatalog(themes_).Resolve("up").manifest.version, "2");
  EXPECT_FALSE(fs::exists(themes_ / "up" / "old.txt"));
  EXPECT_EQ(ReadAll(themes_ / "up" / "new.txt"), "new");
  EXPECT_EQ(ThemeInstallation::FromJson(ReadAll(installs_ / "up.json"))->commit, Head(repo));
  EXPECT_EQ(ReadAll(installs_ / "other.json"), other_record);  // only the named one
  ExpectNoLeftovers();

  Commit(repo, "theme.json", Manifest("renamed"));
  ExpectError<InvalidDataError>([&] { manager_.Update(); },
                                "Updated theme ID does not match installed ID.");
  EXPECT_EQ(ThemeCatalog(themes_).Resolve("up").manifest.version, "2");
  ExpectNoLeftovers();

  WriteFile(installs_ / "broken.json", "{\"id\": ");
  EXPECT_THROW(manager_.Update("up"), JsonError);
  WriteFile(installs_ / "broken.json", "null");  // yields nothing: skipped
  WriteFile(installs_ / "noid.json", R"({"source": {"cloneUrl": "x"}})");
  ExpectError<JsonError>([&] { manager_.Update(); },
                         "An installation record requires source and id.");
}

TEST_F(ThemeManagerTest, Remove) {
  ExpectError<InvalidOperationError>([&] { manager_.Remove("DARK"); },
                                     "Built-in theme 'DARK' cannot be removed.");
  ExpectError<InvalidOperationError>([&] { manager_.Remove("ghost"); },
                                     "Theme not found: 'ghost'.");
  fs::path repo = MakeRepo("rm", {{"theme.json", Manifest("rm", R"("appearance":
      {"pc": {"id": "rm-desk"}})")}});
  fs::path keep = MakeRepo("keep", {{"theme.json", Manifest("keep")}});
  manager_.Install(repo.string());
  manager_.Install(keep.string());
  manager_.Remove("RM");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"installations/keep.json", "themes/keep"}));

  // A variant id removes its theme's folder and the theme's own record.
  manager_.Install(repo.string());
  manager_.Remove("rm-desk");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"installations/keep.json", "themes/keep"}));
}

TEST_F(ThemeManagerTest, ABrokenInstalledThemeCanStillBeRemoved) {
  fs::path a = MakeRepo("a", {{"theme.json", Manifest("a")}});
  fs::path b = MakeRepo("b", {{"theme.json", Manifest("b")}});
  manager_.Install(a.string());
  manager_.Install(b.string());
  WriteFile(themes_ / "b" / "theme.json", Manifest("b", R"("preview": "gone.png")"));
  EXPECT_THROW(ThemeCatalog c(themes_), InvalidDataError);
  ExpectError<InvalidOperationError>([&] { manager_.Remove("dracula"); },
                                     "Built-in theme 'dracula' cannot be removed.");
  EXPECT_THROW(manager_.Remove("nothere"), InvalidDataError);  // the catalog's error
  manager_.Remove("b");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"installations/a.json", "themes/a"}));
  WriteFile(themes_ / "a" / "theme.json", "{ not json");
  manager_.Remove("a");
  EXPECT_TRUE(Listing().empty());
}

class ArchiveInstallTest : public ThemeManagerTest {
 protected:
  void SetUp() override {
    ThemeManagerTest::SetUp();
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    fs::create_directories(dir_ / "no-git");
    setenv("PATH", (dir_ / "no-git").c_str(), 1);
    RepositorySourceAcquirer::SetArchiveApiBaseUrl(server_.BaseUrl());
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    RepositorySourceAcquirer::SetArchiveApiBaseUrl("https://api.github.com");
    ThemeManagerTest::TearDown();
  }
  test::LoopbackHttpServer server_;
  std::string old_path_;
};

TEST_F(ArchiveInstallTest, InstallsAndUpdatesFromADownloadedTarball) {
  server_.Set("/repos/octo/themes/tarball/v2",
              {200, testing::MakeTarGz({{"octo-themes-1a2b/", TarEntry::kDir, ""},
                                        {"octo-themes-1a2b/glow/theme.json", TarEntry::kFile,
                                         Manifest("glow", Terminal("#fff", "#000"))},
                                        {"octo-themes-1a2b/glow/bg.png", TarEntry::kFile, "png"},
                                        {"octo-themes-1a2b/glow/evil", TarEntry::kSymlink, "/etc"}})});
  ThemeEntry e = manager_.Install("https://user:secret@github.com/octo/themes.git#v2:glow");
  EXPECT_EQ(e.manifest.id, "glow");
  EXPECT_EQ(ReadAll(themes_ / "glow" / "bg.png"), "png");
  EXPECT_FALSE(fs::exists(fs::symlink_status(themes_ / "glow" / "evil")));
  EXPECT_EQ(ReadAll(installs_ / "glow.json"),
            R"({"source":{"cloneUrl":"https://github.com/octo/themes.git","ref":"v2",)"
            R"("subdirectory":"glow"},"id":"glow","commit":""})");
  ExpectNoLeftovers();
  manager_.Update("glow");
  EXPECT_EQ(server_.Requests().size(), 2u);
  ExpectNoLeftovers();
}

TEST_F(ArchiveInstallTest, RefusesUnsafeArchives) {
  struct Case {
    const char* path;
    std::vector<TarEntry> entries;
    const char* error;
  };
  const std::vector<Case> kCases = {
      {"/repos/o/escape/tarball",
       {{"root/theme.json", TarEntry::kFile, Manifest("e")},
        {"root/../../../outside.txt", TarEntry::kFile, "x"}},
       "Repository archive contains an unsafe path."},
      {"/repos/o/roots/tarball",
       {{"one/theme.json", TarEntry::kFile, Manifest("e")},
        {"two/theme.json", TarEntry::kFile, Manifest("e")}},
       "Repository archive contains multiple roots."},
      {"/repos/o/link/tarball",
       {{"root/real/theme.json", TarEntry::kFile, Manifest("e")},
        {"root/sub", TarEntry::kSymlink, "real"}},
       "Repository subdirectory is missing or unsafe."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    server_.Set(c.path, {200, testing::MakeTarGz(c.entries)});
    std::string repo = std::string(c.path).substr(7, std::string(c.path).find("/tarball") - 7);
    std::string source = "https://github.com/" + repo + (repo == "o/link" ? "#:sub" : "");
    ExpectError<InvalidDataError>([&] { manager_.Install(source); }, c.error);
    EXPECT_TRUE(Listing().empty());
    ExpectNoLeftovers();
  }
  EXPECT_FALSE(fs::exists(dir_ / "outside.txt"));
  EXPECT_FALSE(fs::exists(tmp_ / "outside.txt"));
}

}  // namespace
}  // namespace scrivette
