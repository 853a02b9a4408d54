/*
 * Checks the steps of a self-update one by one: compare versions, read the release document, fetch
 * over an allowed transport, verify the digest, unpack the archive and replace the installed
 * files. Each step gets its own input here, so a failure points at one function and not at the
 * chain. A loopback server stands in for the network and temporary folders for the installation.
 * The kind of error is part of what is checked: HttpError for fetching, JsonError for the release
 * document, InvalidDataError for a bad digest or archive, and IoError for paths that clash or
 * escape.
 */
#include "admin/release.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "admin/build_info.h"
#include "admin/archive_builder.h"
#include "common/errors.h"
#include "platform/paths.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace scrivette::admin {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, so tests can write deep paths in one call. The unnamed stream
// closes at the end of its statement, so the content can be read back at once.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const fs::path& path) { return platform::ReadFile(path); }

// Every name below `root` with its content ("/" for directories), sorted.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Names are relative to the root, so trees from different folders can be compared. The map
    // sorts them, because the iterator gives entries in no fixed order.
    std::string name = e.path().lexically_relative(root).string();
    tree[name] = e.is_directory() ? "/" : ReadText(e.path());
  }
  return tree;
}

TEST(ReleaseVersion, UpToDateComparesComponentsAndRejectsNonVersions) {
  struct Case {
    const char* current;
    const char* release;
    bool up_to_date;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4", "1.2.3", true},      // a missing revision is lower than any
      {"1.2.3", "1.2.3.0", false},     // ... so this release is newer
      {"1.2.3.4", "1.2.4", false},
      {"1.2.3.4", "1.3", false},
      {"1.2.3.4", "1.2.3.3", true},
      {"1.2.3.4", "0.9.9.9", true},
      {"1.2.3.4", " 1 . 2 . 3 . 4 ", true},  // white space around components
      {"1.2.3.4", "+1.+2.3.4", true},         // an explicit sign
      {"1.2.3.4", "1.2.3.4-beta", false},     // not a version: taken as an update
      {"1.2.3.4", "V1.2.3.4", false},
      {"1.2.3.4", "1", false},
      {"1.2.3.4", "1.2.3.4.5", false},
      {"1.2.3.4", "1..3", false},
      {"1.2.3.4", "-1.0", false},
      {"1.2.3.4", "2147483648.0", false},
      {"2147483647.0", "2147483647.0", true},
      {"not a version", "0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUpToDate(c.current, c.release), c.up_to_date) << c.current << " vs '" << c.release << "'";
  }
}

TEST(ReleaseDocument, ReadsTagAndAssetsAndRefusesMalformedDocuments) {
  // Every leading small "v" is dropped, so "vv1.2.3" becomes "1.2.3", while a capital "V" stays.
  // Members that are not needed, such as "body", are ignored.
  ReleaseInfo info = ParseReleaseDocument(R"({"tag_name": "vv1.2.3", "body": "ignored", "assets": [
      {"name": "a.tar.gz", "browser_download_url": "https://x/a", "digest": "sha256:00"},
      {"name": null, "browser_download_url": null, "digest": null},
      {"name": "c", "browser_download_url": "u"}]})");
  EXPECT_EQ(info.version, "1.2.3");
  // Stops the test on a wrong count, because the lines below index into the list.
  ASSERT_EQ(info.assets.size(), 3u);
  EXPECT_EQ(info.assets[0], (ReleaseAsset{"a.tar.gz", "https://x/a", "sha256:00"}));
  // A null name or address reads as an empty string, while a null digest stays absent, just like a
  // digest that is left out.
  EXPECT_EQ(info.assets[1], (ReleaseAsset{"", "", std::nullopt}));
  EXPECT_EQ(info.assets[2].digest, std::nullopt);
  EXPECT_EQ(ParseReleaseDocument(R"({"tag_name": "V2.0", "assets": []})").version, "V2.0");
  EXPECT_EQ(ParseReleaseDocument(R"({"tag_name": null, "assets": []})").version, "");

  // A required member that is missing is refused even though null is accepted for it. The digest
  // may be missing, but if present it must be a string or null. The last row shows that a trailing
  // comma is not tolerated either.
  const char* malformed[] = {
      "not json",
      R"({"assets": []})",
      R"({"tag_name": "v1.0"})",
      R"({"tag_name": 1, "assets": []})",
      R"({"tag_name": "v1.0", "assets": {}})",
      R"({"tag_name": "v1.0", "assets": [1]})",
      R"({"tag_name": "v1.0", "assets": [{"browser_download_url": "u"}]})",
      R"({"tag_name": "v1.0", "assets": [{"name": "n"}]})",
      R"({"tag_name": "v1.0", "assets": [{"name": 5, "browser_download_url": "u"}]})",
      R"({"tag_name": "v1.0", "assets": [{"name": "n", "browser_download_url": "u", "digest": 3}]})",
      R"({"tag_name": "v1.0", "assets": [],})",
  };
  for (const char* text : malformed) EXPECT_THROW(ParseReleaseDocument(text), JsonError) << text;
}

TEST(ReleaseTransport, OnlyHttpsOrLoopbackHttpIsFetched) {
  // The scheme is matched without regard to letter case. Plain http is allowed for the whole
  // 127.x.x.x range, for localhost and for ::1, with any port.
  const char* allowed[] = {"https://api.github.com/repos", "HTTPS://example.org", "http://127.0.0.1:8080/x",
                           "http://127.8.9.10/", "http://localhost:1/", "http://[::1]:9/"};
  for (const char* url : allowed) EXPECT_NO_THROW(CheckTransportAllowed(url)) << url;
  const char* refused[] = {"http://example.org/",      "http://128.0.0.1/", "http://127.0.0.1.example.org/",
                           "http://[::2]/",            "ftp://127.0.0.1/",  "file:///etc/passwd",
                           "http://localhost.evil.io/", "not a url"};
  for (const char* url : refused) EXPECT_THROW(CheckTransportAllowed(url), HttpError) << url;
}

TEST(ReleaseFeed, BaseAddressComesFromTheOneSetting) {
  // The environment is shared by every test in the process, so the variable is cleared here for a
  // known start and again at the end.
  unsetenv("SCRIVETTE_RELEASE_FEED_URL");
  EXPECT_EQ(ReleaseFeedBaseUrl(), "https://api.github.com");
  setenv("SCRIVETTE_RELEASE_FEED_URL", "http://127.0.0.1:5/base/", 1);
  // The final slash is cut, because the request path that is appended begins with one.
  EXPECT_EQ(ReleaseFeedBaseUrl(), "http://127.0.0.1:5/base");
  // A value of white space counts as not set and gives the default address.
  setenv("SCRIVETTE_RELEASE_FEED_URL", "  ", 1);
  EXPECT_EQ(ReleaseFeedBaseUrl(), "https://api.github.com");
  unsetenv("SCRIVETTE_RELEASE_FEED_URL");
}

TEST(ReleaseFeed, QueriesTheLatestReleaseWithTheUpdateHeaders) {
  test::LoopbackHttpServer server;
  server.Set("/repos/quillmoor/scrivette/releases/latest", {200, R"({"tag_name":"v9.1","assets":[]})"});
  ReleaseInfo info = GetLatestRelease(server.BaseUrl(), {});
  EXPECT_EQ(info.version, "9.1");
  // Exactly one request was made, and the next line relies on there being one.
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string request = server.Requests()[0];
  // Searching backwards from position 0 can match only at the start, so this tests that the
  // request begins with the line.
  EXPECT_EQ(request.rfind("GET /repos/quillmoor/scrivette/releases/latest HTTP/1.1\r\n", 0), 0u) << request;
  // The line breaks on both sides make sure that the header is matched as a whole line with
  // nothing after the version.
  EXPECT_NE(request.find("\r\nUser-Agent: scrivette/" + InformationalVersion() + "\r\n"), std::string::npos)
      << request;
  EXPECT_NE(request.find("\r\nAccept: application/vnd.github+json"), std::string::npos) << request;

  // Setting the same route again replaces its answer. The error must carry the status as a number
  // for callers and also in its text for the user.
  server.Set("/repos/quillmoor/scrivette/releases/latest", {503, "busy"});
  try {
    GetLatestRelease(server.BaseUrl(), {});
    ADD_FAILURE() << "a failed status was accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.Status(), 503);
    EXPECT_NE(std::string(e.what()).find("503"), std::string::npos);
  }
}

TEST(ReleaseDownload, ProgressLineFormsAndTheUsersNumberFormat) {
  const std::locale classic = std::locale::classic();
  // The percentage takes six characters after one space, so 50.0 and 100.0 end in the same column.
  // The carriage return at the front lets each line overwrite the one before it.
  EXPECT_EQ(FormatProgress("a.tar.gz", 50, 100, classic), "\rDownloading a.tar.gz:   50.0%");
  EXPECT_EQ(FormatProgress("a.tar.gz", 100, 100, classic), "\rDownloading a.tar.gz:  100.0%");
  EXPECT_EQ(FormatProgress("a.tar.gz", 1, 3, classic), "\rDownloading a.tar.gz:   33.3%");
  // Without a usable total there is no percentage, and the byte count is shown instead. A total of
  // 0 is handled like the unknown -1, which also avoids a division by zero.
  EXPECT_EQ(FormatProgress("a", 1234, -1, classic), "\rDownloading a: 1234 bytes");
  EXPECT_EQ(FormatProgress("a", 7, 0, classic), "\rDownloading a: 7 bytes");

  // A regional format with a decimal comma and groups of three.
  struct Regional : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The character with value 3 asks for groups of three digits, repeated to the left: 1234567
    // becomes 1.234.567.
    std::string do_grouping() const override { return "\3"; }
  };
  // The locale takes ownership of the facet and deletes it when the last copy of the locale is
  // gone.
  const std::locale regional(classic, new Regional);
  EXPECT_EQ(FormatProgress("a", 1234567, -1, regional), "\rDownloading a: 1.234.567 bytes");
  EXPECT_EQ(FormatProgress("a", 1, 8, regional), "\rDownloading a:   12,5%");
}

TEST(ReleaseDownload, StreamsTheBodyWithProgressLines) {
  test::LoopbackHttpServer server;
  // Large enough to arrive in more than one chunk, which the count of progress lines below depends
  // on.
  const std::string big(200000, 'x');
  // The last member says whether the response states its length. With it the progress is a
  // percentage, and without it a byte count.
  server.Set("/known", {200, big, true});
  server.Set("/unknown", {200, "abc", false});
  server.Set("/empty", {200, "", true});
  server.Set("/missing-length-empty", {200, "", false});
  test::TempDir dir;

  std::ostringstream err;
  DownloadFile(server.BaseUrl() + "/known", dir.path() / "k.bin", err);
  EXPECT_EQ(ReadText(dir.path() / "k.bin"), big);
  const std::string known = err.str();
  EXPECT_GT(std::count(known.begin(), known.end(), '\r'), 1) << "one progress line per chunk";
  // The line break comes once, after the last progress line, so that later output starts on a line
  // of its own.
  EXPECT_TRUE(known.ends_with("\rDownloading k.bin:  100.0%\n")) << known;

  // The stream is emptied before each download, so each comparison sees the output of one call.
  err.str("");
  DownloadFile(server.BaseUrl() + "/unknown", dir.path() / "u.bin", err);
  EXPECT_EQ(ReadText(dir.path() / "u.bin"), "abc");
  EXPECT_EQ(err.str(), "\rDownloading u.bin: 3 bytes\n");

  for (const char* path : {"/empty", "/missing-length-empty"}) {
    err.str("");
    // Old content is put there first, to show that an empty download still truncates the target.
    // No chunk arrives, so no progress line is written and just the final line break remains.
    WriteText(dir.path() / "e.bin", "old content");
    DownloadFile(server.BaseUrl() + path, dir.path() / "e.bin", err);
    EXPECT_EQ(ReadText(dir.path() / "e.bin"), "") << path;
    EXPECT_EQ(err.str(), "\n") << path;
  }
}

TEST(ReleaseDownload, FailuresAreHttpErrors) {
  test::LoopbackHttpServer server;
  server.Set("/redirect-to-http", test::HttpRoute::Redirect("http://127.0.0.1:1/elsewhere"));
  test::TempDir dir;
  std::ostringstream err;
  struct Case {
    std::string url;
    std::string message_part;
  };
  // An empty message part is found at position 0 of any text, so those rows check the kind of
  // error and not its wording.
  const Case cases[] = {
      {server.BaseUrl() + "/absent", "404"},
      {server.BaseUrl() + "/redirect-to-http", ""},
      {"http://example.org/asset.tar.gz", "only https"},
      {"", ""},
  };
  for (const Case& c : cases) {
    try {
      DownloadFile(c.url, dir.path() / "x.bin", err);
      ADD_FAILURE() << "downloaded " << c.url;
    } catch (const HttpError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  // Only the loopback requests reached a server; a refused address is never
  // asked.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(ReleaseDigest, AcceptsOnlyTheMatchingSha256) {
  test::TempDir dir;
  const fs::path file = dir.path() / "a.tar.gz";
  WriteText(file, "abc");
  // The SHA-256 of "abc" in capitals, which is the form Sha256Hex returns.
  const std::string hex = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  ASSERT_EQ(Sha256Hex(file), hex);
  std::string lower = hex;
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // have.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // The algorithm prefix may be left out, and neither it nor the digits depend on letter case.
  const std::optional<std::string> matching[] = {"sha256:" + lower, "SHA256:" + hex, lower, hex};
  for (const auto& digest : matching) {
    EXPECT_NO_THROW(VerifyDigest({"a.tar.gz", "u", digest}, file)) << *digest;
  }
  // The digest must match in full. A space after the prefix is not trimmed, another algorithm name
  // is refused even in front of the right digits, and two extra digits after a correct 64 are a
  // mismatch, so comparing only the start would not do.
  const std::optional<std::string> wrong[] = {"sha256:" + std::string(64, '0'), "sha512:" + lower,
                                              "sha256: " + lower, "md5:" + lower, lower + "00"};
  for (const auto& digest : wrong) {
    try {
      VerifyDigest({"a.tar.gz", "u", digest}, file);
      ADD_FAILURE() << "accepted " << *digest;
    } catch (const InvalidDataError& e) {
      EXPECT_STREQ(e.what(), "SHA-256 verification failed for a.tar.gz.");
    }
  }
  // A blank digest counts as absent. It is refused with its own message, so a release that
  // publishes no digest can be told from a file that does not match.
  const std::optional<std::string> absent[] = {std::nullopt, "", "   "};
  for (const auto& digest : absent) {
    try {
      VerifyDigest({"a.tar.gz", "u", digest}, file);
      ADD_FAILURE() << "an asset without a digest was accepted";
    } catch (const InvalidDataError& e) {
      EXPECT_STREQ(e.what(), "Release asset a.tar.gz has no published SHA-256 digest; it is not installed.");
    }
  }
}

// Builds archives from a list of entries. The counter gives every archive a new name, so a test
// can make several in its one temporary folder.
class ReleaseExtractTest : public ::testing::Test {
 protected:
  fs::path Archive(const std::vector<test::ArchiveFile>& files, const std::string& format = "tar.gz") {
    fs::path path = dir_.path() / ("archive-" + std::to_string(count_++));
    WriteText(path, test::MakeArchive(files, format));
    return path;
  }
  test::TempDir dir_;
  int count_ = 0;
};

TEST_F(ReleaseExtractTest, UnpacksFilesAndDirectoriesWithTheirModes) {
  for (const char* format : {"tar.gz", "zip"}) {
    const fs::path out = dir_.path() / (std::string("out-") + format);
    fs::create_directories(out);
    // Both formats must give the same tree. There is no entry for "share/doc", so it has to be
    // made as the parent of its file, and "./lib.so" must land as plain "lib.so".
    ExtractArchive(Archive({{"scrivette", "#!/bin/sh\n", 0755},
                            {"share/", "", 0755, test::ArchiveFile::kDirectory},
                            {"share/doc/readme.txt", "hello", 0644},
                            {"./lib.so", "elf", 0644}},
                           format),
                   out);
    EXPECT_EQ(Tree(out), (std::map<std::string, std::string>{{"scrivette", "#!/bin/sh\n"},
                                                             {"share", "/"},
                                                             {"share/doc", "/"},
                                                             {"share/doc/readme.txt", "hello"},
                                                             {"lib.so", "elf"}}))
        << format;
    struct stat st {};
    // Without a successful stat the mode below would mean nothing, so a failure ends the test
    // here.
    ASSERT_EQ(stat((out / "scrivette").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << format;
  }
}

TEST_F(ReleaseExtractTest, RefusesEntriesThatEscapeClashOrAreLinks) {
  struct Case {
    std::vector<test::ArchiveFile> files;
    std::string kind;  // "io" or "data"
  };
  // Target paths that leave the folder, are absolute or occur twice are "io" errors, while a link
  // is refused for what it is, as "data". In "a/../../evil" the first ".." only cancels "a" and
  // the second climbs out of the output folder.
  const Case cases[] = {
      {{{"../evil", "x"}}, "io"},
      {{{"a/../../evil", "x"}}, "io"},
      {{{"/etc/evil", "x"}}, "io"},
      {{{"same", "1"}, {"same", "2"}}, "io"},
      {{{"link", "/etc/passwd", 0777, test::ArchiveFile::kSymlink}}, "data"},
  };
  for (const Case& c : cases) {
    // The counter is read before Archive raises it, so the folder and the archive of one case
    // share a number and each case starts with an empty folder.
    const fs::path out = dir_.path() / ("out-" + std::to_string(count_));
    fs::create_directories(out);
    const fs::path archive = Archive(c.files);
    if (c.kind == "io") {
      EXPECT_THROW(ExtractArchive(archive, out), IoError) << c.files[0].name;
    } else {
      EXPECT_THROW(ExtractArchive(archive, out), InvalidDataError) << c.files[0].name;
    }
    // This is where both "../" entries would land, one level above the output folder.
    EXPECT_FALSE(fs::exists(dir_.path() / "evil"));
    // is_symlink looks at the link itself, whereas exists would follow it to its target.
    EXPECT_FALSE(fs::is_symlink(out / "link"));
  }
}

TEST_F(ReleaseExtractTest, ADamagedArchiveIsInvalidData) {
  // Incompressible content, so that half of the file cuts the gzip stream
  // itself and not only the zero padding after it.
  std::mt19937 random(7);
  std::string noise(100000, '\0');
  // The fixed seed above makes the noise the same in every run; the cast keeps the low byte of
  // each number.
  for (char& c : noise) c = static_cast<char>(random());
  std::string bytes = test::MakeArchive({{"scrivette", noise}});
  const fs::path truncated = dir_.path() / "truncated.tar.gz";
  WriteText(truncated, bytes.substr(0, bytes.size() / 2));
  const fs::path garbage = dir_.path() / "garbage.tar.gz";
  WriteText(garbage, "this is not an archive at all");
  for (const fs::path& archive : {truncated, garbage}) {
    // The stem drops just the last extension, giving "out-truncated.tar" and "out-garbage.tar", so
    // each archive gets its own folder.
    const fs::path out = dir_.path() / ("out-" + archive.stem().string());
    fs::create_directories(out);
    try {
      ExtractArchive(archive, out);
      ADD_FAILURE() << archive;
    } catch (const InvalidDataError& e) {
      // Only the start of the message is compared, since the detail after it differs with the kind
      // of damage.
      EXPECT_EQ(std::string(e.what()).rfind("Archive extraction failed: ", 0), 0u) << e.what();
    }
  }
}

class ReplaceInstallationTest : public ::testing::Test {
 protected:
  // Declared first because the two paths below are built from it, and members are initialized in
  // the order of declaration.
  test::TempDir dir_;
  fs::path source_ = dir_.path() / "extracted";
  fs::path install_ = dir_.path() / "prefix" / "bin";

  void SetUp() override {
    fs::create_directories(source_);
    WriteText(install_ / "scrivette", "old binary");
    WriteText(install_ / "libscrivette_rastrel.so", "old library");
    // Stands for a file that the release does not know; replacing the installation must leave it
    // alone.
    WriteText(install_ / "keep.txt", "not in the release");
    fs::permissions(install_ / "scrivette", fs::perms(0755));
  }
};

TEST_F(ReplaceInstallationTest, NewFilesTakeThePlaceOfTheOld) {
  WriteText(source_ / "scrivette", "new binary");
  // Differs from the installed 0755, so the check below can tell that the mode comes from the new
  // file and not from the one it replaces.
  fs::permissions(source_ / "scrivette", fs::perms(0750));
  WriteText(source_ / "libscrivette_rastrel.so", "new library");
  WriteText(source_ / "share" / "notes.txt", "added");
  // A running program keeps the file it has open.
  std::ifstream running(install_ / "scrivette");
  // The stream opened above has read nothing yet and must still deliver "old binary" afterwards.
  // That works when the new file takes over the name and the old one lives on while it is open;
  // writing into the old file would change what a running program reads.
  ReplaceInstallation(source_, install_);
  EXPECT_EQ(Tree(install_), (std::map<std::string, std::string>{{"scrivette", "new binary"},
                                                                 {"libscrivette_rastrel.so", "new library"},
                                                                 {"keep.txt", "not in the release"},
                                                                 {"share", "/"},
                                                                 {"share/notes.txt", "added"}}));
  EXPECT_EQ(fs::status(install_ / "scrivette").permissions() & fs::perms::all, fs::perms(0750));
  std::string old_text;
  std::getline(running, old_text);
  EXPECT_EQ(old_text, "old binary");
}

TEST_F(ReplaceInstallationTest, AFailureLeavesTheInstallationAsItWas) {
  // Taken before the test adds anything to the installation, so every failed attempt below is
  // measured against the same state.
  const auto before = Tree(install_);
  // A directory where the release has a file: refused before any change.
  fs::create_directories(install_ / "doc");
  // This file could be replaced without trouble. Its old content in the final comparison shows
  // that one bad entry stops the whole replacement, not just its own part.
  WriteText(source_ / "scrivette", "new binary");
  WriteText(source_ / "doc", "a file now");
  EXPECT_THROW(ReplaceInstallation(source_, install_), IoError);
  // The directory was added by the test and is not in the snapshot, so it has to go before the
  // comparison.
  fs::remove(install_ / "doc");
  EXPECT_EQ(Tree(install_), before);

  // A file that cannot be staged next to its target (its temporary name is
  // too long): whatever was staged already is removed again.
  fs::remove(source_ / "doc");
  // 240 characters fit the usual limit of 255 for a file name, so the source file itself can be
  // made, but a longer temporary name derived from it does not fit.
  WriteText(source_ / std::string(240, 'n'), "long name");
  EXPECT_THROW(ReplaceInstallation(source_, install_), IoError);
  EXPECT_EQ(Tree(install_), before);

  // A file where the release has a directory.
  fs::remove(source_ / std::string(240, 'n'));
  // "keep.txt" is a plain file in the installation and a folder here, which is the reverse of the
  // first clash.
  WriteText(source_ / "keep.txt" / "inner", "x");
  EXPECT_THROW(ReplaceInstallation(source_, install_), IoError);
  EXPECT_EQ(Tree(install_), before);
}

TEST(ReleaseInstall, DirectoryArchiveNameAndWriteTest) {
  test::TempDir dir;
  WriteText(dir.path() / "real" / "scrivette", "x");
  fs::create_directories(dir.path() / "links");
  fs::create_symlink(dir.path() / "real" / "scrivette", dir.path() / "links" / "scrivette");
  // The link is followed before the parent is taken. The directory of the link would be the wrong
  // place to install into.
  EXPECT_EQ(GetInstallDirectory((dir.path() / "links" / "scrivette").string()), dir.path() / "real");
  EXPECT_EQ(GetInstallDirectory(std::nullopt), fs::path());

  EXPECT_TRUE(CanWriteDirectory(dir.path() / "real"));
  EXPECT_EQ(Tree(dir.path() / "real").size(), 1u);  // no probe left behind
  // The test for write access creates missing folders, including parents, and leaves them in
  // place, so asking the question has a side effect.
  EXPECT_TRUE(CanWriteDirectory(dir.path() / "new" / "deeper"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "new" / "deeper"));
  // A folder cannot be made below a plain file; the answer is false and not an exception. An empty
  // path gets the same answer.
  EXPECT_FALSE(CanWriteDirectory(dir.path() / "real" / "scrivette" / "below-a-file"));
  EXPECT_FALSE(CanWriteDirectory(fs::path()));

  // Windows gets a zip and the others a tar.gz, and macOS appears as "osx" in the name. These
  // strings must equal the published asset names to be found.
  EXPECT_EQ(GetArchiveName(OperatingSystem::kWindows, "x64"), "scrivette-win-x64.zip");
  EXPECT_EQ(GetArchiveName(OperatingSystem::kLinux, "arm64"), "scrivette-linux-arm64.tar.gz");
  EXPECT_EQ(GetArchiveName(OperatingSystem::kMacOs, "arm64"), "scrivette-osx-arm64.tar.gz");
#if defined(__x86_64__)
  EXPECT_EQ(GetArchiveName(), "scrivette-linux-x64.tar.gz");
#endif
}

TEST(ReleaseWindowsReplacement, ScriptQuotesEveryPath) {
  // Single quotes keep PowerShell from expanding "$here", so the quote character is the one that
  // needs care: it is doubled, and "it's" becomes "it''s".
  EXPECT_EQ(QuotePowerShell(R"(C:\Program Files\it's $here)"), R"('C:\Program Files\it''s $here')");
  // The order of the three commands matters. The script first polls every 200 ms until process 42
  // has ended, because Windows does not let a running program be overwritten. It then copies the
  // files, and last removes the work folder, which contains the extracted files that the copy
  // reads.
  EXPECT_EQ(BuildWindowsReplacementScript(42, R"(C:\t\u\extracted)", R"(C:\o'k)", R"(C:\t\u)"),
            "$p=42; while (Get-Process -Id $p -ErrorAction SilentlyContinue) { Start-Sleep -Milliseconds 200 }; "
            R"(Get-ChildItem -LiteralPath 'C:\t\u\extracted' | Copy-Item -Destination 'C:\o''k' -Recurse -Force; )"
            R"(Remove-Item -LiteralPath 'C:\t\u' -Recurse -Force)");
  // On this platform the script is not started, and the call is refused.
  EXPECT_THROW(StartWindowsReplacement("a", "b", "c"), InvalidOperationError);
}

}  // namespace
}  // namespace scrivette::admin
