// The model of `theme.json`, its strict reader and the validator every
// manifest passes before the catalog or the installer accepts it.
//
// Reading rules (shared by every file of this subsystem except chrome.json):
// strict JSON (no comments, no trailing commas), member names matched exactly,
// unknown members ignored, JSON null accepted for every member and leaving it
// empty, a leading byte-order mark skipped. Syntax and type errors are
// JsonError; validation failures are InvalidDataError.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivette {

class JsonWriter;

// One "$include" entry: the theme merged underneath, and optionally the
// repository source the installer fetches it from when it is not available.
struct ThemeInclude {
  std::optional<std::string> id;
  std::optional<std::string> source;

  bool operator==(const ThemeInclude&) const = default;
};

struct ThemeTerminal {
  std::optional<std::string> foreground;
  std::optional<std::string> background;
  // Index 0-7 normal colours, 8-15 bright. Null elements are refused by the
  // reader, so every slot holds a string.
  std::optional<std::vector<std::string>> ansi_palette;

  bool operator==(const ThemeTerminal&) const = default;
};

// One appearance variant. Numbers are nullable: absent differs from 0.
struct ThemeVariant {
  std::optional<std::string> id;
  // "none", or a chrome.json path relative to the theme folder.
  std::optional<std::string> window;
  // Desktop background: colours, data: URIs, http(s) URLs or theme-relative
  // image paths; at most two values.
  std::optional<std::vector<std::string>> background;
  std::optional<double> pc_padding;
  std::optional<double> margin;
  std::optional<double> padding;
  std::optional<double> opacity;
  std::optional<std::string> font;
  std::optional<double> font_size;

  bool operator==(const ThemeVariant&) const = default;
};

struct ThemeAppearance {
  std::optional<ThemeVariant> normal;
  std::optional<ThemeVariant> pc;  // the window drawn on a desktop

  bool operator==(const ThemeAppearance&) const = default;
};

struct ThemeManifest {
  int schema_version = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> license;
  std::optional<ThemeTerminal> terminal;
  std::optional<ThemeAppearance> appearance;
  std::optional<std::string> preview;
  std::optional<std::vector<ThemeInclude>> includes;  // "$include"

  bool operator==(const ThemeManifest&) const = default;
};

// Reads a theme.json document. Returns nullopt for the JSON literal null (each
// caller reports that with its own message). Throws JsonError.
std::optional<ThemeManifest> ReadThemeManifest(std::string_view json_text);

// Reads and writes single "$include" array elements.
class ThemeIncludeConverter {
 public:
  // Element text as JSON (a string or an object). Throws JsonError.
  static ThemeInclude Read(std::string_view element_json);
  // An include with a source as {"id":..,"source":..}; otherwise the bare id
  // string (null when the id is null).
  static void Write(JsonWriter& writer, const ThemeInclude& include);
};

class ThemeManifestValidator {
 public:
  // Throws InvalidDataError with the first rule that fails. `theme_folder` is
  // the folder of the theme.json (a resource folder name for built-ins);
  // asset files are checked only when `installed` is true.
  static void Validate(const ThemeManifest& manifest,
                       const std::filesystem::path& theme_folder,
                       bool installed);

  // Not ".", not "..", and none of '/', '\' and ':'. Blank ids are not safe.
  static bool IsSafeId(const std::optional<std::string>& id);
  // Not a colour, not an http(s) URL, and ends in a file extension.
  static bool IsThemeRelativeImage(std::string_view value);
  // Throws "Theme asset escapes theme root: " / "Theme asset not found: ".
  static void CheckAsset(const std::optional<std::string>& value,
                         const std::filesystem::path& theme_folder);
};

// True when `value` ends in an extension: a '.' after the last '/' or '\'
// that is not the last character.
bool HasFileExtension(std::string_view value);

}  // namespace scrivette
