// The theme command group: list the catalog; install, remove and update the
// themes installed for the current user.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/app_options.h"
#include "theme/catalog.h"
#include "theme/manager.h"

namespace scrivette::admin {

struct ThemeListItem {
  std::string id;
  std::string name;
  std::string version;
  std::string source;  // "built-in" or "installed"
  bool operator==(const ThemeListItem&) const = default;
};

std::vector<ThemeListItem> ThemeListItems(const ThemeCatalog& catalog);
void WriteThemeList(const std::vector<ThemeListItem>& items, ReportFormat form, std::ostream& out);
// One text-table row: cells padded to their column width (the version column
// right-aligned) and joined by two blanks.
std::string FormatThemeRow(const std::vector<std::string>& cells, const std::vector<size_t>& widths);

// Runs options.theme_action with `manager` and a catalog of
// `user_theme_directory`. Invalid-operation, input/output and argument
// failures become "theme: <message>" on `err` and exit code 1; other kinds
// reach the caller.
int RunThemeCommand(const AppOptions& options, ThemeManager& manager,
                    const std::optional<std::string>& user_theme_directory, std::ostream& out,
                    std::ostream& err);
// The same with the per-user folders.
int RunThemeCommand(const AppOptions& options, std::ostream& out, std::ostream& err);

}  // namespace scrivette::admin
