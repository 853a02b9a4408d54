/*
 * Rebuilds an output directory from an asset manifest: it fetches the listed objects, checks them
 * by size and SHA-256, and links the logical names to them. RunBatchRestore finds the manifest
 * from a directory, a file, a URL or a repository checkout and hands it to Restore. Restore
 * validates first, then restores objects, makes aliases, prunes, and writes the new manifest last.
 * Failures gathered on the way hold back the later stages, and RunBatchRestore turns them into
 * error lines and the exit code.
 */
#include "batch/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include "batch/file_util.h"
#include "batch/http.h"
#include "batch/paths.h"
#include "batch/text_util.h"
#include "common/errors.h"
#include "common/ids.h"
#include "common/text.h"
#include "host/output.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/temporary_paths.h"
#include "theme/repository.h"

namespace scrivette::batch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestName = "assets.json";
// The web host whose owner/repository addresses are repositories, not
// manifests (the host the owner/repository short form expands to).
constexpr std::string_view kRepositoryWebHost = "github.com";

std::string Str(const std::optional<std::string>& value) { return value.value_or(std::string()); }

struct ParsedUrl {
  std::string host;
  std::string path;
};

// An absolute http(s) URL's host and path; none for anything else.
std::optional<ParsedUrl> ParseHttpUrl(std::string_view text) {
  std::string scheme = UriScheme(text);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::optional<platform::UrlParts> parts = platform::ParseUrl(std::string(text));
  if (!parts) return std::nullopt;
  return ParsedUrl{std::move(parts->host), std::move(parts->path)};
}

// Refuses a local object reached through a symbolic link below the
// manifest's directory.
void RejectLinkedComponents(const fs::path& base, const std::string& object_path) {
  // For "generated/ab/x.svg" the walk tests generated, generated/ab and then the file itself. The
  // base is not tested, so the manifest's directory may itself be reached through a link.
  fs::path current = base;
  fs::path relative(object_path);
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    if (it->empty() || *it == ".") continue;
    current /= *it;
    struct stat st{};
    // lstat looks at the link itself, where stat would look at its target. A missing component
    // passes here and is left for the read to report.
    if (::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      throw IoError("Object path '" + object_path + "' passes through a symbolic link.");
  }
}

}  // namespace

// True for an address with exactly an owner and a repository: /a/b, /a/b/ and /a/b.git qualify,
// while /a/b/raw/assets.json has too many segments and may be a manifest.
bool BatchRestore::IsRepositorySourceUrl(std::string_view text) {
  std::optional<ParsedUrl> url = ParseHttpUrl(text);
  if (!url || !text::EqualsIgnoreCase(url->host, kRepositoryWebHost)) return false;
  std::vector<std::string_view> segments;
  std::string_view path = url->path;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty pieces are dropped, so the leading slash and a trailing one do not count as segments.
    if (!segment.empty()) segments.push_back(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() != 2) return false;
  if (segments[0].find('.') != std::string_view::npos) return false;
  std::string_view repository = segments[1];
  // The suffix is removed just to see whether a name remains: a segment that is nothing but ".git"
  // is refused.
  if (repository.size() >= 4 && text::EndsWithIgnoreCase(repository, ".git")) repository.remove_suffix(4);
  return !repository.empty();
}

// A path ending in ".git" is taken for a repository to clone, whatever its host. Repository web
// addresses also pass this test, so RunBatchRestore asks IsRepositorySourceUrl first.
bool BatchRestore::IsHttpManifestSource(std::string_view text) {
  std::optional<ParsedUrl> url = ParseHttpUrl(text);
  return url && !text::EndsWithIgnoreCase(url->path, ".git");
}

// Streams one object to the sink in pieces. The object path is relative to the manifest, so a URL
// source resolves it against the manifest's address and a local one against the manifest's
// directory. An exception thrown by the sink is how RestoreOne stops a transfer.
void BatchRestore::OpenAsset(const std::string& manifest_source, const std::string& object_path,
                             const std::function<void(std::string_view)>& sink, std::stop_token stop) {
  if (BatchAssets::IsHttp(manifest_source)) {
    HttpGet(ResolveUrl(std::string(TrimWhiteSpace(manifest_source)), object_path), sink, stop);
    return;
  }
  fs::path base = fs::path(FullPath(manifest_source)).parent_path();
  RejectLinkedComponents(base, object_path);
  // Following links is switched off for the read as well, because the walk above looked at the
  // path before it was opened.
  ReadFileChunks(FullPath((base / object_path).string()), sink, /*no_follow=*/true, stop);
}

// Downloads into a temporary file, checks it, and commits it to the destination as the last step.
// Any failure before that throws and leaves an existing destination file as it was.
void BatchRestore::RestoreOne(const std::string& manifest_source, const BatchAssetObject& object,
                              const std::string& destination, std::stop_token stop) {
  std::error_code ec;
  fs::create_directories(fs::path(destination).parent_path(), ec);
  if (ec) ThrowFileError(fs::path(destination).parent_path().string(), ec.value());
  // The temporary file sits beside its destination, in the directory just created, and the random
  // part of its name keeps parallel runs from sharing one.
  TempFile temp(destination + "." + NewHexId() + ".tmp");
  int64_t received = 0;
  OpenAsset(manifest_source, Str(object.path),
            [&](std::string_view chunk) {
              // The declared size bounds what a source may send.
              if (received + static_cast<int64_t>(chunk.size()) > object.size)
                throw InvalidDataError("size mismatch (expected " + std::to_string(object.size) + ", received more).");
              temp.Write(chunk);
              received += static_cast<int64_t>(chunk.size());
            },
            stop);
  temp.Close();
  struct stat st{};
  if (::stat(temp.path().c_str(), &st) != 0) ThrowFileError(temp.path(), errno);
  // The sink has already stopped anything too long, so this catches a source that ended early.
  // With a declared size of 100, a transfer of 60 bytes gets this far and fails here.
  if (static_cast<int64_t>(st.st_size) != object.size) {
    throw InvalidDataError("size mismatch (expected " + std::to_string(object.size) + ", received " +
                           std::to_string(st.st_size) + ").");
  }
  // The hash is taken from the closed file, not from the chunks, so it covers what actually
  // reached the disk. Letter case of the hex digits does not matter.
  if (!text::EqualsIgnoreCase(BatchAssets::ComputeSha256(temp.path(), stop), Str(object.sha256)))
    throw InvalidDataError("SHA-256 mismatch.");
  temp.CommitTo(destination);
}

// Puts a symbolic link at the logical name, pointing to the restored object, and replaces a file
// or link already there. Where the system refuses links, the object is copied instead.
void BatchRestore::MaterializeAlias(const std::string& root, const std::string& target, const std::string& link) {
  if (!BatchAssets::IsSafeDestinationPath(root, target) || !BatchAssets::IsSafeDestinationPath(root, link))
    throw InvalidDataError("Asset path escapes the output directory.");
  std::string target_full = FullPath(target);
  std::string link_full = FullPath(link);
  // A logical name may be the object's own path. Going on would delete the object and leave a link
  // to itself.
  if (target_full == link_full) return;
  fs::path link_path(link_full);
  std::error_code ec;
  fs::create_directories(link_path.parent_path(), ec);
  if (ec) ThrowFileError(link_path.parent_path().string(), ec.value());
  if (BatchAssets::PathExists(link_full)) {
    struct stat st{};
    // A directory in the way is reported, not removed. Other entries must go first, because
    // symlink fails when the name exists.
    if (::lstat(link_full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ThrowFileError(link_full, EISDIR);
    // Removes a link itself, never what it points at.
    if (::unlink(link_full.c_str()) != 0) ThrowFileError(link_full, errno);
  }
  // The target is written relative to the link's directory: from /out/docs/a.svg to
  // /out/generated/x.svg it is "../generated/x.svg". The links therefore keep working when the
  // whole output directory is moved.
  std::string relative = fs::path(target_full).lexically_relative(link_path.parent_path()).string();
  if (::symlink(relative.c_str(), link_full.c_str()) == 0) return;
  // Saved at once, since later calls may overwrite errno.
  int error = errno;
  if (error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP || error == EIO) {
    // Where links cannot be made, hard links usually cannot either.
    CopyFileExclusive(target_full, link_full);
    return;
  }
  ThrowFileError(link_full, error);
}

// Manifest and validation problems are returned as failures before any file is touched. After
// that, a failing object or alias is recorded and its loop goes on, but a stage starts only while
// no failure is recorded. In a dry run the same decisions are counted and listed without changing
// files.
BatchRestoreResult BatchRestore::Restore(const std::string& manifest_source, const std::string& output_directory,
                                         const BatchRestoreOptions& options, std::stop_token stop) {
  BatchRestoreResult result;
  BatchAssetManifest manifest;
  try {
    manifest = BatchAssets::ReadManifest(manifest_source, stop);
  } catch (const std::exception& failure) {
    result.failures = {std::string("manifest: ") + failure.what()};
    return result;
  }
  const std::string root = FullPath(output_directory);
  std::vector<std::string> errors;
  if (!BatchAssets::TryValidateManifest(manifest, root, &errors)) {
    result.failures = std::move(errors);
    return result;
  }

  std::vector<std::string> filters;
  for (const std::string& filter : options.filters) filters.push_back(BatchExecutor::NormalizeFilter(filter));
  // Without filters every path is selected. Otherwise one matching filter is enough.
  BatchAssets::PathPredicate selected = [&](const std::string& path) {
    if (filters.empty()) return true;
    std::string normalized = Backslashes(path);
    return std::any_of(filters.begin(), filters.end(),
                       [&](const std::string& f) { return BatchExecutor::MatchesFilter(normalized, f); });
  };

  std::optional<BatchAssetManifest> existing;
  const std::string existing_path = (fs::path(root) / kManifestName).string();
  // The manifest already in the output directory matters just for pruning and for merging a
  // filtered run. If it cannot be read or is invalid, the run ends here, before entries could be
  // lost or files left unmanaged.
  if ((options.prune || !filters.empty()) && BatchAssets::PathExists(existing_path)) {
    try {
      existing = BatchAssets::ReadManifest(existing_path, stop);
    } catch (const std::exception& failure) {
      result.failures = {std::string("existing assets.json: ") + failure.what()};
      return result;
    }
    if (!BatchAssets::TryValidateManifest(*existing, root, &errors)) {
      result.failures = std::move(errors);
      return result;
    }
  }

  std::vector<std::pair<std::string, BatchLogicalAsset>> assets;
  for (const auto& [path, asset] : *manifest.assets) {
    if (selected(path)) assets.emplace_back(path, *asset);
  }
  result.filtered = static_cast<int>(manifest.assets->size() - assets.size());

  // Several logical assets may name the same object. Collecting the keys in a set means it is
  // fetched and counted once.
  std::set<std::string> keys;
  for (const auto& [path, asset] : assets) keys.insert(Str(asset.object));
  for (const std::string& key : keys) {
    if (stop.stop_requested()) throw OperationCanceled();
    // The result of Find is dereferenced without a test, so this relies on the manifest having
    // passed validation above.
    const BatchAssetObject& object = **manifest.objects->Find(key);
    std::optional<std::string> destination = BatchAssets::ResolveManifestPath(root, Str(object.path));
    if (!destination) {
      result.failures.push_back(key + ": unsafe object path '" + Str(object.path) + "'.");
      continue;
    }
    // An object already in place and matching its manifest entry is not fetched again unless force
    // is set.
    if (!options.force && BatchAssets::Matches(*destination, object, stop)) {
      ++result.reused;
      result.actions.push_back("reuse " + Str(object.path));
      continue;
    }
    result.actions.push_back("restore " + Str(object.path));
    if (options.dry_run) {
      ++result.restored;
      continue;
    }
    try {
      RestoreOne(manifest_source, object, *destination, stop);
      ++result.restored;
    } catch (const std::exception& failure) {
      result.failures.push_back(key + ": " + failure.what());
    }
  }

  // Aliases wait until all selected objects are in place, so that no logical name is switched to
  // an object that failed to arrive.
  if (result.failures.empty()) {
    std::vector<const std::pair<std::string, BatchLogicalAsset>*> ordered;
    for (const auto& entry : assets) ordered.push_back(&entry);
    // Sorting by logical name gives the action list an order that does not depend on the
    // manifest's own.
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* entry : ordered) {
      const BatchAssetObject& object = **manifest.objects->Find(Str(entry->second.object));
      std::optional<std::string> target = BatchAssets::ResolveManifestPath(root, Str(object.path));
      std::optional<std::string> link = BatchAssets::ResolveManifestPath(root, entry->first);
      ++result.materialized;
      result.actions.push_back("materialize " + entry->first + " -> " + Str(object.path));
      if (options.dry_run) continue;
      try {
        if (!target || !link) throw InvalidDataError("Asset path escapes the output directory.");
        MaterializeAlias(root, *target, *link);
      } catch (const std::exception& failure) {
        result.failures.push_back(entry->first + ": could not materialize asset: " + failure.what());
      }
    }
  }

  // The manifest to be written depends on the filters. Without them it is the source manifest;
  // with them, the selected entries are merged into the existing manifest, or stand alone when
  // there is none.
  BatchAssetManifest keep = filters.empty() ? manifest
                            : existing      ? BatchAssets::MergeManifests(*existing, manifest, selected)
                                            : BatchAssets::SelectManifest(manifest, selected);

  // Pruning needs a previous manifest to know which files were managed, and it is skipped after
  // any failure so that old files are not removed while their replacements are incomplete.
  if (options.prune && result.failures.empty() && existing) {
    std::set<std::string, BatchPathLess> kept = BatchAssets::GetManagedPaths(keep);
    std::vector<std::string> stale;
    // Just the selected part of the old manifest is examined, so a filtered run does not prune
    // assets outside its filters. A path that the new manifest still manages, in any letter case,
    // is kept.
    for (const std::string& path : BatchAssets::GetManagedPaths(BatchAssets::SelectManifest(*existing, selected))) {
      if (!kept.contains(path)) stale.push_back(path);
    }
    std::sort(stale.begin(), stale.end(), std::greater<>());
    for (const std::string& path : stale) {
      std::optional<std::string> resolved = BatchAssets::ResolveManifestPath(root, path);
      if (!resolved) {
        result.failures.push_back("existing assets.json contains unsafe managed path '" + path + "'.");
        continue;
      }
      // A stale path that is already gone is neither counted nor listed.
      if (!BatchAssets::PathExists(*resolved)) continue;
      ++result.pruned;
      result.actions.push_back("prune " + path);
      if (options.dry_run) continue;
      // A link is removed itself, never followed.
      if (::unlink(resolved->c_str()) != 0) ThrowFileError(*resolved, errno);
    }
  }

  // Written last, so after a recorded failure the previous manifest stays in place and a later run
  // can still use it.
  if (result.failures.empty() && !options.dry_run) BatchAssets::WriteManifest(keep, existing_path);
  return result;
}

// Returns 0 when no failure was recorded and 1 otherwise, including when the source or output
// argument is blank. The actions and the closing summary go to standard error, in dry runs too.
int RunBatchRestore(const AppOptions& options, std::stop_token stop) {
  const std::string source = options.batch_input.value_or(std::string());
  const std::string output = options.batch_output.value_or(std::string());
  if (IsWhiteSpaceOnly(source) || IsWhiteSpaceOnly(output)) {
    host::WriteStderrLine("batch restore requires <source> and --output.");
    return 1;
  }
  BatchRestoreOptions restore;
  restore.filters = options.batch_filters;
  restore.force = options.batch_force;
  restore.prune = options.batch_prune;
  restore.dry_run = options.batch_dry_run;

  // The checkout lives for this command only, however it ends.
  struct Checkout {
    std::optional<std::string> directory;
    ~Checkout() {
      if (!directory) return;
      try {
        RepositorySourceAcquirer::DeleteCheckout(*directory);
      } catch (...) {
        // Left behind when it cannot be deleted; nothing else depends on it.
      }
      platform::UnregisterTemporaryPath(*directory);
    }
  } checkout;

  BatchRestoreResult result;
  // Starts from a fresh result, so counts and actions from an interrupted run are not reported
  // next to the source error.
  auto source_failure = [&](const std::exception& failure) {
    result = BatchRestoreResult();
    result.failures = {std::string("source: ") + failure.what()};
  };
  try {
    std::string manifest_source;
    std::error_code ec;
    // The error_code form does not throw. A URL or a repository short form simply has no such file
    // and falls through to the branches below.
    fs::file_status status = fs::status(source, ec);
    if (fs::is_directory(status)) {
      manifest_source = (fs::path(FullPath(source)) / kManifestName).string();
    } else if (fs::is_regular_file(status)) {
      // An existing local path wins over the other readings, so a directory called
      // owner/repository is used as it is and not fetched.
      manifest_source = FullPath(source);
    } else if (BatchRestore::IsRepositorySourceUrl(source) || !BatchRestore::IsHttpManifestSource(source)) {
      // The directory is recorded and registered before the fetch begins, so that the destructor
      // above also removes a checkout that failed halfway. It runs when the function returns,
      // after Restore has read the objects from it.
      checkout.directory = (platform::TempDirectory() / ("scrivette-batch-" + NewHexId())).string();
      platform::RegisterTemporaryPath(*checkout.directory);
      RepositoryCheckout fetched =
          RepositorySourceAcquirer::Acquire(RepositorySource::Parse(source), *checkout.directory);
      manifest_source = (fetched.root / kManifestName).string();
    } else {
      manifest_source = std::string(TrimWhiteSpace(source));
    }
    result = BatchRestore::Restore(manifest_source, FullPath(output), restore, stop);
  } catch (const IoError& failure) {
    source_failure(failure);
  } catch (const InvalidOperationError& failure) {
    source_failure(failure);
  } catch (const InvalidDataError& failure) {
    source_failure(failure);
  } catch (const HttpError& failure) {
    source_failure(failure);
  } catch (const fs::filesystem_error& failure) {
    source_failure(failure);
  }

  for (const std::string& line : result.failures) host::WriteStderrLine("error: " + line);
  for (const std::string& line : result.actions) host::WriteStderrLine((restore.dry_run ? "[dry-run] " : "") + line);
  host::WriteStderrLine(std::string("Batch restore") + (restore.dry_run ? " dry run" : "") + ": " +
                        std::to_string(result.restored) + " restored, " + std::to_string(result.reused) +
                        " reused, " + std::to_string(result.filtered) + " filtered, " +
                        std::to_string(result.materialized) + " materialized, " + std::to_string(result.pruned) +
                        " pruned, " + std::to_string(result.failures.size()) + " failed.");
  return result.failures.empty() ? 0 : 1;
}

}  // namespace scrivette::batch
