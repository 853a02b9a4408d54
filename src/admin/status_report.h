// The status report: what this copy of the program can do on this machine.
// Gathered afresh on every run; nothing of it is stored.
#pragma once

#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "cli/app_options.h"

namespace scrivette::admin {

struct StatusTool {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> path;
  std::optional<std::string> source;
  std::optional<std::string> error;

  static StatusTool Available(std::optional<std::string> version, std::string path) {
    return {true, std::move(version), std::move(path), std::nullopt, std::nullopt};
  }
  static StatusTool Unavailable(std::string error, std::optional<std::string> path) {
    return {false, std::nullopt, std::move(path), std::nullopt, std::move(error)};
  }
  bool operator==(const StatusTool&) const = default;
};

struct StatusApplication {
  std::string version;
  std::optional<std::string> executable_path;
  bool native_aot = true;
  std::string install_channel;
  bool operator==(const StatusApplication&) const = default;
};

struct StatusPlatform {
  std::string operating_system;
  std::string architecture;
  std::string framework;
  bool operator==(const StatusPlatform&) const = default;
};

struct StatusRenderers {
  StatusTool rastrel;
  StatusTool rsvg_convert;
  StatusTool ffmpeg;
  bool operator==(const StatusRenderers&) const = default;
};

struct StatusOptionalFeatures {
  StatusTool git;
  StatusTool tmux;
  bool operator==(const StatusOptionalFeatures&) const = default;
};

struct StatusThemes {
  int built_in = 0;
  int installed = 0;
  std::string directory;
  std::optional<std::string> error;
  bool operator==(const StatusThemes&) const = default;
};

struct StatusAvailability {
  bool available = false;
  std::optional<std::string> reason;
  bool operator==(const StatusAvailability&) const = default;
};

struct StatusTerminal {
  StatusAvailability ansi_color;
  // Variable name and value (none when unset), in report order.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  bool operator==(const StatusTerminal&) const = default;
};

struct StatusOutputFormat {
  std::string name;
  bool available = false;
  std::string extensions;
  std::optional<std::string> converter;
  std::optional<std::string> codec;
  std::optional<std::string> reason;
  bool operator==(const StatusOutputFormat&) const = default;
};

struct StatusReport {
  StatusApplication application;
  StatusPlatform platform;
  StatusRenderers renderers;
  StatusOptionalFeatures optional_features;
  StatusThemes themes;
  StatusTerminal terminal;
  std::vector<StatusOutputFormat> output_formats;  // always six
  bool operator==(const StatusReport&) const = default;
};

// How long a probed tool may take before it is killed with its process
// group.
inline constexpr int kProbeTimeoutMs = 5000;

// Gathers the report; `form` matters only to the colour test (every form but
// the table counts as machine-readable).
StatusReport CreateStatusReport(ReportFormat form, std::stop_token stop = {});

// Runs `path argument` once (no shell, stdin /dev/null, both outputs read).
// A path that is not absolute is never run: a bare name would otherwise be
// looked up in the current directory.
StatusTool ProbeTool(const std::string& name, const std::string& path, const std::string& argument,
                     std::stop_token stop = {});
// The probe's version: the first non-empty line of stdout followed by
// stderr, trimmed; none when there is none.
std::optional<std::string> FirstOutputLine(const std::string& stdout_text, const std::string& stderr_text);

StatusThemes GetThemeStatus();
// The same with another folder of installed themes.
StatusThemes GetThemeStatus(const std::string& user_theme_directory);

// First rule that applies: not machine-readable and stdout redirected;
// NO_COLOR holds a value; TERM is exactly "dumb"; otherwise available
// (machine-readable) or the terminal's colour support.
StatusAvailability GetAnsiColorStatus(bool machine_readable);
StatusAvailability GetAnsiColorStatus(bool machine_readable, bool stdout_redirected, const char* no_color,
                                      const char* term);

std::vector<StatusOutputFormat> GetOutputFormats(bool rastrel_available, bool rsvg_convert_found,
                                                 bool ffmpeg_supports_svg,
                                                 const std::optional<std::string>& mp4_codec,
                                                 bool ffmpeg_available);
std::optional<std::string> GetOutputFormatReason(const std::string& name, bool png_available,
                                                 bool ffmpeg_available, bool codec_available);

// "bundled" when the path is one of the two places the ffmpeg lookup tries
// in an asset directory, else "PATH".
std::string GetFfmpegSource(const std::optional<std::string>& ffmpeg_path);
std::string GetFfmpegSource(const std::optional<std::string>& ffmpeg_path,
                            const std::vector<std::string>& asset_directories);

// The version without the notice of rights that follows it.
std::optional<std::string> FormatStatusToolVersion(const std::optional<std::string>& version);
// "(bundled)" for no path, "./<relative>" inside an asset directory, else
// the file name alone.
std::string FormatStatusToolPath(const std::optional<std::string>& path);
std::string FormatStatusToolPath(const std::optional<std::string>& path,
                                 const std::vector<std::string>& asset_directories);

// The operating system's name, release and version.
std::string OperatingSystemDescription();
// "X64", "X86", "Arm64", "Arm" and so on.
std::string ProcessArchitecture();

// --- Forms -------------------------------------------------------------------

// One compact JSON line with the camelCase keys in declaration order, nulls
// written out; conservative escaping.
std::string StatusReportJson(const StatusReport& report);
// The text table; `colour` wraps each status part in green or grey.
void WriteStatusReport(const StatusReport& report, std::ostream& out, bool colour);
void WriteStatusMarkdown(const StatusReport& report, std::ostream& out);
// Bars escaped with a backslash, line feeds turned into blanks.
std::string EscapeMarkdown(const std::string& text);
std::string ColorizeStatus(const std::string& text, bool available, bool colour);

// The status command: gathers, prints in the chosen form, returns 0.
int RunStatus(ReportFormat form, std::ostream& out, std::stop_token stop = {});

}  // namespace scrivette::admin
