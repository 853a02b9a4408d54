#include "rastrel/font_database.h"

#include <atomic>
#include <mutex>
#include <string>

namespace scrivette::rastrel {
namespace {

std::atomic<int> g_build_count{0};

// fontconfig rules that put each generic family's face in front of the
// generic name. They are loaded before the system configuration so that
// they run before its own generic preferences (60-latin.conf and friends);
// the metric-compatible aliases of the system configuration then still
// apply to our faces when a face itself is not installed.
std::string GenericFamilyRules() {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<fontconfig>\n";
  for (const GenericFamily& family : kGenericFamilies) {
    xml += "  <alias binding=\"same\"><family>";
    xml += family.generic;
    xml += "</family><prefer><family>";
    xml += family.face;
    xml += "</family></prefer></alias>\n";
  }
  xml += "</fontconfig>\n";
  return xml;
}

}  // namespace

FcConfig* BuildFontDatabase() {
  FcConfig* config = FcConfigCreate();
  if (config == nullptr) return nullptr;
  const std::string rules = GenericFamilyRules();
  FcConfigParseAndLoadFromMemory(
      config, reinterpret_cast<const FcChar8*>(rules.c_str()), FcFalse);
  // The system configuration names the font folders (FONTCONFIG_FILE can
  // point elsewhere); without one there are simply no faces.
  FcConfigParseAndLoad(config, nullptr, FcFalse);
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
