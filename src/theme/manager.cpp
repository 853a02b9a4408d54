/*
 * Installs, updates and removes themes, keeping each theme folder and its JSON record in step. An
 * install first collects the requested theme and its missing includes in an InstallState, with
 * CollectTheme and AddTheme calling each other, and touches the themes folder after that has
 * succeeded. It then copies everything to a staging folder and renames it into place, noting
 * replaced items in a list of backups that drives both the rollback and the clean-up. An update
 * repeats the fetch from the stored record for one theme folder at a time. A removal goes through
 * the catalog, or through a direct folder search when the catalog cannot be loaded.
 */
#include "theme/manager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/ids.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "platform/paths.h"
#include "theme/json_read.h"

namespace fs = std::filesystem;

namespace scrivette {
namespace {

// Runs a file system step and rethrows filesystem_error as IoError, so callers handle one family
// of errors. Other exceptions pass through unchanged, and the callable's result is returned.
template <typename F>
auto FileSystem(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const fs::filesystem_error& e) {
    throw IoError(e.what());
  }
}

// Looks at the path itself, not at what it points to, so a dangling link still counts as present.
// A status error reads as absent instead of throwing.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The suffix joins the last name and adds no path level: "themes/neon" with ".backup-1" gives
// "themes/neon.backup-1". The result stays in the same folder, which keeps the later rename within
// one directory.
fs::path WithSuffix(const fs::path& p, const std::string& suffix) {
  return fs::path(p.string() + suffix);
}

// Copies the regular files and folders below `from`; links are left out and
// existing files are never overwritten.
void CopyDirectory(const fs::path& from, const fs::path& to) {
  FileSystem([&] {
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from);
         it != fs::recursive_directory_iterator(); ++it) {
      // The entry's own status is used, so a link is neither a directory nor a regular file here
      // and falls through both branches. The recursive iterator does not enter linked folders by
      // default either.
      fs::file_status st = it->symlink_status();
      fs::path dest = to / it->path().lexically_relative(from);
      if (fs::is_directory(st)) {
        fs::create_directories(dest);
      } else if (fs::is_regular_file(st)) {
        fs::copy_file(it->path(), dest, fs::copy_options::skip_existing);
      }
    }
  });
}

// A missing path is not an error, so clean-up code may pass paths that were never created or have
// already been moved away.
void RemoveTree(const fs::path& p) {
  if (Exists(p)) RepositorySourceAcquirer::DeleteCheckout(p);
}

// The entry of `target`'s folder whose name equals `target`'s ignoring case
// (ids ignore case, so "Neon" and "neon" name the same theme), else target.
fs::path ExistingIgnoringCase(const fs::path& target) {
  // An exact match wins before the folder is scanned. If the folder cannot be listed, the loop
  // ends at once and target is returned as given.
  if (Exists(target)) return target;
  std::error_code ec;
  fs::directory_iterator it(target.parent_path(), ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (text::EqualsIgnoreCase(it->path().filename().string(), target.filename().string()))
      return it->path();
  return target;
}

// What a publish replaced: the new item's path, the replaced item's path
// (the same name, possibly in another letter case) and where it was moved.
struct Backup {
  fs::path target;
  fs::path original;
  fs::path backup;
};

// Moves `staged` onto `target`, moving anything already there aside first.
void Publish(const fs::path& staged, const fs::path& target, std::vector<Backup>& backups) {
  FileSystem([&] {
    fs::path existing = ExistingIgnoringCase(target);
    if (Exists(existing)) {
      fs::path backup = WithSuffix(existing, ".backup-" + NewHexId());
      fs::rename(existing, backup);
      // Recorded between the two renames: if the second one fails, RestoreBackups already knows
      // about the item that was moved aside.
      backups.push_back(Backup{target, existing, backup});
    }
    fs::rename(staged, target);
  });
}

void RestoreBackups(const std::vector<Backup>& backups) {
  // Undone in reverse order of publishing. Both names are cleared first, because a rename onto a
  // folder with content fails and the new item may differ from the old in letter case ("neon" over
  // "Neon"). When the two names are equal, the second removal finds nothing.
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    RemoveTree(it->target);
    RemoveTree(it->original);
    FileSystem([&] { fs::rename(it->backup, it->original); });
  }
}

// The relative path from a folder to itself is ".", which becomes "", the same value an
// installation record without a subdirectory is read as.
std::string SlashPath(const fs::path& p) {
  std::string s = p.generic_string();
  if (s == ".") return std::string();
  return s;
}

}  // namespace

// A theme accepted for installation but not yet copied. The root lies inside the checkout area, so
// that area has to survive until Install has copied the folder.
struct ThemeManager::StagedTheme {
  ThemeSource source;
  fs::path root;
  ThemeManifest manifest;
  std::string commit;
  bool is_root = false;
};

// What one install run has gathered so far. The entries are a snapshot taken at construction and
// do not include themes staged later. An id in staged stays there for the whole run, while
// in_progress holds just the chain of includes being followed at the moment.
struct ThemeManager::InstallState {
  explicit InstallState(ThemeCatalog c) : catalog(std::move(c)) {
    entries = catalog.Entries();
  }
  fs::path checkout_area;
  ThemeCatalog catalog;
  std::vector<ThemeEntry> entries;
  std::vector<std::pair<std::string, StagedTheme>> staged;  // insertion order
  std::vector<std::string> in_progress;

  // The pointer refers into the vector and is invalid after the next insertion, so AddTheme
  // finishes with it before staging anything.
  StagedTheme* FindStaged(std::string_view id) {
    for (auto& [key, theme] : staged)
      if (text::EqualsIgnoreCase(key, id)) return &theme;
    return nullptr;
  }
  bool InProgress(std::string_view id) const {
    return std::any_of(in_progress.begin(), in_progress.end(),
                       [&](const std::string& s) { return text::EqualsIgnoreCase(s, id); });
  }
  void Done(std::string_view id) {
    auto it = std::find_if(in_progress.begin(), in_progress.end(),
                           [&](const std::string& s) { return text::EqualsIgnoreCase(s, id); });
    if (it != in_progress.end()) in_progress.erase(it);
  }
};

ThemeSource ThemeSource::Parse(std::string_view text_in) {
  return FromRepositorySource(RepositorySource::Parse(text_in));
}

// The values are matched to fields by position. Two of the fields are plain strings, so swapping
// them in the struct would still compile and mix up URL and subdirectory.
ThemeSource ThemeSource::FromRepositorySource(const RepositorySource& s) {
  return ThemeSource{s.clone_url, s.ref, s.subdirectory};
}

RepositorySource ThemeSource::ToRepositorySource() const {
  return RepositorySource{clone_url, ref, subdirectory};
}

std::string ThemeInstallation::ToJson() const {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("source").BeginObject();
  w.Member("cloneUrl", source.clone_url);
  w.Member("ref", source.ref);
  w.Member("subdirectory", source.subdirectory);
  w.EndObject();
  w.Member("id", id);
  w.Member("commit", commit);
  w.EndObject();
  return out;
}

std::optional<ThemeInstallation> ThemeInstallation::FromJson(std::string_view json) {
  using theme_json::OptionalString;
  theme_json::Json doc = theme_json::Parse(json);
  if (doc.is_null()) return std::nullopt;
  theme_json::RequireObject(doc, "");
  ThemeInstallation record;
  const theme_json::Json* src = theme_json::Member(doc, "source");
  std::optional<std::string> id = OptionalString(doc, "id", "");
  // A null source counts as missing and gives this message. A source of another type, such as a
  // string, gets past this test and fails in RequireObject with its path named.
  if (!src || src->is_null() || !id)
    throw JsonError("An installation record requires source and id.");
  theme_json::RequireObject(*src, "source");
  std::optional<std::string> url = OptionalString(*src, "cloneUrl", "source");
  if (!url) throw JsonError("An installation record requires source and id.");
  record.source.clone_url = std::move(*url);
  record.source.ref = OptionalString(*src, "ref", "source");
  record.source.subdirectory = OptionalString(*src, "subdirectory", "source").value_or("");
  record.id = std::move(*id);
  record.commit = OptionalString(doc, "commit", "").value_or("");
  return record;
}

ThemeManifest ReadCheckoutManifest(const fs::path& theme_folder) {
  fs::path file = theme_folder / "theme.json";
  // A linked manifest would be read from outside the checkout and then be
  // missing from the copy, which leaves links out.
  if (FileSystem([&] {
        std::error_code ec;
        return fs::is_symlink(fs::symlink_status(file, ec));
      }))
    throw InvalidDataError("Invalid theme manifest.");
  std::string bytes = platform::ReadFile(file);
  std::optional<ThemeManifest> m = ReadThemeManifest(text::SanitizeUtf8(bytes));
  if (!m) throw InvalidDataError("Invalid theme manifest.");
  // The installed rules also demand that the asset files exist in the checkout. Validation
  // guarantees an id too, which the callers rely on when they dereference the manifest's id
  // unchecked.
  ThemeManifestValidator::Validate(*m, theme_folder, /*installed=*/true);
  return std::move(*m);
}

ThemeManager::ThemeManager()
    : ThemeManager(ThemeCatalog::UserThemeDirectory(),
                   ThemeCatalog::InstallationDirectory()) {}

ThemeManager::ThemeManager(fs::path themes_directory, fs::path installations_directory)
    : themes_directory_(std::move(themes_directory)),
      installations_directory_(std::move(installations_directory)) {}

ThemeCatalog ThemeManager::MakeCatalog() const { return ThemeCatalog(themes_directory_); }

ThemeEntry ThemeManager::Install(std::string_view source_text) {
  fs::path area = platform::TempDirectory() / ("scrivette-" + NewHexId());
  // Staging sits inside the themes folder so that moving a theme into place is a rename within one
  // directory tree rather than a copy from the temporary folder.
  fs::path staging = themes_directory_ / (".staging-" + NewHexId());
  std::vector<Backup> backups;
  // Runs on success and on failure alike. After success the backups are the replaced versions and
  // may go; after a failed publish the list has been emptied, so none are deleted here.
  auto clean_up = [&] {
    RemoveTree(area);
    RemoveTree(staging);
    for (const Backup& b : backups) RemoveTree(b.backup);
  };
  try {
    FileSystem([&] { fs::create_directories(area); });
    InstallState state(MakeCatalog());
    state.checkout_area = area;
    ThemeSource source = ThemeSource::Parse(source_text);
    // Passing no expected id marks this theme as the one requested. It may declare any id, while
    // an include must match the id it was asked for.
    CollectTheme(state, source, std::nullopt);

    FileSystem([&] { fs::create_directories(staging / "themes"); });
    for (const auto& [id, theme] : state.staged) {
      // Layout in staging: theme folders go to "themes/<id>" and records to "<id>.json" beside
      // that folder, so the two kinds cannot collide.
      CopyDirectory(theme.root, staging / "themes" / id);
      ThemeSource stored = theme.source;
      // Redaction happens on the stored copy. The source in the staged theme keeps its full URL,
      // which was needed for fetching.
      stored.clone_url = RedactCloneUrl(stored.clone_url);
      ThemeInstallation record{stored, *theme.manifest.id, theme.commit};
      platform::WriteFileAtomic(staging / (id + ".json"), record.ToJson());
    }
    FileSystem([&] {
      fs::create_directories(themes_directory_);
      fs::create_directories(installations_directory_);
    });
    try {
      // All themes share one backup list, so a failure at the third theme also puts back what the
      // first two replaced.
      for (const auto& [id, theme] : state.staged) {
        Publish(staging / "themes" / id, themes_directory_ / id, backups);
        Publish(staging / (id + ".json"), installations_directory_ / (id + ".json"),
                backups);
      }
    } catch (...) {
      try {
        RestoreBackups(backups);
      } catch (...) {
        // Backups that could not be moved back stay on disk rather than
        // being deleted by the clean-up below.
      }
      backups.clear();
      throw;
    }
    std::string root_id;
    for (const auto& [id, theme] : state.staged)
      if (theme.is_root) root_id = id;
    // The catalog in the install state was read before anything was published and does not know
    // the new theme, so a new one is built.
    ThemeEntry result = MakeCatalog().Resolve(root_id);
    clean_up();
    return result;
  } catch (...) {
    try {
      clean_up();
    } catch (...) {
      // The first failure is the one worth reporting.
    }
    throw;
  }
}

void ThemeManager::CollectTheme(InstallState& state, const ThemeSource& source,
                                const std::optional<std::string>& expected_id) {
  // Each fetch gets its own folder under the checkout area, so several sources in one install do
  // not collide and all stay available until copying.
  RepositoryCheckout checkout = RepositorySourceAcquirer::Acquire(
      source.ToRepositorySource(), state.checkout_area / NewHexId());
  ThemeManifest manifest = ReadCheckoutManifest(checkout.root);
  if (expected_id && !text::EqualsIgnoreCase(*manifest.id, *expected_id))
    throw InvalidDataError("Dependency source declares '" + *manifest.id +
                           "', expected '" + *expected_id + "'.");
  AddTheme(state, source, checkout, checkout.root, std::move(manifest),
           !expected_id.has_value());
}

void ThemeManager::AddTheme(InstallState& state, const ThemeSource& source,
                            const RepositoryCheckout& checkout, const fs::path& folder,
                            ThemeManifest manifest, bool is_root) {
  // Copied, because the manifest is moved into the staged list below while the id is still needed
  // for messages and for Done.
  const std::string id = *manifest.id;
  for (const ThemeEntry& e : state.entries)
    if (e.is_built_in && text::EqualsIgnoreCase(*e.manifest.id, id))
      throw InvalidOperationError("Cannot overwrite built-in theme '" + id + "'.");
  // Must come before the staged lookup. A theme is staged before its includes are followed, so
  // with A including B and B including A the second visit to A would otherwise match the staged
  // entry and pass as a finished duplicate.
  if (state.InProgress(id))
    throw InvalidDataError("Theme dependency cycle detected at '" + id + "'.");
  state.in_progress.push_back(id);
  if (StagedTheme* existing = state.FindStaged(id)) {
    // The same theme reached twice from the same source is fine: when A includes B and C and both
    // include D, the second D returns here. A different URL, ref or subdirectory for that id is a
    // conflict.
    if (existing->source == source) {
      state.Done(id);
      return;
    }
    throw InvalidDataError("Conflicting dependency definitions for '" + id + "'.");
  }
  // Taken before the manifest is moved. A separate copy also stays valid while nested calls grow
  // the staged list and relocate its elements.
  std::vector<ThemeInclude> includes = manifest.includes.value_or(std::vector<ThemeInclude>{});
  state.staged.emplace_back(
      id, StagedTheme{source, folder, std::move(manifest), checkout.commit, is_root});
  for (const ThemeInclude& include : includes) {
    const std::string include_id = include.id.value_or("");
    bool available = std::any_of(
        state.entries.begin(), state.entries.end(), [&](const ThemeEntry& e) {
          return text::EqualsIgnoreCase(*e.manifest.id, include_id);
        });
    // A built-in or already installed theme satisfies the include as it is; it is neither fetched
    // again nor updated.
    if (available) continue;
    if (include.source) {
      CollectTheme(state, ThemeSource::Parse(*include.source), include_id);
      continue;
    }
    // An include without a source of its own is looked for in the repository that holds the
    // including theme.
    fs::path dependency = FindThemeRoot(folder, checkout.repository_root, include_id);
    ThemeManifest dependency_manifest = ReadCheckoutManifest(dependency);
    // The dependency's record names its own folder, so that updating it
    // finds its theme.json rather than the including theme's.
    ThemeSource dependency_source = source;
    // Both paths are absolute and normalised, as the relative path is computed from the text
    // alone. With the checkout at "/t/co" and the theme at "/t/co/themes/base", the record gets
    // "themes/base".
    dependency_source.subdirectory = SlashPath(
        dependency.lexically_relative(fs::absolute(checkout.repository_root).lexically_normal()));
    AddTheme(state, dependency_source, checkout, dependency,
             std::move(dependency_manifest), false);
  }
  state.Done(id);
}

// Climbs from the including theme to the nearest folder with a .git directory, without leaving the
// checkout, and searches below it. If none is found, the search covers the whole checkout.
fs::path ThemeManager::FindThemeRoot(const fs::path& folder, const fs::path& repository_root,
                                     std::string_view id) {
  const fs::path top = fs::absolute(repository_root).lexically_normal();
  fs::path root = top;
  for (fs::path p = fs::absolute(folder).lexically_normal();
       RepositorySourceAcquirer::IsPathInside(top, p); p = p.parent_path()) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(p / ".git", ec))) {
      root = p;
      break;
    }
    if (p == top || p == p.parent_path()) break;
  }
  std::vector<fs::path> manifests;
  FileSystem([&] {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
      if (e.path().filename() == "theme.json" && fs::is_regular_file(e.symlink_status()))
        manifests.push_back(e.path());
  });
  // Directory order is unspecified; sorting makes the result repeatable when two folders declare
  // the same id, as the first match wins. Manifests are read strictly, so an invalid one met
  // before the match ends the search with its error.
  std::sort(manifests.begin(), manifests.end());
  for (const fs::path& file : manifests) {
    fs::path theme_folder = file.parent_path();
    ThemeManifest m = ReadCheckoutManifest(theme_folder);
    if (text::EqualsIgnoreCase(*m.id, id)) return theme_folder;
  }
  throw InvalidDataError("Dependency theme '" + std::string(id) +
                         "' was not found in the source repository.");
}

void ThemeManager::Update(const std::optional<std::string>& id) {
  // All records are read before the first update starts, so a malformed record stops the run while
  // nothing has been changed yet.
  std::vector<std::pair<ThemeInstallation, fs::path>> records;
  if (fs::is_directory(installations_directory_)) {
    std::vector<fs::path> files;
    FileSystem([&] {
      for (const fs::directory_entry& e : fs::directory_iterator(installations_directory_))
        if (e.path().extension() == ".json" && fs::is_regular_file(e.symlink_status()))
          files.push_back(e.path());
    });
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::optional<ThemeInstallation> record =
          ThemeInstallation::FromJson(text::SanitizeUtf8(platform::ReadFile(file)));
      if (record) records.emplace_back(std::move(*record), file);
    }
  }
  for (const auto& [record, path] : records)
    if (!id || text::EqualsIgnoreCase(record.id, *id)) UpdateInstalledTheme(record, path);
  // Record names are matched ignoring case, as the ids they carry are.
  bool found = false;
  if (id && fs::is_directory(installations_directory_)) {
    FileSystem([&] {
      for (const fs::directory_entry& e : fs::directory_iterator(installations_directory_))
        if (text::EqualsIgnoreCase(e.path().filename().string(), *id + ".json")) found = true;
    });
  }
  // With no id given, an empty or missing records folder is not an error; there is simply nothing
  // to update.
  if (id && !found)
    throw InvalidOperationError("Installed theme not found: '" + *id + "'.");
}

// Replaces the folder of one theme and then rewrites its record. Includes are not followed here,
// so one that a new version adds is not fetched.
void ThemeManager::UpdateInstalledTheme(const ThemeInstallation& record,
                                        const fs::path& record_path) {
  fs::path area = platform::TempDirectory() / ("scrivette-" + NewHexId());
  // Stays empty until a name is chosen, which tells the failure handler whether there can be
  // anything to remove.
  fs::path staging;
  try {
    FileSystem([&] { fs::create_directories(area); });
    RepositoryCheckout checkout = RepositorySourceAcquirer::Acquire(
        record.source.ToRepositorySource(), area / NewHexId());
    ThemeManifest manifest = ReadCheckoutManifest(checkout.root);
    if (!text::EqualsIgnoreCase(*manifest.id, record.id))
      throw InvalidDataError("Updated theme ID does not match installed ID.");
    // The id matched a validated manifest id, so it is a safe folder name.
    fs::path target = themes_directory_ / record.id;
    staging = WithSuffix(target, ".staging-" + NewHexId());
    CopyDirectory(checkout.root, staging);
    // The old folder is moved aside, not deleted, until the new one is in
    // place: a failed move puts it back instead of losing the theme.
    fs::path backup;
    // An empty backup path means the theme folder was missing; the update then just puts the new
    // one in place and has nothing to restore.
    if (Exists(target)) {
      backup = WithSuffix(target, ".backup-" + NewHexId());
      FileSystem([&] { fs::rename(target, backup); });
    }
    try {
      FileSystem([&] { fs::rename(staging, target); });
    } catch (...) {
      if (!backup.empty()) FileSystem([&] { fs::rename(backup, target); });
      throw;
    }
    if (!backup.empty()) RemoveTree(backup);
    ThemeInstallation updated{record.source, *manifest.id, checkout.commit};
    updated.source.clone_url = RedactCloneUrl(updated.source.clone_url);
    // Written last, so the record does not name the new commit before the folder holds it. It goes
    // back to the file it was read from, even if the manifest now spells the id in another letter
    // case.
    platform::WriteFileAtomic(record_path, updated.ToJson());
    RemoveTree(area);
  } catch (...) {
    try {
      if (!staging.empty()) RemoveTree(staging);
      RemoveTree(area);
    } catch (...) {
      // Keep the original failure.
    }
    throw;
  }
}

void ThemeManager::Remove(std::string_view id) {
  std::optional<ThemeCatalog> catalog;
  try {
    catalog.emplace(MakeCatalog());
  } catch (const InvalidOperationError&) {
    // Handled ahead of the general Error clause so that it reaches the caller instead of starting
    // the fallback.
    throw;
  } catch (const Error&) {
    // One broken installed theme makes the catalog fail; removing it must
    // still be possible.
    RemoveWithoutCatalog(id, std::current_exception());
    return;
  }
  ThemeEntry entry = catalog->Resolve(id);
  if (entry.is_built_in)
    throw InvalidOperationError("Built-in theme '" + std::string(id) + "' cannot be removed.");
  // The theme that owns the folder (a variant id names its theme's folder).
  std::string owner_id = *entry.manifest.id;
  for (const ThemeEntry& theme : catalog->Themes())
    if (theme.root == entry.root) owner_id = *theme.manifest.id;
  RemoveTree(fs::path(entry.root));
  // If "neon" has a variant "neon-pc", removing "neon-pc" deletes the folder of "neon" and checks
  // for both "neon-pc.json" and "neon.json". When the two names are equal, the second pass finds
  // nothing.
  for (const std::string& name : {std::string(id), owner_id}) {
    fs::path record = installations_directory_ / (name + ".json");
    if (Exists(record)) FileSystem([&] { fs::remove(record); });
  }
}

// Finds the folder by itself when the catalog cannot be loaded. The catalog's failure is passed in
// and rethrown if no folder matches, since it explains more than a plain "not found" would.
void ThemeManager::RemoveWithoutCatalog(std::string_view id, std::exception_ptr error) {
  ThemeCatalog built_ins(themes_directory_, ThemeCatalog::Load::kBuiltInsOnly);
  bool built_in = false;
  try {
    built_in = built_ins.Resolve(id).is_built_in;
  } catch (const InvalidOperationError&) {
  }
  if (built_in)
    throw InvalidOperationError("Built-in theme '" + std::string(id) + "' cannot be removed.");
  // The id becomes part of the record's file name below, so one with separators, such as "../x",
  // must not get that far.
  if (!ThemeManifestValidator::IsSafeId(std::string(id))) std::rethrow_exception(error);
  // The folder whose manifest declares the id, read leniently; failing that,
  // the folder named by the id, as the installer names them.
  std::vector<fs::path> folders;
  if (fs::is_directory(themes_directory_)) {
    FileSystem([&] {
      for (const fs::directory_entry& e : fs::directory_iterator(themes_directory_))
        if (fs::is_directory(e.symlink_status())) folders.push_back(e.path());
    });
  }
  std::sort(folders.begin(), folders.end());
  fs::path match;
  for (const fs::path& folder : folders) {
    try {
      // Read without validation, so a theme with a missing asset or a wrong schema version can
      // still be matched. The id may therefore be absent and is tested before use. A manifest that
      // cannot be read or parsed just rules out its folder here.
      std::optional<ThemeManifest> m =
          ReadThemeManifest(platform::ReadFile(folder / "theme.json"));
      if (m && m->id && text::EqualsIgnoreCase(*m->id, id)) {
        match = folder;
        break;
      }
    } catch (const Error&) {
    }
  }
  if (match.empty()) {
    for (const fs::path& folder : folders)
      if (folder.filename() == id) match = folder;
  }
  if (match.empty()) std::rethrow_exception(error);
  RemoveTree(match);
  fs::path record = installations_directory_ / (std::string(id) + ".json");
  if (Exists(record)) FileSystem([&] { fs::remove(record); });
}

}  // namespace scrivette
