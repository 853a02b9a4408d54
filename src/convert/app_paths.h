// The program's own asset directories: where bundled tools and the
// rasterizer library are looked for before PATH or the loader's search.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivette::convert {

class AppPaths {
 public:
  AppPaths() = delete;

  // Executable directory, directory of the executable's final link target,
  // application base directory; computed afresh at each call.
  static std::vector<std::string> GetBundledAssetDirectories();

  // The list for a given executable path and base directory. Entries are
  // skipped when empty or equal (ignoring ASCII case) to an earlier one; no
  // normalisation, so a trailing separator makes a different entry.
  static std::vector<std::string> BuildAssetDirectoryList(std::string_view executable_path,
                                                          std::string_view base_directory);

  // Follows a chain of symbolic links to its end; the path itself when it is
  // no link or the chain cannot be followed.
  static std::string ResolveFinalLinkTarget(const std::string& path);

  // Tests and benchmarks point the search at directories of their own.
  static void SetAssetDirectoriesForTesting(std::optional<std::vector<std::string>> directories);
};

}  // namespace scrivette::convert
