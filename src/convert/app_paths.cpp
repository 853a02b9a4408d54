/*
 * Builds the ordered list of directories in which the program looks for its own assets.
 * GetBundledAssetDirectories returns the override if one is set; otherwise it takes the
 * executable's path and lets BuildAssetDirectoryList add the path's directory and that of its link
 * target. The override is shared by all threads, so Override() may only be touched while
 * OverrideMutex() is held.
 */
#include "convert/app_paths.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/text.h"
#include "platform/paths.h"

namespace scrivette::convert {
namespace {

namespace fs = std::filesystem;

std::mutex& OverrideMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::vector<std::string>>& Override() {
  static std::optional<std::vector<std::string>> directories;
  return directories;
}

void AddCandidate(std::vector<std::string>& list, std::string candidate) {
  if (candidate.empty()) return;
  for (const auto& existing : list) {
    if (text::EqualsIgnoreCase(existing, candidate)) return;
  }
  list.push_back(std::move(candidate));
}

std::string DirectoryOf(std::string_view path) { return fs::path(path).parent_path().string(); }

}  // namespace

std::string AppPaths::ResolveFinalLinkTarget(const std::string& path) {
  // Bounded like the kernel's own limit on nested links, so a loop ends.
  constexpr int kMaxHops = 40;
  fs::path current(path);
  std::error_code ec;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    if (!fs::is_symlink(fs::symlink_status(current, ec)) || ec) {
      return ec ? path : current.string();
    }
    fs::path target = fs::read_symlink(current, ec);
    if (ec) return path;
    // A relative target counts from the link's own directory: /usr/bin/x pointing to ../lib/x
    // becomes /usr/bin/../lib/x, not tidied up.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return path;
}

std::vector<std::string> AppPaths::BuildAssetDirectoryList(std::string_view executable_path,
                                                           std::string_view base_directory) {
  std::vector<std::string> list;
  if (!executable_path.empty()) {
    AddCandidate(list, DirectoryOf(executable_path));
    AddCandidate(list, DirectoryOf(ResolveFinalLinkTarget(std::string(executable_path))));
  }
  AddCandidate(list, std::string(base_directory));
  return list;
}

std::vector<std::string> AppPaths::GetBundledAssetDirectories() {
  {
    std::lock_guard lock(OverrideMutex());
    // The copy is made while the lock is held, so a concurrent set cannot change the list midway.
    if (Override()) return *Override();
  }
  std::string executable;
  try {
    executable = platform::ExecutablePath().string();
  } catch (...) {
    // An unknown executable path is no failure: both arguments below are then empty, and so is the
    // list.
    executable.clear();
  }
  // On Linux the base directory of the application is where its executable
  // lies, so it only adds an entry when the executable path is unknown.
  std::string base = executable.empty() ? std::string() : DirectoryOf(executable);
  return BuildAssetDirectoryList(executable, base);
}

void AppPaths::SetAssetDirectoriesForTesting(std::optional<std::vector<std::string>> directories) {
  std::lock_guard lock(OverrideMutex());
  Override() = std::move(directories);
}

}  // namespace scrivette::convert
