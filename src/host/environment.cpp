/*
 * Connects the capture host to its surroundings: process environment, terminal, executables,
 * directories, embedded text and output names. Colour overrides go through a scope that remembers
 * the earlier values and puts them back on Dispose; since the environment belongs to the whole
 * process, they are visible everywhere until then. The format helpers build on one another, with
 * ExtensionWord reducing a path to a lower-case word that the others classify.
 */
#include "host/environment.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"
#include "common/text.h"
#include "convert/app_paths.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace scrivette::host {

namespace fs = std::filesystem;

void EnvironmentVariableScope::Apply(const std::string& name, const std::string& value) {
  // Only the first Apply for a name saves its value, so a repeated override cannot replace the
  // original with an earlier override.
  if (!original_.contains(name)) {
    const char* current = std::getenv(name.c_str());
    // The value is copied before setenv, which may invalidate the pointer from getenv. An empty
    // optional means the variable was unset, which differs from set but empty.
    original_[name] = current ? std::optional<std::string>(current) : std::nullopt;
    order_.push_back(name);
  }
  if (setenv(name.c_str(), value.c_str(), 1) != 0) {
    LogDebug(logger_, [&] { return "Failed to update environment variable: " + name; });
  }
}

void EnvironmentVariableScope::Dispose() {
  if (disposed_) return;
  // Variables that were unset before are removed rather than set to an empty string. A failure is
  // logged and the loop goes on, so the remaining names are still restored.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    const auto& before = original_[*it];
    int rc = before ? setenv(it->c_str(), before->c_str(), 1) : unsetenv(it->c_str());
    if (rc != 0) {
      LogDebug(logger_, [&] { return "Failed to restore environment variable: " + *it; });
    }
  }
  disposed_ = true;
  LogDebug(logger_, [] { return std::string("Restored temporary environment variable overrides."); });
}

std::unique_ptr<EnvironmentVariableScope> ApplyProcessEnvironmentOverrides(
    const AppOptions& options, const Logger& logger) {
  auto scope = std::make_unique<EnvironmentVariableScope>(logger);
  // The caller gets a scope even when nothing is overridden, never null.
  if (!options.command || text::IsBlank(*options.command) || options.no_color_env) return scope;
  LogDebug(logger, [] { return std::string("Applying color-related environment overrides."); });
  scope->Apply("TERM", "xterm-256color");
  scope->Apply("COLORTERM", "truecolor");
  scope->Apply("FORCE_COLOR", "3");
  return scope;
}

// An explicit value wins without a range check, even 0. The query runs only in automatic mode, and
// the fallback also covers a query that finds nothing.
int ResolveSize(std::optional<int> explicit_value, bool automatic, const SizeQuery& query,
                int fallback) {
  if (explicit_value) return *explicit_value;
  if (automatic && query) {
    auto [found, value] = query();
    if (found) return value;
  }
  return fallback;
}

namespace {

std::pair<bool, int> ConsoleDimension(bool width) {
  winsize size{};
  // The call fails when standard output is not a terminal, such as a pipe or file. A terminal may
  // also report 0 for an unknown size, which is rejected below.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return {false, 0};
  int value = width ? size.ws_col : size.ws_row;
  if (value <= 0) return {false, 0};
  return {true, value};
}

}  // namespace

std::pair<bool, int> TryGetConsoleWidth() { return ConsoleDimension(true); }
std::pair<bool, int> TryGetConsoleHeight() { return ConsoleDimension(false); }

int GetEffectiveUserId() { return static_cast<int>(geteuid()); }

std::string GetDefaultPrompt() { return GetEffectiveUserId() == 0 ? "#" : "$"; }

std::optional<std::string> FindExecutableInPath(std::string_view name) {
  // A bare name only: a name with a separator would be taken as a path.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return platform::FindExecutable(name);
}

// Asset directories are tried in the order given, each with its "ffmpeg" subdirectory first, then
// PATH. The bare name is the last resort, so a returned name does not prove that the program
// exists.
std::string FindFfmpegExecutable(const std::vector<fs::path>& asset_directories) {
  const std::string name = "ffmpeg";
  for (const auto& dir : asset_directories) {
    for (const fs::path& candidate : {dir / "ffmpeg" / name, dir / name}) {
      if (auto found = platform::FindExecutable(candidate.string())) return *found;
    }
  }
  if (auto found = FindExecutableInPath(name)) return *found;
  return name;
}

std::string FindFfmpegExecutable() {
  std::vector<fs::path> directories;
  for (const auto& dir : convert::AppPaths::GetBundledAssetDirectories()) directories.emplace_back(dir);
  return FindFfmpegExecutable(directories);
}

void EnsureDirectory(const std::string& file_path) {
  // Making the path absolute first gives a bare name such as "out.svg" the current directory as
  // its parent.
  fs::path dir = fs::absolute(file_path).parent_path();
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw IoError("Could not create directory '" + dir.string() + "': " + ec.message());
}

std::string LoadEmbeddedText(std::span<const EmbeddedResource> resources, std::string_view name) {
  for (const auto& resource : resources) {
    if (resource.name != name) continue;
    std::string_view data = resource.data;
    // Drops a leading UTF-8 byte order mark, so that it does not end up in the returned text.
    if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
    return std::string(data);
  }
  throw InvalidOperationError("Embedded resource '" + std::string(name) + "' was not found.");
}

bool IsVideoFormat(std::string_view word) {
  static constexpr std::array<std::string_view, 11> kVideo = {
      "mp4", "webm", "avi", "mov", "mkv", "ogv", "flv", "ts", "wmv", "m4v", "gif"};
  for (auto v : kVideo)
    if (text::EqualsIgnoreCase(v, word)) return true;
  return false;
}

// "clip.MP4" gives ".MP4" and then "mp4"; "clip" and "clip." both give an empty word.
std::string ExtensionWord(std::string_view path) {
  std::string ext = fs::path(path).extension().string();
  size_t dots = ext.find_first_not_of('.');
  ext = dots == std::string::npos ? std::string() : ext.substr(dots);
  return text::AsciiLower(ext);
}

std::string FormatWord(std::string_view path) {
  std::string word = ExtensionWord(path);
  return word.empty() ? "svg" : word;
}

bool IsInteractiveRecordingFormat(std::string_view path) {
  std::string ext = ExtensionWord(path);
  // A path without an extension counts as SVG, matching the default in FormatWord; "out.png"
  // yields false.
  if (ext.empty() || ext == "svg") return true;
  return IsVideoFormat(ext);
}

bool RequiresFfmpeg(const AppOptions& options, std::string_view word) {
  bool video = options.is_mode_explicit ? options.mode == OutputMode::kVideo
                                        : IsVideoFormat(word);
  return video || word != "png";
}

}  // namespace scrivette::host
