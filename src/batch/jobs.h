// One batch job from setup to teardown: the setup and the capture recorded
// as one script in a pseudo-terminal, the recording cut at the start marker,
// rendered and written to the job's object, then the teardown outside the
// recording. Nothing in a job stops the run: every problem is failure text.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "batch/markdown.h"
#include "cli/app_options.h"
#include "host/logging.h"
#include "terminal/recording.h"

namespace scrivette::batch {

class BatchJobs {
 public:
  // The marker's capture options with the run's verbose settings, the
  // capture's first line as the command, a lone local background image made
  // absolute against the document's directory and the default prompt.
  static AppOptions BuildBatchJobOptions(const AppOptions& batch_options, const BatchParsedJob& job,
                                         const std::string& document_directory);
  // Failure text, or none. A cancellation of the run is passed on after the
  // setup log is deleted and the teardown has run.
  static std::optional<std::string> ExecuteBatchJob(const BatchParsedJob& job, AppOptions& options,
                                                    const std::string& object_path,
                                                    const std::string& working_directory,
                                                    const host::MaskingLoggerFactory& logger_factory,
                                                    const host::Logger& logger, std::stop_token stop);
  static std::optional<std::string> ExecuteBatchJobCore(const BatchParsedJob& job, AppOptions& options,
                                                        const std::string& object_path,
                                                        const std::string& working_directory,
                                                        const std::optional<std::string>& setup_log,
                                                        const host::MaskingLoggerFactory& logger_factory,
                                                        const host::Logger& logger, std::stop_token stop);
  // The recording rendered into the object: SVG directly, other formats
  // through the converters; written under a temporary name beside the
  // object and renamed over it.
  static void RenderAndWrite(const RecordingSession& recording, AppOptions& options, const std::string& object_path,
                             const host::Logger& logger, std::stop_token stop);
  // "error: " + line for each line, sorted ordinally, on standard error.
  static void WriteBatchFailures(std::vector<std::string> lines, std::stop_token stop = {});
  static std::string FirstBatchLine(std::string_view text);
  static void CleanupTempFile(const std::optional<std::string>& path, const host::Logger& logger);

  // How long a teardown may run.
  static constexpr int kTeardownSeconds = 30;
};

}  // namespace scrivette::batch
