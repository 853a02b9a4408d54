// Small services of the capture host: reversible environment changes and the
// colour overrides built on them, terminal size with its fallback, the
// default prompt, executable and ffmpeg lookup, output directories, embedded
// texts and the output-format tests.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/app_options.h"
#include "common/resources.h"
#include "host/logging.h"

namespace scrivette::host {

// Changes variables of this process (inherited by children started later)
// and puts every one back, in reverse order of first change, when disposed.
// Used by one road at a time; not synchronised.
class EnvironmentVariableScope {
 public:
  explicit EnvironmentVariableScope(Logger logger = nullptr) : logger_(std::move(logger)) {}
  ~EnvironmentVariableScope() { Dispose(); }
  EnvironmentVariableScope(const EnvironmentVariableScope&) = delete;
  EnvironmentVariableScope& operator=(const EnvironmentVariableScope&) = delete;

  // Remembers the value before the first change of `name`, then sets it.
  // Never fails its caller: a failure is a Debug line.
  void Apply(const std::string& name, const std::string& value);
  // Restores every changed variable (unset ones are removed again). Runs
  // once; later calls do nothing.
  void Dispose();
  bool empty() const { return order_.empty(); }

 private:
  Logger logger_;
  std::map<std::string, std::optional<std::string>> original_;
  std::vector<std::string> order_;
  bool disposed_ = false;
};

// TERM, COLORTERM and FORCE_COLOR for a recorded command, unless there is no
// command or the user switched the overrides off. The caller owns the scope.
std::unique_ptr<EnvironmentVariableScope> ApplyProcessEnvironmentOverrides(
    const AppOptions& options, const Logger& logger);

// (found, value)
using SizeQuery = std::function<std::pair<bool, int>()>;

// The explicit value, else (automatic) the query's value when found, else
// the fallback.
int ResolveSize(std::optional<int> explicit_value, bool automatic, const SizeQuery& query,
                int fallback);

// Size of the terminal standard output is connected to; not found when it
// is not a terminal or reports 0.
std::pair<bool, int> TryGetConsoleWidth();
std::pair<bool, int> TryGetConsoleHeight();

// "#" for the super-user, "$" otherwise.
std::string GetDefaultPrompt();
int GetEffectiveUserId();

// An executable named `name` on PATH (never the current directory), or none.
std::optional<std::string> FindExecutableInPath(std::string_view name);

// ffmpeg from the asset directories (a "ffmpeg" subfolder first, then the
// directory itself), else PATH, else the bare name "ffmpeg".
std::string FindFfmpegExecutable(const std::vector<std::filesystem::path>& asset_directories);
std::string FindFfmpegExecutable();

// Creates the directory part of the file path's absolute form with its
// parents. Throws IoError when it cannot.
void EnsureDirectory(const std::string& file_path);

// The text of a resource stored under exactly `name` (a UTF-8 byte-order
// mark is dropped). Throws InvalidOperationError when there is none.
std::string LoadEmbeddedText(std::span<const EmbeddedResource> resources, std::string_view name);

// mp4 webm avi mov mkv ogv flv ts wmv m4v gif, compared ignoring case.
bool IsVideoFormat(std::string_view word);
// Empty extension or svg, else a video format.
bool IsInteractiveRecordingFormat(std::string_view path);
// Whether the output needs ffmpeg: every video and every still but PNG.
// `word` is a lower-case format word.
bool RequiresFfmpeg(const AppOptions& options, std::string_view word);

// The extension of `path` without its leading dots, lower case; empty when
// it has none.
std::string ExtensionWord(std::string_view path);
// ExtensionWord, or "svg" when the path has no extension.
std::string FormatWord(std::string_view path);

}  // namespace scrivette::host
