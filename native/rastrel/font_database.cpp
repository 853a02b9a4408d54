#include "rastrel/font_database.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace scrivette::rastrel {
namespace {

namespace fs = std::filesystem;

std::atomic<int> g_build_count{0};

// Font files count by extension, all lower case or all upper case.
constexpr std::string_view kFontExtensions[] = {".ttf", ".ttc", ".otf", ".otc",
                                                ".TTF", ".TTC", ".OTF", ".OTC"};

bool HasFontExtension(const fs::path& path) {
  const std::string name = path.filename().string();
  for (const std::string_view extension : kFontExtensions) {
    if (name.size() > extension.size() && name.ends_with(extension)) return true;
  }
  return false;
}

// Walks the font folders the way fontconfig will, and collects the paths it
// must pass over: files without a font extension (fontconfig would load
// anything FreeType reads), links whose target cannot be resolved, and
// links to a folder or file already seen (fontconfig follows links blindly,
// so a link back to its own folder would be scanned again and again until
// the path grows too long). Folders and files are recorded by their
// resolved path, so each is scanned once whichever way it is reached.
class FontFolderWalk {
 public:
  void WalkRoot(const fs::path& root) {
    std::error_code error;
    const fs::path resolved = fs::canonical(root, error);
    if (error || !visited_.insert(resolved.string()).second) return;
    Walk(root, 0);
  }

  const std::vector<std::string>& passed_over() const { return passed_over_; }

 private:
  // Deeper than any real font tree; only a guard against pathological
  // trees, since links are already resolved.
  static constexpr int kMaxDepth = 64;

  void Walk(const fs::path& folder, int depth) {
    if (depth > kMaxDepth) return;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return;  // a folder that cannot be listed is skipped
    for (const fs::directory_entry& entry : entries) {
      const fs::path& path = entry.path();
      const bool is_directory = entry.is_directory(error);
      if (entry.is_symlink(error)) {
        const fs::path target = fs::canonical(path, error);
        if (error || !visited_.insert(target.string()).second) {
          passed_over_.push_back(path.string());
          continue;
        }
      } else if (is_directory) {
        const fs::path resolved = fs::canonical(path, error);
        if (!error && !visited_.insert(resolved.string()).second) {
          passed_over_.push_back(path.string());
          continue;
        }
      }
      if (is_directory) {
        Walk(path, depth + 1);
      } else if (!HasFontExtension(path)) {
        passed_over_.push_back(path.string());
      }
    }
  }

  std::set<std::string> visited_;
  std::vector<std::string> passed_over_;
};

std::string XmlEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr std::string_view kConfigHead =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
    "<fontconfig>\n";
constexpr std::string_view kConfigTail = "</fontconfig>\n";

// Aliases that put each generic family's face in front of the generic
// name. They are loaded before the system configuration so that they run
// before its own generic preferences (60-latin.conf and friends), while the
// metric-compatible aliases of the system configuration still apply to our
// faces when a face itself is not installed.
std::string GenericFamilyRules() {
  std::string xml(kConfigHead);
  for (const GenericFamily& family : kGenericFamilies) {
    xml += "  <alias binding=\"same\"><family>";
    xml += family.generic;
    xml += "</family><prefer><family>";
    xml += family.face;
    xml += "</family></prefer></alias>\n";
  }
  xml += kConfigTail;
  return xml;
}

// Rejection rules for the paths the walk passed over. A fontconfig glob
// matches the whole path; only '*' and '?' are special, and a path holding
// them merely rejects a few more names of the same shape.
std::string PassedOverRules(const std::vector<std::string>& paths) {
  std::string xml(kConfigHead);
  xml += "  <selectfont><rejectfont>\n";
  for (const std::string& path : paths) {
    xml += "    <glob>" + XmlEscaped(path) + "</glob>\n";
  }
  xml += "  </rejectfont></selectfont>\n";
  xml += kConfigTail;
  return xml;
}

bool LoadRules(FcConfig* config, const std::string& xml) {
  return FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()),
                                        FcFalse) == FcTrue;
}

}  // namespace

FcConfig* BuildFontDatabase() {
  FcConfig* config = FcConfigCreate();
  if (config == nullptr) return nullptr;
  LoadRules(config, GenericFamilyRules());
  // The system configuration names the font folders (FONTCONFIG_FILE can
  // point elsewhere); without one there are simply no faces.
  FcConfigParseAndLoad(config, nullptr, FcFalse);

  FontFolderWalk walk;
  if (FcStrList* folders = FcConfigGetFontDirs(config)) {
    while (FcChar8* folder = FcStrListNext(folders)) {
      walk.WalkRoot(reinterpret_cast<const char*>(folder));
    }
    FcStrListDone(folders);
  }
  if (!walk.passed_over().empty()) LoadRules(config, PassedOverRules(walk.passed_over()));

  FcConfigBuildFonts(config);
  // Fonts installed after the scan stay unseen until the process restarts:
  // a rescan in the middle of a run would change how frames look.
  FcConfigSetRescanInterval(config, 0);
  return config;
}

FcConfig* SharedFontDatabase() {
  static std::once_flag once;
  static FcConfig* database = nullptr;
  std::call_once(once, [] {
    database = BuildFontDatabase();
    // librsvg lays text out through pango, which asks fontconfig for its
    // current configuration; that reference keeps the database for the
    // rest of the process.
    if (database != nullptr) FcConfigSetCurrent(database);
    g_build_count.fetch_add(1, std::memory_order_relaxed);
  });
  return database;
}

int SharedFontDatabaseBuildCount() {
  return g_build_count.load(std::memory_order_relaxed);
}

}  // namespace scrivette::rastrel
