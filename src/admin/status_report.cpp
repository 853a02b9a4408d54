/*
 * Finds out what the program can use on this machine by running external tools with their version
 * arguments and by asking the converter, the theme catalogue and the environment.
 * CreateStatusReport drives it: the ffmpeg path is settled first, ProbeTool then runs one tool
 * after another, and the results feed the table of output formats. Several decisions come in two
 * overloads, a short one that reads the process state and a longer one that takes it as arguments.
 * A missing tool or an unreadable theme folder becomes text in the report, while a stop request
 * during a probe leaves as OperationCanceled.
 */
#include "admin/status_report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "admin/build_info.h"
#include "admin/install_channel.h"
#include "cli/program.h"
#include "common/errors.h"
#include "common/text.h"
#include "convert/app_paths.h"
#include "convert/rastrel_native.h"
#include "convert/svg_converter.h"
#include "host/environment.h"
#include "platform/process.h"
#include "theme/catalog.h"

namespace scrivette::admin {
namespace {

namespace fs = std::filesystem;
using convert::AppPaths;
using convert::SvgConverter;

// The order here is the order of the entries in the report, and each name becomes a key of the
// JSON form.
constexpr const char* kEnvironmentNames[] = {"TERM", "COLORTERM", "FORCE_COLOR", "NO_COLOR", "CI", "TF_BUILD"};

// Keeps unset (no value) apart from set but empty (an empty string), and copies the text so that
// later changes to the environment cannot touch it.
std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Path components compared ignoring ASCII case, as the asset directories
// themselves are.
std::optional<std::string> RelativeIgnoringCase(const fs::path& path, const fs::path& directory) {
  // Comparing whole components keeps /opt/assets2/ffmpeg from counting as inside /opt/assets. For
  // /opt/Assets/ffmpeg/ffmpeg and the directory /opt/assets/ the result is "ffmpeg/ffmpeg"; for
  // the directory itself it is an empty string, not nullopt.
  std::vector<std::string> p, d;
  for (const auto& part : path) p.push_back(part.string());
  for (const auto& part : directory) d.push_back(part.string());
  while (!d.empty() && d.back().empty()) d.pop_back();  // trailing separator
  // A shorter path cannot lie inside the directory, and the check keeps p[i] within bounds below.
  if (d.size() > p.size()) return std::nullopt;
  for (size_t i = 0; i < d.size(); ++i) {
    if (!text::EqualsIgnoreCase(p[i], d[i])) return std::nullopt;
  }
  std::string relative;
  for (size_t i = d.size(); i < p.size(); ++i) {
    if (p[i].empty()) continue;
    if (!relative.empty()) relative += '/';
    relative += p[i];
  }
  return relative;
}

}  // namespace

// stderr is appended for tools that print their version there; a line on stdout comes first and
// wins.
std::optional<std::string> FirstOutputLine(const std::string& stdout_text, const std::string& stderr_text) {
  const std::string all = stdout_text + stderr_text;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find_first_of("\r\n", start);
    if (end == std::string::npos) end = all.size();
    // Empty pieces are skipped, which also handles "\r\n" as two separators: in "\r\nffmpeg 6\r\n"
    // the pieces at 0 and 1 are empty and the one from 2 to 10 is returned.
    if (end > start) {
      std::string_view line = text::Trim(std::string_view(all).substr(start, end - start));
      return std::string(line);
    }
    start = end + 1;
  }
  return std::nullopt;
}

StatusTool ProbeTool(const std::string& name, const std::string& path, const std::string& argument,
                     std::stop_token stop) {
  std::error_code ec;
  // The blank test must come first, since front() needs a non-empty string. The error_code form of
  // exists gives false instead of throwing. The rejected path is left out of the result, while
  // later failures keep it.
  if (text::IsBlank(path) || path.front() != '/' || !fs::exists(path, ec)) {
    return StatusTool::Unavailable(name + " was not found.", std::nullopt);
  }
  platform::ProcessOptions options;
  options.file = path;
  options.args = {argument};
  std::unique_ptr<platform::Process> process;
  try {
    process = platform::Process::Start(options);
  } catch (const IoError& e) {
    return StatusTool::Unavailable(e.what(), path);
  } catch (const InvalidOperationError& e) {
    return StatusTool::Unavailable(e.what(), path);
  }
  // The steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeTimeoutMs);
  bool timed_out = false;
  // Waiting in slices of 25 ms lets the loop look at the stop token and the deadline in between; a
  // tool that ends sooner leaves the loop without waiting out the limit.
  while (!process->WaitFor(std::chrono::milliseconds(25))) {
    if (stop.stop_requested()) {
      // The child is waited for after the kill, so that it is gone before the exception leaves.
      process->KillGroup(SIGKILL);
      process->Wait();
      throw OperationCanceled();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
  }
  // Whatever the tool left running in its group goes too, so that nothing
  // outlives the probe and its output pipes reach their end.
  process->KillGroup(SIGKILL);
  const int exit_code = process->Wait();
  // The timeout is tested before the exit code, because after the kill that code would tell of the
  // signal and not of the tool.
  if (timed_out) return StatusTool::Unavailable(name + " did not respond within 5 seconds.", path);
  if (exit_code != 0) {
    return StatusTool::Unavailable(name + " exited with code " + std::to_string(exit_code) + ".", path);
  }
  // Exit code 0 alone makes a tool available; one that prints nothing simply has no version.
  return StatusTool::Available(FirstOutputLine(process->StdoutText(), process->StderrText()), path);
}

StatusThemes GetThemeStatus() { return GetThemeStatus(ThemeCatalog::UserThemeDirectory().string()); }

StatusThemes GetThemeStatus(const std::string& user_theme_directory) {
  StatusThemes themes;
  themes.directory = user_theme_directory;
  try {
    ThemeCatalog catalog{fs::path(user_theme_directory)};
    for (const ThemeEntry& entry : catalog.Entries()) {
      if (entry.is_built_in) {
        ++themes.built_in;
      } else {
        ++themes.installed;
      }
    }
  } catch (const IoError& e) {
    // The whole struct is rebuilt, so counts made before the exception are dropped. The directory
    // is kept so that the report can still show which folder failed.
    themes = {0, 0, user_theme_directory, e.what()};
  } catch (const fs::filesystem_error& e) {
    themes = {0, 0, user_theme_directory, e.what()};
  } catch (const InvalidDataError& e) {
    themes = {0, 0, user_theme_directory, e.what()};
  } catch (const InvalidOperationError& e) {
    themes = {0, 0, user_theme_directory, e.what()};
  }
  return themes;
}

StatusAvailability GetAnsiColorStatus(bool machine_readable) {
  // isatty gives 0 for a pipe or a file and also on an error, so either counts as redirected.
  return GetAnsiColorStatus(machine_readable, !isatty(STDOUT_FILENO), std::getenv("NO_COLOR"),
                            std::getenv("TERM"));
}

StatusAvailability GetAnsiColorStatus(bool machine_readable, bool stdout_redirected, const char* no_color,
                                      const char* term) {
  // JSON and Markdown are commonly piped, so redirection is ignored for them; NO_COLOR and TERM
  // still count. With TERM=xterm and a pipe, JSON reports colour as available and the table does
  // not.
  if (!machine_readable && stdout_redirected) return {false, "Standard output is redirected."};
  // An empty NO_COLOR is treated like an unset one.
  if (no_color != nullptr && *no_color != '\0') return {false, "NO_COLOR is set."};
  if (term != nullptr && std::string_view(term) == "dumb") return {false, "TERM is dumb."};
  if (machine_readable) return {true, std::nullopt};
  return {Program::SupportsAnsiColors(stdout_redirected, no_color, term), std::nullopt};
}

std::optional<std::string> GetOutputFormatReason(const std::string& name, bool png_available,
                                                 bool ffmpeg_available, bool codec_available) {
  // The png row already explains a missing svg->png step, so the formats built on it do not repeat
  // it. With png but no ffmpeg, "gif" gives "png->gif conversion is not available".
  if (!png_available) return std::nullopt;
  if (!ffmpeg_available) return "png->" + name + " conversion is not available";
  if (!codec_available) return "ffmpeg " + name + " codec is not available";
  return std::nullopt;
}

std::vector<StatusOutputFormat> GetOutputFormats(bool rastrel_available, bool rsvg_convert_found,
                                                 bool ffmpeg_supports_svg,
                                                 const std::optional<std::string>& mp4_codec,
                                                 bool ffmpeg_available) {
  const bool png = rastrel_available || rsvg_convert_found || ffmpeg_supports_svg;
  std::optional<std::string> png_converter;
  // The order is the preference: rastrel, then an ffmpeg that reads SVG, then rsvg-convert. When
  // none is present the converter stays empty.
  if (rastrel_available) {
    png_converter = "rastrel";
  } else if (ffmpeg_supports_svg) {
    png_converter = "ffmpeg";
  } else if (rsvg_convert_found) {
    png_converter = "rsvg-convert";
  }
  const bool via_ffmpeg = png && ffmpeg_available;
  // mp4 depends on its codec instead of via_ffmpeg: CreateStatusReport looks the codec up only
  // after ffmpeg passed its probe, so a codec there implies a working ffmpeg.
  const bool has_mp4 = mp4_codec.has_value();
  // Fields are name, available, extensions, converter, codec, reason, and the rows are printed in
  // this order. jpg, gif and webm pass `true` for the codec, as only that of mp4 is looked up.
  return {
      {"svg", true, ".svg", "native", std::nullopt, std::nullopt},
      {"png", png, ".png", png_converter, std::nullopt,
       png ? std::nullopt : std::optional<std::string>("svg->png conversion is not available")},
      {"jpg", via_ffmpeg, ".jpg, .jpeg", "ffmpeg", "mjpeg",
       GetOutputFormatReason("jpg", png, ffmpeg_available, true)},
      {"gif", via_ffmpeg, ".gif", "ffmpeg", "gif", GetOutputFormatReason("gif", png, ffmpeg_available, true)},
      {"mp4", png && has_mp4, ".mp4", "ffmpeg", mp4_codec,
       GetOutputFormatReason("mp4", png, ffmpeg_available, has_mp4)},
      {"webm", via_ffmpeg, ".webm", "ffmpeg", "vp9", GetOutputFormatReason("webm", png, ffmpeg_available, true)},
  };
}

std::string GetFfmpegSource(const std::optional<std::string>& ffmpeg_path) {
  return GetFfmpegSource(ffmpeg_path, AppPaths::GetBundledAssetDirectories());
}

std::string GetFfmpegSource(const std::optional<std::string>& ffmpeg_path,
                            const std::vector<std::string>& asset_directories) {
  if (!ffmpeg_path) return "PATH";
  for (const std::string& directory : asset_directories) {
    const fs::path d(directory);
    for (const fs::path& candidate : {d / "ffmpeg" / "ffmpeg", d / "ffmpeg"}) {
      // This is a plain text comparison ignoring case; neither path is normalised and no link is
      // followed, so another spelling of the same place yields "PATH".
      if (text::EqualsIgnoreCase(candidate.string(), *ffmpeg_path)) return "bundled";
    }
  }
  return "PATH";
}

std::optional<std::string> FormatStatusToolVersion(const std::optional<std::string>& version) {
  if (!version) return std::nullopt;
  std::string text = *version;
  size_t cut = text::AsciiLower(text).find("copyright");
  if (cut == std::string::npos) cut = text.find("(c)");
  if (cut != std::string::npos) text.erase(cut);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.pop_back();
  }
  return text;
}

std::string FormatStatusToolPath(const std::optional<std::string>& path) {
  return FormatStatusToolPath(path, AppPaths::GetBundledAssetDirectories());
}

std::string FormatStatusToolPath(const std::optional<std::string>& path,
                                 const std::vector<std::string>& asset_directories) {
  // The built-in rastrel renderer is reported without a path and ends up here.
  if (!path || text::IsBlank(*path)) return "(bundled)";
  std::error_code ec;
  fs::path full = fs::absolute(*path, ec);
  if (ec) full = fs::path(*path);
  // Normalising removes "." and ".." by text alone, so that both sides can be compared component
  // by component.
  full = full.lexically_normal();
  for (const std::string& directory : asset_directories) {
    fs::path d = fs::absolute(directory, ec);
    if (ec) continue;
    auto relative = RelativeIgnoringCase(full, d.lexically_normal());
    // An empty result means the path is the directory itself, which has no relative name to show;
    // the search goes on with the next directory.
    if (!relative || relative->empty() || *relative == "." || *relative == ".." ||
        relative->rfind("../", 0) == 0) {
      continue;
    }
    return "./" + *relative;
  }
  // Outside every asset directory only the name is left: /usr/bin/git is shown as "git".
  return full.filename().string();
}

std::string OperatingSystemDescription() {
  utsname u{};
  if (uname(&u) != 0) return "Unknown";
  return std::string(u.sysname) + " " + u.release + " " + u.version;
}

// The choice is made when compiling, so it describes this program and not the machine: a 32-bit
// x86 build says "X86" on a 64-bit system too. Only the fallback asks the kernel.
std::string ProcessArchitecture() {
#if defined(__x86_64__)
  return "X64";
#elif defined(__i386__)
  return "X86";
#elif defined(__aarch64__)
  return "Arm64";
#elif defined(__arm__)
  return "Arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "RiscV64";
#elif defined(__s390x__)
  return "S390x";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "Ppc64le";
#elif defined(__loongarch64)
  return "LoongArch64";
#else
  utsname u{};
  return uname(&u) == 0 ? std::string(u.machine) : std::string("Unknown");
#endif
}

StatusReport CreateStatusReport(ReportFormat form, std::stop_token stop) {
  StatusReport report;

  // The converter's once-evaluated ffmpeg facts must concern this
  // executable, so it is named before anything asks about ffmpeg.
  const std::string ffmpeg_path = host::FindFfmpegExecutable();
  SvgConverter::SetFfmpegPath(ffmpeg_path);
  StatusTool ffmpeg = ProbeTool("ffmpeg", ffmpeg_path, "-version", stop);
  std::optional<std::string> mp4_codec;
  if (ffmpeg.available) mp4_codec = SvgConverter::GetMp4CodecForStatus(ffmpeg_path);

  // The probes run one after another, so four hanging tools would take about 4 x 5 = 20 seconds.
  StatusTool rsvg_convert =
      ProbeTool("rsvg-convert", SvgConverter::FindRsvgConvertExecutable(), "--version", stop);
  // A tool not found becomes an empty path, which ProbeTool turns into "was not found".
  StatusTool git = ProbeTool("git", host::FindExecutableInPath("git").value_or(""), "--version", stop);
  StatusTool tmux = ProbeTool("tmux", host::FindExecutableInPath("tmux").value_or(""), "-V", stop);

  report.application.version = InformationalVersion();
  report.application.executable_path = RunningExecutablePath();
  report.application.native_aot = true;
  // The channel is derived from the executable path, so that field has to be filled first.
  report.application.install_channel = DetectInstallChannel(report.application.executable_path, stop).name;
  report.platform = {OperatingSystemDescription(), ProcessArchitecture(), FrameworkDescription()};

  const bool rastrel_available = SvgConverter::IsRastrelAvailable();
  // rastrel is a library loaded into this process, so it is asked directly instead of being run by
  // ProbeTool. The version falls back to "unknown" even when the library is unavailable.
  StatusTool rastrel;
  rastrel.available = rastrel_available;
  rastrel.version = convert::RastrelNative::TryGetVersion().value_or("unknown");
  rastrel.source = "bundled";
  if (!rastrel_available) rastrel.error = "Native library failed to load or initialize.";

  // This must happen before the tools are copied into the report below.
  ffmpeg.source = ffmpeg.available ? std::optional<std::string>(GetFfmpegSource(ffmpeg_path)) : std::nullopt;

  report.renderers = {rastrel, rsvg_convert, ffmpeg};
  report.optional_features = {git, tmux};
  report.themes = GetThemeStatus();

  report.terminal.ansi_color = GetAnsiColorStatus(form != ReportFormat::kTable);
  for (const char* name : kEnvironmentNames) report.terminal.environment.emplace_back(name, Env(name));

  // The SVG question is put only to an ffmpeg that passed its probe.
  const bool ffmpeg_svg = ffmpeg.available && SvgConverter::FfmpegSupportsSvg();
  report.output_formats = GetOutputFormats(rastrel_available, SvgConverter::IsRsvgConvertAvailable(), ffmpeg_svg,
                                           mp4_codec, ffmpeg.available);
  return report;
}

}  // namespace scrivette::admin
