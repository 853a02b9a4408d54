// Files and directories that live only while one step runs: a file written
// under a temporary name before it is renamed over its target, a temporary
// SVG, a frame directory, a replay file kept for embedding. Their owners
// remove them on every ordinary way out; what is listed here is what a forced
// exit (a second Ctrl+C) must remove before the process ends.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace scrivette::platform {

// Lists `path` (made absolute) until it is unlisted. Never throws. Once a
// forced exit has removed the listed paths, a path listed late is removed at
// once instead: its owner may have created it while the removal ran.
void RegisterTemporaryPath(const std::filesystem::path& path) noexcept;
// Creates a file with open(2) and lists it in one step that a forced exit
// cannot fall between (a file created just after the removal ran would be
// left behind). Returns the descriptor, or -1 with errno set; ECANCELED once
// a forced exit has removed the listed paths.
int CreateListedFile(const std::filesystem::path& path, int flags, mode_t mode) noexcept;
// Takes `path` off the list (after its owner removed or renamed it).
void UnregisterTemporaryPath(const std::filesystem::path& path) noexcept;

// Removes every listed path: a file or link itself, a directory with all it
// holds (links inside are removed, never followed). Errors are ignored.
void RemoveTemporaryPaths() noexcept;

// Lists a path for its lifetime; the owner still removes the path itself.
class TemporaryPathListing {
 public:
  explicit TemporaryPathListing(std::filesystem::path path) : path_(std::move(path)) {
    RegisterTemporaryPath(path_);
  }
  ~TemporaryPathListing() { UnregisterTemporaryPath(path_); }
  TemporaryPathListing(const TemporaryPathListing&) = delete;
  TemporaryPathListing& operator=(const TemporaryPathListing&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace scrivette::platform
