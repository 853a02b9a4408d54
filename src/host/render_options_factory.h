// The one place where command-line options become the options of a render:
// themes resolved through a fresh catalog, each theme's appearance variant
// chosen, and every render option taken from the explicit option, else the
// last variant that defines it, else a fixed default.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/app_options.h"
#include "svg/render_options.h"
#include "theme/catalog.h"

namespace scrivette::host {

class SvgRenderOptionsFactory {
 public:
  // A variant chosen for a theme entry: the pc variant of a pc variant
  // entry, else the normal one.
  struct ChosenVariant {
    ThemeVariant variant;
    const ThemeEntry* entry;
  };

  // Throws InvalidOperationError "Theme not found: '<id>'." for an unknown
  // theme or window value, and the catalog's chrome and background failures.
  static SvgRenderOptions Create(const AppOptions& options);
  // The same against a given catalog.
  static SvgRenderOptions Create(const AppOptions& options, const ThemeCatalog& catalog);

  // The background of the last variant that has one, resolved against its
  // entry; none when no variant has one.
  static std::optional<std::vector<std::string>> ResolveThemeBackground(
      const ThemeCatalog& catalog, const std::vector<ChosenVariant>& variants);

  static std::optional<ThemeVariant> ChooseVariant(const ThemeEntry& entry);

  // "$ header", else "$ command" with --with-command, else none; the
  // prompt replaces "$" when it is not blank.
  static std::optional<std::string> CommandHeader(const AppOptions& options);
};

}  // namespace scrivette::host
