/*
 * Turns theme.json text into a ThemeManifest and, as a separate step, checks that the result is
 * usable. ReadThemeManifest enforces JSON types and lets absent members through as empty values,
 * so it can also serve callers that want a lenient look. ThemeManifestValidator::Validate then
 * requires the mandatory values and, for installed themes, looks for the asset files on disk. Code
 * that dereferences a manifest's id without a test needs both steps, in that order.
 */
#include "theme/manifest.h"

#include <array>

#include "common/errors.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "theme/json_read.h"

namespace fs = std::filesystem;

namespace scrivette {
namespace {

using theme_json::Json;

// Accepts "base" as well as {"id":"base","source":"..."}; the string form leaves the source unset.
// Other keys in the object are ignored.
ThemeInclude ReadInclude(const Json& element) {
  if (element.is_string()) return ThemeInclude{element.get<std::string>(), {}};
  if (element.is_object()) {
    ThemeInclude include;
    for (auto it = element.begin(); it != element.end(); ++it) {
      const Json& v = it.value();
      if (it.key() != "id" && it.key() != "source") continue;
      // A null passes this type check and leaves the field unset. For source that means none was
      // given; for id it leads to the "require id" error below.
      if (!v.is_null() && !v.is_string())
        throw JsonError("The JSON value at '$include." + it.key() +
                        "' must be a string.");
      std::optional<std::string> s;
      if (v.is_string()) s = v.get<std::string>();
      (it.key() == "id" ? include.id : include.source) = std::move(s);
    }
    if (!include.id || text::IsBlank(*include.id))
      throw JsonError("$include object entries require id.");
    return include;
  }
  // A null element counts as neither a string nor an object: an empty slot
  // would otherwise reach the catalog as an include without an id.
  throw JsonError("$include entries must be strings or objects.");
}

// Absent or null gives no variant, whereas an empty object gives a variant with nothing set, which
// Validate later refuses for its missing id. The joined path, such as "appearance.pc", puts the
// full location into type errors.
std::optional<ThemeVariant> ReadVariant(const Json& parent, const char* key,
                                        const std::string& path) {
  const Json* v = theme_json::Member(parent, key);
  if (!v || v->is_null()) return std::nullopt;
  std::string where = theme_json::Join(path, key);
  theme_json::RequireObject(*v, where);
  ThemeVariant variant;
  variant.id = theme_json::OptionalString(*v, "id", where);
  variant.window = theme_json::OptionalString(*v, "window", where);
  variant.background = theme_json::OptionalStringArray(*v, "background", where);
  variant.pc_padding = theme_json::OptionalNumber(*v, "pcPadding", where);
  variant.margin = theme_json::OptionalNumber(*v, "margin", where);
  variant.padding = theme_json::OptionalNumber(*v, "padding", where);
  variant.opacity = theme_json::OptionalNumber(*v, "opacity", where);
  variant.font = theme_json::OptionalString(*v, "font", where);
  variant.font_size = theme_json::OptionalNumber(*v, "fontSize", where);
  return variant;
}

[[noreturn]] void Invalid(const std::string& message) {
  throw InvalidDataError(message);
}

bool IsBlank(const std::optional<std::string>& s) {
  return !s || text::IsBlank(*s);
}

// Window values that name a built-in chrome rather than a file of the theme.
bool IsKnownWindowName(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "none", "macos", "macos-pc", "windows", "windows-pc", "transparent"};
  for (std::string_view name : kNames)
    if (text::EqualsIgnoreCase(value, name)) return true;
  return false;
}

// A normalised path may keep a final slash, which would upset the prefix comparison in CheckAsset:
// "/a/b/" becomes "/a/b". The length test keeps a lone "/" intact.
std::string WithoutTrailingSeparator(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::optional<ThemeManifest> ReadThemeManifest(std::string_view json_text) {
  Json doc = theme_json::Parse(json_text);
  if (doc.is_null()) return std::nullopt;
  theme_json::RequireObject(doc, "");
  ThemeManifest m;
  // A missing version reads as 0, which Validate rejects because it accepts nothing but 1.
  m.schema_version =
      theme_json::OptionalInt32(doc, "schemaVersion", "").value_or(0);
  m.id = theme_json::OptionalString(doc, "id", "");
  m.name = theme_json::OptionalString(doc, "name", "");
  m.version = theme_json::OptionalString(doc, "version", "");
  m.description = theme_json::OptionalString(doc, "description", "");
  m.author = theme_json::OptionalString(doc, "author", "");
  m.license = theme_json::OptionalString(doc, "license", "");
  m.preview = theme_json::OptionalString(doc, "preview", "");
  if (const Json* t = theme_json::Member(doc, "terminal"); t && !t->is_null()) {
    theme_json::RequireObject(*t, "terminal");
    ThemeTerminal terminal;
    terminal.foreground = theme_json::OptionalString(*t, "foreground", "terminal");
    terminal.background = theme_json::OptionalString(*t, "background", "terminal");
    terminal.ansi_palette =
        theme_json::OptionalStringArray(*t, "ansiPalette", "terminal");
    m.terminal = std::move(terminal);
  }
  if (const Json* a = theme_json::Member(doc, "appearance"); a && !a->is_null()) {
    theme_json::RequireObject(*a, "appearance");
    ThemeAppearance appearance;
    appearance.normal = ReadVariant(*a, "normal", "appearance");
    appearance.pc = ReadVariant(*a, "pc", "appearance");
    m.appearance = std::move(appearance);
  }
  // An absent or null list leaves the includes unset, while an empty array gives an empty list;
  // AddTheme treats both as nothing to include.
  if (const Json* inc = theme_json::Member(doc, "$include"); inc && !inc->is_null()) {
    if (!inc->is_array())
      throw JsonError("The JSON value at '$include' must be an array.");
    std::vector<ThemeInclude> includes;
    for (const Json& element : *inc) includes.push_back(ReadInclude(element));
    m.includes = std::move(includes);
  }
  return m;
}

ThemeInclude ThemeIncludeConverter::Read(std::string_view element_json) {
  return ReadInclude(theme_json::Parse(element_json));
}

// Mirrors ReadInclude: the object form when there is a source, the bare string when there is just
// an id. An include with neither is written as null, which ReadInclude would refuse.
void ThemeIncludeConverter::Write(JsonWriter& writer, const ThemeInclude& include) {
  if (include.source) {
    writer.BeginObject();
    writer.Member("id", include.id);
    writer.Member("source", *include.source);
    writer.EndObject();
  } else if (include.id) {
    writer.String(*include.id);
  } else {
    writer.Null();
  }
}

// The last dot has to lie in the last path segment and have something after it. "img/bg.png" has
// its segment start at 4 and its dot at 6, so it passes; "v1.2/bg" has them at 5 and 2 and fails,
// as does "bg." with nothing after the dot.
bool HasFileExtension(std::string_view value) {
  size_t sep = value.find_last_of("/\\");
  size_t start = sep == std::string_view::npos ? 0 : sep + 1;
  size_t dot = value.rfind('.');
  return dot != std::string_view::npos && dot >= start && dot + 1 < value.size();
}

// Ids are used as folder and record file names, so anything that could address another folder is
// refused: "a/b" and ".." fail, "neon.v2" passes.
bool ThemeManifestValidator::IsSafeId(const std::optional<std::string>& id) {
  if (IsBlank(id)) return false;
  if (*id == "." || *id == "..") return false;
  return id->find_first_of("/\\:") == std::string::npos;
}

// Tells an image file of the theme from the other background values: a "#" colour, a web address,
// or a plain word such as "red", which has no extension.
bool ThemeManifestValidator::IsThemeRelativeImage(std::string_view value) {
  if (value.starts_with('#')) return false;
  if (text::StartsWithIgnoreCase(value, "http://") ||
      text::StartsWithIgnoreCase(value, "https://"))
    return false;
  return HasFileExtension(value);
}

void ThemeManifestValidator::CheckAsset(const std::optional<std::string>& value,
                                        const fs::path& theme_folder) {
  if (IsBlank(value)) return;
  std::string root =
      WithoutTrailingSeparator(fs::absolute(theme_folder).lexically_normal().string());
  // Joining with an absolute value drops the root altogether, and normalising resolves "..", so
  // both ways out of the folder show up in the resulting text and are caught by the comparison
  // below.
  fs::path full = fs::absolute(fs::path(root) / *value).lexically_normal();
  std::string full_text = WithoutTrailingSeparator(full.string());
  // A shared prefix is not enough. With root "/t/neon", the path "/t/neon-2/a.png" starts with the
  // same text, but the character at index 7 is "-" and not "/", so it is outside. The root "/"
  // already ends in a slash and needs no such check.
  bool inside = full_text == root ||
                (full_text.size() > root.size() && full_text.starts_with(root) &&
                 (root == "/" || full_text[root.size()] == '/'));
  if (!inside) Invalid("Theme asset escapes theme root: " + *value);
  // A link is not taken as the asset: theme files are never read through
  // links, and copies of a theme leave links out.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(full, ec)))
    Invalid("Theme asset not found: " + *value);
}

// Stops at the first broken rule. The checks on values run in both modes; those on asset files
// need the theme's folder and run for installed themes alone.
void ThemeManifestValidator::Validate(const ThemeManifest& m,
                                      const fs::path& theme_folder,
                                      bool installed) {
  if (m.schema_version != 1) Invalid("theme.json schemaVersion must be 1.");
  if (!IsSafeId(m.id))
    Invalid("theme.json id must be a safe non-empty identifier.");
  if (IsBlank(m.name)) Invalid("theme.json name is required.");
  // Null stands for a variant that is not declared, which is allowed; the loops below skip it. The
  // pointers refer into the manifest passed in.
  const ThemeVariant* normal =
      m.appearance && m.appearance->normal ? &*m.appearance->normal : nullptr;
  const ThemeVariant* pc =
      m.appearance && m.appearance->pc ? &*m.appearance->pc : nullptr;
  if (normal && !IsSafeId(normal->id))
    Invalid("appearance.normal.id must be a safe non-empty identifier.");
  if (pc && !IsSafeId(pc->id))
    Invalid("appearance.pc.id must be a safe non-empty identifier.");
  if (m.terminal) {
    // The terminal section is optional, but once present it must be complete: both colours and a
    // full palette, with no defaults filled in.
    if (IsBlank(m.terminal->foreground) || IsBlank(m.terminal->background))
      Invalid("terminal requires foreground and background.");
    if (!m.terminal->ansi_palette || m.terminal->ansi_palette->size() != 16)
      Invalid("terminal.ansiPalette must contain exactly 16 colors.");
  }
  for (const ThemeVariant* v : {normal, pc})
    if (v && v->background && v->background->size() > 2)
      Invalid("appearance.background may contain at most two values.");
  if (installed) CheckAsset(m.preview, theme_folder);
  for (const ThemeVariant* v : {normal, pc}) {
    // A built-in window name in any letter case needs no file. Any other value is taken as a path
    // inside the theme and must exist there.
    if (!v || IsBlank(v->window) || IsKnownWindowName(*v->window)) continue;
    if (installed) CheckAsset(v->window, theme_folder);
  }
  if (!installed) return;
  for (const ThemeVariant* v : {normal, pc}) {
    if (!v || !v->background) continue;
    // Colours and web addresses are left alone; a value that looks like an image file has to be
    // present in the theme's folder.
    for (const std::string& value : *v->background)
      if (IsThemeRelativeImage(value)) CheckAsset(value, theme_folder);
  }
}

}  // namespace scrivette
