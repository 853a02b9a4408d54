// `batch restore`: fills a directory from an asset manifest without running
// any capture. The manifest comes from a local directory or file, an
// http(s) URL, or a repository checked out for the occasion. Every object is
// fetched (or reused when the file there already matches), checked against
// its size and SHA-256 digest before it replaces anything, and every logical
// asset path becomes a relative link to its object (a copy where links cannot
// be made). Restores never follow symbolic links: a link where an object or
// alias belongs is replaced, and a local source is never read through one.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "batch/assets.h"
#include "cli/app_options.h"

namespace scrivette::batch {

struct BatchRestoreResult {
  int restored = 0;
  int reused = 0;
  int filtered = 0;
  int materialized = 0;
  int pruned = 0;
  std::vector<std::string> actions;
  std::vector<std::string> failures;
  bool operator==(const BatchRestoreResult&) const = default;
};

struct BatchRestoreOptions {
  std::vector<std::string> filters;
  bool force = false;
  bool prune = false;
  bool dry_run = false;
};

class BatchRestore {
 public:
  // `manifest_source` is a local manifest file or an absolute http(s) URL.
  static BatchRestoreResult Restore(const std::string& manifest_source, const std::string& output_directory,
                                    const BatchRestoreOptions& options, std::stop_token stop = {});
  // Fetches one object into `destination` through a temporary file that
  // replaces it only after the size and digest checks passed.
  static void RestoreOne(const std::string& manifest_source, const BatchAssetObject& object,
                         const std::string& destination, std::stop_token stop = {});
  // Streams the object's bytes to `sink`: fetched relative to a manifest
  // URL, or read beside a local manifest.
  static void OpenAsset(const std::string& manifest_source, const std::string& object_path,
                        const std::function<void(std::string_view)>& sink, std::stop_token stop = {});
  // Makes `link` a relative symbolic link to `target` (a copy when links
  // cannot be made); both must be safe destinations under `root`.
  static void MaterializeAlias(const std::string& root, const std::string& target, const std::string& link);

  static bool IsRepositorySourceUrl(std::string_view text);
  static bool IsHttpManifestSource(std::string_view text);
};

int RunBatchRestore(const AppOptions& options, std::stop_token stop);

}  // namespace scrivette::batch
