/*
 * Turns a parsed batch job into the text of one shell script, runs shell scripts, and cuts the
 * setup part out of a finished recording. The two builders and the trimming step are tied together
 * by `kCaptureStartMarker`: the script prints it between setup and capture, and
 * `TryTrimBeforeMarker` later searches the recorded events for the same text. A script that stops
 * during setup therefore leaves no marker, and trimming then reports false.
 */
#include "batch/scripts.h"

#include <algorithm>

#include "batch/text_util.h"
#include "common/errors.h"
#include "platform/process.h"

namespace scrivette::batch {
namespace {

// The newline matters for the setup group: the closing brace that follows must begin a new
// command, or the shell would read it as an argument.
void AppendWithNewline(std::string& script, std::string_view text) {
  script += text;
  if (!text.ends_with('\n')) script += '\n';
}

}  // namespace

std::string BatchScripts::QuoteForShell(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Single quotes allow no escape inside, so this closes the word, adds an escaped quote and
      // opens it again: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// The setup is written only when there is also a log path for its output. `set -e` covers both
// parts, so a failing setup command ends the shell before the marker is printed.
std::string BatchScripts::BuildScript(const BatchParsedJob& job, const std::optional<std::string>& setup_log,
                                      bool windows) {
  if (windows) return BuildWindowsScript(job, setup_log);
  std::string script = "set -e\n";
  if (!job.setup.empty() && setup_log) {
    script += "{\n";
    AppendWithNewline(script, job.setup);
    // Quoted as one word: a temporary directory may hold any character.
    script += "} > " + QuoteForShell(*setup_log) + " 2>&1\n";
  }
  script += "printf '";
  script += kCaptureStartMarker;
  script += "\\n'\n";
  // The clear comes after the marker, so it belongs to the part of the recording that is kept.
  script += "printf '\\033[2J\\033[H'\n";
  AppendWithNewline(script, job.capture);
  return script;
}

// Setup lines a and b with capture line c give: ( a & b ) > "log" 2>&1 || exit /b 1 & echo marker
// & cls & c. A failing group leaves before the marker is echoed.
std::string BatchScripts::BuildWindowsScript(const BatchParsedJob& job, const std::optional<std::string>& setup_log) {
  std::vector<std::string> parts;
  if (!job.setup.empty() && setup_log) {
    std::string group;
    for (const std::string& line : SplitScriptLines(job.setup)) group += (group.empty() ? "" : " & ") + line;
    parts.push_back("( " + group + " ) > \"" + *setup_log + "\" 2>&1 || exit /b 1");
  }
  parts.push_back("echo " + std::string(kCaptureStartMarker));
  parts.push_back("cls");
  for (const std::string& line : SplitScriptLines(job.capture)) parts.push_back(line);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " & " : "") + parts[i];
  return out;
}

std::vector<std::string> BatchScripts::SplitScriptLines(std::string_view value) {
  std::string text = ReplaceAll(value, "\r\n", "\n");
  std::vector<std::string> lines;
  size_t pos = 0;
  // `pos` may equal the size after a final line feed; that last piece is empty and dropped.
  while (pos <= text.size()) {
    size_t lf = text.find('\n', pos);
    std::string_view line = TrimWhiteSpace(std::string_view(text).substr(pos, lf == std::string::npos ? std::string::npos : lf - pos));
    if (!line.empty()) lines.emplace_back(line);
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return lines;
}

bool BatchScripts::TryTrimBeforeMarker(RecordingSession& recording) {
  auto& events = recording.events;
  auto hit = std::find_if(events.begin(), events.end(), [](const AsciicastEventView& e) {
    return e.data.find(kCaptureStartMarker) != std::string_view::npos;
  });
  if (hit == events.end()) return false;
  const AsciicastEventView marked = *hit;
  const double start = marked.time;
  // `rest` is a view into the marked event's data, so the new list is completed before it replaces
  // `events`.
  std::string_view rest =
      marked.data.substr(marked.data.find(kCaptureStartMarker) + kCaptureStartMarker.size());
  AsciicastEventList trimmed;
  trimmed.Add(0, "o", "\x1b[2J\x1b[H");
  if (!rest.empty()) trimmed.Add(0, marked.type, rest);
  for (auto it = hit + 1; it != events.end(); ++it) {
    const AsciicastEventView event = *it;
    // Times count from the marker: with the marker at 2.5 s, an event at 4.0 s moves to 1.5 s. The
    // lower bound of 0 keeps an out-of-order event from getting a negative time.
    trimmed.Add(std::max(0.0, event.time - start), event.type, event.data);
  }
  events = std::move(trimmed);
  return true;
}

ShellResult BatchScripts::RunShellScript(const std::string& script, const std::string& working_directory,
                                         std::stop_token stop, std::optional<std::chrono::milliseconds> limit) {
  platform::ProcessOptions options;
  options.file = "/bin/sh";
  options.args = {"-c", script};
  options.working_directory = working_directory;
  options.capture_stdout = true;
  options.capture_stderr = true;
  platform::ProcessResult result = platform::RunProcess(options, {}, stop, limit);
  // Checked before the result is used, so partial output is not returned. A non-zero exit code is
  // no exception; the caller reads it from the result.
  if (result.canceled || result.timed_out) throw OperationCanceled();
  return {result.stdout_text + result.stderr_text, result.exit_code};
}

}  // namespace scrivette::batch
