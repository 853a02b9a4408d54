// Files and directories that live only while one step runs: a file written
// under a temporary name before it is renamed over its target, a temporary
// SVG, a frame directory, a replay file kept for embedding. Their owners
// remove them on every ordinary way out; what is listed here is what a forced
// exit (a second Ctrl+C) must remove before the process ends.
#pragma once

#include <filesystem>

namespace scrivette::platform {

// Lists `path` (made absolute) until it is unlisted. Never throws.
void RegisterTemporaryPath(const std::filesystem::path& path) noexcept;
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
