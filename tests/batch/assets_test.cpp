// The asset store: recipe hashes name objects, the manifest is read and
// written exactly, and validation refuses every path that could leave the
// output directory or collide with another.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "batch/assets.h"
#include "batch/test_support.h"
#include "common/errors.h"
#include "support/temp_dir.h"

namespace scrivette::batch {
namespace {

namespace fs = std::filesystem;

// EXPECT_EQ does not stop the test, so a failed parse returns an empty job instead of reading past
// the end of an empty list.
BatchParsedJob ParseOne(const std::string& marker) {
  BatchParseResult parsed = BatchMarkdown::Parse(marker);
  EXPECT_EQ(parsed.jobs.size(), 1u) << (parsed.errors.empty() ? marker : parsed.errors[0].message);
  return parsed.jobs.empty() ? BatchParsedJob() : parsed.jobs[0];
}

TEST(Recipe, TextStartsWithTheJobEntries) {
  std::string text = BatchAssets::RecipeText(ParseOne("<!-- scv:: -- ls -->"), ".svg");
  // Each entry is written as its length, a colon and its text, so a bar or colon inside a value
  // cannot shift the entries after it. A missing value is written "<null>" with length 6, which
  // keeps it apart from an empty one, "0:".
  EXPECT_TRUE(text.starts_with("scrivette-recipe-v1|4:Html|0:|2:ls|0:|6:<null>|6:<null>|5:False|4:none|5:False|"))
      << text;
  // The extension is the last entry and no bar follows it. The bars each stand before an entry, so
  // counting them counts the entries.
  EXPECT_TRUE(text.ends_with("|4:Auto|4:.svg")) << text;
  // 60 entries.
  EXPECT_EQ(std::count(text.begin(), text.end(), '|'), 60);
}

TEST(Recipe, LengthsCountUtf16UnitsAndExtensionsAreLowerCase) {
  BatchParsedJob job = ParseOne("<!-- scv:: -- echo \xC3\xA9\xF0\x9F\x98\x80 -->");
  std::string text = BatchAssets::RecipeText(job, ".SVG");
  // "echo " gives five units, the accented letter one and the emoji two, eight in all. Counting
  // UTF-8 bytes would give eleven.
  EXPECT_NE(text.find("|8:echo \xC3\xA9\xF0\x9F\x98\x80|"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("|4:.svg"));
  EXPECT_TRUE(BatchAssets::RecipeText(job, "").ends_with("|0:"));
}

TEST(Recipe, EqualMarkersShareAHashAndAnyOptionChangesIt) {
  std::string base = BatchAssets::ComputeRecipeHash(ParseOne("<!-- scv:: -w 80 -- ls -->"), ".svg");
  EXPECT_EQ(base.size(), 64u);
  // The hash is taken from the parsed job and not from the marker's text, so extra blanks around
  // its parts change nothing.
  EXPECT_EQ(base, BatchAssets::ComputeRecipeHash(ParseOne("<!--  scv:: -w 80 --  ls -->"), ".svg"));
  // Each marker differs from the base in one respect: width, theme, command, comment style, frame
  // rate or prompt. The comment style counts even though options and command are the same.
  const std::vector<std::string> others = {
      "<!-- scv:: -w 81 -- ls -->",          "<!-- scv:: -w 80 --theme light -- ls -->",
      "<!-- scv:: -w 80 -- ls -a -->",       "{/* scv:: -w 80 -- ls */}",
      "<!-- scv:: -w 80 --fps 24 -- ls -->", "<!-- scv:: -w 80 --prompt % -- ls -->",
  };
  for (const std::string& other : others)
    EXPECT_NE(base, BatchAssets::ComputeRecipeHash(ParseOne(other), ".svg")) << other;
  EXPECT_NE(base, BatchAssets::ComputeRecipeHash(ParseOne("<!-- scv:: -w 80 -- ls -->"), ".png"));
}

TEST(Store, CanonicalPathsAndMediaTypes) {
  std::string hash(64, 'a');
  // The file name is the first twelve characters of the hash plus the extension in lower case. A
  // shorter hash, as on the next line, is used whole.
  EXPECT_EQ(BatchAssets::GetCanonicalPath("/out", hash, ".SVG"), "/out/generated/aaaaaaaaaaaa.svg");
  EXPECT_EQ(BatchAssets::GetCanonicalPath("/out", "abc", ""), "/out/generated/abc");
  // The extension is compared ignoring case, and an unknown or absent one gets the general binary
  // type.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"a.svg", "image/svg+xml"}, {"a.PNG", "image/png"},     {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},   {"a.webp", "image/webp"},   {"a.gif", "image/gif"},
      {"a.mp4", "video/mp4"},     {"a.webm", "video/webm"},   {"a.cast", "application/x-asciicast"},
      {"a.txt", "application/octet-stream"}, {"noext", "application/octet-stream"}};
  for (const auto& [path, type] : types) EXPECT_EQ(BatchAssets::GetMediaType(path), type) << path;
}

// The generator and both maps are optional members that a new manifest already holds, so they can
// be used here without being set. An asset refers to its object by the key in the objects map, not
// by the object's path.
BatchAssetManifest SampleManifest() {
  BatchAssetManifest manifest;
  manifest.generator->version = "1.2.3";
  BatchAssetObject object;
  object.path = "generated/0123456789ab.svg";
  object.sha256 = std::string(64, 'f');
  object.size = 12;
  object.media_type = "image/svg+xml";
  manifest.objects->Set("0123456789ab.svg", object);
  manifest.assets->Set("intro-1.svg", BatchLogicalAsset{"0123456789ab.svg", std::vector<std::string>{"intro.md"}});
  return manifest;
}

TEST(Manifest, SerializesIndentedWithEscapes) {
  std::string expected = R"({
  "version": 1,
  "generator": {
    "name": "scrivette",
    "version": "1.2.3"
  },
  "objects": {
    "0123456789ab.svg": {
      "path": "generated/0123456789ab.svg",
      "sha256": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "size": 12,
      "mediaType": "image/svg\u002Bxml"
    }
  },
  "assets": {
    "intro-1.svg": {
      "object": "0123456789ab.svg",
      "owners": [
        "intro.md"
      ]
    }
  }
})";
  std::string json = BatchAssets::SerializeManifest(SampleManifest());
  EXPECT_EQ(json, expected);
  // Reading and writing again must give the same text, so the parser has to keep key order and
  // undo the escapes.
  EXPECT_EQ(BatchAssets::SerializeManifest(BatchAssets::ParseManifest(json)), json);
  // A new manifest already has version 1 and the generator's name. Empty maps are written as a
  // pair of braces on one line.
  EXPECT_EQ(BatchAssets::SerializeManifest(BatchAssetManifest()),
            "{\n  \"version\": 1,\n  \"generator\": {\n    \"name\": \"scrivette\",\n    \"version\": \"\"\n  },\n"
            "  \"objects\": {},\n  \"assets\": {}\n}");
}

TEST(Manifest, ReadingKeepsDefaultsNullsAndOrder) {
  // The unknown member "extra" is skipped, and the absent version and media type take their
  // defaults.
  BatchAssetManifest m = BatchAssets::ParseManifest(
      R"({"extra": 1, "assets": {"z.svg": {"object": "k"}, "a.svg": null}, "objects": {"k": {"path": null}}})");
  EXPECT_EQ(m.version, 1);
  ASSERT_TRUE(m.assets && m.objects);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *m.assets) keys.push_back(k);
  // The keys come back in the order of the text, not sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"z.svg", "a.svg"}));
  // An entry can be present and still hold null, so finding a key and having a value are two
  // separate checks.
  EXPECT_FALSE(m.assets->Find("a.svg")->has_value());
  EXPECT_FALSE((*m.objects->Find("k"))->path.has_value());
  EXPECT_EQ((*m.objects->Find("k"))->media_type, "application/octet-stream");
  // An explicit null removes the map, while an absent member keeps the default empty one.
  // Validation relies on this to report missing maps.
  EXPECT_FALSE(BatchAssets::ParseManifest(R"({"objects": null})").objects.has_value());
}

TEST(Manifest, ReadFailures) {
  // The text "null" is well-formed JSON, so it fails with InvalidDataError. Broken text and values
  // of the wrong type, such as a version in quotes, a fractional size or a null owner, fail with
  // JsonError.
  EXPECT_THROW(BatchAssets::ParseManifest("null"), InvalidDataError);
  EXPECT_THROW(BatchAssets::ParseManifest("{"), JsonError);
  EXPECT_THROW(BatchAssets::ParseManifest(R"({"version": "1"})"), JsonError);
  EXPECT_THROW(BatchAssets::ParseManifest(R"({"objects": {"k": {"size": 1.5}}})"), JsonError);
  EXPECT_THROW(BatchAssets::ParseManifest(R"({"assets": {"a": {"owners": [null]}}})"), JsonError);
  try {
    BatchAssets::ParseManifest("null");
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "Manifest is empty.");
  }
}

// The name also becomes the end of the test's name, where GoogleTest accepts only letters, digits
// and underscores and wants no duplicates.
struct ValidationCase {
  const char* name;
  std::string json;
  std::vector<std::string> errors;
};

class ValidationCases : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ValidationCases, ReportsEveryProblem) {
  const ValidationCase& c = GetParam();
  test::TempDir root;
  std::vector<std::string> errors;
  // Every case must get through ParseManifest first. Null entries, a negative size or an odd path
  // are therefore readable, and only validation turns them down.
  bool ok = BatchAssets::TryValidateManifest(BatchAssets::ParseManifest(c.json), root.path().string(), &errors);
  EXPECT_EQ(ok, c.errors.empty());
  // Comparing the whole list also fixes the order and wording of the messages.
  EXPECT_EQ(errors, c.errors);
}

// The capital letters show that a digest in upper case is accepted.
const std::string kSha = std::string(64, 'A');
// Digest and size are valid, so only the path can be at fault. The path is pasted in without
// escaping and must not contain quotes or backslashes.
std::string Object(const std::string& path) {
  return R"({"path": ")" + path + R"(", "sha256": ")" + kSha + R"(", "size": 3})";
}

// A wrong version ends the check, so the null objects beside it go unreported; other problems are
// collected. Paths are compared ignoring case and after cleaning: "G/X.svg" clashes with
// "g/x.svg", "./w.svg" repeats "w.svg", and the later entry gets the error. An asset may sit on an
// object's path only if it refers to that object. In Valid, "generated/k.svg" does so, while in
// AssetProblems "g/b.svg" refers to "a" but lies on the path of "b".
INSTANTIATE_TEST_SUITE_P(
    Manifests, ValidationCases,
    ::testing::Values(
        ValidationCase{"Valid",
                       R"({"objects": {"k.svg": )" + Object("generated/k.svg") +
                           R"(}, "assets": {"a.svg": {"object": "k.svg"}, "generated/k.svg": {"object": "k.svg"}}})",
                       {}},
        ValidationCase{"OtherVersionStopsAtOnce", R"({"version": 2, "objects": null})",
                       {"manifest: unsupported version 2."}},
        ValidationCase{"MissingDictionaries", R"({"assets": null})", {"manifest: objects and assets are required."}},
        ValidationCase{"BadObjectMetadata",
                       R"({"objects": {"a": null, "b": {"path": "x", "sha256": "abc", "size": 1},
                           "c": {"path": "y", "sha256": ")" + kSha + R"(", "size": -1}}, "assets": {}})",
                       {"a: invalid object metadata.", "b: invalid object metadata.", "c: invalid object metadata."}},
        ValidationCase{"UnsafeObjectPaths",
                       R"({"objects": {"m": )" + Object("./ASSETS.json") + R"(, "n": )" + Object("/etc/passwd") +
                           R"(, "o": )" + Object("https://x/y") + R"(, "p": )" + Object("a/../../b") +
                           R"(, "q": )" + Object("") + R"(}, "assets": {}})",
                       {"m: unsafe object path './ASSETS.json'.", "n: unsafe object path '/etc/passwd'.",
                        "o: unsafe object path 'https://x/y'.", "p: unsafe object path 'a/../../b'.",
                        "q: unsafe object path ''."}},
        ValidationCase{"SharedObjectPath",
                       R"({"objects": {"a": )" + Object("g/x.svg") + R"(, "b": )" + Object("G/X.svg") +
                           R"(}, "assets": {}})",
                       {"b: object path is also used by 'a'."}},
        ValidationCase{"AssetProblems",
                       R"({"objects": {"a": )" + Object("g/a.svg") + R"(, "b": )" + Object("g/b.svg") +
                           R"(}, "assets": {"x.svg": {"object": "zz"}, "y.svg": null, "../z.svg": {"object": "a"},
                           "w.svg": {"object": "a"}, "./w.svg": {"object": "a"}, "g/b.svg": {"object": "a"}}})",
                       {"x.svg: references an unknown object.", "y.svg: references an unknown object.",
                        "../z.svg: unsafe logical asset path.", "./w.svg: duplicate logical asset path.",
                        "g/b.svg: collides with object 'b'."}}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return std::string(info.param.name); });

TEST(Store, LinkedDirectoriesAreNeverSafe) {
  test::TempDir dir;
  fs::path root = dir.path() / "out";
  fs::create_directories(root / "real");
  fs::create_directories(dir.path() / "elsewhere");
  // The link lies inside the output directory but leads out of it, so comparing path texts alone
  // would let it pass.
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "linked");
  EXPECT_TRUE(BatchAssets::IsSafeDestinationPath(root.string(), (root / "real/a.svg").string()));
  // Folders that do not exist yet are accepted, since a destination may still have to be created.
  EXPECT_TRUE(BatchAssets::IsSafeDestinationPath(root.string(), (root / "new/dir/a.svg").string()));
  EXPECT_FALSE(BatchAssets::IsSafeDestinationPath(root.string(), (root / "linked/a.svg").string()));
  // One link anywhere above the file is enough for a refusal, even when the folder below it does
  // not exist.
  EXPECT_FALSE(BatchAssets::IsSafeDestinationPath(root.string(), (root / "linked/sub/a.svg").string()));
  // The output directory itself is no valid destination, and neither is a file beside it.
  EXPECT_FALSE(BatchAssets::IsSafeDestinationPath(root.string(), root.string()));
  EXPECT_FALSE(BatchAssets::IsSafeDestinationPath(root.string(), (dir.path() / "x.svg").string()));
  // Resolving a manifest path applies the same rule and returns no value instead of a path that
  // leads through a link.
  EXPECT_FALSE(BatchAssets::ResolveManifestPath(root.string(), "linked/a.svg").has_value());
  EXPECT_EQ(BatchAssets::ResolveManifestPath(root.string(), "real/a.svg"), (root / "real/a.svg").string());
}

TEST(Store, MatchesComparesSizeAndDigest) {
  test::TempDir dir;
  fs::path file = dir.path() / "a.svg";
  test::WriteBytes(file, "abc");
  BatchAssetObject object;
  object.size = 3;
  object.sha256 = test::Sha256Hex("abc");
  EXPECT_TRUE(BatchAssets::Matches(file.string(), object));
  std::string upper = *object.sha256;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  object.sha256 = upper;
  EXPECT_TRUE(BatchAssets::Matches(file.string(), object)) << "digests compare ignoring case";
  EXPECT_FALSE(BatchAssets::Matches((dir.path() / "missing.svg").string(), object));
  // The digest is still right here, so the wrong size alone must prevent a match.
  object.size = 4;
  EXPECT_FALSE(BatchAssets::Matches(file.string(), object));
  object.size = 3;
  // "abd" is as long as "abc", so with the size right again only the digest can tell the two
  // apart.
  object.sha256 = test::Sha256Hex("abd");
  EXPECT_FALSE(BatchAssets::Matches(file.string(), object));
  // A link to matching content is not a match: restores replace links.
  object.sha256 = test::Sha256Hex("abc");
  fs::create_symlink(file, dir.path() / "link.svg");
  EXPECT_FALSE(BatchAssets::Matches((dir.path() / "link.svg").string(), object));
  EXPECT_EQ(BatchAssets::ComputeSha256(file.string()), test::Sha256Hex("abc"));
}

TEST(Store, SelectMergeAndManagedPaths) {
  BatchAssetManifest current = BatchAssets::ParseManifest(
      R"({"objects": {"k1": {"path": "generated/k1.svg"}, "k2": {"path": "generated/k2.svg"}},
          "assets": {"docs/a.svg": {"object": "k1"}, "guide/b.svg": {"object": "k2"}}})");
  BatchAssetManifest existing = BatchAssets::ParseManifest(
      R"({"objects": {"k0": {"path": "generated/k0.svg"}, "k9": {"path": "generated/k9.svg"}},
          "assets": {"docs/a.svg": {"object": "k0"}, "old/c.svg": {"object": "k9"}}})");
  // The predicate is given the logical asset path, not the object's key or path.
  auto docs = [](const std::string& p) { return p.starts_with("docs/"); };

  // Selecting keeps the chosen assets and the objects they refer to, so k2 goes along with
  // "guide/b.svg".
  BatchAssetManifest selected = BatchAssets::SelectManifest(current, docs);
  EXPECT_EQ(selected.assets->size(), 1u);
  EXPECT_TRUE(selected.objects->Contains("k1"));
  EXPECT_FALSE(selected.objects->Contains("k2"));

  // Assets the predicate picks come from the current manifest, the others from the existing one.
  // So "docs/a.svg" moves from k0 to k1 and "old/c.svg" stays, while "guide/b.svg" is left out
  // because it was not picked.
  BatchAssetManifest merged = BatchAssets::MergeManifests(existing, current, docs);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *merged.assets) keys.push_back(k + "=" + *(*v).object);
  // Kept assets come first and the replacements follow them.
  EXPECT_EQ(keys, (std::vector<std::string>{"old/c.svg=k9", "docs/a.svg=k1"}));
  EXPECT_TRUE(merged.objects->Contains("k9"));
  // No remaining asset refers to k0 after the merge, so the object is dropped.
  EXPECT_FALSE(merged.objects->Contains("k0"));

  auto managed = BatchAssets::GetManagedPaths(current);
  // The two object paths and the two logical asset paths make four.
  EXPECT_EQ(managed.size(), 4u);
  EXPECT_TRUE(managed.contains("GENERATED/K1.SVG")) << "the set compares ignoring case";
}

}  // namespace
}  // namespace scrivette::batch
