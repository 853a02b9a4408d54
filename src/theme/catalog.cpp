/*
 * Collects theme manifests from the embedded resources and then from folders on disk, keeping the
 * first one seen for an id. Lookups go by theme id, then by variant id, and fold included themes
 * into the result on the way, so the stored entries stay as they were read. The entry's root then
 * serves to find its chrome files, templates and background images, through the resource table for
 * built-in themes and through the file system for installed ones. Theme::Resolve and ResolveMany
 * sit on top and pick the terminal colours out of resolved entries.
 */
#include "theme/catalog.h"

#include <algorithm>

#include "common/base64.h"
#include "common/errors.h"
#include "common/text.h"
#include "platform/paths.h"
#include "theme/theme.h"

namespace fs = std::filesystem;

namespace scrivette {
namespace {

constexpr std::string_view kBuiltInPrefix = "theme/built-in/";
constexpr std::string_view kManifestSuffix = "/theme.json";

std::string Slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Drops a UTF-8 byte order mark. The result points into the caller's bytes, which must outlive it.
std::string_view ReadText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes;
}

[[noreturn]] void NotFound(std::string_view name) {
  throw InvalidOperationError("Theme not found: '" + std::string(name) + "'.");
}

// The lookup uses path, while the error shows display, the value as the theme wrote it.
const EmbeddedResource& OpenBuiltInResource(std::string_view path,
                                            std::string_view display) {
  const EmbeddedResource* r = FindResource(BuiltInThemeResources(), path);
  if (!r)
    throw InvalidDataError("Theme asset not found: " + std::string(display));
  return *r;
}

// Works field by field: what over sets wins, the rest stays from under. If under sets padding and
// font and over sets only font, the result has under's padding and over's font. A field added to
// ThemeVariant must be added here too, or it is lost from under's successor whenever over sets it.
ThemeVariant MergeVariant(const std::optional<ThemeVariant>& under,
                          const ThemeVariant& over) {
  ThemeVariant v = under.value_or(ThemeVariant{});
  if (over.id) v.id = over.id;
  if (over.window) v.window = over.window;
  if (over.background) v.background = over.background;
  if (over.font) v.font = over.font;
  if (over.pc_padding) v.pc_padding = over.pc_padding;
  if (over.margin) v.margin = over.margin;
  if (over.padding) v.padding = over.padding;
  if (over.opacity) v.opacity = over.opacity;
  if (over.font_size) v.font_size = over.font_size;
  return v;
}

// Without over, under passes through, even when it is empty too; without under, over is merged
// onto a blank variant.
std::optional<ThemeVariant> MergeVariantSlot(
    const std::optional<ThemeVariant>& under,
    const std::optional<ThemeVariant>& over) {
  if (!over) return under;
  return MergeVariant(under, *over);
}

// A dot counts only after the last separator, so "a.b/pic" has no extension while "img/photo.JPG"
// gives image/jpeg. A missing or unlisted extension falls back to image/png.
std::string MimeTypeOf(std::string_view value) {
  size_t sep = value.find_last_of("/\\");
  size_t dot = value.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep))
    ext = text::AsciiLower(value.substr(dot));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".webp") return "image/webp";
  if (ext == ".bmp") return "image/bmp";
  return "image/png";
}

bool ContainsIgnoreCase(const std::vector<std::string>& set, std::string_view id) {
  for (const std::string& s : set)
    if (text::EqualsIgnoreCase(s, id)) return true;
  return false;
}

}  // namespace

ThemeCatalog::ThemeCatalog() : ThemeCatalog(UserThemeDirectory(), Load::kAll) {}

ThemeCatalog::ThemeCatalog(const fs::path& user_theme_directory)
    : ThemeCatalog(user_theme_directory, Load::kAll) {}

ThemeCatalog::ThemeCatalog(const fs::path& user_theme_directory, Load load) {
  // Must come first: the loaders skip ids already present, so a built-in theme wins over an
  // installed one with the same id.
  LoadBuiltIns();
  if (load == Load::kAll) LoadInstalled(user_theme_directory);
}

fs::path ThemeCatalog::UserThemeDirectory() {
  return platform::DataDirectory() / "themes";
}

fs::path ThemeCatalog::InstallationDirectory() {
  return platform::DataDirectory() / "installations";
}

// Reads the id unchecked, so an entry without one must not be stored. The pointer goes into
// themes_ and does not survive a push_back.
const ThemeEntry* ThemeCatalog::Find(std::string_view id) const {
  for (const ThemeEntry& e : themes_)
    if (text::EqualsIgnoreCase(*e.manifest.id, id)) return &e;
  return nullptr;
}

void ThemeCatalog::LoadBuiltIns() {
  for (const EmbeddedResource& r : BuiltInThemeResources()) {
    std::string name = Slashes(r.name);
    // Chrome files, images and other resources are passed over; the suffix starts with a slash, so
    // the file name must be theme.json in full.
    if (!text::StartsWithIgnoreCase(name, kBuiltInPrefix) ||
        !text::EndsWithIgnoreCase(name, kManifestSuffix))
      continue;
    std::optional<ThemeManifest> m = ReadThemeManifest(r.data);
    if (!m) throw InvalidDataError(std::string(r.name));
    // "theme/built-in/palettes/dark/theme.json" becomes "theme/built-in/palettes/dark", the folder
    // that asset paths are later joined to.
    std::string root = name.substr(0, name.size() - kManifestSuffix.size());
    ThemeManifestValidator::Validate(*m, root, /*installed=*/false);
    // A duplicate id is dropped without an error, but only after validation, so an invalid
    // duplicate still stops the load.
    if (Find(*m->id)) continue;
    themes_.push_back(ThemeEntry{std::move(*m), std::move(root), true, false});
  }
}

// Turns file system exceptions into IoError; errors about a manifest's content pass through as
// they are.
void ThemeCatalog::LoadInstalled(const fs::path& directory) {
  try {
    LoadInstalledFolders(directory);
  } catch (const fs::filesystem_error& e) {
    throw IoError(e.what());
  }
}

void ThemeCatalog::LoadInstalledFolders(const fs::path& directory) {
  std::error_code ec;
  // A folder that does not exist simply means no installed themes. The iteration below uses the
  // throwing calls instead, so a folder that exists but cannot be listed is an error.
  if (!fs::is_directory(directory, ec)) return;
  std::vector<fs::path> folders;
  for (const fs::directory_entry& d : fs::directory_iterator(directory)) {
    if (d.is_directory()) folders.push_back(d.path());
  }
  // A stable listing order: the first folder that declares an id wins.
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    fs::path file = folder / "theme.json";
    if (!fs::exists(file, ec)) continue;
    // Kept in a named variable because ReadText returns a view into it.
    std::string bytes = platform::ReadFile(file);
    std::optional<ThemeManifest> m =
        ReadThemeManifest(text::SanitizeUtf8(ReadText(bytes)));
    if (!m) throw InvalidDataError(file.string());
    // An absolute root keeps asset lookups independent of later changes to the working directory.
    fs::path absolute = fs::absolute(folder).lexically_normal();
    ThemeManifestValidator::Validate(*m, absolute, /*installed=*/true);
    if (Find(*m->id)) continue;
    themes_.push_back(ThemeEntry{std::move(*m), absolute.string(), false, false});
  }
}

// Returns the theme with its includes folded in, depth first. in_progress holds the ids from the
// outermost theme down to this one; the id is pushed before the includes are visited and popped
// once they are done.
ThemeEntry ThemeCatalog::ResolveId(std::string_view id,
                                   std::vector<std::string>& in_progress) const {
  const ThemeEntry* entry = Find(id);
  if (!entry) NotFound(id);
  // If a includes b and b includes a, the second visit to a finds it in the chain and throws,
  // which is what ends the recursion. The test ignores case because Find does too.
  if (ContainsIgnoreCase(in_progress, id))
    throw InvalidDataError("Theme include cycle detected at '" +
                           std::string(id) + "'.");
  in_progress.emplace_back(id);
  const ThemeManifest& own = entry->manifest;
  ThemeEntry result;
  if (!own.includes || own.includes->empty()) {
    result = *entry;
  } else {
    ThemeManifest merged;
    merged.schema_version = own.schema_version;
    merged.id = own.id;
    merged.name = own.name;
    merged.version = own.version;
    merged.description = own.description;
    merged.author = own.author;
    merged.license = own.license;
    merged.preview = own.preview;
    // Later includes win over earlier ones: if the first two both set a foreground, the second
    // one's stays. An include that names an unknown theme fails with the same "Theme not found"
    // error as a direct request.
    for (const ThemeInclude& include : *own.includes)
      MergeInto(merged,
                ResolveId(include.id.value_or(""), in_progress).manifest);
    // Comes last so that the theme's own values beat the included ones. It also puts back the id
    // and name that the includes have just overwritten.
    MergeInto(merged, own);
    result = ThemeEntry{std::move(merged), entry->root, entry->is_built_in,
                        entry->is_pc_variant};
  }
  // Only the chain being resolved counts, so diamonds are allowed.
  in_progress.pop_back();
  return result;
}

// Top-level fields are replaced when b sets them, terminal colours one by one, and variants field
// by field within their slot. schema_version is taken from b in any case. A new manifest field has
// to be added here to be inherited.
void ThemeCatalog::MergeInto(ThemeManifest& a, const ThemeManifest& b) {
  a.schema_version = b.schema_version;
  for (auto field : {&ThemeManifest::id, &ThemeManifest::name,
                     &ThemeManifest::version, &ThemeManifest::description,
                     &ThemeManifest::author, &ThemeManifest::license,
                     &ThemeManifest::preview})
    if (b.*field) a.*field = b.*field;
  if (b.terminal) {
    ThemeTerminal t;
    // Points into a.terminal, so the new value is built apart in t and moved in only after the
    // last read through old.
    const ThemeTerminal* old = a.terminal ? &*a.terminal : nullptr;
    t.foreground = b.terminal->foreground ? b.terminal->foreground
                   : old                  ? old->foreground
                                          : std::nullopt;
    t.background = b.terminal->background ? b.terminal->background
                   : old                  ? old->background
                                          : std::nullopt;
    // The palette is taken whole, never entry by entry.
    t.ansi_palette = b.terminal->ansi_palette ? b.terminal->ansi_palette
                     : old                    ? old->ansi_palette
                                              : std::nullopt;
    a.terminal = std::move(t);
  }
  if (b.appearance) {
    ThemeAppearance app;
    const ThemeAppearance old = a.appearance.value_or(ThemeAppearance{});
    app.normal = MergeVariantSlot(old.normal, b.appearance->normal);
    app.pc = MergeVariantSlot(old.pc, b.appearance->pc);
    a.appearance = std::move(app);
  }
  // The included values are already in a, so a list left here could lead to their being merged
  // again.
  a.includes.reset();
}

// Makes a variant look like a theme of its own: the id comes from the variant, the names, texts
// and colours from the theme. Keeping the root lets the variant's relative assets still be found.
ThemeEntry ThemeCatalog::CreateVariantEntry(const ThemeEntry& e,
                                            const ThemeVariant& variant,
                                            bool pc) {
  ThemeManifest m;
  m.schema_version = e.manifest.schema_version;
  m.id = variant.id;
  m.name = e.manifest.name;
  m.version = e.manifest.version;
  m.description = e.manifest.description;
  m.author = e.manifest.author;
  m.license = e.manifest.license;
  m.terminal = e.manifest.terminal;
  m.preview = e.manifest.preview;
  // Only the chosen slot is filled, so the entry does not carry its sibling variant.
  ThemeAppearance app;
  (pc ? app.pc : app.normal) = variant;
  m.appearance = std::move(app);
  return ThemeEntry{std::move(m), e.root, e.is_built_in, pc};
}

ThemeEntry ThemeCatalog::Resolve(std::string_view name) const {
  // Shared by the ResolveId calls below. A call that returns has popped what it pushed, so the
  // chain is empty again for the next theme.
  std::vector<std::string> in_progress;
  // A theme id takes precedence over a variant with the same id.
  if (Find(name)) return ResolveId(name, in_progress);
  for (const ThemeEntry& theme : themes_) {
    // Variants are searched after merging because a variant, or its id, may come from an include.
    // An include error in a theme visited on the way therefore ends the search.
    ThemeEntry resolved = ResolveId(*theme.manifest.id, in_progress);
    const std::optional<ThemeAppearance>& app = resolved.manifest.appearance;
    if (!app) continue;
    if (app->normal && app->normal->id &&
        text::EqualsIgnoreCase(*app->normal->id, name))
      return CreateVariantEntry(resolved, *app->normal, false);
    if (app->pc && app->pc->id && text::EqualsIgnoreCase(*app->pc->id, name))
      return CreateVariantEntry(resolved, *app->pc, true);
  }
  NotFound(name);
}

std::vector<ThemeEntry> ThemeCatalog::Entries() const {
  std::vector<ThemeEntry> out;
  for (const ThemeEntry& theme : themes_) {
    const std::optional<ThemeAppearance>& app = theme.manifest.appearance;
    if (app && app->normal &&
        !text::EqualsIgnoreCase(app->normal->id.value_or(""), *theme.manifest.id))
      out.push_back(CreateVariantEntry(theme, *app->normal, false));
    out.push_back(theme);
    // Unlike the normal variant, the pc variant is listed without comparing its id to the theme's.
    if (app && app->pc) out.push_back(CreateVariantEntry(theme, *app->pc, true));
  }
  return out;
}

namespace {

// Loads a file named relative to folder, which is the chrome file's own folder rather than the
// theme's root. The check looks at the text alone, so "a..b.svg" is refused just as "../b.svg" is.
std::string LoadAssetText(const ThemeEntry& entry, const std::string& folder,
                          const std::string& value) {
  if (value.starts_with('/') || value.find("..") != std::string::npos)
    throw InvalidDataError("Chrome asset escapes theme root: " + value);
  if (entry.is_built_in) {
    const EmbeddedResource& r = OpenBuiltInResource(folder + "/" + value, value);
    return text::SanitizeUtf8(ReadText(r.data));
  }
  std::string bytes = platform::ReadFile(fs::path(folder) / value);
  return text::SanitizeUtf8(ReadText(bytes));
}

std::string LoadTemplate(const ThemeEntry& entry, const std::string& folder,
                         const std::string& value) {
  // A leading '<' means inline markup, which is refused: the value has to name a file.
  if (value.starts_with('<'))
    throw InvalidDataError("Chrome svgTemplate must be an SVG asset path.");
  return LoadAssetText(entry, folder, value);
}

}  // namespace

std::optional<ChromeDefinition> ThemeCatalog::ResolveChrome(
    const ThemeEntry& entry, std::string_view window) const {
  if (text::EqualsIgnoreCase(window, "none")) return std::nullopt;
  ChromeDefinition chrome;
  std::string folder;
  if (entry.is_built_in) {
    std::string path = entry.root + "/" + std::string(window);
    const EmbeddedResource& r = OpenBuiltInResource(path, window);
    chrome = ChromeLoader::Load(r.data);
    // For a window value of "frames/a.json" this is root + "/frames", so templates are looked up
    // beside the chrome file.
    folder = path.substr(0, path.rfind('/'));
  } else {
    fs::path file = fs::path(entry.root) / window;
    std::error_code ec;
    if (!fs::exists(file, ec))
      throw IoError("Could not find file '" + file.string() + "'.");
    chrome = ChromeLoader::Load(platform::ReadFile(file));
    folder = file.parent_path().string();
  }
  // Replaces the template's path with the file's text. A blank one is left alone, since it names
  // no file.
  if (!text::IsBlank(chrome.svg_template))
    chrome.svg_template = LoadTemplate(entry, folder, chrome.svg_template);
  if (chrome.desktop_svg_template && !text::IsBlank(*chrome.desktop_svg_template))
    chrome.desktop_svg_template =
        LoadTemplate(entry, folder, *chrome.desktop_svg_template);
  return chrome;
}

bool ThemeCatalog::IsThemeRelativeImage(std::string_view value) {
  if (text::StartsWithIgnoreCase(value, "data:")) return false;
  return ThemeManifestValidator::IsThemeRelativeImage(value);
}

std::string ThemeCatalog::ResolveBackgroundValue(const ThemeEntry& entry,
                                                 std::string_view value) const {
  if (!IsThemeRelativeImage(value)) return std::string(value);
  if (!entry.is_built_in)
    return fs::absolute(fs::path(entry.root) / value).lexically_normal().string();
  // Strips leading dots and slashes, so "./img/bg.png" becomes "img/bg.png" and can be joined to
  // the root to form a resource name.
  size_t start = value.find_first_not_of("./");
  std::string relative =
      Slashes(start == std::string_view::npos ? "" : value.substr(start));
  const EmbeddedResource& r =
      OpenBuiltInResource(entry.root + "/" + relative, value);
  // An embedded image has no path on disk to refer to, so its bytes go into the value:
  // "img/bg.jpg" starts as "data:image/jpeg;base64,".
  std::string out = "data:" + MimeTypeOf(value) + ";base64,";
  base64::AppendEncoded(out, r.data);
  return out;
}

std::optional<std::vector<std::string>> ThemeCatalog::ResolveBackground(
    const ThemeEntry& entry,
    const std::optional<std::vector<std::string>>& values) const {
  // Keeps a missing list apart from an empty one: the first stays nullopt, the second gives an
  // empty list.
  if (!values) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(values->size());
  for (const std::string& v : *values) out.push_back(ResolveBackgroundValue(entry, v));
  return out;
}

// A blank name means "dark". Each call builds a new catalog, so it sees themes installed since the
// last call, and a broken installed manifest fails it whatever name is asked for.
Theme Theme::Resolve(std::string_view name) {
  std::string id = text::IsBlank(name) ? std::string("dark") : std::string(name);
  ThemeCatalog catalog;
  ThemeEntry entry = catalog.Resolve(id);
  const std::optional<ThemeTerminal>& t = entry.manifest.terminal;
  if (!t)
    throw InvalidOperationError("Theme '" + id +
                                "' does not define terminal colors.");
  // The manifest's id is preferred to the requested one, so asking for "DARK" yields the id as the
  // theme spells it.
  return Theme(entry.manifest.id.value_or(id), t->background.value_or(""),
               t->foreground.value_or(""),
               t->ansi_palette.value_or(std::vector<std::string>{}));
}

// Layers themes from left to right over "dark". With {"a", "b"}, where b sets only a background,
// the result has b's background, a's foreground and palette, and the name "b". An unknown name
// throws instead of being skipped.
Theme Theme::ResolveMany(const std::vector<std::string>& names) {
  Theme current = Resolve("dark");
  if (names.empty()) return current;
  ThemeCatalog catalog;
  for (const std::string& name : names) {
    ThemeEntry entry = catalog.Resolve(name);
    const std::optional<ThemeTerminal>& t = entry.manifest.terminal;
    if (!t) continue;  // chrome-only themes leave the colours alone
    current = Theme(name, t->background.value_or(current.Background()),
                    t->foreground.value_or(current.Foreground()),
                    t->ansi_palette.value_or(current.AnsiPalette()));
  }
  return current;
}

}  // namespace scrivette
