// Every theme the system can use: the built-in themes embedded in the
// program, then the themes installed under UserThemeDirectory(). A catalog
// reads everything afresh when constructed and never changes afterwards, so
// it may be used from any thread; nothing is cached between catalogs.
//
// Failure kinds: InvalidOperationError for unknown themes and themes without
// terminal colours, InvalidDataError for invalid manifests, include cycles,
// missing or escaping assets; JsonError and IoError pass through.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/resources.h"
#include "theme/chrome.h"
#include "theme/manifest.h"

namespace scrivette {

struct ThemeEntry {
  // As read, merged with its includes (after Resolve), or a variant manifest.
  ThemeManifest manifest;
  // Installed: absolute folder path. Built-in: the resource folder name with
  // '/' separators, e.g. "theme/built-in/palettes/dark".
  std::string root;
  bool is_built_in = false;
  bool is_pc_variant = false;

  bool operator==(const ThemeEntry&) const = default;
};

// The embedded theme files, named "theme/built-in/<group>/<id>/<file>".
std::span<const EmbeddedResource> BuiltInThemeResources();

class ThemeCatalog {
 public:
  // Loads the built-in themes, then the installed themes of
  // UserThemeDirectory(). Fails with the first error met.
  ThemeCatalog();
  // The same with another folder of installed themes.
  explicit ThemeCatalog(const std::filesystem::path& user_theme_directory);

  // <data directory>/themes and <data directory>/installations.
  static std::filesystem::path UserThemeDirectory();
  static std::filesystem::path InstallationDirectory();

  // A theme id (includes merged) or, failing that, the variant entry of the
  // first theme whose normal or pc variant has that id. Ids ignore case.
  // Throws InvalidOperationError "Theme not found: '<name>'.".
  ThemeEntry Resolve(std::string_view name) const;

  // Every theme in catalog order with its variants, unmerged: the normal
  // variant when its id differs from the theme's, the theme, its pc variant.
  std::vector<ThemeEntry> Entries() const;

  // The chrome a window value names, with its templates replaced by their
  // text; nullopt for "none" (any case).
  std::optional<ChromeDefinition> ResolveChrome(const ThemeEntry& entry,
                                                std::string_view window) const;

  // Maps each background value: theme-relative images become an absolute
  // path (installed) or a data: URI (built-in); other values pass unchanged.
  std::optional<std::vector<std::string>> ResolveBackground(
      const ThemeEntry& entry,
      const std::optional<std::vector<std::string>>& values) const;
  std::string ResolveBackgroundValue(const ThemeEntry& entry,
                                     std::string_view value) const;

  // Catalog form of the image test: also excludes "data:" values.
  static bool IsThemeRelativeImage(std::string_view value);
  // Merges `from` into `into`, later values winning (see ThemeCatalog.cpp).
  static void MergeInto(ThemeManifest& into, const ThemeManifest& from);
  static ThemeEntry CreateVariantEntry(const ThemeEntry& entry,
                                       const ThemeVariant& variant, bool pc);

  // The stored (unmerged) theme entries in catalog order.
  const std::vector<ThemeEntry>& Themes() const { return themes_; }

 private:
  enum class Load { kBuiltInsOnly, kAll };
  ThemeCatalog(const std::filesystem::path& user_theme_directory, Load load);
  friend class ThemeManager;

  void LoadBuiltIns();
  void LoadInstalled(const std::filesystem::path& directory);
  void LoadInstalledFolders(const std::filesystem::path& directory);
  const ThemeEntry* Find(std::string_view id) const;
  ThemeEntry ResolveId(std::string_view id,
                       std::vector<std::string>& in_progress) const;

  std::vector<ThemeEntry> themes_;  // insertion order; ids unique ignoring case
};

}  // namespace scrivette
