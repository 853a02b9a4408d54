// The content-addressed asset store of a batch output directory:
//
//   generated/<first 12 hex digits of the recipe hash><extension>   objects
//   assets.json                                                     manifest
//
// The recipe hash covers everything that decides a picture's content (the
// marker's commands and options and the output's extension), so equal
// recipes share one object. The manifest lists every object with its SHA-256
// digest, size and media type, and every logical asset path (the names
// markers ask for) with the object it stands for and the documents that own
// it. Restores read it to fill another directory without running anything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch/markdown.h"
#include "batch/paths.h"

namespace scrivette::batch {

// A dictionary that keeps insertion order; replacing a value keeps its place.
template <typename V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  V* Find(std::string_view key) {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const V* Find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  void Set(const std::string& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, std::move(value));
  }
  template <typename Pred>
  void EraseIf(Pred pred) {
    std::erase_if(entries_, [&](const Entry& e) { return pred(e); });
    index_.clear();
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// Strings and entries may be JSON null in a file someone else wrote; null is
// kept so that validation can name it.
struct BatchAssetGenerator {
  std::optional<std::string> name = std::string("scrivette");
  std::optional<std::string> version = std::string();
};

struct BatchAssetObject {
  std::optional<std::string> path = std::string();  // relative to the root, '/' separators
  std::optional<std::string> sha256 = std::string();
  int64_t size = 0;
  std::optional<std::string> media_type = std::string("application/octet-stream");
};

struct BatchLogicalAsset {
  std::optional<std::string> object = std::string();
  std::optional<std::vector<std::string>> owners = std::vector<std::string>();
};

using BatchObjectMap = OrderedMap<std::optional<BatchAssetObject>>;
using BatchAssetMap = OrderedMap<std::optional<BatchLogicalAsset>>;

struct BatchAssetManifest {
  int version = 1;
  std::optional<BatchAssetGenerator> generator = BatchAssetGenerator();
  std::optional<BatchObjectMap> objects = BatchObjectMap();
  std::optional<BatchAssetMap> assets = BatchAssetMap();
};

class BatchAssets {
 public:
  // The text whose SHA-256 digest is the recipe hash.
  static std::string RecipeText(const BatchParsedJob& job, std::string_view extension);
  // 64 lower-case hexadecimal digits.
  static std::string ComputeRecipeHash(const BatchParsedJob& job, std::string_view extension);
  static std::string GetCanonicalPath(std::string_view root, std::string_view recipe_hash,
                                      std::string_view extension);
  static std::string GetMediaType(std::string_view path);

  // Inside the root, with no linked directory between the path's parent and
  // the root. The root itself is never a safe destination. Throws IoError
  // when a directory on the way cannot be inspected.
  static bool IsSafeDestinationPath(std::string_view root, std::string_view path);
  // The full path of a manifest path inside the root; none when it is
  // blank, the manifest itself, rooted, a URI, outside or behind a link.
  static std::optional<std::string> ResolveManifestPath(std::string_view root, std::string_view path);
  static bool IsSha256(std::string_view text);
  static bool IsHttp(std::string_view uri);
  // Whether anything (also a dangling link) is at the path. Throws IoError
  // for failures other than not-found.
  static bool PathExists(std::string_view path);
  static bool PathsEqual(std::string_view a, std::string_view b) { return BatchPathsEqual(a, b); }

  static bool TryValidateManifest(const BatchAssetManifest& manifest, std::string_view root,
                                  std::vector<std::string>* errors);
  // From a file or an http(s) URL; not validated. Throws InvalidDataError
  // "Manifest is empty." for a JSON null, JsonError for malformed JSON,
  // IoError and HttpError as they come.
  static BatchAssetManifest ReadManifest(std::string_view source, std::stop_token stop = {});
  static BatchAssetManifest ParseManifest(std::string_view json);
  // Indented JSON with two spaces, '\n' line breaks, no final newline.
  static std::string SerializeManifest(const BatchAssetManifest& manifest);
  // Through a temporary file beside the target.
  static void WriteManifest(const BatchAssetManifest& manifest, const std::string& path);

  static std::string ComputeSha256(const std::string& path, std::stop_token stop = {});
  // A regular file (not a link) of the object's size and digest.
  static bool Matches(const std::string& path, const BatchAssetObject& object, std::stop_token stop = {});

  using PathPredicate = std::function<bool(const std::string&)>;
  static BatchAssetManifest SelectManifest(const BatchAssetManifest& manifest, const PathPredicate& selected);
  static BatchAssetManifest MergeManifests(const BatchAssetManifest& existing, const BatchAssetManifest& current,
                                           const PathPredicate& selected);
  static std::set<std::string, BatchPathLess> GetManagedPaths(const BatchAssetManifest& manifest);
};

// The program's version up to the first '+'.
std::string GeneratorVersion();

// Records a `batch markdown` run in <output>/assets.json and reports the
// path on standard error. A filtered run keeps what unselected documents
// own. Throws InvalidDataError for disagreements with the existing
// manifest, and read, digest and write failures.
void WriteBatchManifest(const std::vector<BatchFilePlan>& plans, const std::vector<std::string>& selected_documents,
                        const std::string& output_directory, bool filtered, std::stop_token stop = {});

}  // namespace scrivette::batch
