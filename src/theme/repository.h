// Repository sources: the one-line naming of a git repository (with optional
// ref and subdirectory), fetching it into a folder, and deleting that folder.
//
// Source grammar:
//   <url>#<ref>[:<subdirectory>]        explicit URL with a fragment
//   owner/repo[@ref][/subdirectory]      short form for the hosting service
//   owner/repo/subdirectory[@ref][/more] ("@ref/..." after a subdirectory)
//   anything else                        taken whole as the clone URL
//
// Fetching runs `git clone --quiet -- <url> <dir>` (and `git -C <dir>
// checkout --quiet <ref>`); only when git cannot be started at all is the
// repository's tarball downloaded from the hosting service's REST interface
// instead (TLS verification always on, http and https only) and extracted
// safely: no path may leave the target, no link is ever created, and one
// root folder only.
//
// The REST base address is one setting, ArchiveApiBaseUrl(), defaulting to
// "https://api.github.com"; tests point it at a loopback HTTP server with
// SetArchiveApiBaseUrl(). The web host that clone URLs must name for the
// archive road stays "github.com".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace scrivette {

struct RepositorySource {
  std::string clone_url;          // handed to git clone
  std::optional<std::string> ref;  // null or blank: the clone's default
  std::string subdirectory;        // '/'-separated, no outer '/'; "" = root

  // Throws ArgumentError("Repository source is empty.", "value") for blank
  // text. The text is not trimmed.
  static RepositorySource Parse(std::string_view text);
  // The owner/repo short form; false when the text is not in that form.
  static bool TryParseGitHubShorthand(std::string_view text,
                                      RepositorySource& source);
  // Trims white space, then '/', then turns '\' into '/'.
  static std::string NormalizeDirectory(std::string_view value);

  bool operator==(const RepositorySource&) const = default;
};

struct RepositoryCheckout {
  std::filesystem::path repository_root;  // the folder cloned into
  std::filesystem::path root;             // the wanted subdirectory
  std::string commit;                     // full HEAD id, or "" when unknown

  bool operator==(const RepositoryCheckout&) const = default;
};

class RepositorySourceAcquirer {
 public:
  // Fetches `source` into `target` (created when missing; should be empty;
  // the caller deletes it). Throws InvalidOperationError (git failures with
  // git's own message, "Unable to start git.", non-GitHub archive fallback),
  // InvalidDataError (unsafe subdirectory or archive), HttpError, IoError.
  static RepositoryCheckout Acquire(const RepositorySource& source,
                                    const std::filesystem::path& target);

  // Deletes `folder` and everything below it without following links; links
  // are removed as links. Nothing happens when it does not exist.
  static void DeleteCheckout(const std::filesystem::path& folder);

  // The tarball address for a source, or throws the non-GitHub message.
  static std::string GetArchiveUrl(const RepositorySource& source);
  // Extracts a gzip-compressed tar held in memory into `target`.
  static void ExtractArchive(std::string_view tar_gz,
                             const std::filesystem::path& target);
  // Replaces '\' by '/' and strips '/' at both ends.
  static std::string NormalizeArchivePath(std::string_view name);
  // `path` equals `root` or lies below it (compared after making both
  // absolute and lexically normal; case-sensitive).
  static bool IsPathInside(const std::filesystem::path& root,
                           const std::filesystem::path& path);
  // Throws InvalidDataError when a folder between `root` (excluded) and
  // `path` is a symbolic link.
  static void RejectLinkedPathComponents(const std::filesystem::path& root,
                                         const std::filesystem::path& path);

  static std::string ArchiveApiBaseUrl();
  static void SetArchiveApiBaseUrl(std::string base_url);
};

// The clone URL without any credentials in its user-info part, for storing.
std::string RedactCloneUrl(std::string_view url);

}  // namespace scrivette
