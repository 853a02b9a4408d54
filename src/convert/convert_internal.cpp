/*
 * Small building blocks for running outside tools: quiet logging, optional progress, starting and
 * waiting for a process, and path checks. A tool goes from StartTool to WaitObservingStop, which
 * leaves judging the exit code to the caller.
 */
#include "convert/convert_internal.h"

#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"
#include "convert/convert_errors.h"

namespace scrivette::convert::internal {

void LogDebug(spdlog::logger* logger, std::string_view message) {
  if (logger == nullptr) return;
  try {
    // The message goes in as an argument, so braces in it are not read as format fields.
    logger->debug("{}", message);
  } catch (...) {
    // Logging never fails a conversion.
  }
}

void LogDebug(spdlog::logger* logger, std::string_view message, const std::exception& error) {
  if (logger == nullptr) return;
  try {
    logger->debug("{}\n{}", message, error.what());
  } catch (...) {
  }
}

void Report(IProgressReporter* progress, std::string_view message, std::stop_token stop) {
  if (progress != nullptr) progress->Report(message, stop);
}

int WaitObservingStop(platform::Process& process, std::stop_token stop) {
  int code;
  {
    // Runs at once if the stop came earlier. The block ends before the check below because the
    // callback's destructor waits for a kill running on another thread, so none is left using the
    // process afterwards.
    std::stop_callback kill(stop, [&process] {
      try {
        process.KillGroup(SIGKILL);
      } catch (...) {
        // The tool may already be gone.
      }
    });
    code = process.Wait();
  }
  // A stop wins over the exit code, even if the tool finished with 0.
  if (stop.stop_requested()) throw OperationCanceled();
  return code;
}

std::unique_ptr<platform::Process> StartTool(const platform::ProcessOptions& options,
                                             const std::string& failure_prefix) {
  try {
    // Thrown inside the try so that an empty path gets the same prefix and nesting as a failed
    // start.
    if (options.file.empty()) throw IoError("No executable path was given.");
    return platform::Process::Start(options);
  } catch (const std::exception& error) {
    ThrowWithInner(InvalidOperationError(failure_prefix + "\n" + error.what()));
  }
}

std::string Extension(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "a.b/c" gives "", while "x.tar.gz" gives
  // ".gz".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) ||
      dot + 1 == path.size()) {
    return {};
  }
  return std::string(path.substr(dot));
}

bool IsRegularExecutable(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  return joined;
}

}  // namespace scrivette::convert::internal
