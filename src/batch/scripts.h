// A batch job runs its setup and its capture as one shell script in one
// recording, so the capture sees what the setup prepared. The setup's output
// goes to a log file; then the script prints a start marker and clears the
// screen, and everything up to the marker is cut from the recording. The
// teardown runs afterwards as a separate shell process.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "batch/markdown.h"
#include "terminal/recording.h"

namespace scrivette::batch {

inline constexpr std::string_view kCaptureStartMarker = "__SCV_CAPTURE_START__";

struct ShellResult {
  std::string output;  // standard output, then standard error
  int exit_code = 0;
};

class BatchScripts {
 public:
  // The POSIX form; with `windows` the one-line command-interpreter form.
  static std::string BuildScript(const BatchParsedJob& job, const std::optional<std::string>& setup_log,
                                 bool windows);
  static std::string BuildWindowsScript(const BatchParsedJob& job, const std::optional<std::string>& setup_log);
  // Lines with CR LF as LF, each trimmed, empty ones dropped.
  static std::vector<std::string> SplitScriptLines(std::string_view text);
  // Drops every event up to the first start marker (and the marker) and
  // starts the rest with a screen clear at time 0. False, with the recording
  // unchanged, when no event holds the marker.
  static bool TryTrimBeforeMarker(RecordingSession& recording);
  // A path as one word for sh: in single quotes, a quote inside written '\''.
  static std::string QuoteForShell(std::string_view value);
  // Runs `script` with /bin/sh -c in `working_directory` (standard input
  // /dev/null). A stop request or the time limit kills the shell with its
  // process group and throws OperationCanceled; a shell that cannot start
  // throws IoError.
  static ShellResult RunShellScript(const std::string& script, const std::string& working_directory,
                                    std::stop_token stop = {},
                                    std::optional<std::chrono::milliseconds> limit = std::nullopt);
};

}  // namespace scrivette::batch
