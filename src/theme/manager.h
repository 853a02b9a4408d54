// Installation, update and removal of themes from repository sources.
//
// Install fetches the theme and, recursively, the "$include" themes that are
// not yet available, stages copies in <themes>/.staging-<N>, then moves each
// theme folder and its installation record into place; anything it replaces
// is moved aside to "<target>.backup-<N>" first and put back when a later
// move fails. Checkouts, staging and backups are deleted at the end whatever
// happened. Symbolic links inside a checkout are never followed or copied.
//
// Installation records live in ThemeCatalog::InstallationDirectory() as
// "<id>.json": one compact line {"source":{"cloneUrl":..,"ref":..,
// "subdirectory":..},"id":..,"commit":..}; clone URLs are stored without
// credentials.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "theme/catalog.h"
#include "theme/repository.h"

namespace scrivette {

struct ThemeSource {
  std::string clone_url;
  std::optional<std::string> ref;
  std::string subdirectory;

  static ThemeSource Parse(std::string_view text);
  static ThemeSource FromRepositorySource(const RepositorySource& source);
  RepositorySource ToRepositorySource() const;

  bool operator==(const ThemeSource&) const = default;
};

struct ThemeInstallation {
  ThemeSource source;
  std::string id;
  std::string commit;  // "" when unknown

  // The one-line record text.
  std::string ToJson() const;
  // Strict reading; nullopt for the literal null. Throws JsonError, also for
  // a record without a source or an id.
  static std::optional<ThemeInstallation> FromJson(std::string_view text);

  bool operator==(const ThemeInstallation&) const = default;
};

class ThemeManager {
 public:
  // Per-user folders by default; tests may pass others.
  ThemeManager();
  ThemeManager(std::filesystem::path themes_directory,
               std::filesystem::path installations_directory);

  // Installs the theme named by a repository source text with its missing
  // includes and returns its entry resolved by a fresh catalog.
  ThemeEntry Install(std::string_view source_text);
  // Updates one installed theme (ids ignore case), or all when none given.
  void Update(const std::optional<std::string>& id = std::nullopt);
  // Deletes an installed theme's folder and its record.
  void Remove(std::string_view id);

 private:
  struct InstallState;
  struct StagedTheme;

  ThemeCatalog MakeCatalog() const;
  void CollectTheme(InstallState& state, const ThemeSource& source,
                    const std::optional<std::string>& expected_id);
  void AddTheme(InstallState& state, const ThemeSource& source,
                const RepositoryCheckout& checkout,
                const std::filesystem::path& folder, ThemeManifest manifest,
                bool is_root);
  std::filesystem::path FindThemeRoot(const std::filesystem::path& folder,
                                      const std::filesystem::path& repository_root,
                                      std::string_view id);
  void UpdateInstalledTheme(const ThemeInstallation& record,
                            const std::filesystem::path& record_path);
  void RemoveWithoutCatalog(std::string_view id, std::exception_ptr error);

  std::filesystem::path themes_directory_;
  std::filesystem::path installations_directory_;
};

// The manifest of a theme folder read from a checkout: strict, validated
// with the installed rules. Throws InvalidDataError "Invalid theme manifest."
// for a null document.
ThemeManifest ReadCheckoutManifest(const std::filesystem::path& theme_folder);

}  // namespace scrivette
