/*
 * Carries out the theme actions of the command line and prints what they did. RunThemeCommand
 * wraps RunAction, which picks the action, and turns the failures it knows into one error line
 * through Fail. For a listing, the catalog is first flattened into plain string rows, which
 * WriteThemeList then renders as JSON, a Markdown table or aligned text. Only the aligned text
 * form goes through FormatThemeRow, which needs the column widths measured beforehand.
 */
#include "admin/theme_commands.h"

#include <filesystem>
#include <ostream>

#include "admin/status_report.h"
#include "common/errors.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace scrivette::admin {
namespace {

// Zero-based position in the heading row ID, Name, Version, Source. It has to move with the
// columns if their order changes.
constexpr size_t kVersionColumn = 2;

int RunAction(const AppOptions& options, ThemeManager& manager,
              const std::optional<std::string>& user_theme_directory, std::ostream& out) {
  // A missing action becomes -1, which matches no case, so the result is exit code 1 with nothing
  // printed.
  switch (options.theme_action.value_or(-1)) {
    case 0: {
      ThemeCatalog catalog = user_theme_directory ? ThemeCatalog(std::filesystem::path(*user_theme_directory))
                                                  : ThemeCatalog();
      WriteThemeList(ThemeListItems(catalog), options.report_format, out);
      return 0;
    }
    case 1: {
      const std::string source = options.theme_target.value_or("");
      // The success line follows the call, so an exception from Install leaves it unprinted.
      manager.Install(source);
      out << "Installed theme: " << source << "\n";
      return 0;
    }
    case 2: {
      const std::string id = options.theme_target.value_or("");
      manager.Remove(id);
      out << "Removed theme: " << id << "\n";
      return 0;
    }
    case 3:
      // Update gets the optional itself, unlike Install and Remove, which get an empty string when
      // no target was given.
      manager.Update(options.theme_target);
      if (options.theme_target) {
        out << "Updated theme: " << *options.theme_target << "\n";
      } else {
        out << "Updated installed themes.\n";
      }
      return 0;
    default:
      return 1;
  }
}

int Fail(std::ostream& err, const char* message) {
  err << "theme: " << message << "\n";
  err.flush();
  return 1;
}

}  // namespace

std::vector<ThemeListItem> ThemeListItems(const ThemeCatalog& catalog) {
  std::vector<ThemeListItem> items;
  for (const ThemeEntry& entry : catalog.Entries()) {
    // Manifest fields that are absent become empty cells, so an incomplete theme is still listed.
    items.push_back({entry.manifest.id.value_or(""), entry.manifest.name.value_or(""),
                     entry.manifest.version.value_or(""), entry.is_built_in ? "built-in" : "installed"});
  }
  return items;
}

std::string FormatThemeRow(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += "  ";
    // Widths count UTF-16 units, the same measure WriteThemeList uses for the columns; mixing in
    // byte lengths would misalign non-ASCII names.
    size_t length = text::Utf16Length(cells[i]);
    // The comparison keeps the unsigned subtraction from wrapping when a cell is wider than its
    // column. With width 7, the version "1.2" gets four blanks in front.
    std::string padding(widths[i] > length ? widths[i] - length : 0, ' ');
    line += i == kVersionColumn ? padding + cells[i] : cells[i] + padding;
  }
  return line;
}

void WriteThemeList(const std::vector<ThemeListItem>& items, ReportFormat form, std::ostream& out) {
  if (form == ReportFormat::kJson) {
    std::string json;
    JsonWriter w(json);
    w.BeginArray();
    for (const ThemeListItem& item : items) {
      w.BeginObject();
      w.Member("id", item.id);
      w.Member("name", item.name);
      w.Member("version", item.version);
      w.Member("source", item.source);
      w.EndObject();
    }
    w.EndArray();
    out << json << "\n";
    return;
  }
  if (form == ReportFormat::kMarkdown) {
    out << "| ID | Name | Version | Source |\n| --- | --- | --- | --- |\n";
    for (const ThemeListItem& item : items) {
      // The source is written unescaped because ThemeListItems sets it to one of two fixed words.
      out << "| " << EscapeMarkdown(item.id) << " | " << EscapeMarkdown(item.name) << " | "
          << EscapeMarkdown(item.version) << " | " << item.source << " |\n";
    }
    return;
  }
  // The heading is row 0 and is measured with the data, so an empty list still gets columns as
  // wide as their titles.
  std::vector<std::vector<std::string>> rows{{"ID", "Name", "Version", "Source"}};
  for (const ThemeListItem& item : items) rows.push_back({item.id, item.name, item.version, item.source});
  std::vector<size_t> widths(4, 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < 4; ++i) widths[i] = std::max(widths[i], text::Utf16Length(row[i]));
  }
  out << FormatThemeRow(rows[0], widths) << "\n";
  std::vector<std::string> dashes;
  for (size_t width : widths) dashes.emplace_back(width, '-');
  out << FormatThemeRow(dashes, widths) << "\n";
  for (size_t r = 1; r < rows.size(); ++r) out << FormatThemeRow(rows[r], widths) << "\n";
}

int RunThemeCommand(const AppOptions& options, ThemeManager& manager,
                    const std::optional<std::string>& user_theme_directory, std::ostream& out,
                    std::ostream& err) {
  try {
    int code = RunAction(options, manager, user_theme_directory, out);
    out.flush();
    return code;
  } catch (const InvalidOperationError& e) {
    return Fail(err, e.what());
  } catch (const IoError& e) {
    return Fail(err, e.what());
  } catch (const std::filesystem::filesystem_error& e) {
    return Fail(err, e.what());
  } catch (const ArgumentError& e) {
    return Fail(err, e.what());
  }
}

int RunThemeCommand(const AppOptions& options, std::ostream& out, std::ostream& err) {
  ThemeManager manager;
  // Without a directory, RunAction lists from a default-constructed ThemeCatalog.
  return RunThemeCommand(options, manager, std::nullopt, out, err);
}

}  // namespace scrivette::admin
