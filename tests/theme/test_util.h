// Helpers for theme tests: a private temporary folder, file writing, and a
// per-user data directory pointed at that folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/ids.h"
#include "platform/paths.h"

namespace scrivette::testing {

class TempDir {
 public:
  TempDir()
      : path_(platform::TempDirectory() / ("scv-theme-test-" + NewHexId())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadAll(const std::filesystem::path& path) {
  return platform::ReadFile(path);
}

// Points the per-user data directory at `dir` for the lifetime of the scope.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old, had_ = true;
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  ~ScopedDataHome() {
    if (had_) setenv("XDG_DATA_HOME", old_.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
  }

 private:
  std::string old_;
  bool had_ = false;
};

// A minimal valid manifest with the given id and extra members (JSON text
// without braces, e.g. "\"terminal\": {...}").
inline std::string Manifest(std::string_view id, std::string_view extra = "") {
  std::string s = "{\"schemaVersion\": 1, \"id\": \"" + std::string(id) +
                  "\", \"name\": \"" + std::string(id) + " theme\"";
  if (!extra.empty()) s += ", " + std::string(extra);
  return s + "}";
}

inline std::string Palette(std::string_view colour = "#000000", int count = 16) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) {
    if (i) s += ", ";
    s += "\"" + std::string(colour) + "\"";
  }
  return s + "]";
}

inline std::string Terminal(std::string_view fg, std::string_view bg,
                            std::string_view colour = "#000000") {
  return "\"terminal\": {\"foreground\": \"" + std::string(fg) +
         "\", \"background\": \"" + std::string(bg) +
         "\", \"ansiPalette\": " + Palette(colour) + "}";
}

}  // namespace scrivette::testing
